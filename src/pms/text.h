// Small pieces of text handling shared by the mailbox's session and commands.
#pragma once

#include <string>
#include <string_view>

namespace korvax::pms {

// printf into a string.
__attribute__((format(printf, 1, 2))) std::string format(const char* pattern, ...);

// A blank or a tab.
bool blank(char c);
// The text without the blanks and tabs around it.
std::string_view trimmed(std::string_view text);

}  // namespace korvax::pms
