/*
 * Tests a text-window layer over one shared screen buffer. A window is created hidden with its own
 * grid of cells. Showing it at a 1-based position copies those cells onto the screen, and hiding
 * it puts back whatever lay beneath, even when other windows overlap it. Writing, scrolling,
 * cursor moves, terminal-style output and line drawing all work on the window's cells, and they
 * reach the screen only where the window is shown and not covered. Each test starts from a screen
 * with a letter per column and an attribute per row, so a missed restore or a stray write changes
 * a byte comparison against an earlier snapshot.
 */
#include "console/text_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "console/screen.h"
#include "screen_text.h"

namespace korvax {
namespace {

using test_support::screen_text;

// Copies all kScreenBytes bytes of the screen, so a test can compare a later state with an earlier
// one byte for byte.
std::vector<std::uint8_t> screen_bytes() {
    return std::vector<std::uint8_t>(screen().bytes(), screen().bytes() + kScreenBytes);
}

// The characters of one window row, 1-based.
std::string row_text(const TextWindow& window, int row) {
    std::string text;
    // Only the character of each cell is kept. Attributes are checked separately through cell().
    for (int column = 1; column <= window.width; ++column)
        text += static_cast<char>(window.cell(row, column).character);
    return text;
}

class TextWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The screen is reset before painting, so the cursor, the current attribute and the change
        // marks left by an earlier test do not carry over.
        screen() = Screen{};
        // Something recognisable under every window: a letter per column, a colour per row.
        for (int row = 0; row < kScreenBufferRows; ++row)
            for (int column = 0; column < kScreenColumns; ++column)
                screen().set(row, column, static_cast<std::uint8_t>('a' + column % 26),
                             static_cast<std::uint8_t>(row + 1));
    }
    // The screen is a single shared object, so it is reset again here for whichever test runs
    // next.
    void TearDown() override { screen() = Screen{}; }

    // Builds a window whose blanks and text share one attribute. create_window takes its blank
    // attribute from screen().current_attribute, so that value is set around the call and then put
    // back to 7, which later expectations compare against. The window is still hidden when it is
    // filled, so the screen is not touched.
    TextWindowPtr filled_window(int height, int width, char character, std::uint8_t attribute) {
        screen().current_attribute = attribute;
        TextWindowPtr window = create_window(height, width);
        screen().current_attribute = 7;
        for (int row = 1; row <= height; ++row)
            write_string(*window, std::string(static_cast<std::size_t>(width), character), row, 1,
                         attribute);
        return window;
    }
};

// A 3 x 4 window is 12 cells, all blanks in the attribute that was current when it was created,
// and creating it draws nothing.
TEST_F(TextWindowTest, CreatedWindowIsHiddenSpacesInTheCurrentAttribute) {
    screen().current_attribute = 0x1E;
    const auto before = screen_bytes();
    TextWindowPtr window = create_window(3, 4);
    EXPECT_FALSE(window->visible);
    EXPECT_EQ(window->cells, std::vector<Cell>(12, Cell{' ', 0x1E}));
    EXPECT_EQ(screen_bytes(), before);
}

TEST_F(TextWindowTest, ShowingPutsTheCellsOnTheScreenAndHidingRestoresWhatWasUnder) {
    const auto original = screen_bytes();
    TextWindowPtr a = filled_window(4, 10, 'A', 0x1E);
    TextWindowPtr b = filled_window(2, 5, 'B', 0x4F);

    // The position is 1-based and the screen is 0-based. Row 3, column 5 puts window cell (1,1) at
    // screen (2,4), so the last cell, (4,10), lands at (5,13). Screen row 6 still shows the
    // fixture's 'e' for column 4.
    show_window(*a, 3, 5);
    EXPECT_EQ(screen().character(2, 4), 'A');
    EXPECT_EQ(screen().attribute(5, 13), 0x1E);
    EXPECT_EQ(screen().character(6, 4), 'e');  // the row below the window is untouched
    const auto with_a = screen_bytes();

    // A second show, even elsewhere, changes nothing, not even the change marks.
    screen().take_changes();
    // The second show is ignored: no change marks are set and the stored position stays 0-based
    // (2,4).
    show_window(*a, 10, 10);
    EXPECT_FALSE(screen().changed());
    EXPECT_EQ(a->row, 2);
    EXPECT_EQ(a->column, 4);

    // B covers screen rows 3-4 and columns 11-15. A spans columns 4-13, so B lies over A's columns
    // 11-13 and over bare screen for 14-15.
    show_window(*b, 4, 12);  // overlaps A's right part and runs past it
    EXPECT_EQ(screen().character(3, 11), 'B');
    EXPECT_EQ(screen().attribute(4, 15), 0x4F);
    screen().take_changes();
    // Hiding B must restore A's cells where they overlapped and the fixture where they did not.
    // The byte comparison against with_a checks both.
    hide_window(*b);
    EXPECT_TRUE(screen().row_changed(3));
    EXPECT_TRUE(b->dirty);
    EXPECT_EQ(screen_bytes(), with_a);
    // Hiding keeps the window's own cells, so it can be shown again unchanged.
    EXPECT_EQ(row_text(*b, 1), "BBBBB");

    screen().take_changes();
    // A second hide does nothing, and no change marks are set.
    hide_window(*b);
    EXPECT_FALSE(screen().changed());

    // With B already gone, hiding A returns the screen to its state before either window was
    // shown.
    hide_window(*a);
    EXPECT_EQ(screen_bytes(), original);
    EXPECT_EQ(row_text(*a, 4), "AAAAAAAAAA");
}

TEST_F(TextWindowTest, WritesGoToTheScreenWhileShownAndStayWithTheWindowWhenHidden) {
    const auto original = screen_bytes();
    TextWindowPtr window = create_window(2, 6);
    // The window is hidden, so the text goes only into its cells.
    write_string(*window, "hid", 1, 1, 0x02);
    EXPECT_EQ(screen_bytes(), original);

    show_window(*window, 1, 1);
    EXPECT_EQ(screen_text(0, 0, 3), "hid");
    // Window row 2, column 2 is screen (1,1) because the window sits at (1,1).
    write_string(*window, "vis", 2, 2, 0x03);
    EXPECT_EQ(screen_text(1, 1, 3), "vis");
    EXPECT_EQ(screen().attribute(1, 1), 0x03);

    hide_window(*window);
    EXPECT_EQ(screen_bytes(), original);
    // The hidden window still holds both writes, and the rest of its 6-column row stays blank.
    EXPECT_EQ(row_text(*window, 2), " vis  ");
    EXPECT_EQ(window->cell(2, 2), (Cell{'v', 0x03}));
}

// A task goes on writing into its window while a box of another task lies over it.
TEST_F(TextWindowTest, WritesUnderAnotherWindowStayUnderItUntilItGoes) {
    const std::vector<std::uint8_t> before = screen_bytes();
    TextWindowPtr page = create_window(6, 30);
    TextWindowPtr box = create_window(3, 10);
    show_window(*page, 1, 1);
    show_window(*box, 2, 5);
    write_string(*box, "BOX", 2, 2, 0x70);
    write_string(*page, "under the box and beside it", 3, 1, 7);
    // The page's top row (screen row 0) scrolls out. Its row 3 text moves to row 2, which is
    // screen row 1, where the box covers screen columns 4-13.
    scroll_window(*page, ScrollDirection::kUp, 7);  // moves it onto the box's first row
    // Under the box, screen row 1 shows the box's blank first row and not the page text that was
    // just scrolled beneath it.
    EXPECT_EQ(screen_text(1, 4, 10), std::string(10, ' '));
    EXPECT_EQ(screen_text(2, 4, 10), " BOX      ");
    // Columns 0-3 of screen row 1 lie left of the box, so the scrolled page text appears there at
    // once.
    EXPECT_EQ(screen_text(1, 0, 4), "unde");  // what the box does not cover shows at once
    EXPECT_EQ(row_text(*page, 2).substr(0, 27), "under the box and beside it");

    // Taken away from the middle, the page gives the box's cells back to the screen beneath.
    hide_window(*page);
    EXPECT_EQ(screen_text(2, 4, 10), " BOX      ");
    EXPECT_EQ(screen_text(0, 0, 4), "abcd");
    // Shown again, the page is now above the box and covers it with its full row of text.
    show_window(*page, 1, 1);  // now over the box
    EXPECT_EQ(screen_text(1, 0, 27), "under the box and beside it");
    // The box is destroyed first, while it lies under the page. The screen still ends byte-equal
    // to its state before either window was made.
    destroy_window(box);
    destroy_window(page);
    EXPECT_EQ(screen_bytes(), before);
}

TEST_F(TextWindowTest, DestroyingAShownWindowRestoresTheScreen) {
    const auto original = screen_bytes();
    TextWindowPtr window = filled_window(3, 3, '#', 0x70);
    show_window(*window, 5, 5);
    // destroy_window takes the pointer itself and leaves it null, and it hides a shown window
    // first.
    destroy_window(window);
    EXPECT_EQ(window, nullptr);
    EXPECT_EQ(screen_bytes(), original);
}

TEST_F(TextWindowTest, WritesPastTheWindowEdgeAreDropped) {
    struct Case {
        int row, column;
        std::string text;
        // row and column are 1-based window positions. cursor_column is the 0-based column the
        // cursor should hold afterwards.
        std::string expected_row;  // row 1 of a 2 x 5 window of dots
        int cursor_column;
    };
    // Row 1 from column 3: "abc" fills columns 3-5 and "def" is dropped, leaving the cursor at 5.
    // Column 0 lies left of the window, so 'x' is dropped and "yz" lands in columns 1-2, leaving
    // the cursor at 2. Column 6 lies wholly right of a 5-wide window. Rows 0 and 3 do not exist,
    // so even the cursor keeps the 0 set below.
    const Case cases[] = {
        {1, 3, "abcdef", "..abc", 5}, {1, 0, "xyz", "yz...", 2}, {1, 6, "q", ".....", 5},
        {3, 1, "below", ".....", 0},  // no such row: nothing at all changes
        {0, 1, "above", ".....", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto original = screen_bytes();
        TextWindowPtr window = filled_window(2, 5, '.', 0x07);
        show_window(*window, 1, 1);
        // The cursor is zeroed so that the cases that change nothing can show the cursor was not
        // moved.
        window->cursor_column = 0;
        write_string(*window, c.text, c.row, c.column, 0x07);
        EXPECT_EQ(row_text(*window, 1), c.expected_row);
        EXPECT_EQ(row_text(*window, 2), ".....");
        EXPECT_EQ(window->cursor_column, c.cursor_column);
        // The screen beside and below the window is untouched.
        EXPECT_EQ(screen_text(0, 5, 3), "fgh");
        EXPECT_EQ(screen_text(2, 0, 5), "abcde");
        hide_window(*window);
        EXPECT_EQ(screen_bytes(), original);
    }
}

TEST_F(TextWindowTest, WindowRunningOffTheScreenKeepsItsOuterCellsToItself) {
    const auto original = screen_bytes();
    TextWindowPtr window = filled_window(2, 6, '*', 0x1F);
    // The window's top-left cell goes at screen (49,76), so only 4 of its 6 columns on its first
    // row reach the screen. The rest stays in the window.
    show_window(*window, 50, 77);  // last buffer row, last four columns
    EXPECT_EQ(screen_text(49, 76, 4), "****");
    write_string(*window, "123456", 1, 1, 0x1F);
    write_string(*window, "abcdef", 2, 1, 0x1F);
    // Only the visible part of the write shows on the screen. The window keeps all six characters
    // of both rows, including those beyond the screen edge.
    EXPECT_EQ(screen_text(49, 76, 4), "1234");
    EXPECT_EQ(row_text(*window, 1), "123456");
    EXPECT_EQ(row_text(*window, 2), "abcdef");
    hide_window(*window);
    EXPECT_EQ(screen_bytes(), original);
    EXPECT_EQ(row_text(*window, 1), "123456");
}

TEST_F(TextWindowTest, AttributeRunRecoloursCellsInsideTheWindowOnly) {
    TextWindowPtr window = create_window(2, 8);
    write_string(*window, "menu bar", 1, 1, 0x07);
    show_window(*window, 1, 1);
    // The run starts at row 1, column 3 and asks for 100 cells. It stops at column 8, the window's
    // edge, and changes attributes only, not characters.
    set_attribute_run(*window, 1, 3, 100, 0x70);
    EXPECT_EQ(row_text(*window, 1), "menu bar");
    EXPECT_EQ(window->cell(1, 2).attribute, 0x07);
    EXPECT_EQ(window->cell(1, 3).attribute, 0x70);
    EXPECT_EQ(window->cell(1, 8).attribute, 0x70);
    // Screen column 8 of row 0 is just right of the window. It keeps the fixture attribute, row 0
    // + 1 = 1.
    EXPECT_EQ(screen().attribute(0, 8), 1);  // beside the window
    // Row 2 was never touched, so it keeps the blank attribute taken at creation.
    EXPECT_EQ(window->cell(2, 3).attribute, screen().current_attribute);
}

TEST_F(TextWindowTest, OutputCharacterMovesTheCursorLikeATerminal) {
    struct Case {
        const char* what;
        int width, start_row, start_column;
        std::uint8_t character;
        int row, column;
    };
    // The cursor positions here are 0-based. The codes are ASCII: tab 9, backspace 8, line feed
    // 10. Tab stops fall every 8 columns, so 3 goes to 8 and 8 goes to 16. From 78, the next stop
    // is 80, which equals the width, so the tab wraps to the next row. On a 20-wide window, 17's
    // stop at 24 is past the edge, so it also wraps. A character in the last column leaves the
    // cursor at the width, and the wrap is deferred until the next character, which then lands at
    // column 0 and leaves the cursor at 1.
    const Case cases[] = {
        {"tab to the next stop", 80, 0, 3, 9, 0, 8},
        {"tab on a stop moves a whole stop", 80, 0, 8, 9, 0, 16},
        {"tab at column 78 wraps", 80, 1, 78, 9, 2, 0},
        {"tab whose stop lies past a narrow edge wraps", 20, 0, 17, 9, 1, 0},
        {"backspace", 80, 1, 5, 8, 1, 4},
        {"backspace at column 0 stays", 80, 1, 0, 8, 1, 0},
        {"line feed", 80, 1, 40, 10, 2, 0},
        {"character past the edge wraps first", 10, 0, 10, 'x', 1, 1},
        {"character in the last column", 10, 0, 9, 'x', 0, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TextWindowPtr window = filled_window(4, c.width, '.', 0x07);
        window->cursor_row = c.start_row;
        window->cursor_column = c.start_column;
        output_character(*window, c.character, 0x07, false);
        EXPECT_EQ(window->cursor_row, c.row);
        EXPECT_EQ(window->cursor_column, c.column);
    }
}

TEST_F(TextWindowTest, TabAndBackspaceBlankTheCellsTheyPass) {
    TextWindowPtr window = filled_window(2, 80, '.', 0x07);
    window->cursor_row = 0;
    window->cursor_column = 78;
    // A tab from column 78 of an 80-wide window blanks 0-based columns 78-79 in the tab's own
    // attribute and then wraps. Column 77 and all of the next row stay as they were.
    output_character(*window, 9, 0x1E, false);
    EXPECT_EQ(window->cell(1, 78), (Cell{'.', 0x07}));
    EXPECT_EQ(window->cell(1, 79), (Cell{' ', 0x1E}));
    EXPECT_EQ(window->cell(1, 80), (Cell{' ', 0x1E}));
    EXPECT_EQ(row_text(*window, 2), std::string(80, '.'));

    window->cursor_row = 1;
    window->cursor_column = 3;
    // Backspace from column 3 moves to column 2 and blanks that cell. At column 0 it neither moves
    // nor blanks.
    output_character(*window, 8, 0x1E, false);
    EXPECT_EQ(row_text(*window, 2).substr(0, 4), ".. .");
    window->cursor_column = 0;
    output_character(*window, 8, 0x1E, false);
    EXPECT_EQ(row_text(*window, 2).substr(0, 4), ".. .");
}

TEST_F(TextWindowTest, LineFeedOnTheLastRowScrollsTheShownWindowUp) {
    TextWindowPtr window = create_window(3, 6);
    show_window(*window, 2, 2);
    for (const char c : std::string("one\ntwo\nthree")) output_character(*window, c, 0x07, true);
    // The window's top-left is screen (1,1). After "three" the window cursor is at (2,5), so the
    // screen cursor follows to (3,6).
    EXPECT_EQ(screen().cursor_row(), 1 + 2);
    EXPECT_EQ(screen().cursor_column(), 1 + 5);
    // A line feed on the last row scrolls the rows up and blanks the freed bottom row in the line
    // feed's attribute, 0x4E. The cursor stays on row 2 at column 0.
    output_character(*window, '\n', 0x4E, true);
    EXPECT_EQ(row_text(*window, 1), "two   ");
    EXPECT_EQ(row_text(*window, 2), "three ");
    EXPECT_EQ(row_text(*window, 3), "      ");
    EXPECT_EQ(window->cell(3, 1).attribute, 0x4E);
    EXPECT_EQ(screen_text(2, 1, 5), "three");
    EXPECT_EQ(window->cursor_row, 2);
    EXPECT_EQ(window->cursor_column, 0);
    EXPECT_EQ(screen().cursor_row(), 1 + 2);
    EXPECT_EQ(screen().cursor_column(), 1);
}

TEST_F(TextWindowTest, LongOutputWrapsAndScrollsThroughTheLastRow) {
    TextWindowPtr window = create_window(2, 4);
    // On a 2 x 4 hidden window, "abcd" and "efgh" fill both rows. 'i' then wraps past the last
    // row, which scrolls "abcd" away, so scrolling works while hidden too.
    for (const char c : std::string("abcdefghij")) output_character(*window, c, 0x07, false);
    EXPECT_EQ(row_text(*window, 1), "efgh");
    EXPECT_EQ(row_text(*window, 2), "ij  ");
}

TEST_F(TextWindowTest, FormFeedClearsInTheGivenAttributeAndHomes) {
    TextWindowPtr window = filled_window(3, 5, 'x', 0x07);
    window->cursor_row = 2;
    window->cursor_column = 4;
    // Form feed (12) blanks all 15 cells in the attribute passed with it and sends the cursor
    // home.
    output_character(*window, 12, 0x1F, false);
    EXPECT_EQ(window->cells, std::vector<Cell>(15, Cell{' ', 0x1F}));
    EXPECT_EQ(window->cursor_row, 0);
    EXPECT_EQ(window->cursor_column, 0);
}

TEST_F(TextWindowTest, ScrollDownFreesTheTopRow) {
    TextWindowPtr window = create_window(3, 3);
    write_string(*window, "111", 1, 1, 0x07);
    write_string(*window, "222", 2, 1, 0x07);
    write_string(*window, "333", 3, 1, 0x07);
    show_window(*window, 1, 1);
    // Scrolling down shifts each row one lower, so "333" falls off the bottom and the top row is
    // blanked in 0x30.
    scroll_window(*window, ScrollDirection::kDown, 0x30);
    EXPECT_EQ(screen_text(0, 0, 3), "   ");
    EXPECT_EQ(screen().attribute(0, 2), 0x30);
    EXPECT_EQ(screen_text(1, 0, 3), "111");
    EXPECT_EQ(screen_text(2, 0, 3), "222");
    // Screen row 3 is below the 3-row window and keeps the fixture's letters.
    EXPECT_EQ(screen_text(3, 0, 3), "abc");
}

TEST_F(TextWindowTest, CursorMovesOnlyInsideTheWindowAndTheScreenCursorFollowsWhenShown) {
    TextWindowPtr window = create_window(5, 10);
    // Window positions are 1-based. While the window is hidden, only its own cursor moves.
    set_window_cursor(*window, 2, 3);
    EXPECT_EQ(screen().cursor_row(), 0);  // hidden: the screen cursor stays
    show_window(*window, 4, 6);
    // (5,10) is stored 0-based as (4,9), and the screen cursor is the window origin (3,5) plus
    // that.
    set_window_cursor(*window, 5, 10);
    EXPECT_EQ(window->cursor_row, 4);
    EXPECT_EQ(window->cursor_column, 9);
    EXPECT_EQ(screen().cursor_row(), 3 + 4);
    EXPECT_EQ(screen().cursor_column(), 5 + 9);
    // Row 6 and column 11 lie outside a 5 x 10 window. Each call is ignored as a whole rather than
    // clamped, because clamping (6,1) would have set column 0 and clamping (1,11) would have set
    // row 0.
    set_window_cursor(*window, 6, 1);
    set_window_cursor(*window, 1, 11);
    EXPECT_EQ(window->cursor_row, 4);
    EXPECT_EQ(window->cursor_column, 9);
}

TEST_F(TextWindowTest, PrintfWritesAtTheCursor) {
    TextWindowPtr window = create_window(2, 12);
    set_window_cursor(*window, 1, 3);
    // Output starts at the cursor (row 1, column 3), and the formatted "\n" moves it to column 0
    // of row 2.
    window_printf(*window, 0x0E, "%d-%s\n%c", 42, "ab", 'z');
    EXPECT_EQ(row_text(*window, 1), "  42-ab     ");
    EXPECT_EQ(row_text(*window, 2), "z           ");
    EXPECT_EQ(window->cell(1, 3).attribute, 0x0E);
}

// --- box drawing ---------------------------------------------------------------------------

TEST_F(TextWindowTest, BoxHasCornersAndSides) {
    TextWindowPtr window = create_window(4, 6);
    // draw_box takes no attribute, so the lines take the screen's current attribute. It is put
    // back to 7 right after.
    screen().current_attribute = 0x4F;
    draw_box(*window, 1, 1, 4, 6);
    screen().current_attribute = 7;
    EXPECT_EQ(row_text(*window, 1), "\xDA\xC4\xC4\xC4\xC4\xBF");
    EXPECT_EQ(row_text(*window, 2), "\xB3    \xB3");
    EXPECT_EQ(row_text(*window, 3), "\xB3    \xB3");
    EXPECT_EQ(row_text(*window, 4), "\xC0\xC4\xC4\xC4\xC4\xD9");
    EXPECT_EQ(window->cell(4, 6).attribute, 0x4F);
    // The interior is left as created: blanks in attribute 7.
    EXPECT_EQ(window->cell(2, 2).attribute, 7);
}

TEST_F(TextWindowTest, LinesJoinWithTheLinesTheyMeet) {
    // A box with a line across under its top row and one down through its middle.
    TextWindowPtr window = create_window(5, 7);
    draw_box(*window, 1, 1, 5, 7);
    // draw_line takes the start row and column, the end row and column, and an attribute. Where a
    // new line crosses or meets an existing line, the shared cell becomes a joining character.
    draw_line(*window, 3, 1, 3, 7, 7);
    draw_line(*window, 1, 4, 5, 4, 7);
    EXPECT_EQ(row_text(*window, 1), "\xDA\xC4\xC4\xC2\xC4\xC4\xBF");
    EXPECT_EQ(row_text(*window, 2), "\xB3  \xB3  \xB3");
    EXPECT_EQ(row_text(*window, 3), "\xC3\xC4\xC4\xC5\xC4\xC4\xB4");
    EXPECT_EQ(row_text(*window, 5), "\xC0\xC4\xC4\xC1\xC4\xC4\xD9");
}

TEST_F(TextWindowTest, LineEndingOnAnotherMakesATeeAndParallelLinesStayApart) {
    TextWindowPtr window = create_window(4, 5);
    draw_line(*window, 3, 1, 3, 5, 7);
    // The second line runs on the row directly below the first and shares no cell with it, so
    // neither line changes.
    draw_line(*window, 4, 1, 4, 5, 7);  // right under the first: no joining
    // The vertical line ends on the horizontal one, so only the cell they share becomes a joint.
    // Its top end, cell (1,3), meets nothing and stays a plain vertical.
    draw_line(*window, 1, 3, 3, 3, 7);  // from above, ending on the first
    EXPECT_EQ(window->cell(1, 3).character, kBoxVertical);
    EXPECT_EQ(row_text(*window, 3), "\xC4\xC4\xC1\xC4\xC4");
    EXPECT_EQ(row_text(*window, 4), std::string(5, static_cast<char>(kBoxHorizontal)));
}

TEST_F(TextWindowTest, LineIsClippedAtTheWindowEdge) {
    const auto original = screen_bytes();
    TextWindowPtr window = create_window(3, 3);
    show_window(*window, 1, 1);
    // Both lines start and end outside the 3 x 3 window. Only their parts inside it are drawn, and
    // they cross at (2,2).
    draw_line(*window, 2, -2, 2, 10, 7);
    draw_line(*window, 0, 2, 9, 2, 7);
    EXPECT_EQ(row_text(*window, 2), "\xC4\xC5\xC4");
    // Screen row 1, columns 3-5, lies just right of the window, and screen row 3, column 1, lies
    // just below it. Neither shows any part of the clipped lines.
    EXPECT_EQ(screen_text(1, 3, 3), "def");
    EXPECT_EQ(screen_text(3, 1, 1), "b");
    hide_window(*window);
    EXPECT_EQ(screen_bytes(), original);
}

TEST(AttributeColours, IntensityAloneIsBlackAndGreyIsTheUnintenseWhite) {
    EXPECT_EQ(foreground_colour(0x8F), (Rgb{255, 255, 255}));
    EXPECT_EQ(background_colour(0x8F), (Rgb{0, 0, 0}));
    EXPECT_EQ(foreground_colour(0x70), (Rgb{0, 0, 0}));
    EXPECT_EQ(background_colour(0x70), (Rgb{192, 192, 192}));
}

}  // namespace
}  // namespace korvax
