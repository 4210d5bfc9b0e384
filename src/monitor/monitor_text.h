// The monitor's text of one frame, and the filter of the monitor task's "Monitor Call" mode.
//
// Line ends: every line of the returned text, the last one included, ends in a single "\n" and
// the text holds no "\r". A caller writes the text byte by byte with output_character(), which
// takes "\n" as the start of the next row. Carriage returns in the frame's data become "\n"
// (a CR LF pair one "\n"); the bytes the window would act on otherwise (form feed, backspace,
// tab) are left out, so the only control the window sees is the line end.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ax25/frame.h"

namespace korvax::monitor {

struct MonitorSwitches {
    bool time_stamp = false;      // MSTAMP: date and time in the header line
    bool decompress = true;       // MONCOMP: show compressed I frames expanded
    bool show_binary = true;      // MONBIN: off shows "[BIN n]" in place of binary data
    bool usa_date_order = false;  // DAYUSA
    int bst_hours = 0;
};

enum class FrameDirection : std::uint8_t { kHeard, kSent };

struct MonitoredFrame {
    ax25::FrameRecord record;
    FrameDirection direction = FrameDirection::kHeard;
    std::string header_line;  // "(port):SRC>DEST,DIGI* [date  time] <kind ...>:" and "\n"
    std::string data_lines;   // empty, or lines each ending in "\n"

    std::string text() const { return header_line + data_lines; }
};

// Takes apart one frame as it was received or sent on `port` and lays out its monitor text;
// nullopt when the frame does not parse. `now` is the system clock, not yet less BST hours: the
// time stamp takes them off once, here.
std::optional<MonitoredFrame> monitor_frame(std::span<const std::uint8_t> bytes, int port,
                                            FrameDirection direction,
                                            const MonitorSwitches& switches, std::time_t now);

// The data lines of a frame's data field alone, by the same rules (`pid` 0 for frames that
// carry none).
std::string monitor_data_lines(std::uint8_t pid, std::span<const std::uint8_t> data,
                               const MonitorSwitches& switches);

// "Monitor Call": of the frames monitored, only the data of those between two chosen stations
// (either way round) are shown, without header lines, and data equal to the last data shown
// (the same frame sent again) are shown once.
class MonitorPair {
  public:
    MonitorPair(std::string_view first, std::string_view second);

    // The data lines to show for the frame; empty when it is not shown.
    std::string filter(const MonitoredFrame& frame);

    bool between_pair(const ax25::FrameHeader& header) const;
    const std::string& first() const { return first_; }
    const std::string& second() const { return second_; }

  private:
    std::string first_;
    std::string second_;
    std::array<std::uint8_t, ax25::kMaxDataLength> last_data_{};
    std::size_t last_length_ = 0;
    bool shown_any_ = false;
};

}  // namespace korvax::monitor
