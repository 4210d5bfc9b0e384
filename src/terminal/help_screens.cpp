/*
 * Draws the terminal's two help screens, each into a box made by create_help_box, filled row by
 * row from fixed label tables, then passed to show_until_key. That helper shows the box, waits for
 * one key while the box has the focus, and destroys it. The Alt screen puts twenty keys in two
 * columns divided by a vertical line. The function-key screen takes the full screen width and puts
 * each key's configured Shift and Ctrl labels between its fixed Normal and Alt labels.
 */
#include "terminal/help_screens.h"

#include <algorithm>
#include <string_view>

#include "console/light_bar.h"
#include "console/screen.h"
#include "console/text_window.h"
#include "runtime/scheduler.h"
#include "terminal/list_box.h"

namespace korvax::terminal {

namespace {

constexpr std::string_view kPressAnyKey = " Press Any Key To Continue ";

// Both columns hold ten entries, read by the same index 0-9. Left entries start at column 2 and
// right entries at column 33, just past the divider.
constexpr std::string_view kAltLeft[] = {
    " Alt B - Toggle Connect Bell  ", " Alt C - Connect Directory    ",
    " Alt D - Directory Browser    ", " Alt E - Edit File            ",
    " Alt G - Perform Script       ", " Alt H - This Help Screen     ",
    " Alt I - Info Screen          ", " Alt J - Monitor Connects     ",
    " Alt L - Locator Calculations",  " Alt M - Monitor Window       ",
};
constexpr std::string_view kAltRight[] = {
    " Alt N - Note Pad            ", " Alt O - Enter PMS locally   ",
    " Alt P - Toggle Printer      ", " Alt Q - TNC I/P From File   ",
    " Alt R - Send FBB Resync     ", " Alt S - Change Setup        ",
    " Alt T - Send Date/Time      ", " Alt U - Encode/Decode File  ",
    " Alt X - Exit Program        ", " Alt Z - Toggle Full Screen  ",
};

// Indexed by the key number minus one. F6 to F8 have no normal function, so their rows stay blank
// in this column.
constexpr std::string_view kNormalLabels[] = {
    "ASCII DOWNLOAD",
    "ASCII UPLOAD ",
    "PAUSE DOWNLOAD",
    "YAPP DOWNLOAD",
    "YAPP UPLOAD  ",
    "",
    "",
    "",
    "DOS SHELL    ",
    "DUMP SCREEN  ",
};
constexpr std::string_view kAltLabels[] = {
    "HELP SCREEN", "START MARKER", "END MARKER", "CLEAR MARKER", "SCREEN 1",
    "SCREEN 2",    "SCREEN 3",     "SCREEN 4",   "SYSOP AVAIL",  "DUMP BLOCK",
};

// The window is created while the current attribute holds the help text colour, and the box is
// drawn while it holds the border colour. The attribute is then put back to 7.
TextWindowPtr create_help_box(int height, int width) {
    screen().current_attribute = colour(kColourHelpText);
    TextWindowPtr box = create_window(height, width);
    screen().current_attribute = colour(kColourHelpBorder);
    draw_box(*box, 1, 1, height, width);
    screen().current_attribute = 7;
    return box;
}

// The box is taken by reference so that destroy_window can release the caller's pointer. The focus
// guard ends in its own scope, so the focus is given back before the window is destroyed.
void show_until_key(TextWindowPtr& box, int row, int column) {
    show_window(*box, row, column);
    {
        const ScreenFocus focus(*box);
        getkey(0);
    }
    destroy_window(box);
}

}  // namespace

void show_alt_key_help() {
    constexpr int kHeight = 14;
    constexpr int kWidth = 61;
    constexpr int kDivider = 32;
    TextWindowPtr box = create_help_box(kHeight, kWidth);
    const std::uint8_t border = colour(kColourHelpBorder);
    const std::uint8_t text = colour(kColourHelpText);
    write_centred(*box, " Alt Help Screen ", 2, colour(kColourHelpHeader));
    draw_line(*box, 3, 1, 3, kWidth, border);
    for (int i = 0; i < 10; ++i) {
        write_string(*box, kAltLeft[i], 4 + i, 2, text);
        // The right column's last blank would land on the border.
        write_string(*box, kAltRight[i].substr(0, kWidth - kDivider - 2), 4 + i, kDivider + 1,
                     text);
    }
    // Column 32 lies between the left entries, which run from column 2 for at most 30 characters
    // and so end by column 31, and the right entries, which start at column 33.
    draw_line(*box, 3, kDivider, kHeight, kDivider, border);
    write_centred(*box, kPressAnyKey, kHeight, colour(kColourHelpFooter));
    // Places the box so that its last row meets the screen's last row, kept between rows 1 and 7.
    // On 25 rows, 25 - 14 + 1 = 12 is clamped to 7; on 16 rows the box starts at row 3.
    show_until_key(box, std::clamp(screen().rows() - kHeight + 1, 1, 7), 10);
}

void show_function_key_help(const std::array<FunctionKeyLabels, 10>& labels) {
    constexpr int kKeyColumn = 3;
    constexpr int kNormalColumn = 9;
    constexpr int kShiftColumn = 25;
    constexpr int kControlColumn = 46;
    constexpr int kAltColumn = 67;
    // A line under every key needs 25 rows; a shorter screen gets the keys on adjacent rows.
    const bool spaced = screen().rows() >= 25;
    const int step = spaced ? 2 : 1;
    // Spaced layout: key rows 4, 6, ... 22, each with a rule under it, the hint on row 24 and the
    // footer on row 25. Dense layout: key rows 4 to 13, a single rule on row 14, the hint on 15
    // and the footer on 16.
    const int height = spaced ? 25 : 16;
    const int width = kScreenColumns;
    TextWindowPtr box = create_help_box(height, width);
    const std::uint8_t border = colour(kColourHelpBorder);
    const std::uint8_t text = colour(kColourHelpText);
    const std::uint8_t header = colour(kColourHelpHeader);

    write_centred(*box, " Help Screen ", 1, header);
    write_string(*box, "Key", 2, kKeyColumn, header);
    write_string(*box, "Normal", 2, kNormalColumn, header);
    write_string(*box, "Shift", 2, kShiftColumn, header);
    write_string(*box, "Control", 2, kControlColumn, header);
    write_string(*box, "Alt", 2, kAltColumn, header);
    draw_line(*box, 3, 1, 3, width, border);
    for (int n = 0; n < 10; ++n) {
        const int row = 4 + step * n;
        // The key names read "F 1" to "F 10".
        std::string key_name = "F ";
        key_name += std::to_string(n + 1);
        write_string(*box, key_name, row, kKeyColumn, text);
        write_string(*box, kNormalLabels[n], row, kNormalColumn, text);
        const FunctionKeyLabels& configured = labels[static_cast<std::size_t>(n)];
        // Cutting the configured labels to 19 characters keeps the Shift text (from column 25)
        // clear of Ctrl at 46, and the Ctrl text (from 46) clear of Alt at 67.
        write_string(*box, std::string_view(configured.shift_help).substr(0, kFunctionKeyLabelMax),
                     row, kShiftColumn, text);
        write_string(*box, std::string_view(configured.ctrl_help).substr(0, kFunctionKeyLabelMax),
                     row, kControlColumn, text);
        write_string(*box, kAltLabels[n], row, kAltColumn, text);
        if (spaced) draw_line(*box, row + 1, 1, row + 1, width, border);
    }
    if (!spaced) draw_line(*box, 14, 1, 14, width, border);
    write_centred(*box, "Tab - Swap Screen, Shift Tab - History, Alt H - Utility Menu", height - 1,
                  text);
    write_centred(*box, kPressAnyKey, height, colour(kColourHelpFooter));
    // The function-key box always spans the screen width, so it is shown from row 1, column 1.
    show_until_key(box, 1, 1);
}

}  // namespace korvax::terminal
