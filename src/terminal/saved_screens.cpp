/*
 * Keeps kSavedScreens page copies in a function-local static array, slot n-1 for screen n, each
 * with the 1-based place where the page stood. save_screen copies a page's cells into a slot.
 * show_saved_screen shows that slot, first creating an empty window in the viewer colour if
 * nothing was ever saved there, and hides it after a key other than F10. saved_screen hands the
 * window out for reading.
 */
#include "terminal/saved_screens.h"

#include <array>

#include "console/key_decoder.h"
#include "console/screen.h"
#include "runtime/scheduler.h"
#include "terminal/dumps.h"
#include "terminal/list_box.h"

namespace korvax::terminal {

namespace {

struct SavedScreen {
    TextWindowPtr window;
    int row = 1;  // where the page stood, 1-based
    int column = 1;
};

std::array<SavedScreen, kSavedScreens>& saved() {
    static std::array<SavedScreen, kSavedScreens> screens;
    return screens;
}

bool valid(int n) {
    return n >= 1 && n <= kSavedScreens;
}

}  // namespace

void save_screen(int n, const TextWindow& page) {
    if (!valid(n)) return;
    SavedScreen& slot = saved()[static_cast<std::size_t>(n - 1)];
    slot.window = copy_window(page, 1, page.height);
    // The page's own row and column are stored one larger, as the 1-based place that show_window
    // later receives.
    slot.row = page.row + 1;
    slot.column = page.column + 1;
}

void show_saved_screen(int n, const std::string& station_directory) {
    if (!valid(n)) return;
    SavedScreen& slot = saved()[static_cast<std::size_t>(n - 1)];
    if (!slot.window) {
        screen().current_attribute = colour(kColourViewerText);
        slot.window = create_window(screen().rows(), kScreenColumns);
        screen().current_attribute = 7;
    }
    TextWindow& window = *slot.window;
    show_window(window, slot.row, slot.column);
    {
        const ScreenFocus focus(window);
        while (getkey(0) == key::f(10)) screen_dump(window, station_directory);
    }
    hide_window(window);
}

const TextWindow* saved_screen(int n) {
    return valid(n) ? saved()[static_cast<std::size_t>(n - 1)].window.get() : nullptr;
}

}  // namespace korvax::terminal
