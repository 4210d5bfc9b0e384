// The directory browser: the files that match a wildcard pattern, in a light-bar list. It is
// the console's file picker (a wildcard answer to "Enter Filename > " opens it) and the
// terminal's Alt-D.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvax::terminal {

// DOS-style matching, ignoring case: "*" any run, "?" any one character, and a pattern that
// ends in ".*" also matches names without an extension ("*.*" matches every name).
bool wildcard_match(std::string_view pattern, std::string_view name);

// The names of the regular files (not links, directories or devices) in the pattern's
// directory that match its last part, sorted. A directory part is allowed; relative ones are
// taken from the browser's base directory. Names beginning with "." are left out unless the
// pattern's own begins with one.
std::vector<std::string> matching_files(const std::string& pattern);

// Lists matching_files in a box; Enter gives the chosen name with the pattern's directory part
// in front (as the caller would have typed it), Escape "". No match: a note, then "".
std::string browse_files(const std::string& pattern);

// Where relative patterns are looked up (the station directory), and browse_files becomes the
// console's file picker.
void install_file_browser(std::string base_directory);

}  // namespace korvax::terminal
