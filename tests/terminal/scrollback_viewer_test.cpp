/*
 * These tests drive the scrollback viewer on an emulated screen. The fixture fills a
 * ReceivedHistory with kHistoryLines lines named "line N" and points the viewer's actions at
 * counters and a temporary home directory. Each test gives ScreenSession a list of stages, each
 * pairing text to wait for with the keys to press next, and then reads one captured screen per
 * stage from session.screens. Markers, dumps and saved screens outlive the viewer, so some checks
 * read the history, files or the saved-screen store afterwards.
 */
#include "terminal/scrollback_viewer.h"

#include <gtest/gtest.h>

#include <string>

#include "console/key_decoder.h"
#include "console/light_bar.h"
#include "console/screen.h"
#include "screen_session.h"
#include "temp_dir.h"
#include "terminal/saved_screens.h"

namespace korvax::terminal {
namespace {

using korvax::test_support::TempDir;
using screen_test::Keys;
using screen_test::row_of;
using screen_test::ScreenSession;
using screen_test::typed;

constexpr const char* kHeader = " F - Find Text ";

class ScrollbackViewerTest : public ::testing::Test {
  protected:
    ScrollbackViewerTest() {
        // Numbering from 1 makes "line N" the history position N, which the position text and the
        // top-line checks depend on.
        for (int i = 0; i < kHistoryLines; ++i) history.push("line " + std::to_string(i + 1));
        actions.station_directory = dir.home();
        actions.notepad = [this] { ++notepads; };
        actions.function_key_help = [this] { ++helps; };
    }

    bool view(const std::vector<screen_test::Stage>& stages) {
        // Every test asserts on this result, so a failed run stops the test before any captured
        // screen is read.
        return session.run([&] { run_scrollback_viewer(history, actions); }, stages);
    }

    // The header's position text and the first line of the page, as the screen showed them.
    static std::string position(const std::string& shown) { return row_of(shown, 0, 70, 9); }
    // Row 1 is the first page line under the header. A row of only spaces comes back empty,
    // because npos + 1 wraps to 0 and erase(0) clears it all.
    static std::string top_line(const std::string& shown) {
        std::string text = row_of(shown, 1, 0, 80);
        return text.erase(text.find_last_not_of(' ') + 1);
    }

    TempDir dir;
    ScreenSession session;
    ReceivedHistory history;
    ViewerActions actions;
    int notepads = 0;
    int helps = 0;
};

TEST_F(ScrollbackViewerTest, OpensOnTheNewestPageAndMovesWithinTheHistory) {
    // 24 lines under the header on a 25-row screen; the position shows the last line drawn.
    ASSERT_TRUE(view({{kHeader, Keys{key::kUp}},
                      {"0999:1000", Keys{key::kHome}},
                      {"0024:1000", Keys{key::kUp, key::kPageDown}},
                      {"0048:1000", Keys{key::kEnd, key::kDown}},
                      {"1000:1000", typed("q")}}));
    const auto& s = session.screens;
    EXPECT_EQ(row_of(s[0], 0, 0, 15), kHeader);
    EXPECT_EQ(top_line(s[0]), "line 977");
    EXPECT_EQ(position(s[0]), "1000:1000");
    EXPECT_EQ(top_line(s[1]), "line 976");
    EXPECT_EQ(top_line(s[2]), "line 1");
    EXPECT_EQ(top_line(s[3]), "line 25");
    EXPECT_EQ(top_line(s[4]), "line 977");
    // After q the header must be gone from the real screen, not only from the captures.
    EXPECT_EQ(korvax::test_support::screen_text().find(kHeader), std::string::npos);
}

TEST_F(ScrollbackViewerTest, FindsTextIgnoringCaseAndShowsWhereItIs) {
    history.push("The Quick Brown Fox");  // now line 1000, below the text to find
    for (int i = 0; i < 100; ++i) history.push("later " + std::to_string(i));
    // After the 100 later lines the fox line sits 100 above the newest, so it is shown at the top
    // with 23 lines below it, and the position reads 0923.
    ASSERT_TRUE(view({{kHeader, typed("f")},
                      {"Enter Text > ", typed("bROWN\r")},
                      {"0923:1000", typed("F")},
                      {"Enter Text > ", typed("no such text\r")},
                      {"Text Not Found", Keys{27}}}));
    const auto& s = session.screens;
    EXPECT_NE(s[1].find(" Find Text "), std::string::npos) << s[1];
    EXPECT_EQ(top_line(s[2]), "The Quick Brown Fox") << s[2];
    EXPECT_EQ(top_line(s[4]), "The Quick Brown Fox") << "an unfound text leaves the page";
}

TEST_F(ScrollbackViewerTest, MarkersShowInTheHeaderAndLightTheirLines) {
    ASSERT_TRUE(view(
        {{kHeader, Keys{key::kUp, key::kUp, key::alt_f(2), key::kDown, key::kDown, key::alt_f(3)}},
         {"M = 0975:0977", Keys{key::alt_f(4)}},
         {kHeader, Keys{key::kEscape}}}));
    EXPECT_EQ(session.screens.at(2).find("M = "), std::string::npos);
    EXPECT_EQ(history.start_marker(), -1);
    // Taken again, without clearing, to see the colours.
    ASSERT_TRUE(view({{kHeader, Keys{key::kUp, key::alt_f(2), key::kDown, key::alt_f(3)}},
                      {"M = 0976:0977", Keys{27}}}));
    EXPECT_EQ(history.start_marker(), 975);
    EXPECT_EQ(history.end_marker(), 976);
    // The viewer is gone; look at the colours through a saved page instead.
    ASSERT_TRUE(view({{kHeader, Keys{key::alt_f(6), 27}}}));
    const TextWindow* saved = saved_screen(2);
    ASSERT_NE(saved, nullptr);
    const std::uint8_t text = colour(kColourViewerText);
    EXPECT_EQ(saved->cell(1, 1).attribute, colour(kColourViewerHeader));
    EXPECT_EQ(saved->cell(2, 1).attribute, swap_nibbles(text));  // line 977, the end marker
    EXPECT_EQ(saved->cell(2, 80).attribute, swap_nibbles(text));
    EXPECT_EQ(saved->cell(3, 1).attribute, text);  // line 978
}

TEST_F(ScrollbackViewerTest, AltKeysReachTheTerminalAndDumpsAndSavedScreensWork) {
    ASSERT_TRUE(
        view({{kHeader, Keys{key::alt_letter('N'), key::alt_f(1), key::alt_f(5), key::f(10)}},
              {"Are You Sure ?", typed("\r")},
              {"Send Dump To", typed("d")},
              {"Enter Filename > ", typed("page.txt\r")},
              {kHeader, Keys{key::kHome, key::alt_f(2), key::kDown, key::alt_f(3), key::alt_f(10)}},
              {" Block Dump ", typed("\r")},
              {"Send Dump To", typed("d")},
              {"Enter Filename > ", typed("block.txt\r")},
              {kHeader, Keys{27}}}));
    EXPECT_EQ(notepads, 1);
    EXPECT_EQ(helps, 1);
    std::string page;
    // The page dump is the 24 shown lines, each ended by CR LF, followed by a single Ctrl-Z.
    for (int i = 977; i <= 1000; ++i) page += "line " + std::to_string(i) + "\r\n";
    EXPECT_EQ(dir.read("page.txt"), page + "\x1a");
    EXPECT_EQ(dir.read("block.txt"), "line 1\r\nline 2\r\n\x1a");

    // Saved screen 1 comes back until a key; F10 meanwhile dumps it, header and all.
    ASSERT_TRUE(session.run([&] { show_saved_screen(1, dir.home()); },
                            {{"line 1000", Keys{key::f(10)}},
                             {"Are You Sure ?", typed("\r")},
                             {"Send Dump To", typed("d")},
                             {"Enter Filename > ", typed("saved.txt\r")},
                             {"line 977", typed(" ")}}));
    const std::string saved = dir.read("saved.txt");
    EXPECT_EQ(saved.rfind(" F - Find Text", 0), 0u) << saved;
    EXPECT_NE(saved.find("\r\nline 977\r\n"), std::string::npos) << saved;
    // The space key ends the saved-screen display, and its text must then be gone from the screen.
    EXPECT_EQ(korvax::test_support::screen_text().find("line 977"), std::string::npos);
}

}  // namespace
}  // namespace korvax::terminal
