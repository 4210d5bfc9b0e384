/*
 * Builds the console's pop-ups on the shared screen. add_item appends to a per-task item list, and
 * run_menu then takes that whole list, draws it over a window the caller has already shown and
 * loops on keys until something is chosen. pick and ask_yes_no follow the same order each time:
 * create a menu box, add items, show it centred, run the menu, destroy the box. edit is the
 * one-line field editor; it shares the insert flag and the file picker with the rest of the
 * console. While any of these waits for a key, FocusOn points the screen's focus at that pop-up
 * and puts back the old focus afterwards.
 */
#include "console/light_bar.h"

#include <algorithm>
#include <new>
#include <optional>
#include <utility>

#include "console/screen.h"
#include "runtime/fatal.h"
#include "runtime/scheduler.h"

namespace korvax {

namespace {

// These have the same values as the station key codes in key_decoder.h; F1 is key::f(1) = -58 - 1
// = -59.
constexpr std::int32_t kKeyBackspace = 8;
constexpr std::int32_t kKeyEnter = 13;
constexpr std::int32_t kKeyEscape = 27;
constexpr std::int32_t kKeySpace = 32;
constexpr std::int32_t kKeyF1 = -59;
constexpr std::int32_t kKeyHome = -71;
constexpr std::int32_t kKeyUp = -72;
constexpr std::int32_t kKeyLeft = -75;
constexpr std::int32_t kKeyRight = -77;
constexpr std::int32_t kKeyEnd = -79;
constexpr std::int32_t kKeyDown = -80;
constexpr std::int32_t kKeyInsert = -82;
constexpr std::int32_t kKeyDelete = -83;

// Every edit field reads this one flag. Insert inside edit toggles it, and set_insert_mode sets
// it.
bool g_insert = true;
// This stays empty until set_file_picker is called; edit checks that it is set before calling it.
FilePicker g_file_picker;

// Menus built outside any task (start-up, tests of the drawing) still need somewhere to live.
std::vector<LightBarItem>& item_list() {
    // This is used when GDATA is null. Items added there wait for the next run_menu made outside a
    // task.
    static std::vector<LightBarItem> outside_tasks;
    return GDATA != nullptr ? GDATA->light_bar_items : outside_tasks;
}

// Waits for a key; a wait cut short by the quit flag counts as Escape, so that nothing is
// chosen on the way out.
std::int32_t next_key() {
    const std::int32_t key = getkey(0);
    return key == 0 ? kKeyEscape : key;
}

// Gives a 1-based column. For width 20 and length 6: free = 14, 14 / 2 = 7, so the column is 8.
// Text wider than the window clamps to column 1. The signed long keeps the subtraction from
// wrapping, which size_t would do.
int centred_column(int width, std::size_t length) {
    const long free = static_cast<long>(width) - static_cast<long>(length);
    return static_cast<int>(std::max(free / 2, 0L)) + 1;
}

// Only ASCII A-Z are lowered; code page 437 letters above 127 compare exactly.
char fold(int c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
}

// Returns '\0' for empty or all-blank text. fold('\0') is 0 and can never equal a typed key of
// 1-255, so such an item can never be chosen by letter.
char first_non_blank(const std::string& text) {
    const auto at = text.find_first_not_of(' ');
    return at == std::string::npos ? '\0' : text[at];
}

// While a pop-up waits for keys it is the part of the screen a small terminal must show; the
// focus before it comes back when it is done.
class FocusOn {
  public:
    // Stores the previous focus, which may be none, so that nested pop-ups unwind one by one. The
    // bottom and right edges are inclusive, hence the -1.
    explicit FocusOn(const TextWindow& window) : previous_(screen().focus()) {
        screen().set_focus(ScreenArea{window.row, window.column, window.row + window.height - 1,
                                      window.column + window.width - 1});
    }
    ~FocusOn() { screen().set_focus(previous_); }
    FocusOn(const FocusOn&) = delete;
    FocusOn& operator=(const FocusOn&) = delete;

  private:
    std::optional<ScreenArea> previous_;
};

HighlightListener& highlight_listener() {
    // There is one listener for the whole process; ScopedHighlightListener swaps it in and out.
    static HighlightListener listener;
    return listener;
}

}  // namespace

void write_centred(TextWindow& window, std::string_view text, int row, std::uint8_t attribute) {
    write_string(window, text, row, centred_column(window.width, text.size()), attribute);
}

// create_window and draw_box take their colour from current_attribute, so it is set before each
// call and reset to 7 afterwards.
TextWindowPtr create_menu_box(int height, int width) {
    Screen& the_screen = screen();
    the_screen.current_attribute = colour(kColourMenuText);
    TextWindowPtr window = create_window(height, width);
    the_screen.current_attribute = colour(kColourMenuBorder);
    draw_box(*window, 1, 1, height, width);
    the_screen.current_attribute = 7;
    return window;
}

void show_centred(TextWindow& window) {
    // Centres against the shown rows, not the 50 buffer rows. With 25 rows and height 7: (25 - 7)
    // / 2 + 1 = row 10. A window taller or wider than the screen clamps to row or column 1.
    const int row = std::max((screen().rows() - window.height) / 2, 0) + 1;
    const int column = std::max((kScreenColumns - window.width) / 2, 0) + 1;
    show_window(window, row, column);
}

// The new listener goes in, and the old one is kept in previous_ so the destructor can put it
// back; nested scopes unwind in reverse order.
ScopedHighlightListener::ScopedHighlightListener(HighlightListener listener)
    : previous_(std::exchange(highlight_listener(), std::move(listener))) {}

ScopedHighlightListener::~ScopedHighlightListener() {
    highlight_listener() = std::move(previous_);
}

void add_item(int column, int row, std::string_view text, std::string_view help, char access_key) {
    try {
        // Both texts are cut to kMenuTextMax. A failed allocation ends the program through
        // fatal_error.
        item_list().push_back(LightBarItem{column, row, std::string(text.substr(0, kMenuTextMax)),
                                           std::string(help.substr(0, kMenuTextMax)), access_key});
    } catch (const std::bad_alloc&) {
        fatal_error("Out of Memory");
    }
}

int run_menu(TextWindow& window, int initial, SidewaysKeys sideways) {
    // Taken out at once: whatever runs while the menu waits may build a menu of its own.
    std::vector<LightBarItem> items;
    items.swap(item_list());
    // With no items this returns before FocusOn, so the focus and cursor are left untouched.
    if (items.empty()) return -1;
    const FocusOn focus(window);

    const std::uint8_t normal = colour(kColourMenuText);
    // The lit colour exchanges foreground and background, e.g. 0x4F becomes 0xF4.
    const std::uint8_t lit = swap_nibbles(normal);
    const std::uint8_t help_colour = colour(kColourMenuFooter);
    const int count = static_cast<int>(items.size());
    for (const LightBarItem& item : items)
        write_string(window, item.text, item.row, item.column, normal);
    screen().show_cursor(false);

    // Help goes on the window's last row, which is the bottom border of a menu box.
    auto highlight = [&](const LightBarItem& item) {
        write_string(window, item.text, item.row, item.column, lit);
        if (!item.help.empty()) write_centred(window, item.help, window.height, help_colour);
    };
    // The old help is blanked with spaces of its own length before the next item's help is
    // written, because help texts differ in length.
    auto unhighlight = [&](const LightBarItem& item) {
        if (!item.help.empty())
            write_centred(window, std::string(item.help.size(), ' '), window.height, help_colour);
        write_string(window, item.text, item.row, item.column, normal);
    };

    // An initial index outside the list starts the bar on item 0.
    int current = (initial >= 0 && initial < count) ? initial : 0;
    int result = -1;
    for (bool done = false; !done;) {
        highlight(items[static_cast<std::size_t>(current)]);
        // The listener is told on every pass, including after F1 or an unmatched key that left the
        // bar where it was.
        if (highlight_listener()) highlight_listener()(current);
        const std::int32_t key = next_key();
        int next = current;
        switch (key) {
            case kKeyHome:
                next = 0;
                break;
            case kKeyRight:
            case kKeyLeft:
                if (sideways == SidewaysKeys::leave) {
                    result = key == kKeyLeft ? kMenuWentLeft : kMenuWentRight;
                    done = true;
                } else {
                    // Adding count - 1 steps back one place without a negative remainder. For
                    // count 3 and current 0, Left gives 2.
                    next = (current + (key == kKeyLeft ? count - 1 : 1)) % count;
                }
                break;
            case kKeyDown:
                next = (current + 1) % count;
                break;
            case kKeyEnd:
                next = count - 1;
                break;
            case kKeyUp:
                // Up uses the same trick, adding count - 1 instead of subtracting 1.
                next = (current + count - 1) % count;
                break;
            case kKeyF1:
                // The bar does not move; the next pass redraws it over the area the help box
                // covered.
                show_menu_help();
                break;
            case kKeyEnter:
            case kKeySpace:
                result = current;
                done = true;
                break;
            case kKeyEscape:
                done = true;
                break;
            default:
                // Search example: items "Open", "Save", "Quit" with no access keys, the bar on
                // Open, key 'o'. Step 1 checks Save and step 2 checks Quit. Step 3 reaches Open
                // with step == count and no access key, so nothing is chosen.
                if (key > 0 && key <= 255) {
                    // The item under the bar comes last, and only by its access key.
                    for (int step = 1; step <= count; ++step) {
                        const int candidate = (current + step) % count;
                        const LightBarItem& item = items[static_cast<std::size_t>(candidate)];
                        if (step == count && item.access_key == 0) break;
                        const char letter =
                            item.access_key != 0 ? item.access_key : first_non_blank(item.text);
                        if (fold(static_cast<unsigned char>(letter)) == fold(key)) {
                            result = candidate;
                            done = true;
                            break;
                        }
                    }
                }
                break;
        }
        // This runs on the last pass too, so the help line is blank when the menu returns.
        unhighlight(items[static_cast<std::size_t>(current)]);
        current = next;
    }
    screen().show_cursor(true);
    // -1 tells the listener the menu has ended.
    if (highlight_listener()) highlight_listener()(-1);
    return result;
}

// The box is a fixed 7 by 49 shown at row 10, column 15, whatever the screen size.
void show_menu_help() {
    Screen& the_screen = screen();
    the_screen.current_attribute = colour(kColourHelpText);
    TextWindowPtr window = create_window(7, 49);
    the_screen.current_attribute = colour(kColourHelpBorder);
    draw_box(*window, 1, 1, 7, 49);
    the_screen.current_attribute = 7;

    const std::uint8_t text = colour(kColourHelpText);
    write_centred(*window, "Menu Help", 1, colour(kColourHelpHeader));
    const std::string arrows =
        std::string("Use ") + char{27} + " and " + char{26} + " to position the Light Bar";
    const std::string_view lines[] = {
        arrows, "The bottom line will show a description", "of the function the item will perform",
        "Press <ENTER> to select the item.", "Press <ESC> to exit the menu"};
    int row = 2;
    for (const std::string_view line : lines) write_centred(*window, line, row++, text);
    show_window(*window, 10, 15);
    {
        const FocusOn focus(*window);
        // The key read here is dropped; it only closes the box.
        getkey(0);
    }
    destroy_window(window);
}

int pick(std::string_view title, const std::vector<std::string>& options) {
    static constexpr std::string_view kFooter = "ESC To Exit";
    std::size_t longest = std::max(title.size(), kFooter.size());
    for (const std::string& option : options) longest = std::max(longest, option.size());
    const int width = static_cast<int>(std::min<std::size_t>(longest + 4, kScreenColumns));
    // The rows are: border, title, a rule on row 3, one option per row from row 4, and the footer
    // on the bottom border. Three options give height 7 and the footer on row 7.
    const int height = static_cast<int>(options.size()) + 4;

    TextWindowPtr window = create_menu_box(height, width);
    draw_line(*window, 3, 1, 3, width, colour(kColourMenuBorder));
    write_centred(*window, title, 2, colour(kColourMenuHeader));
    write_centred(*window, kFooter, height, colour(kColourMenuFooter));
    int row = 4;
    for (const std::string& option : options)
        add_item(centred_column(width, option.size()), row++, option, {});
    show_centred(*window);
    // An empty options list still shows the box. run_menu then returns -1 at once.
    const int chosen = run_menu(*window, 0);
    destroy_window(window);
    return chosen;
}

int ask_yes_no(std::string_view question, int initial, std::string_view yes_help,
               std::string_view no_help) {
    // | question  Yes  No |
    const int question_length = static_cast<int>(std::min<std::size_t>(question.size(), 60));
    // For a 10-character question: width 23, question at columns 3-12, Yes at 15-17, No at 20-21,
    // border at 23.
    const int width = question_length + 13;
    TextWindowPtr window = create_menu_box(3, width);
    write_string(*window, question.substr(0, static_cast<std::size_t>(question_length)), 2, 3,
                 colour(kColourMenuText));
    const int yes_column = 3 + question_length + 2;
    // Yes is added first, so it is index 0 and No is index 1, which is what the caller gets back.
    add_item(yes_column, 2, "Yes", yes_help);
    add_item(yes_column + 5, 2, "No", no_help);
    show_centred(*window);
    const int answer = run_menu(*window, initial);
    destroy_window(window);
    return answer;
}

bool insert_mode() {
    return g_insert;
}

void set_insert_mode(bool on) {
    g_insert = on;
}

void set_file_picker(FilePicker picker) {
    g_file_picker = std::move(picker);
}

int edit(TextWindow& window, std::string& buffer, int row, int column, int max_length,
         bool filename_mode, FieldStart start, bool empty_is_pattern) {
    // A negative max_length becomes 0, so every typed character is refused.
    const std::size_t limit = static_cast<std::size_t>(std::max(max_length, 0));
    // The field keeps the colour the caller gave that part of the window.
    const std::uint8_t attribute = window.cell(row, column).attribute;
    std::size_t cursor = buffer.size();
    bool selected = start == FieldStart::text_selected && !buffer.empty();
    // Pads with spaces to the field width so that deleted characters are wiped. The selection is
    // lit over the text only, and the screen cursor follows the edit position.
    auto redraw = [&] {
        std::string shown = buffer;
        if (shown.size() < limit) shown.resize(limit, ' ');
        write_string(window, shown, row, column, attribute);
        if (selected)
            set_attribute_run(window, row, column, static_cast<int>(buffer.size()),
                              swap_nibbles(attribute));
        set_window_cursor(window, row, column + static_cast<int>(cursor));
    };
    screen().show_cursor(true);
    redraw();
    const FocusOn focus(window);

    for (;;) {
        const std::int32_t key = next_key();
        // Only the first key sees the selection. Negative codes such as the arrows and Home keep
        // the text and fall through to the switch.
        if (selected) {
            selected = false;
            // Typing over the selection, or deleting it, starts from an empty field.
            if (key == kKeyBackspace || key == kKeyDelete) {
                buffer.clear();
                cursor = 0;
                redraw();
                // Skips the switch, so the Backspace or Delete that cleared the field does nothing
                // more.
                continue;
            }
            if (key > 0 && key <= 255 && key != kKeyEnter && key != kKeyEscape) {
                buffer.clear();
                // The cleared field then takes this same key in the switch below.
                cursor = 0;
            }
        }
        switch (key) {
            case kKeyEnter:
                if (filename_mode) {
                    if (buffer.empty() && empty_is_pattern) buffer = kDefaultFilePattern;
                    // The picker's answer replaces the buffer even when it is empty, meaning
                    // nothing was chosen.
                    if (buffer.find_first_of("*?") != std::string::npos && g_file_picker)
                        buffer = g_file_picker(buffer);
                    redraw();
                }
                return kKeyEnter;
            case kKeyEscape:
                // The caller sees Escape as an empty buffer as well as the returned 27.
                buffer.clear();
                cursor = 0;
                redraw();
                return kKeyEscape;
            case kKeyBackspace:
                if (cursor > 0) buffer.erase(--cursor, 1);
                break;
            case kKeyDelete:
                if (cursor < buffer.size()) buffer.erase(cursor, 1);
                break;
            case kKeyHome:
                cursor = 0;
                break;
            case kKeyEnd:
                cursor = buffer.size();
                break;
            case kKeyRight:
                if (cursor < buffer.size()) ++cursor;
                break;
            case kKeyLeft:
                if (cursor > 0) --cursor;
                break;
            case kKeyInsert:
                g_insert = !g_insert;
                break;
            default:
                if (key <= 0 || key > 255) break;
                // Example: with limit 8 and a full "abcdefgh", insert mode drops the key.
                // Overwrite mode with the cursor at 3 replaces 'd', and appends only while the
                // cursor is below the limit.
                if (g_insert) {
                    if (buffer.size() < limit) buffer.insert(cursor++, 1, static_cast<char>(key));
                } else if (cursor < limit) {
                    if (cursor < buffer.size())
                        buffer[cursor] = static_cast<char>(key);
                    else
                        buffer.push_back(static_cast<char>(key));
                    ++cursor;
                }
                break;
        }
        redraw();
    }
}

// A message box: the title on the top line of its box, the text's lines below, closed by any key.
void message_box(const std::string& title, const std::string& text, std::string_view footer) {
    // Splits at '\n'. "a\nb" gives two lines, a trailing newline adds no empty line, and empty
    // text gives no lines.
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    // Starting at title + 4 leaves room for the caption " title " and the corners on the top
    // border.
    std::size_t longest = title.size() + 4;
    for (const std::string& line : lines) longest = std::max(longest, line.size());
    const int width = std::min(static_cast<int>(longest) + 4, kScreenColumns);
    // The layout is border, a blank row, lines from row 3, a blank row, and the bottom border with
    // the footer. Two lines give height 6.
    const int height = static_cast<int>(lines.size()) + 4;
    screen().current_attribute = colour(kColourHelpBorder);
    TextWindowPtr box = create_window(height, width);
    draw_box(*box, 1, 1, height, width);
    screen().current_attribute = 7;
    const std::string caption = " " + title + " ";
    write_string(*box, caption, 1, (width - static_cast<int>(caption.size())) / 2 + 1,
                 colour(kColourHelpHeader));
    for (std::size_t i = 0; i < lines.size(); ++i)
        write_string(*box, lines[i], static_cast<int>(i) + 3, 3, colour(kColourHelpText));
    if (!footer.empty())
        write_string(*box, footer, height, (width - static_cast<int>(footer.size())) / 2 + 1,
                     colour(kColourHelpFooter));
    // The row is clamped to at least 1. The column needs no clamp because width never exceeds 80.
    show_window(*box, std::max(1, (screen().rows() - height) / 2 + 1),
                (kScreenColumns - width) / 2 + 1);
    {
        const FocusOn focus(*box);
        getkey(0);
    }
    destroy_window(box);
}

}  // namespace korvax
