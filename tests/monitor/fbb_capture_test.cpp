/*
 * Tests capture of FBB mailbox announcement lines heard on a port. Each frame's text is split into
 * lines and parsed as "number type rest". Announcements newer than the last stored number are
 * appended to log/<mailbox>.fbb as fixed-size records: a stamp, the line padded or cut to a fixed
 * width, and CRLF. The number is kept as the first line of log/<mailbox>.idx. A jump in numbers
 * sends a resync request through the send callback. File problems go once through the report
 * callback. The fixture builds the capture lazily from settings_ and a manual clock, so each test
 * can adjust both first.
 */
#include "monitor/fbb_capture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "temp_dir.h"

namespace korvax::monitor {
namespace {

using test_support::TempDir;
using Sent = std::vector<std::pair<int, std::string>>;

constexpr int kPort = 2;
// The manual clock advances in milliseconds, so one minute is 60000.
constexpr std::uint64_t kMinute = 60 * 1000;

// "NNNNNN T rest" as an FBB mailbox sends it: number, blank, type at offset 7.
std::string line(long number, char type = 'B', const std::string& rest = "ALL@WW F6FBB SUBJECT") {
    char text[128];
    // %-6ld left-justifies the number in six columns, followed by a blank, so the type falls at
    // offset 7: line(100) begins "100    B ".
    std::snprintf(text, sizeof text, "%-6ld %c %s", number, type, rest.c_str());
    return text;
}

std::time_t march_5_2026_14_07() {
    std::tm t{};
    // tm_year counts from 1900 and tm_mon from 0, so this is 5 March 2026. timegm reads it as UTC.
    t.tm_year = 126;
    t.tm_mon = 2;
    t.tm_mday = 5;
    t.tm_hour = 14;
    t.tm_min = 7;
    t.tm_sec = 30;
    return ::timegm(&t);
}

class FbbCaptureTest : public ::testing::Test {
  protected:
    // TZ is set to UTC so the stamps do not depend on the machine's zone. A frame heard at
    // 14:07:30 UTC with bst_hours 1 is stamped 13:07.
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        settings_.home = dir_.home();
        settings_.home_bbs = "F6FBB";
        settings_.my_call = "G4ABC-1";
    }

    // The capture is built on first use, so settings_ changed before then take effect. Resetting
    // capture_ builds a new one from the current settings. The callbacks only record what would be
    // sent and reported.
    FbbCapture& capture() {
        if (!capture_) {
            capture_.emplace(
                settings_, clock_,
                [this](int port, std::string_view text) { sent_.emplace_back(port, text); },
                [this](std::string_view message) { reports_.emplace_back(message); });
        }
        return *capture_;
    }
    // Without an explicit time, the frame counts as heard at the manual clock's wall time.
    void take(std::string_view text) { take(text, clock_.wall_time()); }
    void take(std::string_view text, std::time_t heard_at) {
        capture().take(kPort,
                       std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                       heard_at);
    }
    void write_log(const std::string& name, const std::string& contents) {
        std::filesystem::create_directories(dir_.path() / "log");
        dir_.write("log/" + name, contents);
    }
    std::string listing() const { return dir_.read("log/F6FBB.fbb"); }
    // The announcement part of each record, trailing blanks removed.
    std::vector<std::string> records() const {
        const std::string text = listing();
        std::vector<std::string> lines;
        // Records are fixed size, so the loop steps kFbbRecordBytes at a time and ignores a
        // trailing partial record.
        for (std::size_t at = 0; at + kFbbRecordBytes <= text.size(); at += kFbbRecordBytes) {
            std::string announcement = text.substr(at + kFbbStampBytes, kFbbLineColumns);
            // For an all-blank announcement, find_last_not_of returns npos, and npos + 1 wraps to
            // 0, so the whole string is erased.
            announcement.erase(announcement.find_last_not_of(' ') + 1);
            lines.push_back(announcement);
        }
        return lines;
    }

    TempDir dir_;
    platform::ManualClock clock_;
    FbbCaptureSettings settings_;
    Sent sent_;
    std::vector<std::string> reports_;
    std::optional<FbbCapture> capture_;
};

TEST(FbbResyncRequestTest, NumberInHexWithTheLowByteOfTheSumOfItsBytes) {
    const struct {
        std::int64_t number;
        const char* request;
    } cases[] = {
        {1, "? 0000000101\r"},
        {0x01020304, "? 010203040A\r"},
        {100, "? 0000006464\r"},
        {0xFFFFFFFF, "? FFFFFFFFFC\r"},
        {-1, "? FFFFFFFFFC\r"},  // cut to 32 bits
        {0x100000005LL, "? 0000000505\r"},
    };
    for (const auto& c : cases) EXPECT_EQ(fbb_resync_request(c.number), c.request) << c.number;
}

TEST_F(FbbCaptureTest, CapturesInOrderAndAsksForTheGap) {
    write_log("F6FBB.idx", "99\r\n7\r\n");
    take(line(100));
    take(line(101));
    // 103 skips 102. It is not recorded, and the request names 101, the last number captured
    // (0x65).
    take(line(103));

    EXPECT_EQ(records(), (std::vector<std::string>{line(100), line(101)}));
    EXPECT_EQ(dir_.read("log/F6FBB.idx"), "101\r\n7\r\n");  // the second number is kept
    EXPECT_EQ(sent_, (Sent{{kPort, "? 0000006565\r"}}));
    EXPECT_EQ(capture().resync_state(), FbbResyncState::requested);
}

TEST_F(FbbCaptureTest, RecordIsStampLinePaddedOrCutTo79AndCrLf) {
    settings_.bst_hours = 1;
    const std::string long_rest(100, 'x');
    // The stamp is when the frame was heard, not when the capture got to it.
    take("1      b  2345 all@ww  short one\r" + line(2, 'B', long_rest), march_5_2026_14_07());

    const std::string first = "1      B  2345 ALL@WW  SHORT ONE";
    const std::string second = line(2, 'B', std::string(100, 'X')).substr(0, 79);
    EXPECT_EQ(listing(), "05-Mar-26 13:07 " + first + std::string(79 - first.size(), ' ') +
                             "\r\n05-Mar-26 13:07 " + second + "\r\n");
}

TEST_F(FbbCaptureTest, HashLineAdvancesTheIndexWithoutARecord) {
    write_log("F6FBB.idx", "99\r\n0\r\n");
    // A '#' line moves the index to 100 but writes no record, so 101 follows without a gap and no
    // request is sent.
    take(line(100, '#'));
    EXPECT_EQ(dir_.read("log/F6FBB.idx"), "100\r\n0\r\n");
    EXPECT_FALSE(dir_.exists("log/F6FBB.fbb"));

    take(line(101));
    EXPECT_EQ(records(), std::vector<std::string>{line(101)});
    EXPECT_TRUE(sent_.empty());
}

TEST_F(FbbCaptureTest, ReachingHighKeepsTheLastLowRecords) {
    settings_.high = 5;
    settings_.low = 3;
    for (long n = 1; n <= 4; ++n) take(line(n));
    EXPECT_EQ(records().size(), 4u);

    // The fifth record reaches high, which cuts the listing back to its last 3 records (low). No
    // temporary file is left behind.
    take(line(5));
    EXPECT_EQ(records(), (std::vector<std::string>{line(3), line(4), line(5)}));
    EXPECT_FALSE(dir_.exists("log/F6FBB.tmp"));
    // After trimming there are 3 records, so the sixth makes 4 and stays below high.
    take(line(6));
    EXPECT_EQ(records().size(), 4u);
    EXPECT_TRUE(reports_.empty());
}

TEST_F(FbbCaptureTest, LowNotBelowHighNeverRewritesTheListing) {
    settings_.high = 3;
    settings_.low = 3;
    take(line(1));
    struct stat before {};
    ASSERT_EQ(::stat(dir_.file("log/F6FBB.fbb").c_str(), &before), 0);
    for (long n = 2; n <= 5; ++n) take(line(n));

    struct stat after {};
    ASSERT_EQ(::stat(dir_.file("log/F6FBB.fbb").c_str(), &after), 0);
    // The same inode shows the listing was only appended to, never replaced.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(records().size(), 5u);
}

TEST_F(FbbCaptureTest, WithoutAnIndexFileTheFirstAnnouncementAsksForNumberOne) {
    // With no index file, the last number is taken as 0, so 5 is a gap and the request asks for 1.
    // Nothing is captured and no file is created.
    take(line(5));
    EXPECT_EQ(sent_, (Sent{{kPort, "? 0000000101\r"}}));
    EXPECT_FALSE(dir_.exists("log/F6FBB.fbb"));
    EXPECT_FALSE(dir_.exists("log/F6FBB.idx"));
}

TEST_F(FbbCaptureTest, OldNumbersAreSkippedAndTheFrameGoesOn) {
    write_log("F6FBB.idx", "100\r\n0\r\n");
    // 99 and 100 are not above the stored 100 and are skipped. The rest of the same frame is still
    // read, so 101 is captured.
    take(line(99) + "\r" + line(100) + "\r" + line(101));
    EXPECT_EQ(records(), std::vector<std::string>{line(101)});
    EXPECT_TRUE(sent_.empty());
}

TEST_F(FbbCaptureTest, WithoutAutoResyncAGapIsCaptured) {
    settings_.auto_resync = false;
    write_log("F6FBB.idx", "100\r\n0\r\n");
    take(line(105));
    EXPECT_EQ(records(), std::vector<std::string>{line(105)});
    EXPECT_TRUE(sent_.empty());
}

// After a request, "n ! CALL" says the mailbox repeats for CALL: lines are then taken across
// the gap without asking again.
TEST_F(FbbCaptureTest, RepeatForThisStationStopsTheRequests) {
    const struct {
        const char* call;
        bool ours;
    } cases[] = {
        {"G4ABC-1", true},   {"G4ABC", true},  {"g4abc-1", true},
        {"G4ABC-1  ", true}, {"G4XYZ", false}, {"G4ABCD", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        TempDir dir;
        settings_.home = dir.home();
        capture_.reset();
        sent_.clear();
        std::filesystem::create_directories(dir.path() / "log");
        dir.write("log/F6FBB.idx", "100\r\n0\r\n");

        // 103 after an index of 100 is a gap, so a request is sent.
        take(line(103));
        take(line(101, '!', c.call));
        EXPECT_EQ(capture().resync_state(),
                  c.ours ? FbbResyncState::repeat_seen : FbbResyncState::requested);
        // Only after a repeat marker for this station is 104 captured across the gap. Otherwise it
        // is dropped, and no second request is sent either way.
        take(line(104));
        EXPECT_EQ(dir.read("log/F6FBB.fbb").size(), c.ours ? kFbbRecordBytes : 0u);
        EXPECT_EQ(sent_.size(), 1u);
    }
}

TEST_F(FbbCaptureTest, RepeatMarkerAndRepeatedLineInOneFrame) {
    write_log("F6FBB.idx", "100\r\n0\r\n");
    take(line(104));
    ASSERT_EQ(sent_.size(), 1u);

    // A repeat marker for this station and the repeated line arrive in one frame. The line is
    // captured, and the state returns to normal.
    take(line(104, '!', "G4ABC") + "\r" + line(104, 'P', "G4ABC@F6FBB F1XYZ PRIVATE"));
    EXPECT_EQ(records(), std::vector<std::string>{line(104, 'P', "G4ABC@F6FBB F1XYZ PRIVATE")});
    EXPECT_EQ(capture().resync_state(), FbbResyncState::normal);
    EXPECT_EQ(sent_.size(), 1u);
}

TEST_F(FbbCaptureTest, LinesThatAreNotAnnouncementsAreSkipped) {
    const std::string cases[] = {
        "!!",    "/ 12345 F6FBB",     line(100, '!', "!"),         "100    !!ALL", line(100, 'X'),
        line(0), "-5     B negative", "1234567 B number too long", "100    ",      "",
    };
    for (const auto& bad : cases) {
        SCOPED_TRACE(bad);
        TempDir dir;
        settings_.home = dir.home();
        capture_.reset();
        std::filesystem::create_directories(dir.path() / "log");
        dir.write("log/F6FBB.idx", "99\r\n0\r\n");

        take(bad + "\r" + line(100));
        EXPECT_EQ(dir.read("log/F6FBB.idx"), "100\r\n0\r\n");
        EXPECT_EQ(dir.read("log/F6FBB.fbb").size(), kFbbRecordBytes);
        EXPECT_EQ(capture().resync_state(), FbbResyncState::normal);
    }
    EXPECT_TRUE(sent_.empty());
}

TEST_F(FbbCaptureTest, AMailboxThatDoesNotRepeatIsAskedOnceInFiveMinutes) {
    // There is no index, so each request asks for 1. One ms short of five minutes, no second
    // request is sent. At exactly five minutes, one is.
    take(line(5));
    clock_.advance_by(5 * kMinute - 1);
    take(line(6));
    EXPECT_EQ(sent_.size(), 1u);

    clock_.advance_by(1);
    take(line(7));
    EXPECT_EQ(sent_, (Sent{{kPort, "? 0000000101\r"}, {kPort, "? 0000000101\r"}}));
    EXPECT_FALSE(dir_.exists("log/F6FBB.fbb"));
}

TEST_F(FbbCaptureTest, LineEndsAndControlCharactersKeepWholeRecords) {
    using namespace std::string_literals;
    // LF, CRLF and CR each end a line. Control bytes inside a line come out as blanks, so
    // "a\0b\x1Ac\td" becomes "A B C D".
    take(line(1) + "\n" + line(2) + "\r\n" + "3      B a\0b\x1A"s + "c\td\x1B" + "\x7F" + "\r");

    EXPECT_EQ(records(), (std::vector<std::string>{line(1), line(2), "3      B A B C D"}));
    const std::string text = listing();
    ASSERT_EQ(text.size(), 3 * kFbbRecordBytes);
    for (std::size_t at = 0; at < text.size(); at += kFbbRecordBytes) {
        // The last two bytes of each record are its CRLF, and everything before them must be
        // printable.
        for (std::size_t i = 0; i < kFbbRecordBytes - 2; ++i) {
            EXPECT_GE(static_cast<unsigned char>(text[at + i]), 0x20) << at + i;
        }
    }
}

TEST_F(FbbCaptureTest, LogFolderThatCannotBeOpenedIsReportedOnce) {
    // A plain file named "log" stops the folder from being used. Two lines arrive, but only one
    // report is made.
    dir_.write("log", "a file where the folder should be");
    take(line(1));
    take(line(2));
    EXPECT_EQ(reports_.size(), 1u);
    EXPECT_NE(reports_.at(0).find("log"), std::string::npos);
    EXPECT_TRUE(sent_.empty());
}

TEST_F(FbbCaptureTest, ListingThatCannotBeWrittenIsReportedAndTheLineSkipped) {
    // A directory where the listing should be makes the write fail. The index still advances to 2,
    // so failed lines are skipped, not retried.
    std::filesystem::create_directories(dir_.path() / "log/F6FBB.fbb");
    take(line(1));
    take(line(2));
    EXPECT_EQ(dir_.read("log/F6FBB.idx"), "2\r\n0\r\n");
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_NE(reports_[0].find("log/F6FBB.fbb"), std::string::npos);

    // Once it works again, a new trouble is reported again.
    std::filesystem::remove(dir_.path() / "log/F6FBB.fbb");
    // Once the obstacle is gone, the next line is written to a fresh listing.
    take(line(3));
    EXPECT_EQ(records(), std::vector<std::string>{line(3)});
}

TEST_F(FbbCaptureTest, SymlinksInTheLogFolderAreNotFollowed) {
    TempDir outside;
    outside.write("target", "untouched");
    std::filesystem::create_directories(dir_.path() / "log");
    // The listing and temporary names both point outside the log folder.
    std::filesystem::create_symlink(outside.file("target"), dir_.file("log/F6FBB.fbb"));
    std::filesystem::create_symlink(outside.file("target"), dir_.file("log/F6FBB.tmp"));

    take(line(1));
    EXPECT_EQ(outside.read("target"), "untouched");
    // The line is not written through the link, the index still advances, and the link is left in
    // place.
    EXPECT_EQ(dir_.read("log/F6FBB.idx"), "1\r\n0\r\n");
    EXPECT_TRUE(std::filesystem::is_symlink(dir_.path() / "log/F6FBB.fbb"));
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_NE(reports_[0].find("log/F6FBB.fbb"), std::string::npos);
}

TEST_F(FbbCaptureTest, CallThatCannotNameAFileIsRefusedAndReportedOnce) {
    // Mailbox calls that contain path or other unusable characters, or that are ten characters
    // long, are refused. Nothing is created in the home directory, no request can be sent, and the
    // refusal is reported once per capture.
    const char* cases[] = {"../ETC", "F6FBB/X", "ABCDEFGHIJ", "F6 FBB", "F6.FBB", "F6FBB\n"};
    for (const char* call : cases) {
        SCOPED_TRACE(call);
        TempDir dir;
        settings_.home = dir.home();
        settings_.home_bbs = call;
        capture_.reset();
        reports_.clear();

        take(line(1));
        take(line(2));
        EXPECT_FALSE(capture().request_resync(kPort));
        EXPECT_EQ(reports_.size(), 1u);
        EXPECT_TRUE(dir.names().empty());
    }
    EXPECT_TRUE(sent_.empty());

    settings_.home = dir_.home();
    // A lowercase call with an SSID is accepted, and the file name is in uppercase.
    settings_.home_bbs = "f6fbb-12";
    capture_.reset();
    take(line(1));
    EXPECT_EQ(dir_.read("log/F6FBB-12.fbb").size(), kFbbRecordBytes);
}

TEST_F(FbbCaptureTest, FirstUseRepairsWhatACrashLeft) {
    std::string two_records;
    for (long n = 1; n <= 2; ++n) {
        std::string announcement = line(n);
        announcement.resize(kFbbLineColumns, ' ');
        two_records += "01-Jan-26 00:00 " + announcement + "\r\n";
    }
    // The listing ends with a torn third record, and a temporary file is left from an interrupted
    // trim.
    write_log("F6FBB.fbb", two_records + "01-Jan-26 00:00 3      B torn");
    write_log("F6FBB.tmp", "half a trimmed listing");
    write_log("F6FBB.idx", "2\r\n0\r\n");

    // On first use, the torn tail is cut back to the two whole records and the temporary file is
    // removed. The new line follows after them, and one report is made.
    take(line(3));
    EXPECT_FALSE(dir_.exists("log/F6FBB.tmp"));
    const std::string text = listing();
    ASSERT_EQ(text.size(), 3 * kFbbRecordBytes);
    EXPECT_EQ(text.substr(0, 2 * kFbbRecordBytes), two_records);
    EXPECT_EQ(records().back(), line(3));
    EXPECT_EQ(reports_.size(), 1u);
}

TEST_F(FbbCaptureTest, ResyncKeyAsksFromTheIndexNumber) {
    const struct {
        std::optional<std::string> index;
        const char* request;
    } cases[] = {
        {"100\r\n0\r\n", "? 0000006464\r"},
        {"100\n5\n", "? 0000006464\r"},
        {std::nullopt, "? 0000000101\r"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        settings_.home = dir.home();
        capture_.reset();
        sent_.clear();
        if (c.index) {
            std::filesystem::create_directories(dir.path() / "log");
            dir.write("log/F6FBB.idx", *c.index);
        }
        EXPECT_TRUE(capture().request_resync(3));
        EXPECT_EQ(sent_, (Sent{{3, c.request}}));
        EXPECT_EQ(capture().resync_state(), FbbResyncState::requested);

        // The mailbox has just been asked: a gap right after does not ask again.
        take(line(200));
        EXPECT_EQ(sent_.size(), 1u);
    }

    // With no mailbox call set, the request is refused and nothing is sent.
    settings_.home_bbs = "";
    capture_.reset();
    sent_.clear();
    EXPECT_FALSE(capture().request_resync(3));
    EXPECT_TRUE(sent_.empty());
}

}  // namespace
}  // namespace korvax::monitor
