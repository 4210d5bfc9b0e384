/*
 * Implements the text helpers: printf-style formatting into a std::string, blank trimming, ASCII
 * upper-casing, and word wrapping that cuts words too long for one line.
 */
#include "pms/text.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>

namespace korvax::pms {

std::string format(const char* pattern, ...) {
    std::va_list args;
    va_start(args, pattern);
    std::va_list sizing;
    // The sizing pass uses up its own va_list, so the real pass needs a fresh copy of the
    // arguments.
    va_copy(sizing, args);
    const int length = std::vsnprintf(nullptr, 0, pattern, sizing);
    va_end(sizing);
    std::string text;
    // A length of zero, or a negative one (a formatting error), gives an empty string.
    if (length > 0) {
        text.resize(static_cast<std::size_t>(length));
        // The size passed is one more than the text, which leaves room for the NUL that vsnprintf
        // always writes.
        std::vsnprintf(text.data(), text.size() + 1, pattern, args);
    }
    va_end(args);
    return text;
}

bool blank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

std::string upper(std::string_view text) {
    std::string out(text);
    // The char goes through unsigned char because toupper is undefined for negative values other
    // than EOF.
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Example at width 5: "ab cdefghijk" gives "ab", then "cdefg" and "hijk", because the 9-letter
// word is cut into chunks of at most 5.
std::vector<std::string> word_wrapped(std::string_view paragraph, std::size_t width) {
    std::vector<std::string> lines;
    if (width == 0) return lines;
    std::string line;
    std::size_t at = 0;
    while (at < paragraph.size()) {
        while (at < paragraph.size() && blank(paragraph[at])) ++at;
        std::size_t end = at;
        while (end < paragraph.size() && !blank(paragraph[end])) ++end;
        std::string_view word = paragraph.substr(at, end - at);
        at = end;
        // Only blanks were left at the end of the paragraph, so there is no further word.
        if (word.empty()) break;
        // The line is pushed before the word is added, so after the blank below the word always
        // fits unless it is longer than a whole line.
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            lines.push_back(std::move(line));
            line.clear();
        }
        if (!line.empty()) line += ' ';
        while (line.size() + word.size() > width) {
            const std::size_t room = width - line.size();
            line.append(word.substr(0, room));
            word.remove_prefix(room);
            lines.push_back(std::move(line));
            line.clear();
        }
        line.append(word);
    }
    if (!line.empty()) lines.push_back(std::move(line));
    return lines;
}

}  // namespace korvax::pms
