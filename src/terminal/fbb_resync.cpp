#include "terminal/fbb_resync.h"

#include <cstdint>
#include <cstdio>

namespace korvax::terminal {

namespace {

// The number at the start of the line, after blanks, with an optional sign; digits past what
// 64 bits hold are ignored, as the 20 characters of the line never need them.
std::int64_t leading_number(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    std::int64_t value = 0;
    constexpr std::int64_t kLimit = (INT64_MAX - 9) / 10;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        if (value <= kLimit) value = value * 10 + (text[at] - '0');
    }
    return negative ? -value : value;
}

}  // namespace

std::string fbb_resync_request(std::optional<std::string_view> index_first_line) {
    const std::int64_t number =
        index_first_line ? leading_number(index_first_line->substr(0, kFbbIndexLineMax)) : 1;
    const auto value = static_cast<std::uint32_t>(number);
    const unsigned check =
        ((value & 0xFF) + ((value >> 8) & 0xFF) + ((value >> 16) & 0xFF) + (value >> 24)) & 0xFF;
    char text[16];
    std::snprintf(text, sizeof text, "? %08X%02X\r", static_cast<unsigned>(value), check);
    return text;
}

}  // namespace korvax::terminal
