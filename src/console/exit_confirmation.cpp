/*
 * Two flags shared by every caller track whether a dialog is open and whether the console's
 * terminal has gone. exit_confirmation sets the dialog flag for as long as its menu runs, so a
 * second call during that time returns 0 at once.
 */
#include "console/exit_confirmation.h"

#include <string_view>

#include "console/light_bar.h"
#include "console/screen.h"
#include "console/text_window.h"

namespace korvax {

namespace {

bool g_dialog_open = false;
bool g_console_closed = false;

constexpr int kBoxHeight = 7;
constexpr int kBoxWidth = 30;

}  // namespace

bool modeless_dialog_open() {
    return g_dialog_open;
}

void set_modeless_dialog_open(bool open) {
    g_dialog_open = open;
}

void note_console_closed() {
    g_console_closed = true;
}

bool console_closed() {
    return g_console_closed;
}

int exit_confirmation() {
    if (g_dialog_open) return 0;
    if (g_console_closed) return 1;
    g_dialog_open = true;
    TextWindowPtr box = create_menu_box(kBoxHeight, kBoxWidth);
    write_centred(*box, " Exit Program ", 1, colour(kColourMenuHeader));
    write_centred(*box, "Are You Sure ?", 3, colour(kColourMenuText));
    add_item(7, 5, "  OK  ", "End the program");
    add_item(18, 5, "Cancel", "Go on running");
    show_centred(*box);
    const int choice = run_menu(*box, 0);
    destroy_window(box);
    g_dialog_open = false;
    // The closed flag is checked again after the menu, so a terminal closed while the question
    // waits still yields OK.
    return choice == 0 || g_console_closed ? 1 : 0;
}

}  // namespace korvax
