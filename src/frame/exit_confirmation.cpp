/*
 * Puts up a centred box asking whether to end the program and reports the answer as 1 (end) or 0
 * (go on). Module flags stop the question from opening a second time while it is up. Once the
 * console is closed, the answer is 1 straight away. The menu items and the choice come from the
 * light-bar menu functions called here.
 */
#include "frame/exit_confirmation.h"

#include <string_view>

#include "frame/light_bar.h"
#include "frame/screen.h"
#include "frame/text_window.h"

namespace korvax {

namespace {

bool g_dialog_open = false;
bool g_console_closed = false;

constexpr int kBoxHeight = 7;
constexpr int kBoxWidth = 30;

int centred(std::string_view text) {
    return (kBoxWidth - static_cast<int>(text.size())) / 2 + 1;
}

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
    // While any modeless dialog is open the question is not asked and the program goes on.
    if (g_dialog_open) return 0;
    if (g_console_closed) return 1;
    g_dialog_open = true;
    // `create_window` and `draw_box` both take the screen's current attribute, so it is set to the
    // border colour first and put back to 7 afterwards.
    screen().current_attribute = colour(kColourMenuBorder);
    TextWindowPtr box = create_window(kBoxHeight, kBoxWidth);
    draw_box(*box, 1, 1, kBoxHeight, kBoxWidth);
    screen().current_attribute = 7;
    constexpr std::string_view caption = " Exit Program ";
    constexpr std::string_view question = "Are You Sure ?";
    write_string(*box, caption, 1, centred(caption), colour(kColourMenuHeader));
    write_string(*box, question, 3, centred(question), colour(kColourMenuText));
    add_item(7, 5, "  OK  ", "End the program");
    add_item(18, 5, "Cancel", "Go on running");
    // Centres the box vertically. For example, 25 screen rows give (25 - 7) / 2 + 1 = 10 as the
    // 1-based top row.
    const int row = (screen().rows() - kBoxHeight) / 2 + 1;
    show_window(*box, row, (80 - kBoxWidth) / 2 + 1);
    const int choice = run_menu(*box, 0);
    destroy_window(box);
    g_dialog_open = false;
    // A console closed while the menu was running also ends the program, whatever was chosen.
    return choice == 0 || g_console_closed ? 1 : 0;
}

}  // namespace korvax
