// Keys of the station's INI files as the rest of the program uses them: some must be there,
// others may be left out.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvax {

// The value of key in section of file, cut to size - 1 characters. A missing key, or one whose
// value is literally "Not Found", ends the program through fatal_error.
std::string read_required_key(const std::string& file, std::string_view section,
                              std::string_view key, std::size_t size = 256);

// The value, or "" when the key or file is missing.
std::string read_optional_key(const std::string& file, std::string_view section,
                              std::string_view key, std::size_t size = 256);

// Sets the key, creating the section or the file as needed. False when the file cannot be
// written.
bool write_key(const std::string& file, std::string_view section, std::string_view key,
               std::string_view value);

}  // namespace korvax
