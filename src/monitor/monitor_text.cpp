/*
 * Turns one raw AX.25 frame into the text of the monitor window and filters that text for the
 * "Monitor Call" mode. monitor_frame parses the bytes once and fills a MonitoredFrame from two
 * builders. header_line gives the addresses, the optional time stamp and the frame kind with its
 * PID, poll/final and sequence notes. monitor_data_lines gives the data: expanded when compressed,
 * "[BIN n]" when binary is hidden, otherwise copied with line ends normalised. MonitorPair
 * compares later frames against the data it last showed.
 */
#include "monitor/monitor_text.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <vector>

#include "ax25/callsign.h"
#include "ax25/compression.h"
#include "runtime/date_time.h"

namespace korvax::monitor {

namespace {

constexpr std::uint8_t kPidNetRom = 0xCF;

constexpr std::uint8_t kBackspace = 8, kTab = 9, kLineFeed = 10, kFormFeed = 12,
                       kCarriageReturn = 13;

const char* kind_text(std::uint8_t control) {
    if (ax25::is_i_frame(control)) return "I";
    switch (ax25::frame_kind(control)) {
        case ax25::kRR:
            return "RR";
        case ax25::kRNR:
            return "RNR";
        case ax25::kREJ:
            return "REJ";
        case ax25::kSABM:
            return "C";
        case ax25::kDISC:
            return "D";
        case ax25::kDM:
            return "DM";
        case ax25::kUA:
            return "UA";
        case ax25::kFRMR:
            return "FRMR";
        case ax25::kUI:
            return "UI";
        default:
            return "?";  // SREJ, XID, TEST and the like: kinds of later AX.25 versions
    }
}

// No-layer-3 frames get no note; NET/ROM and compressed frames get a name. Any other PID shows in
// hex, so 0xCC gives " (PID=0xCC)".
void append_pid_note(std::string& out, std::uint8_t pid) {
    switch (pid) {
        case kPidNetRom:
            out += " (NET/ROM)";
            break;
        case ax25::kPidNoLayer3:
            break;
        case ax25::kPidCompressed:
            out += " (Compress)";
            break;
        default: {
            char note[16];
            std::snprintf(note, sizeof note, " (PID=0x%X)", pid);
            out += note;
        }
    }
}

// Address bytes from the air may hold any value; shifted down, some are controls the window
// would act on (a form feed clears it), so those show as dots.
std::string shown_callsign(const ax25::CallsignField& field) {
    std::string text = ax25::field_to_text(field);
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 32) c = '.';
    }
    return text;
}

std::string header_line(const ax25::FrameRecord& record, int port, const MonitorSwitches& switches,
                        std::time_t now) {
    const ax25::FrameHeader& h = record.header;
    // Appended piece by piece: GCC 12 at -O3 reports a false -Wrestrict overlap for a literal + a
    // temporary string.
    std::string out(1, '(');
    out += std::to_string(port);
    out += "):";
    out += shown_callsign(h.source);
    out += '>';
    out += shown_callsign(h.destination);
    for (int i = 0; i < h.digipeater_count; ++i) {
        out += ',';
        out += shown_callsign(h.digipeaters[i]);
        if (h.repeated[i] != 0) out += '*';
    }
    if (switches.time_stamp) {
        out += " [";
        out += ax25::date_time_text(now, switches.bst_hours, switches.usa_date_order);
        out += ']';
    }
    out += " <";
    out += kind_text(h.control);
    if (ax25::carries_pid(h.control)) append_pid_note(out, h.pid);
    // Command and response bits that mark neither kind fall through to " P/F".
    if (ax25::poll_final(h.control)) {
        out += h.command_response == ax25::kCommand    ? " C P"
               : h.command_response == ax25::kResponse ? " R F"
                                                       : " P/F";
    }
    if (ax25::is_i_frame(h.control) || ax25::is_supervisory(h.control)) {
        out += " R" + std::to_string(ax25::receive_sequence(h.control));
    }
    if (ax25::is_i_frame(h.control)) out += " S" + std::to_string(ax25::send_sequence(h.control));
    out += '>';
    // The colon appears only when data lines follow the header.
    if (!record.data.empty()) out += ':';
    out += '\n';
    return out;
}

// Data counts as binary when any byte is a control other than CR, LF or tab, or is above 127. DEL
// (127) still counts as text.
bool is_binary(std::span<const std::uint8_t> data) {
    return std::any_of(data.begin(), data.end(), [](std::uint8_t c) {
        if (c == kCarriageReturn || c == kLineFeed || c == kTab) return false;
        return c < 32 || c > 127;
    });
}

// A line feed right after a carriage return belongs to the same line end; one on its own
// starts a new line as it does on the screen.
void append_shown(std::string& out, std::span<const std::uint8_t> data) {
    // The start offset lets the final check see when nothing at all was appended. For example,
    // data of only form feeds still yields one "\n".
    const std::size_t start = out.size();
    bool after_carriage_return = false;
    for (const std::uint8_t c : data) {
        switch (c) {
            case kCarriageReturn:
                out += '\n';
                break;
            case kLineFeed:
                if (!after_carriage_return) out += '\n';
                break;
            case kFormFeed:
            case kBackspace:
            case kTab:
                break;
            default:
                out += static_cast<char>(c);
        }
        // Form feed, backspace and tab are dropped without clearing the flag, so "\r\t\n" still
        // gives one line end. Any other byte clears it.
        if (c == kCarriageReturn) {
            after_carriage_return = true;
        } else if (c != kFormFeed && c != kBackspace && c != kTab) {
            after_carriage_return = false;
        }
    }
    // Every non-empty data field ends in exactly one "\n" of its own. "AB" becomes "AB\n", and
    // "AB\r\n" stays "AB\n".
    if (!data.empty() && (out.size() == start || out.back() != '\n')) out += '\n';
}

}  // namespace

std::string monitor_data_lines(std::uint8_t pid, std::span<const std::uint8_t> data,
                               const MonitorSwitches& switches) {
    std::string out;
    if (data.empty()) return out;
    // With MONCOMP off, compressed bytes are shown as they are, through the same text rules.
    if (pid == ax25::kPidCompressed) {
        if (!switches.decompress) {
            append_shown(out, data);
            return out;
        }
        // A stream that does not decode shows as an empty result: nothing.
        const std::vector<std::uint8_t> expanded =
            ax25::decompress_frame_data(data).value_or(std::vector<std::uint8_t>{});
        if (expanded.empty()) return out;
        // The percentage is the saving against the expanded size. 40 bytes in and 100 out gives
        // "40 in, 100 out (60%)". The empty check above keeps out_length above zero.
        const int in = static_cast<int>(data.size());
        const int out_length = static_cast<int>(expanded.size());
        char line[64];
        std::snprintf(line, sizeof line, "%d in, %d out (%d%c)\n", in, out_length,
                      100 - in * 100 / out_length, '%');
        out += line;
        append_shown(out, expanded);
        return out;
    }
    // The binary test applies only to uncompressed data, and only when MONBIN is off.
    if (!switches.show_binary && is_binary(data)) {
        out = "[BIN " + std::to_string(data.size()) + "]\n";
        return out;
    }
    append_shown(out, data);
    return out;
}

// Both text parts are built from the record before it is moved into the result.
std::optional<MonitoredFrame> monitor_frame(std::span<const std::uint8_t> bytes, int port,
                                            FrameDirection direction,
                                            const MonitorSwitches& switches, std::time_t now) {
    std::optional<ax25::FrameRecord> record = ax25::parse_raw_frame(bytes);
    if (!record) return std::nullopt;
    MonitoredFrame frame;
    frame.header_line = header_line(*record, port, switches, now);
    frame.data_lines = monitor_data_lines(record->header.pid, record->data, switches);
    frame.record = std::move(*record);
    frame.direction = direction;
    return frame;
}

// --- the monitor pair -------------------------------------------------------------------------

namespace {

// Compares letters without regard to case, so stations typed in lower case still match the
// upper-case callsign text.
bool same_text_any_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) ==
                      std::toupper(static_cast<unsigned char>(y));
           });
}

}  // namespace

MonitorPair::MonitorPair(std::string_view first, std::string_view second)
    : first_(first), second_(second) {}

// Compares the text of each address, SSID included, with the two chosen stations in either order.
bool MonitorPair::between_pair(const ax25::FrameHeader& header) const {
    const std::string source = ax25::field_to_text(header.source);
    const std::string destination = ax25::field_to_text(header.destination);
    return (same_text_any_case(source, first_) && same_text_any_case(destination, second_)) ||
           (same_text_any_case(source, second_) && same_text_any_case(destination, first_));
}

// A frame passes only when it carries data, runs between the pair, and is not a repeat of the data
// last shown. A repeat means the same compared length and the same bytes.
std::string MonitorPair::filter(const MonitoredFrame& frame) {
    const std::vector<std::uint8_t>& data = frame.record.data;
    if (data.empty() || !between_pair(frame.record.header)) return {};
    // At most kMaxDataLength bytes are remembered and compared, because last_data_ is a fixed
    // array. The first frame always passes through shown_any_.
    const std::size_t length = std::min(data.size(), last_data_.size());
    if (shown_any_ && length == last_length_ &&
        std::equal(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(length),
                   last_data_.begin())) {
        return {};
    }
    std::copy_n(data.begin(), length, last_data_.begin());
    last_length_ = length;
    shown_any_ = true;
    return frame.data_lines;
}

}  // namespace korvax::monitor
