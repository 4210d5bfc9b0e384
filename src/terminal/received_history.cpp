/*
 * Keeps received lines in a fixed ring of slots. push overwrites the oldest line's slot and
 * advances oldest_, line maps a logical index to a slot counted from oldest_, and the markers are
 * logical indices that push shifts down with their text. find scans forward through line with a
 * substring test that ignores case.
 */
#include "terminal/received_history.h"

#include <algorithm>
#include <cctype>

namespace korvax::terminal {

namespace {

bool contains_ignoring_case(std::string_view text, std::string_view wanted) {
    if (wanted.size() > text.size()) return false;
    const auto same = [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) ==
               std::tolower(static_cast<unsigned char>(b));
    };
    return std::search(text.begin(), text.end(), wanted.begin(), wanted.end(), same) != text.end();
}

int valid_line(int line) {
    return (line >= 0 && line < kHistoryLines) ? line : -1;
}

}  // namespace

// Every slot starts with length 0, so unused lines read as empty.
ReceivedHistory::ReceivedHistory() : slots_(kHistoryLines, Slot{{}, 0}) {}

void ReceivedHistory::push(std::string_view line) {
    Slot& slot = slots_[static_cast<std::size_t>(oldest_)];
    // A slot holds 127 bytes, so longer lines are cut and the length fits an unsigned char.
    const std::size_t length = std::min(line.size(), slot.bytes.size());
    std::copy_n(line.begin(), length, slot.bytes.begin());
    slot.length = static_cast<unsigned char>(length);
    oldest_ = (oldest_ + 1) % kHistoryLines;
    const bool start_set = start_ >= 0;
    const bool end_set = end_ >= 0;
    if (start_set) --start_;
    if (end_set) --end_;
    // A marked line that has dropped out leaves no block worth keeping.
    if ((start_set && start_ < 0) || (end_set && end_ < 0)) clear_markers();
}

std::string_view ReceivedHistory::line(int index) const {
    if (index < 0 || index >= kHistoryLines) return {};
    const Slot& slot = slots_[static_cast<std::size_t>((oldest_ + index) % kHistoryLines)];
    return std::string_view(slot.bytes.data(), slot.length);
}

void ReceivedHistory::set_start_marker(int line) {
    start_ = valid_line(line);
}

void ReceivedHistory::set_end_marker(int line) {
    end_ = valid_line(line);
}

void ReceivedHistory::clear_markers() {
    start_ = -1;
    end_ = -1;
}

int ReceivedHistory::find(std::string_view text, int from) const {
    if (text.empty()) return -1;
    // A negative from starts at the oldest line.
    for (int index = std::max(from, 0); index < kHistoryLines; ++index)
        if (contains_ignoring_case(line(index), text)) return index;
    return -1;
}

}  // namespace korvax::terminal
