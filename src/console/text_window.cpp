/*
 * Keeps each text window's cells either in the screen buffer or in the window's own array, and
 * routes every read and write to wherever a cell lives at that moment. `load` and `store` make
 * that choice per cell. A cell is on the screen only when the window is shown, the cell falls
 * inside the screen buffer and no later-shown window covers it. A covered cell lives in the array
 * of the lowest later-shown window that covers it. `show_window` and `hide_window` swap cells
 * through `exchange_with_screen` and keep the shared list of shown windows in showing order. Line
 * drawing reads the neighbouring cells to pick joining box characters.
 */
#include "console/text_window.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "runtime/fatal.h"
#include "console/screen.h"

namespace korvax {

namespace {

// Takes 0-based coordinates relative to the window; the public calls subtract one from their
// 1-based arguments before asking.
bool inside(const TextWindow& window, int row, int column) {
    return row >= 0 && row < window.height && column >= 0 && column < window.width;
}

// A shown window's cells that fall outside the screen buffer stay in its own array: there is
// nothing there to exchange them with.
bool on_screen(const TextWindow& window, int row, int column) {
    // Example: a window shown at 0-based (3, 10) has its cell (1, 2) at screen (4, 12).
    const int screen_row = window.row + row;
    const int screen_column = window.column + column;
    return window.visible && screen_row >= 0 && screen_row < kScreenBufferRows &&
           screen_column >= 0 && screen_column < kScreenColumns;
}

// The caller must already know the cell is inside the window; the index is not checked.
Cell& own_cell(TextWindow& window, int row, int column) {
    return window.cells[static_cast<std::size_t>(row * window.width + column)];
}

// The shown windows, the first shown lowest. Tasks go on writing into their windows while a
// box of another task lies over them; what they write under the box must not come through it.
std::vector<TextWindow*>& shown_windows() {
    // A function-local static, so the list exists the first time any window is shown or looked up.
    static std::vector<TextWindow*> windows;
    return windows;
}

// Takes screen coordinates, not window ones; a window is tested against its own screen rectangle.
bool covers(const TextWindow& window, int screen_row, int screen_column) {
    return screen_row >= window.row && screen_row < window.row + window.height &&
           screen_column >= window.column && screen_column < window.column + window.width;
}

// Where a shown window's cell is kept while another window lies over it: in the array of the
// lowest window shown after it that covers the cell (that one took the cell from the screen
// when it was shown); nullptr when the cell is on the screen.
Cell* covered_cell(const TextWindow& window, int row, int column) {
    std::vector<TextWindow*>& windows = shown_windows();
    // The top window, and a list with nothing shown, have no cover, which spares the search.
    if (windows.empty() || windows.back() == &window) return nullptr;
    auto above = std::find(windows.begin(), windows.end(), &window);
    // A window not in the list (one being shown before it is pushed) is treated as uncovered.
    if (above == windows.end()) return nullptr;
    const int screen_row = window.row + row;
    const int screen_column = window.column + column;
    // Starts just past the window itself, so only windows shown later, which lie above it, are
    // searched, lowest first.
    for (++above; above != windows.end(); ++above) {
        TextWindow& cover = **above;
        if (covers(cover, screen_row, screen_column))
            return &own_cell(cover, screen_row - cover.row, screen_column - cover.column);
    }
    return nullptr;
}

// Cell access with 0-based coordinates already known to be inside the window.
Cell load(const TextWindow& window, int row, int column) {
    // Covered and uncovered on-screen cells are both read through the screen's data, never through
    // the window's own array, which holds what lies under the window.
    if (on_screen(window, row, column)) {
        if (const Cell* covered = covered_cell(window, row, column)) return *covered;
        const int screen_row = window.row + row;
        const int screen_column = window.column + column;
        return Cell{screen().character(screen_row, screen_column),
                    screen().attribute(screen_row, screen_column)};
    }
    // Hidden windows, and cells of a shown window that fall off the screen buffer, are read from
    // the window's own array.
    return window.cells[static_cast<std::size_t>(row * window.width + column)];
}

// The write counterpart of `load`: the same three places, in the same order of preference.
void store(TextWindow& window, int row, int column, Cell cell) {
    if (on_screen(window, row, column)) {
        if (Cell* covered = covered_cell(window, row, column))
            *covered = cell;
        else
            screen().set(window.row + row, window.column + column, cell.character, cell.attribute);
    } else {
        own_cell(window, row, column) = cell;
    }
}

// Showing puts the window on top; hiding gives each cell back to whatever now lies over it, or
// to the screen.
void exchange_with_screen(TextWindow& window) {
    // Used by both showing and hiding. It must run while `visible` is true, since `on_screen`
    // answers false for a hidden window and every cell would then be skipped.
    Screen& the_screen = screen();
    for (int row = 0; row < window.height; ++row) {
        for (int column = 0; column < window.width; ++column) {
            if (!on_screen(window, row, column)) continue;
            Cell& mine = own_cell(window, row, column);
            // A covered cell is swapped with the covering window's stash. On hiding, this hands
            // the window's own cell back into the stash of the window above, so that one still
            // restores it later.
            if (Cell* covered = covered_cell(window, row, column)) {
                std::swap(mine, *covered);
                continue;
            }
            const int screen_row = window.row + row;
            const int screen_column = window.column + column;
            const Cell under{the_screen.character(screen_row, screen_column),
                             the_screen.attribute(screen_row, screen_column)};
            // The window's cell goes to the screen and the screen's cell takes its place in the
            // array, so a second call undoes the first.
            the_screen.set(screen_row, screen_column, mine.character, mine.attribute);
            mine = under;
        }
    }
}

void repaint(const TextWindow& window) {
    // The rectangle is given inclusive at both ends, hence the minus ones.
    screen().invalidate(window.row, window.column, window.row + window.height - 1,
                        window.column + window.width - 1);
}

void fill(TextWindow& window, Cell cell) {
    for (int row = 0; row < window.height; ++row)
        for (int column = 0; column < window.width; ++column) store(window, row, column, cell);
}

void screen_cursor_to_window_cursor(const TextWindow& window) {
    // `cursor_column` may equal `width` after a write into the last column (the wrap waits for the
    // next character). The clamp keeps the screen cursor on the last cell then: with width 20 and
    // cursor 20 it goes to column 19.
    const int column = std::min(window.cursor_column, window.width - 1);
    screen().move_cursor(window.row + window.cursor_row, window.column + column);
}

void scroll_rows(TextWindow& window, ScrollDirection direction, std::uint8_t attribute) {
    // An empty window has no row to move or blank.
    if (window.height == 0 || window.width == 0) return;
    const Cell blank{' ', attribute};
    if (direction == ScrollDirection::kUp) {
        // Scrolling up copies each row from the one below, working top to bottom, so every source
        // row is read before it is overwritten.
        for (int row = 0; row + 1 < window.height; ++row)
            for (int column = 0; column < window.width; ++column)
                store(window, row, column, load(window, row + 1, column));
        for (int column = 0; column < window.width; ++column)
            store(window, window.height - 1, column, blank);
    } else {
        // Scrolling down goes bottom to top for the same reason.
        for (int row = window.height - 1; row > 0; --row)
            for (int column = 0; column < window.width; ++column)
                store(window, row, column, load(window, row - 1, column));
        for (int column = 0; column < window.width; ++column) store(window, 0, column, blank);
    }
    if (window.visible) repaint(window);
}

void line_feed(TextWindow& window, std::uint8_t attribute) {
    window.cursor_column = 0;
    // On the last row the window scrolls instead of moving the cursor past it; `>=` also catches a
    // cursor left beyond the last row.
    if (window.cursor_row >= window.height - 1) {
        scroll_rows(window, ScrollDirection::kUp, attribute);
        window.cursor_row = window.height - 1;
    } else {
        ++window.cursor_row;
    }
}

// --- line joining ---------------------------------------------------------------------------

enum Reach : unsigned { kUp = 1, kRight = 2, kDown = 4, kLeft = 8 };

// `draw_line` picks start for the first cell of a line, end for the last and middle for the rest.
enum LinePart : std::size_t {
    kHorizontalStart,
    kHorizontalMiddle,
    kHorizontalEnd,
    kVerticalStart,
    kVerticalMiddle,
    kVerticalEnd,
    kLineParts
};

// The box character whose arms reach the given directions; a lone arm or none is drawn as a
// plain piece of the line being drawn.
constexpr std::uint8_t box_character(unsigned arms, bool horizontal) {
    // `arms` is a set of `Reach` bits. For example, `kUp | kRight` is a corner open up and right,
    // so the line turns at the bottom-left.
    switch (arms) {
        case kUp | kRight:
            return kBoxBottomLeft;
        case kUp | kDown:
            return kBoxVertical;
        case kRight | kDown:
            return kBoxTopLeft;
        case kUp | kRight | kDown:
            return kBoxTeeRight;
        case kUp | kLeft:
            return kBoxBottomRight;
        case kRight | kLeft:
            return kBoxHorizontal;
        case kUp | kRight | kLeft:
            return kBoxTeeUp;
        case kDown | kLeft:
            return kBoxTopRight;
        case kUp | kDown | kLeft:
            return kBoxTeeLeft;
        case kRight | kDown | kLeft:
            return kBoxTeeDown;
        case kUp | kRight | kDown | kLeft:
            return kBoxCross;
        default:
            return horizontal ? kBoxHorizontal : kBoxVertical;
    }
}

// For each part of a line, indexed by which neighbours reach towards the cell: the part's own
// arms (a start reaches only forward, an end only back) joined with the neighbours' arms.
constexpr std::array<std::array<std::uint8_t, 16>, kLineParts> make_join_tables() {
    // A start reaches only forward (right or down), an end only back, and a middle both ways.
    constexpr unsigned own_arms[kLineParts] = {kRight, kLeft | kRight, kLeft,
                                               kDown,  kUp | kDown,    kUp};
    std::array<std::array<std::uint8_t, 16>, kLineParts> tables{};
    // Sixteen entries per part cover every combination of the four neighbour bits. Example:
    // vertical middle with neighbours `kLeft | kRight | kUp` gives `kUp | kDown | kLeft | kRight`,
    // a cross, as the first assertion checks.
    for (std::size_t part = 0; part < kLineParts; ++part)
        for (unsigned neighbours = 0; neighbours < 16; ++neighbours)
            tables[part][neighbours] =
                box_character(own_arms[part] | neighbours, part <= kHorizontalEnd);
    return tables;
}

// Built at compile time, so drawing only indexes the table.
constexpr auto kJoin = make_join_tables();

static_assert(kJoin[kVerticalMiddle][kLeft | kRight | kUp] == kBoxCross);
static_assert(kJoin[kVerticalStart][kRight] == kBoxTopLeft);
static_assert(kJoin[kHorizontalEnd][kUp] == kBoxBottomRight);
static_assert(kJoin[kHorizontalStart][0] == kBoxHorizontal);

// Each of these four tests must agree with `box_character`: a character is listed when its shape
// has an arm pointing that way.
constexpr bool reaches_right(std::uint8_t c) {
    return (c >= 192 && c <= 197) || c == 218;
}
constexpr bool reaches_left(std::uint8_t c) {
    return c == 180 || c == 191 || c == 193 || c == 194 || c == 196 || c == 197 || c == 217;
}
constexpr bool reaches_down(std::uint8_t c) {
    return c == 179 || c == 180 || c == 191 || c == 194 || c == 195 || c == 197 || c == 218;
}
constexpr bool reaches_up(std::uint8_t c) {
    return c == 179 || c == 180 || c == 192 || c == 193 || c == 195 || c == 197 || c == 217;
}

// A neighbour counts only when it lies inside the window and its character reaches back towards
// this cell. For example, the cell above sets `kUp` only when it reaches down.
unsigned neighbours_reaching(const TextWindow& window, int row, int column) {
    auto at = [&](int r, int c, bool (*reaches)(std::uint8_t)) {
        return inside(window, r, c) && reaches(load(window, r, c).character);
    };
    unsigned bits = 0;
    if (at(row - 1, column, reaches_down)) bits |= kUp;
    if (at(row, column + 1, reaches_left)) bits |= kRight;
    if (at(row + 1, column, reaches_up)) bits |= kDown;
    if (at(row, column - 1, reaches_right)) bits |= kLeft;
    return bits;
}

// Cells outside the window are skipped. The neighbours are read before the store, so the new
// character joins lines drawn earlier, but the neighbours themselves are not redrawn.
void draw_joined(TextWindow& window, int row, int column, LinePart part, std::uint8_t attribute) {
    if (!inside(window, row, column)) return;
    const unsigned bits = neighbours_reaching(window, row, column);
    store(window, row, column, Cell{kJoin[part][bits], attribute});
}

}  // namespace

TextWindow::~TextWindow() {
    // Hiding first returns the covered cells to the screen or to the windows above. It also takes
    // the window out of the shown list, which would otherwise keep a pointer to freed memory.
    if (visible) hide_window(*this);
}

Cell TextWindow::cell(int row, int column) const {
    // Converts the 1-based arguments. Outside the window it returns a default `Cell`: a space in
    // attribute 7.
    if (!inside(*this, row - 1, column - 1)) return Cell{};
    return load(*this, row - 1, column - 1);
}

TextWindowPtr create_window(int height, int width) {
    // Negative sizes become zero, giving an empty window that every drawing call ignores.
    height = std::max(height, 0);
    width = std::max(width, 0);
    TextWindowPtr window;
    try {
        window = std::make_unique<TextWindow>();
        // Computed in `size_t` so the product of two large ints does not overflow `int` before the
        // allocation.
        window->cells.assign(static_cast<std::size_t>(height) * static_cast<std::size_t>(width),
                             Cell{' ', screen().current_attribute});
    } catch (const std::bad_alloc&) {
        // Both the window and its array can fail to allocate; either failure ends the program
        // here.
        fatal_error("Out of Memory");
    }
    window->height = height;
    window->width = width;
    return window;
}

void show_window(TextWindow& window, int row, int column) {
    // Showing twice would swap the cells back, so a shown window is left where it is.
    if (window.visible) return;
    window.row = row - 1;
    window.column = column - 1;
    // `visible` must be set before the exchange, or `on_screen` would skip every cell.
    window.visible = true;
    window.dirty = false;
    exchange_with_screen(window);
    shown_windows().push_back(&window);
    repaint(window);
}

void hide_window(TextWindow& window) {
    if (!window.visible) return;
    // The exchange runs while the window is still in the list and still visible, so cells covered
    // by windows above are given to their stashes rather than to the screen.
    exchange_with_screen(window);
    std::vector<TextWindow*>& windows = shown_windows();
    windows.erase(std::remove(windows.begin(), windows.end(), &window), windows.end());
    repaint(window);
    window.visible = false;
    window.dirty = true;
}

void destroy_window(TextWindowPtr& window) {
    // Resetting runs the destructor, which hides a shown window first.
    window.reset();
}

void clear_window(TextWindow& window) {
    // Goes through `store`, so a shown window's screen cells and any covered stashes are blanked
    // too.
    fill(window, Cell{' ', screen().current_attribute});
    window.cursor_row = 0;
    window.cursor_column = 0;
}

void write_string(TextWindow& window, std::string_view text, int row, int column,
                  std::uint8_t attribute) {
    const int r = row - 1;
    const int c = column - 1;
    // A row outside the window drops the whole text and leaves the cursor unchanged.
    if (r < 0 || r >= window.height) return;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const int at = c + static_cast<int>(i);
        if (at >= window.width) break;
        // A text starting left of the window loses its leading characters and keeps the rest.
        if (at < 0) continue;
        store(window, r, at, Cell{static_cast<std::uint8_t>(text[i]), attribute});
    }
    window.cursor_row = r;
    // Summed as `long` so a very long text cannot overflow. Example: column 0 and "abc" give c =
    // -1 and after = 2, so the cursor lands at column 2; a text running past the edge leaves it at
    // `width`.
    const long after = static_cast<long>(c) + static_cast<long>(text.size());
    window.cursor_column = static_cast<int>(std::clamp<long>(after, 0, window.width));
}

void put_character(TextWindow& window, std::uint8_t character, std::uint8_t attribute) {
    // A cursor left at `width` by an earlier write makes this drop the character without moving
    // on; there is no wrap here.
    if (!inside(window, window.cursor_row, window.cursor_column)) return;
    store(window, window.cursor_row, window.cursor_column, Cell{character, attribute});
    ++window.cursor_column;
}

void output_character(TextWindow& window, std::uint8_t character, std::uint8_t attribute,
                      bool cursor_follows) {
    if (window.height == 0 || window.width == 0) return;
    const Cell blank{' ', attribute};
    switch (character) {
        // Backspace. The `min` brings a cursor waiting at `width` back onto the last column: width
        // 10 and cursor 10 give 9. That cell is blanked.
        case 8:
            if (window.cursor_column > 0) {
                window.cursor_column = std::min(window.cursor_column - 1, window.width - 1);
                store(window, window.cursor_row, window.cursor_column, blank);
            }
            break;
        // Tab writes blanks up to the next multiple of eight. Example: from column 5 it fills 5, 6
        // and 7 and stops at 8. A cursor already past the edge first moves to the next row.
        case 9:
            if (window.cursor_column >= window.width) line_feed(window, attribute);
            do {
                store(window, window.cursor_row, window.cursor_column++, blank);
            } while (window.cursor_column % 8 != 0 && window.cursor_column < window.width);
            // A tab stop at or beyond the edge is the start of the next row.
            if (window.cursor_column >= window.width) line_feed(window, attribute);
            break;
        case 10:
            line_feed(window, attribute);
            break;
        // Form feed blanks the window in the given attribute and homes the cursor.
        case 12:
            fill(window, blank);
            window.cursor_row = 0;
            window.cursor_column = 0;
            break;
        default:
            // The wrap is deferred: a character in the last column leaves the cursor at `width`,
            // and only the next printable character moves to the next row.
            if (window.cursor_column >= window.width) line_feed(window, attribute);
            store(window, window.cursor_row, window.cursor_column++, Cell{character, attribute});
            break;
    }
    // A hidden window has no place on the screen for the cursor to go.
    if (cursor_follows && window.visible) screen_cursor_to_window_cursor(window);
}

void scroll_window(TextWindow& window, ScrollDirection direction, std::uint8_t attribute) {
    scroll_rows(window, direction, attribute);
}

void set_attribute_run(TextWindow& window, int row, int column, int count, std::uint8_t attribute) {
    const int r = row - 1;
    if (r < 0 || r >= window.height || count <= 0) return;
    // A column left of the window clips the start of the run. Example: column 0 and count 3 give
    // first 0 and end 2, so only the two cells from column 0 are re-coloured.
    const int first = std::max(column - 1, 0);
    // Computed as `long` so a large count cannot overflow before being clipped to the width.
    const long end = std::min<long>(static_cast<long>(column - 1) + count, window.width);
    for (int c = first; c < end; ++c) {
        Cell cell = load(window, r, c);
        cell.attribute = attribute;
        store(window, r, c, cell);
    }
}

void draw_line(TextWindow& window, int row1, int column1, int row2, int column2,
               std::uint8_t attribute) {
    // Equal rows draw horizontally, even when the columns are equal too, which gives a single cell
    // drawn as a horizontal start. Otherwise only equal columns draw; any other pair of points
    // draws nothing.
    if (row1 == row2) {
        const int first = std::min(column1, column2) - 1;
        const int last = std::max(column1, column2) - 1;
        for (int c = first; c <= last; ++c) {
            // Cells are drawn left to right, each joining with what is already there, including
            // the cell this line drew just before it.
            const LinePart part = c == first  ? kHorizontalStart
                                  : c == last ? kHorizontalEnd
                                              : kHorizontalMiddle;
            draw_joined(window, row1 - 1, c, part, attribute);
        }
    } else if (column1 == column2) {
        const int first = std::min(row1, row2) - 1;
        const int last = std::max(row1, row2) - 1;
        for (int r = first; r <= last; ++r) {
            const LinePart part = r == first  ? kVerticalStart
                                  : r == last ? kVerticalEnd
                                              : kVerticalMiddle;
            draw_joined(window, r, column1 - 1, part, attribute);
        }
    }
}

void draw_box(TextWindow& window, int top, int left, int bottom, int right) {
    // Read once so all four sides share the attribute current at the call.
    const std::uint8_t attribute = screen().current_attribute;
    // Each corner is drawn twice, and the second drawing sees the side drawn first. For example,
    // the left side, drawn last, finds the top side's cell reaching left at the top-left corner,
    // which turns it into a top-left corner.
    draw_line(window, top, left, top, right, attribute);
    draw_line(window, top, right, bottom, right, attribute);
    draw_line(window, bottom, left, bottom, right, attribute);
    draw_line(window, top, left, bottom, left, attribute);
}

void set_window_cursor(TextWindow& window, int row, int column) {
    // A position outside the window is ignored and the cursor stays where it was.
    if (!inside(window, row - 1, column - 1)) return;
    window.cursor_row = row - 1;
    window.cursor_column = column - 1;
    if (window.visible) screen_cursor_to_window_cursor(window);
}

void window_printf(TextWindow& window, std::uint8_t attribute, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    // The first `vsnprintf` uses up the list it is given, so the length is measured with a copy
    // and `args` stays fresh for the real write.
    std::va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    // An empty result or a formatting error writes nothing.
    if (length > 0) {
        // One extra byte for the terminator `vsnprintf` writes; `pop_back` removes it before
        // output.
        std::string text(static_cast<std::size_t>(length) + 1, '\0');
        std::vsnprintf(text.data(), text.size(), format, args);
        text.pop_back();
        // Passing false leaves the screen cursor where it was while the text is written.
        for (const char c : text)
            output_character(window, static_cast<std::uint8_t>(c), attribute, false);
    }
    va_end(args);
}

}  // namespace korvax
