// The lines the terminal has received, kept for the scroll-back viewer, its find and the block
// dump, with the two markers that bound a block.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

namespace korvax::terminal {

inline constexpr int kHistoryLines = 1000;
inline constexpr std::size_t kHistoryLineBytes = 128;  // a line holds up to 127 bytes

// The received lines, oldest first, in a ring so that a new line costs no shifting.
class ReceivedHistory {
  public:
    ReceivedHistory();

    // The oldest line drops out; the markers move up one line with the text they mark, and a
    // marker that falls off the top clears both. Bytes past 127 are cut.
    void push(std::string_view line);
    // 0 is the oldest line, 999 the newest; "" for a line not yet used or out of range.
    std::string_view line(int index) const;

    int start_marker() const { return start_; }  // -1 when unset
    int end_marker() const { return end_; }
    void set_start_marker(int line);
    void set_end_marker(int line);
    void clear_markers();
    // Both markers set.
    bool has_block() const { return start_ >= 0 && end_ >= 0; }

    // The first line from `from` on (towards the newest) holding `text`, ignoring case; -1
    // when none does or the text is empty.
    int find(std::string_view text, int from) const;

  private:
    struct Slot {
        std::array<char, kHistoryLineBytes - 1> bytes;
        unsigned char length;
    };
    std::vector<Slot> slots_;
    int oldest_ = 0;  // the slot of line 0
    int start_ = -1;
    int end_ = -1;
};

}  // namespace korvax::terminal
