// Reading and writing keys of Windows private-profile (INI) files such as korvax.ini, with the
// lookup rules that the station's configuration files were written against.
//
// Reading: section and key names match without regard to ASCII case; only the first section of
// a given name is searched and the first matching key in it wins; blanks (spaces, tabs) around
// names and values are dropped; a value wrapped in a matching pair of double or single quotes
// is unwrapped; lines whose first non-blank character is ';' are comments; lines without '='
// are ignored; lines end with CR LF or LF; a Ctrl-Z ends the text.
//
// Writing changes only the one line concerned and keeps every other byte of the file.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvax::platform {

// The value of key in section, or default_value when the section or key is missing. The
// result is cut to size - 1 characters: size counts the terminating NUL of the caller's
// buffer, so size 0 gives "".
std::string profile_get_from_text(std::string_view text, std::string_view section,
                                  std::string_view key, std::string_view default_value,
                                  std::size_t size);

// As profile_get_from_text on the contents of the file at path; a missing or unreadable file
// gives default_value.
std::string profile_get(const std::string& path, std::string_view section, std::string_view key,
                        std::string_view default_value, std::size_t size);

// The text with key set to value in section:
// - the first matching key line of the first matching section becomes "key=value";
// - an absent key is added after the last non-blank line of its section;
// - an absent section is added, with the key line, at the end of the text;
// - no value (nullopt) removes the key line; removing from an absent section changes nothing.
// New lines end with CR LF when the text already does, or is empty, and with LF otherwise.
// Anything from a Ctrl-Z on is kept after the profile text.
std::string profile_set_in_text(std::string_view text, std::string_view section,
                                std::string_view key, const std::optional<std::string_view>& value);

// Applies profile_set_in_text to the file at path, creating the file when it is missing, and
// replaces it atomically. False when the file cannot be read or written.
bool profile_set(const std::string& path, std::string_view section, std::string_view key,
                 const std::optional<std::string_view>& value);

}  // namespace korvax::platform
