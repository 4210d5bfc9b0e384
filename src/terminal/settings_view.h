// The station's settings file shown read-only.
#pragma once

#include <string>

namespace korvax::terminal {

// The INI file in a scrolling box (tabs expanded); Escape closes. A file that cannot be read
// gives a note instead.
void show_settings(const std::string& ini_path);

}  // namespace korvax::terminal
