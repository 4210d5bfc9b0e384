// Screen dump (F10) and block dump (Alt-F10 in the scroll-back viewer).
#pragma once

#include <string>
#include <vector>

#include "console/text_window.h"
#include "terminal/received_history.h"

namespace korvax::terminal {

// The window's rows as text: trailing blanks dropped, one entry per row.
std::vector<std::string> window_rows(const TextWindow& window);
// The history lines of the marked block, from the lower marker to the higher one; empty when
// a marker is unset.
std::vector<std::string> block_lines(const ReceivedHistory& history);
// A dump file's contents: every line followed by CR LF, then a Ctrl-Z.
std::string dump_file_text(const std::vector<std::string>& lines);

// Confirms in " Screen Dump ", asks for Printer or Disc; Disc asks for the file name (relative
// names in the station directory) and whether to overwrite an existing file. The file is
// written whole beside the old one and then takes its name.
void screen_dump(const TextWindow& window, const std::string& station_directory);
// The same for the marked block, with the clipboard as a third output; does nothing unless
// both markers are set.
void block_dump(const ReceivedHistory& history, const std::string& station_directory);

}  // namespace korvax::terminal
