/*
 * Checks where the Alt-key and function-key help boxes put their text on 25- and 20-row screens.
 * shown() runs a help function in a ScreenSession, types q once the press-any-key line appears,
 * and returns the single screen captured. Each help must therefore wait for exactly one key and
 * then return. The expectations cut fixed stretches of rows from that screen with row_of.
 */
#include "terminal/help_screens.h"

#include <gtest/gtest.h>

#include <string>

#include "console/screen.h"
#include "screen_session.h"

namespace korvax::terminal {
namespace {

using screen_test::row_of;
using screen_test::ScreenSession;
using screen_test::typed;

constexpr const char* kPressAnyKey = " Press Any Key To Continue ";

// Drops trailing blanks; an all-blank text becomes empty because npos + 1 wraps to 0.
std::string trimmed(std::string text) {
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

class HelpScreensTest : public ::testing::Test {
  protected:
    // The screen while the help is up; the help must close on a key.
    std::string shown(const std::function<void()>& help) {
        EXPECT_TRUE(session.run(help, {{kPressAnyKey, typed("q")}}));
        EXPECT_EQ(session.screens.size(), 1u);
        return session.screens.empty() ? std::string() : session.screens.front();
    }

    ScreenSession session;
    // Value-initialised; only the entries a test sets hold text.
    std::array<FunctionKeyLabels, 10> labels{};
};

TEST_F(HelpScreensTest, AltKeyHelpHasItsTwoColumnsInPlace) {
    // The Alt box sits at the same cells on both screen heights.
    for (const int rows : {25, 20}) {
        screen().set_rows(rows);
        const std::string help = shown(show_alt_key_help);
        // The box's top row is screen row 7, its left column 10.
        EXPECT_EQ(trimmed(row_of(help, 7, 9, 61)).find(" Alt Help Screen "), 22u) << help;
        EXPECT_EQ(row_of(help, 9, 10, 30), " Alt B - Toggle Connect Bell  ") << help;
        EXPECT_EQ(row_of(help, 17, 10, 29), " Alt L - Locator Calculations") << help;
        EXPECT_EQ(row_of(help, 18, 10, 30), " Alt M - Monitor Window       ") << help;
        EXPECT_EQ(row_of(help, 9, 41, 28), " Alt N - Note Pad           ") << help;
        EXPECT_EQ(row_of(help, 18, 41, 28), " Alt Z - Toggle Full Screen ") << help;
        EXPECT_EQ(row_of(help, 9, 40, 1), "\xb3");  // the line between the columns
        EXPECT_EQ(row_of(help, 9, 69, 1), "\xb3");  // the right border, not a blank
        EXPECT_NE(row_of(help, 19, 9, 61).find(kPressAnyKey), std::string::npos) << help;
        // Gone again with the key.
        EXPECT_EQ(korvax::test_support::screen_text().find("Alt Help"), std::string::npos);
    }
}

TEST_F(HelpScreensTest, FunctionKeyHelpListsEveryKeyAndFitsTwentyRows) {
    // labels[2] lands on screen row 7 and labels[9] on the F 10 row, 21. The first text of
    // labels[9] is longer than the 19 characters shown.
    labels[2] = {"Connect GB7ABC", "Send Greeting"};
    labels[9] = {"Shift Ten Label Is Longer", "C10"};
    screen().set_rows(25);
    const std::string full = shown([&] { show_function_key_help(labels); });
    EXPECT_NE(row_of(full, 0, 0, 80).find(" Help Screen "), std::string::npos) << full;
    // Each key's row starts with its name, with a blank between F and the number, followed by the
    // key's fixed function.
    EXPECT_EQ(trimmed(row_of(full, 3, 2, 20)), "F 1   ASCII DOWNLOAD") << full;
    EXPECT_NE(row_of(full, 7, 0, 80).find("Connect GB7ABC"), std::string::npos) << full;
    EXPECT_NE(row_of(full, 7, 0, 80).find("Send Greeting"), std::string::npos) << full;
    EXPECT_EQ(trimmed(row_of(full, 21, 2, 4)), "F 10") << full;
    EXPECT_NE(row_of(full, 21, 0, 80).find("Shift Ten Label Is "), std::string::npos);
    EXPECT_EQ(row_of(full, 21, 0, 80).find("Longer"), std::string::npos) << "cut to 19";
    EXPECT_NE(row_of(full, 21, 0, 80).find("DUMP BLOCK"), std::string::npos);
    EXPECT_EQ(row_of(full, 4, 0, 1), "\xc3");  // a line under F1 meets the border
    EXPECT_NE(row_of(full, 23, 0, 80)
                  .find("Tab - Swap Screen, Shift Tab - History, "
                        "Alt H - Utility Menu"),
              std::string::npos);
    EXPECT_NE(row_of(full, 24, 0, 80).find(kPressAnyKey), std::string::npos);

    // On 20 rows the layout is not pinned: every key name and both footer lines need only appear
    // somewhere.
    screen().set_rows(20);
    const std::string small = shown([&] { show_function_key_help(labels); });
    for (const char* text : {"F 1 ", "F 10", "ASCII DOWNLOAD", "DOS SHELL", "SYSOP AVAIL",
                             "DUMP BLOCK", "Send Greeting", "Tab - Swap Screen", kPressAnyKey}) {
        EXPECT_NE(small.find(text), std::string::npos) << text << "\n" << small;
    }
}

}  // namespace
}  // namespace korvax::terminal
