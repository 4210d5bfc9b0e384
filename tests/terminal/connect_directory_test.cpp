/*
 * Tests turning connect-directory lines into keystroke commands, picking one entry from the
 * on-screen directory, and the read-only settings view. Each fixture test writes its file into a
 * TempDir and drives the screen function through a ScreenSession. It then checks the returned
 * command or the captured screens, and for settings the file left on disk.
 */
#include "terminal/connect_directory.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "console/key_decoder.h"
#include "screen_session.h"
#include "temp_dir.h"
#include "terminal/settings_view.h"

namespace korvax::terminal {
namespace {

using korvax::test_support::TempDir;
using screen_test::Keys;
using screen_test::ScreenSession;
using screen_test::typed;

TEST(ConnectCommandTest, TakesTheCallAndPathBeforeTheCommentAndNothingThatCouldEscape) {
    struct Case {
        const char* line;
        std::optional<std::string> command;
    };
    const Case cases[] = {
        {"GB7ABC  the local BBS", "C GB7ABC^M"},
        {"  g4xyz-2 via gb7dig,gb7two  Fred's node", "C G4XYZ-2 VIA GB7DIG,GB7TWO^M"},
        {"M0ABC v G1DIG\tcomment after a tab", "C M0ABC V G1DIG^M"},
        {"PA3XYZ", "C PA3XYZ^M"},
        {"; a comment line", std::nullopt},
        {"# another", std::nullopt},
        {"   ", std::nullopt},
        {"GB7ABC^M^XCONV  sneaky", std::nullopt},  // a keystroke escape from the file
        {"GB7ABC{F2}  sneaky", std::nullopt},
    };
    // A command is the call and path up to two spaces or a tab, upper-cased, prefixed with "C "
    // and ended with ^M. Comment lines, blank lines and lines holding ^ or { escapes give nullopt.
    for (const Case& c : cases) EXPECT_EQ(connect_command(c.line), c.command) << c.line;
}

class ConnectDirectoryTest : public ::testing::Test {
  protected:
    TempDir dir;
    ScreenSession session;
};

TEST_F(ConnectDirectoryTest, PicksAnEntryFromTheList) {
    dir.write("connect.dir",
              "; my stations\r\nGB7ABC  the BBS\r\nG4XYZ VIA GB7DIG  Fred\r\nBAD^M  x\r\n");
    std::optional<std::string> chosen;
    ASSERT_TRUE(session.run([&] { chosen = connect_directory(dir.file("connect.dir")); },
                            {{" Connect Directory ", Keys{key::kDown, key::kEnter}}}));
    EXPECT_EQ(chosen, "C G4XYZ VIA GB7DIG^M");
    // The list shows whole lines, comments included, while the command keeps only the call and
    // path.
    const std::string& list = session.screens.at(0);
    EXPECT_NE(list.find("GB7ABC  the BBS"), std::string::npos) << list;
    EXPECT_EQ(list.find("BAD"), std::string::npos) << list;
    EXPECT_EQ(list.find("my stations"), std::string::npos) << list;

    ASSERT_TRUE(session.run([&] { chosen = connect_directory(dir.file("connect.dir")); },
                            {{" Connect Directory ", Keys{27}}}));
    EXPECT_EQ(chosen, std::nullopt);
}

TEST_F(ConnectDirectoryTest, AMissingFileGivesANote) {
    // Preset, so the test shows that a missing file yields nullopt once the note is dismissed with
    // a space.
    std::optional<std::string> chosen = "untouched";
    ASSERT_TRUE(session.run([&] { chosen = connect_directory(dir.file("connect.dir")); },
                            {{"No Connect Directory", typed(" ")}}));
    EXPECT_EQ(chosen, std::nullopt);
}

using SettingsViewTest = ConnectDirectoryTest;

TEST_F(SettingsViewTest, ScrollsReadOnlyUntilEscape) {
    std::string ini;
    for (int i = 1; i <= 60; ++i) ini += "Key" + std::to_string(i) + "=\tvalue\r\n";
    dir.write("korvax.ini", ini);
    // The tab after "Key1=" is expanded to column 8. After Page Down and Down the second screen
    // starts past Key20, and the typed "x" and Enter change nothing before End and Escape.
    ASSERT_TRUE(session.run([&] { show_settings(dir.file("korvax.ini")); },
                            {{"Key1=   value", Keys{key::kPageDown, key::kDown}},
                             {"Key39=", typed("x\r") + Keys{key::kEnd}},
                             {"Key60=", Keys{27}}}));
    EXPECT_NE(session.screens.at(0).find(" korvax.ini "), std::string::npos);
    EXPECT_EQ(session.screens.at(0).find("Key60="), std::string::npos);
    EXPECT_NE(session.screens.at(1).find("Key21="), std::string::npos) << session.screens.at(1);
    EXPECT_EQ(session.screens.at(1).find("Key20="), std::string::npos) << session.screens.at(1);
    // The file is byte-for-byte unchanged, so viewing and typing never write to it.
    EXPECT_EQ(dir.read("korvax.ini"), ini);
}

}  // namespace
}  // namespace korvax::terminal
