// Light-bar menus and the small pop-ups built on them: pick lists, yes/no questions and the
// one-line input field. A task adds its items one by one, then runs the menu over a window it
// has shown; the bar moves with the cursor keys and the item's help text shows on the window's
// last row. Keys come from the keyboard queue, so these run inside a task.
//
// Every pop-up opened here is destroyed before the call returns, which puts back the screen
// that was under it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "console/text_window.h"

namespace korvax {

// The highlight colour of a menu item: foreground and background exchanged.
constexpr std::uint8_t swap_nibbles(std::uint8_t attribute) {
    return static_cast<std::uint8_t>((attribute << 4) | (attribute >> 4));
}

inline constexpr std::size_t kMenuTextMax = 80;

// A pop-up in the Menu colours with a box round it; hidden until shown.
TextWindowPtr create_menu_box(int height, int width);
// Shows a window in the middle of the shown screen.
void show_centred(TextWindow& window);
void write_centred(TextWindow& window, std::string_view text, int row, std::uint8_t attribute);

// Appends an item to the running task's menu; column and row are 1-based in the menu window.
// Texts longer than kMenuTextMax are cut. An item with an access key is chosen by that letter
// (in either case), even while the bar is on it; one without, by the first non-blank character
// of its text, searched from the item after the bar.
void add_item(int column, int row, std::string_view text, std::string_view help,
              char access_key = 0);

// What Left and Right do in a light bar: move the bar like Up and Down, or leave the menu, as a
// drop-down menu of a menu bar does to open its neighbour.
enum class SidewaysKeys { move_bar, leave };
inline constexpr int kMenuWentLeft = -2;
inline constexpr int kMenuWentRight = -3;

// Runs the light bar over the items added so far, starting on `initial`, and empties the list.
// Returns the chosen index, or -1 for Escape or when there were no items; with
// SidewaysKeys::leave, kMenuWentLeft or kMenuWentRight for Left or Right.
int run_menu(TextWindow& window, int initial, SidewaysKeys sideways = SidewaysKeys::move_bar);

// Told the index of the item each time the light bar lands on one, and -1 when the menu ends;
// the console's menus show the item's help in the status line this way. Null for none.
using HighlightListener = std::function<void(int index)>;

// Installs a listener for the life of the object and puts back the one before it, so that a
// listener holding references to its caller's locals can never outlive them, however the
// caller leaves.
class ScopedHighlightListener {
  public:
    explicit ScopedHighlightListener(HighlightListener listener);
    ~ScopedHighlightListener();
    ScopedHighlightListener(const ScopedHighlightListener&) = delete;
    ScopedHighlightListener& operator=(const ScopedHighlightListener&) = delete;

  private:
    HighlightListener previous_;
};

// The box that F1 brings up inside a menu; any key closes it.
void show_menu_help();

// A boxed list of options under a title; the index chosen, or -1 for Escape.
int pick(std::string_view title, const std::vector<std::string>& options);

// A one-line box holding the question and the answers "Yes" and "No", started on `initial`
// (0 Yes, 1 No). Returns 0 for Yes, 1 for No, -1 for Escape. The help texts show on the box's
// bottom line while their answer is lit.
int ask_yes_no(std::string_view question, int initial, std::string_view yes_help = {},
               std::string_view no_help = {});

// Whether typed characters are inserted (on) or overwrite (off); shared by every input field
// and shown by the console.
bool insert_mode();
void set_insert_mode(bool on);

inline constexpr std::string_view kDefaultFilePattern = "*.*";

// Offers the files matching a wildcard pattern and gives the one chosen (empty for none).
using FilePicker = std::function<std::string(const std::string& pattern)>;
// Until a picker is installed, a wildcard answer is left as typed.
void set_file_picker(FilePicker picker);

// How a field that already holds text starts: the cursor after the text, or the text selected
// (shown lit) so that the first character typed replaces it and Backspace or Delete clears it;
// any key that moves the cursor keeps the text and ends the selection.
enum class FieldStart { cursor_at_end, text_selected };

// Edits `buffer` in place in a field of max_length cells at (row, column) of the window. Enter
// keeps the text, Escape empties it; the key that ended the edit (13 or 27) is returned. In
// filename mode an empty answer becomes kDefaultFilePattern (unless empty_is_pattern is false:
// a prompt for which an empty answer means something of its own) and an answer with wildcards
// goes through the file picker.
int edit(TextWindow& window, std::string& buffer, int row, int column, int max_length,
         bool filename_mode, FieldStart start = FieldStart::cursor_at_end,
         bool empty_is_pattern = true);

// A box with the title on its top line, the text's lines inside and the footer, if any, on its
// bottom line, centred on the screen; any key closes it.
void message_box(const std::string& title, const std::string& text, std::string_view footer = {});

}  // namespace korvax
