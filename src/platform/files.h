// Whole-file reads and crash-safe replacement of small text files such as korvax.ini.
#pragma once

#include <string>
#include <string_view>

namespace korvax::platform {

// Reads the whole file into out. On failure returns false with errno telling why
// (ENOENT for a missing file), and out is left empty.
bool read_whole_file(const std::string& path, std::string& out);

// Replaces path with contents so that a crash leaves either the old or the new file, never a
// torn one: the text goes to a temporary file in the same directory, which is synced and then
// renamed over path. An existing file keeps its permission bits. On failure nothing is left
// behind and false is returned.
bool replace_file_atomically(const std::string& path, std::string_view contents);

}  // namespace korvax::platform
