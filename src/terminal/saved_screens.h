// Four saved screens shared by all channels: the scroll-back viewer keeps a page in one
// (Alt-F5 ... Alt-F8 there), the terminal shows it again with the same keys.
#pragma once

#include <string>

#include "console/text_window.h"

namespace korvax::terminal {

inline constexpr int kSavedScreens = 4;

// Copies the page's cells (and where it stood on the screen) into saved screen n, 1-4.
void save_screen(int n, const TextWindow& page);
// Shows saved screen n until a key other than F10; F10 dumps it meanwhile. A screen never
// saved shows blank.
void show_saved_screen(int n, const std::string& station_directory);
// The saved screen's window, for looking at; null while n has never been saved or shown.
const TextWindow* saved_screen(int n);

}  // namespace korvax::terminal
