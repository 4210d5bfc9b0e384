// File access shared by the terminal's screens: names the sysop types are taken in the station
// directory, only regular files are read (a device or a pipe named by mistake would hang or
// flood a box), and text is split into lines the way DOS-era files end them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvax::terminal {

// A name as the sysop typed it: absolute names stand, relative ones are in `directory`.
std::string station_path(const std::string& directory, const std::string& name);

enum class ReadResult { ok, missing, not_regular, too_large, failed };

// Reads a regular file whole, refusing anything else (without blocking on a pipe) and files
// larger than `limit` bytes.
ReadResult read_regular_file(const std::string& path, std::string& out, std::size_t limit);

// Whether something other than a regular file is at `path` (a directory, a device...).
bool names_non_regular(const std::string& path);
bool file_exists(const std::string& path);

// Lines of a text that ends them with CR LF, LF or CR; the first Ctrl-Z ends the text. A line
// end at the very end does not start another (empty) line.
std::vector<std::string> split_text_lines(std::string_view text);
// Tabs as blanks up to the next multiple of 8, for showing a line in a box.
std::string expand_tabs(std::string_view line);
// Every line followed by CR LF.
std::string join_text_lines(const std::vector<std::string>& lines);

}  // namespace korvax::terminal
