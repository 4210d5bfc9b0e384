// Frames in their two forms: the raw bytes of an AX.25 frame as it travels on a port (address
// field, control, PID for I and UI frames, information; no flags, no FCS), and the frame record,
// the same frame taken apart.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ax25/callsign.h"

namespace korvax::ax25 {

inline constexpr int kDigipeaterRoom = 7;
inline constexpr int kMaxDigipeaters = 6;
inline constexpr int kMaxDataLength = 256;
inline constexpr std::size_t kMinRawFrameLength = 15;

inline constexpr std::uint8_t kPidNoLayer3 = 0xF0;
inline constexpr std::uint8_t kPidCompressed = 0xF1;

enum CommandResponse : std::uint8_t { kNeither = 0, kCommand = 1, kResponse = 2 };

// Control values (frame kinds) with the poll/final bit clear.
inline constexpr std::uint8_t kRR = 0x01, kRNR = 0x05, kREJ = 0x09;
inline constexpr std::uint8_t kUI = 0x03, kDM = 0x0F, kSABM = 0x2F, kDISC = 0x43, kUA = 0x63,
                              kFRMR = 0x87;
inline constexpr std::uint8_t kPollFinal = 0x10;

// I frames give 0; supervisory frames control & 0x0F; unnumbered control & 0xEF.
inline std::uint8_t frame_kind(std::uint8_t control) {
    if ((control & 0x01) == 0) return 0;
    if ((control & 0x03) == 0x01) return control & 0x0F;
    return control & 0xEF;
}
inline bool is_i_frame(std::uint8_t control) {
    return (control & 0x01) == 0;
}
inline bool is_supervisory(std::uint8_t control) {
    return (control & 0x03) == 0x01;
}
inline bool carries_pid(std::uint8_t control) {
    return is_i_frame(control) || frame_kind(control) == kUI;
}
// N(R)
inline int receive_sequence(std::uint8_t control) {
    return (control >> 5) & 7;
}
// N(S)
inline int send_sequence(std::uint8_t control) {
    return (control >> 1) & 7;
}
inline bool poll_final(std::uint8_t control) {
    return (control & kPollFinal) != 0;
}

struct FrameHeader {
    CallsignField destination{};
    CallsignField source{};
    std::array<CallsignField, kDigipeaterRoom> digipeaters{};
    std::array<std::uint8_t, kDigipeaterRoom> repeated{};  // 0x80 once repeated
    std::int32_t digipeater_count = 0;
    std::uint8_t command_response = kNeither;
    std::uint8_t control = 0;
    std::uint8_t pid = 0;
    std::int32_t data_length = 0;

    bool operator==(const FrameHeader&) const = default;
};

struct FrameRecord {
    FrameHeader header;
    std::vector<std::uint8_t> data;  // header.data_length bytes

    bool poll_command() const {
        return poll_final(header.control) && header.command_response == kCommand;
    }
    bool final_response() const {
        return poll_final(header.control) && header.command_response != kCommand;
    }
};

struct RawFrame {
    std::int32_t port = 0;
    std::vector<std::uint8_t> bytes;
};

// Lays out the header and data as on the air: destination and source SSID bytes ORed with 0x60,
// the C bit on the destination for a command and on the source otherwise, digipeaters as held
// with 0x80 where repeated, the extension bit on the last address byte (and on no other), control,
// the PID for I and UI frames, then the data (which only I and UI frames normally carry).
RawFrame build_raw_frame(const FrameHeader& header, std::span<const std::uint8_t> data, int port);

// Takes a received frame apart; nullopt for frames shorter than 15 bytes, with 7 or more
// digipeaters, with more than 256 data bytes, whose address field has no end, or that stop before
// the control byte or, for I and UI frames, the PID.
std::optional<FrameRecord> parse_raw_frame(std::span<const std::uint8_t> bytes);

// --- paths ---
// "DEST", "DEST v DIGI1,DIGI2", "dest via a b": words separated by spaces and commas; the second
// word must begin with "v"; at most 6 digipeaters. On success sets destination, digipeaters
// (repeated flags cleared) and their count; returns 0. Non-zero and the header unchanged on
// failure.
int parse_path(std::string_view text, FrameHeader& header);
// "DEST" or "DEST VIA D1,D2".
std::string path_text(const FrameHeader& header);
// The way back: destination = received source, source = received destination, digipeaters
// reversed with repeated flags cleared.
void reverse_path(FrameHeader& header, const FrameHeader& received);

}  // namespace korvax::ax25
