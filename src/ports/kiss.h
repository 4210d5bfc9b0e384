// KISS framing, apart from whatever line carries it: the receive machine that cuts frames out of
// a byte stream, the resumable sender that writes one frame a byte at a time, the Init string of a
// TNC and the parameter frames. Serial lines and TCP sockets share these.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ports/device.h"
#include "ax25/port.h"

namespace korvax::ax25 {

inline constexpr std::uint8_t kFend = 0xC0;
inline constexpr std::uint8_t kFesc = 0xDB;
inline constexpr std::uint8_t kTfend = 0xDC;
inline constexpr std::uint8_t kTfesc = 0xDD;

// Longest frame kept, command byte included; also the most bytes or steps a device spends on
// KISS in one pass, so that the single thread stays responsive.
inline constexpr std::size_t kKissMaxFrame = 512;
inline constexpr std::size_t kKissStepsPerPass = 512;

// Sent at exit to a TNC with reset-on-exit: takes it out of KISS mode.
inline constexpr std::array<std::uint8_t, 3> kLeaveKissBytes{0xC0, 0xFF, 0xC0};

// Low nibble of the command byte.
enum KissCommand : int {
    kKissData = 0,
    kKissTxDelay = 1,
    kKissPersist = 2,
    kKissSlotTime = 3,
    kKissTxTail = 4,
    kKissSetHardware = 6,
    kKissSoftDcd = 7,
};

class KissDecoder {
  public:
    enum class State : std::uint8_t { kHunting, kInFrame, kEscaped };

    // Runs at most kKissMaxFrame bytes of `bytes` through the machine and stops right after the
    // first frame completed, so that a caller delivers at most one frame per call. `consumed`
    // says how many bytes were taken; the rest must be offered again. Empty frames, overlong
    // frames and frames with a bad escape never come out. A frame may arrive over many calls.
    std::optional<std::vector<std::uint8_t>> feed(std::span<const std::uint8_t> bytes,
                                                  std::size_t& consumed);
    State state() const { return state_; }
    void reset();

  private:
    State state_ = State::kHunting;
    std::size_t count_ = 0;
    std::array<std::uint8_t, kKissMaxFrame> buffer_{};
};

class KissEncoder {
  public:
    // Asked before every step but the opening FEND: false means the line cannot take a byte
    // now, and the sender stops to resume at the same step on the next call.
    using Ready = std::function<bool()>;
    // Writes one byte; false when the byte was not taken (it is tried again next call).
    using Write = std::function<bool(std::uint8_t)>;

    // Moves the frame on by at most kKissStepsPerPass steps. True when the closing FEND has been
    // written; the sender is then ready for the next frame. The same frame must be passed on
    // every call until then.
    bool send(std::span<const std::uint8_t> frame, const Ready& ready, const Write& write);
    // Forgets a frame part-sent (for instance one that was dropped from its queue).
    void reset();
    bool in_progress() const { return started_; }

  private:
    bool started_ = false;
    std::size_t position_ = 0;  // next frame byte to write
    std::uint8_t pending_ = 0;  // second byte of an escape still to write, 0 when none
};

// The Init string as bytes for the line: "^" and an upper-case letter give that letter's
// control code, "^" and any other character give that character, and a "^" at the very end ends
// the string.
std::string kiss_init_bytes(std::string_view init);

// A whole frame as it goes on the line: FEND, the bytes with FEND and FESC escaped, FEND.
std::vector<std::uint8_t> kiss_line_bytes(std::span<const std::uint8_t> frame);

// A data frame for one KISS port: the command byte (port x 16, data) and the AX.25 frame.
std::vector<std::uint8_t> kiss_data_frame(int kiss_port, std::span<const std::uint8_t> frame);

// A two-byte parameter frame for one KISS port: command byte and value.
std::vector<std::uint8_t> kiss_parameter_frame(int kiss_port, int command, int value);

// Hands a received KISS frame (command byte in front) to the port of `device` whose KISS port
// number is the high nibble of the command byte; the frame is dropped when the device has no
// such port. The device's counters count every frame received, the port's only those it gets.
void deliver_kiss_frame(Device& device, std::vector<Port>& ports,
                        std::span<const std::uint8_t> frame);

}  // namespace korvax::ax25
