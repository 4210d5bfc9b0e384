// Text windows: rectangles of (character, attribute) cells that a task draws into and puts on
// the emulated screen. While a window is shown its cells live in the screen buffer and its own
// array keeps what it covers; while hidden its cells are its own array. Showing and hiding
// exchange the two, so taking a window away restores whatever was underneath. Windows lie in the
// order they were shown: writing into a window that another covers changes what the covering
// one keeps under it, not the screen, and hiding one from the middle leaves those above intact.
//
// Every row and column given to these operations is 1-based. Writes that would land outside the
// window are dropped, so a long text never spills into the screen beside it.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace korvax {

struct Cell {
    std::uint8_t character = ' ';
    std::uint8_t attribute = 7;
    bool operator==(const Cell&) const = default;
};

struct TextWindow {
    TextWindow() = default;
    TextWindow(const TextWindow&) = delete;
    TextWindow& operator=(const TextWindow&) = delete;
    // A window that goes away while shown gives the screen back first.
    ~TextWindow();

    bool visible = false;
    bool dirty = false;
    std::vector<Cell> cells;  // height x width, row by row
    int column = 0;           // screen position of the top-left cell, 0-based
    int row = 0;
    int width = 0;
    int height = 0;
    int cursor_row = 0;  // 0-based, inside the window
    int cursor_column = 0;

    // The window's cell at (row, column), wherever it lives now; a blank outside the window.
    Cell cell(int row, int column) const;
};

using TextWindowPtr = std::unique_ptr<TextWindow>;

// Single-line box characters of code page 437.
inline constexpr std::uint8_t kBoxVertical = 179;
inline constexpr std::uint8_t kBoxHorizontal = 196;
inline constexpr std::uint8_t kBoxCross = 197;
inline constexpr std::uint8_t kBoxTopLeft = 218;
inline constexpr std::uint8_t kBoxTopRight = 191;
inline constexpr std::uint8_t kBoxBottomLeft = 192;
inline constexpr std::uint8_t kBoxBottomRight = 217;
inline constexpr std::uint8_t kBoxTeeRight = 195;  // a vertical line with a branch to the right
inline constexpr std::uint8_t kBoxTeeLeft = 180;
inline constexpr std::uint8_t kBoxTeeDown = 194;
inline constexpr std::uint8_t kBoxTeeUp = 193;

// A hidden window of spaces in the screen's current attribute. No memory is fatal.
TextWindowPtr create_window(int height, int width);
// Puts a hidden window on the screen with its top-left cell at (row, column).
void show_window(TextWindow& window, int row, int column);
void hide_window(TextWindow& window);
// Hides the window and frees it; the pointer is left empty.
void destroy_window(TextWindowPtr& window);
// Spaces in the screen's current attribute, as at creation.
void clear_window(TextWindow& window);

// Writes text from (row, column) on without wrapping and leaves the cursor after it.
void write_string(TextWindow& window, std::string_view text, int row, int column,
                  std::uint8_t attribute);
// Writes at the cursor and moves it one column on.
void put_character(TextWindow& window, std::uint8_t character, std::uint8_t attribute);
// Terminal-style output at the cursor: backspace, tab, line feed and form feed act, everything
// else is written, wrapping to the next row (and scrolling on the last) when the cursor has run
// past the right edge. With cursor_follows the screen cursor goes where the window's cursor is.
void output_character(TextWindow& window, std::uint8_t character, std::uint8_t attribute,
                      bool cursor_follows);

enum class ScrollDirection { kDown = 0, kUp = 1 };
// Moves every row one up or down and blanks the row that comes free.
void scroll_window(TextWindow& window, ScrollDirection direction, std::uint8_t attribute);

// Re-colours count cells from (row, column), keeping their characters.
void set_attribute_run(TextWindow& window, int row, int column, int count, std::uint8_t attribute);

// A single line, horizontal when the rows are equal, vertical when the columns are; it joins
// with the lines already in the window, making tees and crosses where they meet.
void draw_line(TextWindow& window, int row1, int column1, int row2, int column2,
               std::uint8_t attribute);
// Top, right, bottom and left sides, in the screen's current attribute.
void draw_box(TextWindow& window, int top, int left, int bottom, int right);

// Moves the window's cursor when (row, column) is inside it; the screen cursor follows while
// the window is shown.
void set_window_cursor(TextWindow& window, int row, int column);

// printf into the window at its cursor, as output_character does it; the screen cursor stays.
void window_printf(TextWindow& window, std::uint8_t attribute, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace korvax
