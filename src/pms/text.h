// Small pieces of text handling shared by the mailbox's session and commands.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvax::pms {

// printf into a string.
__attribute__((format(printf, 1, 2))) std::string format(const char* pattern, ...);

// A blank or a tab.
bool blank(char c);
// The text without the blanks and tabs around it.
std::string_view trimmed(std::string_view text);
// The text with its ASCII letters in upper case; calls, BBS names and commands compare this way.
std::string upper(std::string_view text);

// A paragraph as lines of at most `width` characters, broken between words; a word longer than
// a whole line is cut. A line of a screen or a message that runs past the edge would otherwise
// break mid-word on the reader's side.
std::vector<std::string> word_wrapped(std::string_view paragraph, std::size_t width);

}  // namespace korvax::pms
