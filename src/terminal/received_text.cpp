#include "terminal/received_text.h"

#include <algorithm>

namespace korvax::terminal {

namespace {

constexpr std::uint8_t kCarriageReturn = 13;

bool call_character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// The first of either text at or after `from`, npos for neither; `found` gets its length.
std::size_t find_either(std::string_view line, std::string_view first, std::string_view second,
                        std::size_t from, std::size_t& found) {
    const std::size_t a = line.find(first, from);
    const std::size_t b = line.find(second, from);
    if (a == std::string_view::npos && b == std::string_view::npos) return std::string_view::npos;
    if (b == std::string_view::npos || (a != std::string_view::npos && a <= b)) {
        found = first.size();
        return a;
    }
    found = second.size();
    return b;
}

}  // namespace

std::optional<std::string> LineAssembler::feed(std::uint8_t byte, bool binary) {
    if (byte == kCarriageReturn) {
        std::string finished;
        finished.swap(line_);
        return finished;
    }
    if (byte <= 31 || binary) return std::nullopt;
    if (line_.size() < kReceivedLineMax) {
        line_ += static_cast<char>(byte);
        return std::nullopt;
    }
    std::string finished;
    finished.swap(line_);
    line_ += static_cast<char>(byte);
    return finished;
}

void MatchBuffer::feed(std::uint8_t byte) {
    if (byte == kCarriageReturn) {
        text_.clear();
        return;
    }
    if (text_.size() >= kMatchBufferMax) text_.erase(0, text_.size() - kMatchBufferMax + 1);
    text_ += static_cast<char>(byte);
}

LinkReport find_link_report(std::string_view line) {
    LinkReport report;
    if (line.find("DISCONNECTED") != std::string_view::npos) {
        report.kind = LinkReport::Kind::disconnected;
        return report;
    }
    std::size_t word_length = 0;
    const std::size_t word = find_either(line, "CONNECTED", "Connected", 0, word_length);
    if (word == std::string_view::npos) return report;
    std::size_t to_length = 0;
    const std::size_t to = find_either(line, "to ", "TO ", word + word_length, to_length);
    if (to == std::string_view::npos) return report;

    report.kind = LinkReport::Kind::connected;
    const std::string_view rest = line.substr(to + to_length);
    const std::size_t call_length = std::min<std::size_t>(
        std::find_if_not(rest.begin(), rest.end(), call_character) - rest.begin(), kRemoteCallMax);
    report.callsign = rest.substr(0, call_length);
    report.status_text = rest.substr(0, kStatusTextLength);
    report.log_text = line.substr(word);
    report.connect_sound = !report.status_text.empty() && report.status_text.front() != ' ';
    return report;
}

}  // namespace korvax::terminal
