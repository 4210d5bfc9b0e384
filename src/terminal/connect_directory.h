// The connect directory (Alt-C): a file of stations the sysop connects to often, one a line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvax::terminal {

// The connect command of one directory line "CALL [VIA DIGI ...]  comment": the part before
// the first run of two blanks (or a tab), upper-cased, as "C CALL VIA DIGI^M". Blank lines and
// lines starting with ";" or "#" are none, and so is a line whose connect part holds anything
// but letters, digits, "-", "," and single blanks: the text is typed as a keystroke string, so a
// "^" or "{" from the file must never get there.
std::optional<std::string> connect_command(std::string_view line);

// Offers the entries of the file at `path` in a light-bar list and returns the connect command
// of the one chosen; nullopt for Escape, or when the file is missing or has no entries (then a
// one-line note box says so).
std::optional<std::string> connect_directory(const std::string& path);

}  // namespace korvax::terminal
