// The node's and the conference's text files (connect text, help, information, farewell):
// plain text in the station directory, sent to the caller with every line ended by a CR.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvax::node {

inline constexpr std::string_view kFileMissing = "Sorry - File Missing\r";

// The file as the caller gets it: CR LF, LF or a lone CR end a line and each becomes one CR;
// the first Ctrl-Z ends the text. Only a regular file of at most 64 KB is read; nothing when
// there is none.
std::optional<std::string> caller_text_file(const std::string& path);

// The text of `name` in `directory`, or kFileMissing.
std::string caller_text_or_missing(const std::string& directory, std::string_view name);

}  // namespace korvax::node
