/*
 * Exercises InputLine, the edit line whose finished lines type() hands back, with its word wrap
 * and optional justification, then tests justify_line and SentHistory on their own. type_all feeds
 * keys one at a time and collects the text of each line sent. Insert mode is console-wide state
 * that InputLine reads, so the fixture turns it back on after every test. SentHistory keeps the
 * last eight lines and offers both a cycling recall() and shell-like older() and newer().
 */
#include "terminal/input_line.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/key_decoder.h"
#include "console/light_bar.h"

namespace korvax::terminal {
namespace {

// The texts of the lines sent while typing `keys`.
std::vector<std::string> type_all(InputLine& line, std::string_view keys) {
    std::vector<std::string> sent;
    for (const char c : keys) {
        for (auto& one : line.type(static_cast<unsigned char>(c))) sent.push_back(one.text);
    }
    return sent;
}

using Lines = std::vector<std::string>;

// The console's insert mode is shared; every test leaves it as it found it.
class InputLineTest : public ::testing::Test {
  protected:
    ~InputLineTest() override { set_insert_mode(true); }
};

TEST_F(InputLineTest, EnterSendsTheLineAndAtAloneAsksForThePasswordAnswer) {
    InputLine line(80, false);
    EXPECT_TRUE(type_all(line, "C N0ABC").empty());
    EXPECT_EQ(line.text(), "C N0ABC");
    EXPECT_EQ(type_all(line, "\r"), Lines{"C N0ABC"});
    EXPECT_EQ(line.text(), "");
    EXPECT_FALSE(line.last_was_password_request());

    EXPECT_EQ(type_all(line, "\r"), Lines{""});
    // Only a line that is exactly "@" marks a password request. Any further key clears the mark,
    // and "@@" does not set it.
    EXPECT_EQ(type_all(line, "@\r"), Lines{"@"});
    EXPECT_TRUE(line.last_was_password_request());
    type_all(line, "x");
    EXPECT_FALSE(line.last_was_password_request());
    EXPECT_EQ(type_all(line, "\b@\r"), Lines{"@"});
    EXPECT_TRUE(line.last_was_password_request());
    EXPECT_EQ(type_all(line, "@@\r"), Lines{"@@"});
    EXPECT_FALSE(line.last_was_password_request());
}

TEST_F(InputLineTest, EditingKeys) {
    InputLine line(80, false);
    type_all(line, "acd");
    line.type(key::kLeft);
    line.type(key::kLeft);
    type_all(line, "b");
    EXPECT_EQ(line.text(), "abcd");
    EXPECT_EQ(line.cursor(), 2);

    // Insert toggles the shared mode off, so X replaces c.
    line.type(key::kInsert);
    EXPECT_FALSE(insert_mode());
    type_all(line, "X");
    EXPECT_EQ(line.text(), "abXd");
    line.type(key::kEnd);
    type_all(line, "e");
    EXPECT_EQ(line.text(), "abXde");

    // Delete at Home removes a; Left and Backspace at column 0 change nothing.
    line.type(key::kHome);
    line.type(key::kDelete);
    line.type(key::kLeft);
    type_all(line, "\b");
    EXPECT_EQ(line.text(), "bXde");
    EXPECT_EQ(line.cursor(), 0);
    line.type(key::kEnd);
    // Right at the end does not move, so Backspace removes e.
    line.type(key::kRight);
    type_all(line, "\b");
    EXPECT_EQ(line.text(), "bXd");
    EXPECT_EQ(line.cursor(), 3);

    // Keys that are not the line's own change nothing.
    line.type(key::f(1));
    line.type(key::kUp);
    line.type(300);
    EXPECT_EQ(line.text(), "bXd");

    // A width of 80 holds 79 characters; longer text is cut and the cursor goes to its end.
    line.set_text(std::string(100, 'h'));
    EXPECT_EQ(line.text(), std::string(79, 'h'));
    EXPECT_EQ(line.cursor(), 79);
}

TEST_F(InputLineTest, ASpaceAtFullWidthSendsTheLine) {
    InputLine line(16, false);
    // Fifteen characters fill a 16-wide line without sending it.
    EXPECT_TRUE(type_all(line, "aa bb cc dd eee").empty());
    ASSERT_EQ(line.text().size(), line.capacity());
    EXPECT_EQ(type_all(line, " "), Lines{"aa bb cc dd eee "});
    EXPECT_EQ(line.text(), "");
}

TEST_F(InputLineTest, AFullLineCarriesItsLastWordToTheNext) {
    InputLine line(16, false);
    // Each wrap sends the line up to its last blank, without that blank, and keeps the unfinished
    // word for the next line.
    EXPECT_EQ(type_all(line, "aa bb cc dd ee ff gg hh ii jj kk"),
              (Lines{"aa bb cc dd ee", "ff gg hh ii jj"}));
    EXPECT_EQ(line.text(), "kk");

    InputLine word(16, false);
    // At "the lazy dog ju" the line is full, so typing m moves ju down with it.
    type_all(word, "the lazy dog jum");
    EXPECT_EQ(word.text(), "jum");
    EXPECT_EQ(word.cursor(), 3);
}

TEST_F(InputLineTest, JustifiedLinesTakeTheExtraSpacesFromAlternateEnds) {
    // Each sent line is 14 characters padded to 15. The one extra blank goes to the first gap,
    // then the last gap, then the first again, and every line is marked wrapped.
    InputLine line(16, true);
    std::vector<InputLine::Sent> sent;
    for (const char c : std::string_view("aa bb cc dd ee ff gg hh ii jj kk ll mm nn oo p")) {
        for (auto& one : line.type(c)) sent.push_back(one);
    }
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].text, "aa  bb cc dd ee");
    EXPECT_EQ(sent[1].text, "ff gg hh ii  jj");
    EXPECT_EQ(sent[2].text, "kk  ll mm nn oo");
    for (const auto& one : sent) EXPECT_TRUE(one.wrapped);
    EXPECT_EQ(line.text(), "p");
}

TEST_F(InputLineTest, AFullLineWithoutASpaceIsSentAsItStands) {
    for (const bool justify : {false, true}) {
        SCOPED_TRACE(justify ? "justified" : "plain");
        InputLine line(16, justify);
        std::string typed;
        // With 200 letters and no blank, thirteen full lines of 15 go out unchanged and the last 5
        // letters remain.
        for (int i = 0; i < 200; ++i) typed += static_cast<char>('a' + i % 26);
        const Lines sent = type_all(line, typed);
        ASSERT_EQ(sent.size(), 13u);
        for (std::size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i], typed.substr(i * 15, 15));
        }
        EXPECT_EQ(line.text(), typed.substr(195));

        // Leading blanks are no word either.
        InputLine blank(16, justify);
        EXPECT_EQ(type_all(blank, "   xxxxxxxxxxxxy"), Lines{"   xxxxxxxxxxxx"});
        EXPECT_EQ(blank.text(), "y");
    }
}

TEST_F(InputLineTest, InsertingIntoAFullLineWrapsIt) {
    InputLine line(16, false);
    type_all(line, "one two three x");
    // Eleven Lefts from column 15 put the cursor before "two". Inserting Z makes 16 characters, so
    // x wraps to the next line with the cursor after it.
    for (int i = 0; i < 11; ++i) line.type(key::kLeft);
    EXPECT_EQ(type_all(line, "Z"), Lines{"one Ztwo three"});
    EXPECT_EQ(line.text(), "x");
    EXPECT_EQ(line.cursor(), 1);

    // Overwriting never makes the line longer.
    set_insert_mode(false);
    // Backspace removes x and fifteen q fill the line; rrrr typed at Home then replaces
    // characters, so nothing is sent.
    type_all(line, "\b" + std::string(15, 'q'));
    line.type(key::kHome);
    EXPECT_TRUE(type_all(line, "rrrr").empty());
    EXPECT_EQ(line.text(), "rrrr" + std::string(11, 'q'));
}

TEST(JustifyLineTest, SpreadsTheExtraOverTheGaps) {
    struct Case {
        std::string_view line;
        int width;
        bool from_left;
        std::string justified;
    };
    // Extra blanks are shared over the gaps between words, an odd one going to the left or right
    // gap. Indentation is kept but not widened and trailing blanks go. A single word, or a line
    // already at or past the width, comes back as it was, and an all-blank line becomes empty.
    const Case cases[] = {
        {"a b c", 9, true, "a   b   c"},
        {"a b c", 8, true, "a   b  c"},
        {"a b c", 8, false, "a  b   c"},
        {"a  b", 6, true, "a    b"},
        {"  indented text", 17, true, "  indented   text"},
        {"word", 10, true, "word"},
        {"trailing   ", 20, true, "trailing"},
        {"already wide", 5, true, "already wide"},
        {"", 10, true, ""},
        {"   ", 10, false, ""},
        {"a b", -3, true, "a b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.line) + " to " + std::to_string(c.width));
        EXPECT_EQ(justify_line(c.line, c.width, c.from_left), c.justified);
    }
}

TEST(SentHistoryTest, RecallStepsBackThroughTheLastEight) {
    SentHistory history;
    // An empty history recalls an empty string.
    EXPECT_EQ(history.recall(), "");
    for (const char* line : {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}) {
        history.add(line);
    }
    std::vector<std::string> recalled;
    for (int i = 0; i < 9; ++i) recalled.push_back(history.recall());
    // Only 3 to 10 are kept; recall runs from newest to oldest and then starts over at the newest.
    EXPECT_EQ(recalled, (Lines{"10", "9", "8", "7", "6", "5", "4", "3", "10"}));
    history.reset_recall();
    EXPECT_EQ(history.recall(), "10");
}

TEST(SentHistoryTest, TheSameLineTwiceTakesOneSlot) {
    SentHistory history;
    history.add("B");
    history.add("A");
    // A line equal to the newest is not stored again.
    history.add("A");
    EXPECT_EQ(history.recall(), "A");
    EXPECT_EQ(history.recall(), "B");
    history.add("B");  // not the newest: stored again
    EXPECT_EQ(history.recall(), "B");
    EXPECT_EQ(history.recall(), "A");

    SentHistory blank;
    // An empty line is stored like any other.
    blank.add("");
    blank.add("x");
    EXPECT_EQ(blank.recall(), "x");
    EXPECT_EQ(blank.recall(), "");

    SentHistory longer;
    longer.add(std::string(100, 'L'));
    // Stored lines are cut to kSentHistoryLineMax characters.
    EXPECT_EQ(longer.recall(), std::string(kSentHistoryLineMax, 'L'));
}

// Up and Down as in a shell: back to the oldest line kept and no further, forward again to the
// line that was being typed, as it was.
TEST(SentHistoryTest, UpAndDownBrowseBetweenTheOldestLineAndTheLineBeingTyped) {
    SentHistory history;
    EXPECT_EQ(history.older("typing"), std::nullopt);
    EXPECT_EQ(history.newer(), std::nullopt);
    for (int i = 1; i <= 10; ++i) history.add(std::to_string(i));
    // older() stops after 3, the oldest line kept, and the draft passed to it is the line newer()
    // ends on.
    Lines up;
    while (std::optional<std::string> line = history.older("draft")) up.push_back(*line);
    EXPECT_EQ(up, (Lines{"10", "9", "8", "7", "6", "5", "4", "3"}));
    Lines down;
    while (std::optional<std::string> line = history.newer()) down.push_back(*line);
    EXPECT_EQ(down, (Lines{"4", "5", "6", "7", "8", "9", "10", "draft"}));

    // A line sent starts the browsing from the newest again; so does an emptied input line.
    EXPECT_EQ(history.older(""), "10");
    history.add("11");
    EXPECT_EQ(history.older(""), "11");
    // stop_browsing drops the saved draft, so newer() has nothing to return.
    history.stop_browsing();
    EXPECT_EQ(history.newer(), std::nullopt);
    EXPECT_EQ(history.older("new draft"), "11");
    EXPECT_EQ(history.newer(), "new draft");
}

}  // namespace
}  // namespace korvax::terminal
