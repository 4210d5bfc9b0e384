// The scroll-back viewer (Page Up or Tab in the terminal): the received-line history a page at
// a time, with find, block markers, dumps and the saved screens.
#pragma once

#include <functional>
#include <string>

#include "terminal/received_history.h"

namespace korvax::terminal {

// What the viewer calls back into the terminal.
struct ViewerActions {
    std::function<void()> notepad;            // Alt-N
    std::function<void()> function_key_help;  // Alt-F1
    std::string station_directory;            // where dumps to disc go
};

inline constexpr int kFindTextLength = 24;

// Runs the viewer over the whole screen, a header row (" F - Find Text ", the markers as
// "M = %04d:%04d" at column 56 while both are set, the position at column 71) above R - 1 rows
// of history, opening on the newest page. Up, Down, Page Up, Page Down, Home and End move;
// F or f finds a text (ignoring case, from the line after the top one on, wrapping); F10 dumps
// the page; Alt-F1 function-key help; Alt-F2 and Alt-F3 put the start and end marker on the top
// line, Alt-F4 clears them, Alt-F10 dumps the block; Alt-F5 ... Alt-F8 save the screen;
// Alt-N the notepad. Any other key closes it. The caller hides and restores the monitor
// window around it.
void run_scrollback_viewer(ReceivedHistory& history, const ViewerActions& actions);

}  // namespace korvax::terminal
