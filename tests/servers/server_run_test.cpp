// What every mail-request server does around its commands, run through lettro (it needs no
// file areas): the command line, the return address, the report.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "server_station.h"

namespace korvax::servers::test {
namespace {

// Path of lettro under test, fixed at build time. Lettro is used here because it needs no file
// areas.
const std::string kLettro = KORVAX_LETTRO_PROGRAM;

// A bad command line makes the program exit 2 and write no mail.in. With only three fields there
// is no window, so nothing is posted. With a window given, the exit code 2 is posted to it: once
// for an offset inside a record, and once for an offset past the index's end.
TEST(ServerRunTest, MalformedCommandLineWritesNothing) {
    ServerStation station("LETTRO");
    station.request("G4ABC @ GB7XYZ", "/LETTRO", {"LIST"});
    Lines fields = station.fields();
    // Three fields: no window to report to, only the exit code.
    const Outcome three = station.run(kLettro, Lines(fields.begin(), fields.begin() + 3));
    EXPECT_EQ(three.exit_code, 2);
    EXPECT_FALSE(three.posted);
    // An offset that is no record's start is reported to the window that was given.
    fields[0] = "100";
    const Outcome offset = station.run(kLettro, fields);
    EXPECT_EQ(offset.exit_code, 2);
    EXPECT_EQ(offset.posted, 2u);
    // An offset past the index's end.
    fields[0] = "206000";
    EXPECT_EQ(station.run(kLettro, fields).posted, 2u);
    EXPECT_FALSE(station.dir.exists("pms/mail.in"));
}

// When no usable return address is found, the sysop gets a notice from the server naming the
// sender and message number. The actual reply then goes to the bare sender call. A "From :" line
// holding "<" counts the same as having no such line.
TEST(ServerRunTest, UnknownReturnAddressGoesToTheSysop) {
    struct Case {
        const char* name;
        Lines text;
    };
    const Case cases[] = {
        {"no From : or R: line", {"LIST"}},
        {"forbidden characters", {"From : G4ABC < N0CALL", "LIST"}},
    };
    for (const Case& c : cases) {
        ServerStation station("LETTRO");
        const std::uint32_t number = station.request("G4ABC", "/LETTRO", c.text);
        EXPECT_EQ(station.run(kLettro).posted, 0u) << c.name;
        const auto replies = station.replies();
        ASSERT_EQ(replies.size(), 2u) << c.name;
        EXPECT_EQ(replies[0].command, "SP N0CALL < LETTRO");
        EXPECT_EQ(replies[0].title, "Return Address Unknown");
        EXPECT_EQ(replies[0].body,
                  (Lines{pms::format("G4ABC has sent message number %u to this server and I "
                                     "cannot find",
                                     number),
                         "a return address. Please forward my reply manually"}));
        EXPECT_EQ(replies[1].command, "SP G4ABC < N0CALL") << c.name;
        EXPECT_EQ(replies[1].title, "LETTRO LIST");
    }
}

TEST(ServerRunTest, HelpWithoutAHelpFile) {
    ServerStation station("LETTRO");
    // The command word is matched without regard to case or surrounding spaces. With no help file
    // only the summary is sent, and it records the missing file.
    station.request("G4ABC @ GB7XYZ", "/LETTRO", {"  help  ", "Summary"});
    EXPECT_EQ(station.run(kLettro).posted, 0u);
    const auto replies = station.replies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].title, "LETTRO Summary");
    EXPECT_EQ(replies[0].body,
              (Lines{"HELP      - Help File Not Found", "SUMMARY   - Sent LETTRO Action Summary"}));
}

// With "--help", each program prints a usage text to standard output and exits 0. Only that output
// and the exit status are checked. popen runs the command through the shell.
TEST(ServerRunTest, HelpOptionTouchesNothing) {
    for (const std::string& program : {kLettro, std::string(KORVAX_AREADX_PROGRAM)}) {
        const std::string command = program + " --help";
        FILE* out = ::popen(command.c_str(), "r");
        ASSERT_NE(out, nullptr);
        std::string text;
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, out)) text += buffer;
        EXPECT_EQ(::pclose(out), 0) << program;
        EXPECT_TRUE(text.starts_with("usage: ")) << text;
    }
}

}  // namespace
}  // namespace korvax::servers::test
