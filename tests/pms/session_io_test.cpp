/*
 * Checks the line splitter that turns link bytes into text lines, and the log file that stamps
 * each entry and finds the latest logon. LineReader is fed one byte at a time: feed yields a
 * string only when a line is complete, and partial holds the unfinished text. PmsLog writes
 * through a ManualClock, so the test moves time by hand. TZ is forced to UTC so the stamps it
 * expects are the same on every host.
 */
#include "pms/session_io.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pms/pms_log.h"
#include "session_fixture.h"
#include "temp_dir.h"

namespace korvax::pms {
namespace {

// Feeds the bytes one at a time, collects each completed line, and if rest is given stores the
// text left after the last line end.
std::vector<std::string> lines_of(std::string_view bytes, std::string* rest = nullptr) {
    LineReader reader;
    std::vector<std::string> lines;
    for (char c : bytes) {
        if (auto line = reader.feed(static_cast<std::uint8_t>(c))) lines.push_back(*line);
    }
    if (rest) *rest = reader.partial();
    return lines;
}

// The cases show that CR, LF and CR LF each end one line, while LF then CR ends two. Backspace and
// DEL remove the character before them and do nothing at the start of a line. NUL is dropped and
// other control bytes are kept. A line wraps after 80 characters, and a line end right after a
// full line adds no empty line.
TEST(LineReader, LineEndsEditingAndLength) {
    struct Case {
        std::string bytes;
        std::vector<std::string> lines;
        std::string rest;
    };
    const std::string eighty(80, 'x');
    const Case cases[] = {
        {"A\rB\nC\r\nD\n\rE", {"A", "B", "C", "D", ""}, "E"},  // LF CR is two ends
        {"\r\n\r\n", {"", ""}, ""},
        {"AB\bC\x7f"
         "D\r",
         {"AD"},
         ""},
        {"\b\x7f"
         "A\r",
         {"A"},
         ""},
        {std::string("A\0B\r", 4), {"AB"}, ""},
        {"A\x1a"
         "B\r",
         {"A\x1a"
          "B"},
         ""},
        {eighty + "\r", {eighty}, ""},          // a full line and its end: one line
        {eighty + "yz\r", {eighty, "yz"}, ""},  // the rest wraps to the next line
        {eighty + "\r\n" + "Q\r", {eighty, "Q"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        std::string rest;
        EXPECT_EQ(lines_of(c.bytes, &rest), c.lines);
        EXPECT_EQ(rest, c.rest);
    }
}

// The clock moves one hour between the two logons, so the stamps differ by one hour. last_caller
// looks only at the last 1024 bytes of the file. A log built with false in its second setting
// writes nothing.
TEST(PmsLogFile, EntriesAreStampedAndTheLastLogonIsFoundInTheTail) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    test_support::TempDir dir;
    std::filesystem::create_directories(dir.path() / "pms");
    platform::ManualClock clock(0, test::kSessionStart);
    PmsLog log({dir.home(), true, 1}, clock);
    EXPECT_FALSE(log.last_caller());
    log.write("G4ABC", "Logon by G4ABC (John)\r\n");
    clock.advance_by(3600'000);
    log.write("G4XYZ", "Logon by G4XYZ (Bob)\r\n");
    // Enough later entries that the window starts inside one of them.
    for (int i = 0; i < 20; ++i) log.write("G4XYZ", "Sent message 12345\r\n");
    EXPECT_TRUE(
        dir.read("pms/pms.log").starts_with("07-Dec-26 13:05 : G4ABC - Logon by G4ABC (John)\r\n"));
    auto last = log.last_caller();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->who, "G4XYZ (Bob)");
    EXPECT_EQ(last->date, "07-Dec-26");
    EXPECT_EQ(last->time, "14:05");

    for (int i = 0; i < 40; ++i) log.write("G4XYZ", "Sent message 12345\r\n");
    EXPECT_FALSE(log.last_caller()) << "only the final 1024 bytes are looked at";

    PmsLog off({dir.home(), false, 0}, clock);
    const auto size = std::filesystem::file_size(log.path());
    off.write("G4ABC", "Logon by G4ABC (John)\r\n");
    EXPECT_EQ(std::filesystem::file_size(log.path()), size);
}

}  // namespace
}  // namespace korvax::pms
