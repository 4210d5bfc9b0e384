/*
 * Draws and runs the terminal's shared boxes on the console window layer. run_list_box builds a
 * bordered window sized to its lines, paints one page per pass and reads keys until Enter or
 * Escape. ask_choice lays out a one-line menu box and hands it to run_menu. copy_window copies
 * cells out of a window. ScreenFocus saves the console's focus area when built and puts it back
 * when destroyed, and run_list_box holds one while its box is up. Each box is created, run and
 * destroyed within one call.
 */
#include "terminal/list_box.h"

#include <algorithm>

#include "console/key_decoder.h"
#include "console/light_bar.h"
#include "console/screen.h"
#include "runtime/scheduler.h"

namespace korvax::terminal {

namespace {

// Folds only ASCII capitals, so a typed letter matches a line's first letter in either case; every
// other code passes through unchanged.
char fold(int c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
}

// NUL for an empty or all-blank line, which no key handled by the letter jump (above 32) can
// equal.
char first_non_blank(const std::string& text) {
    const auto at = text.find_first_not_of(' ');
    return at == std::string::npos ? '\0' : text[at];
}

}  // namespace

// The saved focus is taken before narrowing it to the window's cells; a window of height 5 at row
// 10 covers rows 10 to 14.
ScreenFocus::ScreenFocus(const TextWindow& window) : previous_(screen().focus()) {
    screen().set_focus(ScreenArea{window.row, window.column, window.row + window.height - 1,
                                  window.column + window.width - 1});
}

// Restores whatever the constructor saved, an empty focus included.
ScreenFocus::~ScreenFocus() {
    screen().set_focus(previous_);
}

int run_list_box(std::string_view title, const std::vector<std::string>& lines, ListMode mode,
                 int initial) {
    static constexpr std::string_view kFooter = " ESC To Exit ";
    const int count = static_cast<int>(lines.size());
    // The box is four cells wider than the longest of title, footer and lines, capped at the
    // screen width; longer lines are cut by the resize below.
    std::size_t longest = std::max(title.size(), kFooter.size());
    for (const std::string& line : lines) longest = std::max(longest, line.size());
    const int width = static_cast<int>(std::min<std::size_t>(longest + 4, kScreenColumns));
    // Six screen rows are kept free of list lines, so a 25-row screen shows at most 19 per page,
    // and an empty list still gets one blank row; the box adds four rows for its two borders, the
    // title and the rule under it.
    const int most_rows = std::max(screen().rows() - 6, 1);
    const int page = std::clamp(count, 1, most_rows);
    const int height = page + 4;

    const std::uint8_t text = colour(kColourBrowserText);
    const std::uint8_t lit = swap_nibbles(text);
    screen().current_attribute = text;
    TextWindowPtr box = create_window(height, width);
    screen().current_attribute = colour(kColourBrowserBorder);
    draw_box(*box, 1, 1, height, width);
    screen().current_attribute = 7;
    draw_line(*box, 3, 1, 3, width, colour(kColourBrowserBorder));
    write_centred(*box, title, 2, colour(kColourBrowserHeader));
    write_centred(*box, kFooter, height, colour(kColourBrowserBorder));
    show_centred(*box);
    // Lives until the function returns, so the focus comes back after destroy_window has run.
    const ScreenFocus focus(*box);
    // An empty list in choose mode behaves as a view, since there is no line for the bar or for
    // Enter to give.
    const bool choosing = mode == ListMode::choose && count > 0;
    if (choosing) screen().show_cursor(false);

    // The resize to field+1 counts the leading blank, so a line shows at most field characters and
    // each row fills width-2 cells between the side borders.
    const int field = width - 4;
    int current = choosing ? std::clamp(initial, 0, count - 1) : 0;
    int top = 0;
    // The highest top that still fills the page, or 0 when the list fits; 30 lines on a 19-row
    // page give 11.
    auto last_top = [&] { return std::max(count - page, 0); };
    int result = -1;
    for (bool done = false; !done;) {
        // The page scrolls only as far as needed to keep the bar visible.
        if (choosing) {
            if (current < top) top = current;
            if (current >= top + page) top = current - page + 1;
        }
        // Clamping after every key lets the handlers move top freely, even past either end in view
        // mode.
        top = std::clamp(top, 0, last_top());
        for (int i = 0; i < page; ++i) {
            const int index = top + i;
            std::string shown = " ";
            if (index < count) shown += lines[static_cast<std::size_t>(index)];
            shown.resize(static_cast<std::size_t>(field) + 1, ' ');
            shown += ' ';
            write_string(*box, shown, 4 + i, 2, choosing && index == current ? lit : text);
        }
        const std::int32_t key = getkey(0);
        switch (key) {
            case key::kUp:
                if (choosing)
                    current = std::max(current - 1, 0);
                else
                    --top;
                break;
            case key::kDown:
                if (choosing)
                    current = std::min(current + 1, count - 1);
                else
                    ++top;
                break;
            case key::kPageUp:
                if (choosing) current = std::max(current - page, 0);
                top -= page;
                break;
            case key::kPageDown:
                if (choosing) current = std::min(current + page, count - 1);
                top += page;
                break;
            case key::kHome:
                current = 0;
                top = 0;
                break;
            case key::kEnd:
                if (choosing) current = count - 1;
                top = last_top();
                break;
            case key::kEnter:
                if (choosing) {
                    result = current;
                    done = true;
                }
                break;
            case 0:  // the program is closing
            case key::kEscape:
                done = true;
                break;
            default:
                // The search starts at the line after the bar and wraps, ending on the bar itself
                // after count steps, so pressing a letter again cycles through the matching lines;
                // with 5 lines and the bar on 3 it tries 4, 0, 1, 2, 3.
                if (choosing && key > 32 && key <= 255) {
                    for (int step = 1; step <= count; ++step) {
                        const int candidate = (current + step) % count;
                        if (fold(static_cast<unsigned char>(first_non_blank(
                                lines[static_cast<std::size_t>(candidate)]))) == fold(key)) {
                            current = candidate;
                            break;
                        }
                    }
                }
                break;
        }
    }
    if (choosing) screen().show_cursor(true);
    // result stays -1 unless Enter chose a line.
    destroy_window(box);
    return result;
}

int ask_choice(std::string_view title, std::string_view text, const std::vector<Choice>& choices,
               int initial) {
    // Two cells either side of the text, then each choice's length plus two; the box must also fit
    // the longest help or title plus four, within 10 and the screen width. Text "Save?" with "Yes"
    // and "No" gives 4+5+5+4 = 18.
    int width = 2 + static_cast<int>(text.size()) + 2;
    std::size_t longest_help = title.size();
    for (const Choice& choice : choices) {
        width += static_cast<int>(choice.text.size()) + 2;
        longest_help = std::max(longest_help, choice.help.size());
    }
    width = std::clamp(std::max(width, static_cast<int>(longest_help) + 4), 10, kScreenColumns);
    TextWindowPtr box = create_menu_box(3, width);
    write_centred(*box, title, 1, colour(kColourMenuHeader));
    write_string(*box, text, 2, 3, colour(kColourMenuText));
    // Items start one cell after the text, which begins at column 3, and are two cells apart.
    int column = 3 + static_cast<int>(text.size()) + 1;
    for (const Choice& choice : choices) {
        add_item(column, 2, choice.text, choice.help);
        column += static_cast<int>(choice.text.size()) + 2;
    }
    show_centred(*box);
    const int chosen = run_menu(*box, initial);
    destroy_window(box);
    return chosen;
}

TextWindowPtr copy_window(const TextWindow& source, int first_row, int rows) {
    // Rows are limited to what exists from first_row down: height 20 from row 15 allows 6, and a
    // first_row past the bottom gives an empty copy.
    rows = std::clamp(rows, 0, std::max(source.height - first_row + 1, 0));
    TextWindowPtr copy = create_window(rows, source.width);
    for (int row = 0; row < rows; ++row)
        for (int column = 0; column < source.width; ++column)
            copy->cells[static_cast<std::size_t>(row * source.width + column)] =
                source.cell(first_row + row, column + 1);
    return copy;
}

}  // namespace korvax::terminal
