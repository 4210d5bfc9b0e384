// Every frame heard on the air is laid out for the monitor: any byte pattern, under every
// combination of the monitor switches, must give either no text or well-formed lines.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "ax25/callsign.h"
#include "ax25/frame.h"
#include "monitor/monitor_text.h"

namespace ax25 = korvax::ax25;
namespace monitor = korvax::monitor;

namespace {

// Text must be non-empty, end in a newline and hold no carriage return, tab, form feed or
// backspace anywhere.
void check_lines(const std::string& text) {
    if (text.empty() || text.back() != '\n') __builtin_trap();
    for (const char c : text) {
        if (c == '\r' || c == '\t' || c == '\f' || c == '\b') __builtin_trap();
    }
}

// CR, LF and tab count as text, as do 32 to 127; so 0x1B and 0x80 are binary, while 0x7F is not.
bool binary_byte(std::uint8_t c) {
    return c != '\r' && c != '\n' && c != '\t' && (c < 32 || c > 127);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> received(data, size);
    // Whether the raw frame parses decides whether every layout below must succeed or fail.
    const bool parses = ax25::parse_raw_frame(received).has_value();
    // The four low bits turn the four switches on and off, and bst_hours runs from -8 to 7
    // alongside; combination 5 turns on the time stamp and show_binary with bst_hours -3.
    for (unsigned combination = 0; combination < 16; ++combination) {
        const monitor::MonitorSwitches switches{
            .time_stamp = (combination & 1) != 0,
            .decompress = (combination & 2) != 0,
            .show_binary = (combination & 4) != 0,
            .usa_date_order = (combination & 8) != 0,
            .bst_hours = static_cast<int>(combination) - 8,
        };
        // Combinations 0, 3, 6, 9, 12 and 15 lay the frame out as sent, the rest as heard.
        const auto direction =
            combination % 3 == 0 ? monitor::FrameDirection::kSent : monitor::FrameDirection::kHeard;
        const auto frame = monitor::monitor_frame(received, static_cast<int>(combination),
                                                  direction, switches, 1797141448);
        if (frame.has_value() != parses) __builtin_trap();
        if (!frame) continue;
        if (frame->direction != direction) __builtin_trap();

        const std::string& header = frame->header_line;
        check_lines(header);
        // The header is a single line: its only newline is the last character.
        if (header.find('\n') != header.size() - 1) __builtin_trap();
        const bool has_data = !frame->record.data.empty();
        // A header ending in ">:\n" promises data lines, so it must appear exactly when the frame
        // carries data.
        if (header.ends_with(">:\n") != has_data) __builtin_trap();
        if (!has_data && !frame->data_lines.empty()) __builtin_trap();
        if (!frame->data_lines.empty()) check_lines(frame->data_lines);

        const bool compressed = frame->record.header.pid == ax25::kPidCompressed;
        // Unless binary is shown, the data is compressed or the lines open with a "[BIN " summary,
        // raw binary bytes must not reach the text.
        if (!switches.show_binary && !compressed && !frame->data_lines.starts_with("[BIN ")) {
            for (const char c : frame->data_lines) {
                if (binary_byte(static_cast<std::uint8_t>(c))) __builtin_trap();
            }
        }

        // The pair of the frame's own stations shows its data once, then takes it for a repeat.
        monitor::MonitorPair pair(ax25::field_to_text(frame->record.header.destination),
                                  ax25::field_to_text(frame->record.header.source));
        // The first pass through the pair's filter returns the data lines unchanged; the same
        // frame again counts as a repeat and yields nothing.
        if (pair.filter(*frame) != frame->data_lines) __builtin_trap();
        if (!pair.filter(*frame).empty()) __builtin_trap();
    }
    return 0;
}
