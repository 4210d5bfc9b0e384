/*
 * Implements KISS framing independent of the line that carries it. KissDecoder is a three-state
 * machine fed repeatedly, with the unconsumed bytes offered again, that yields at most one frame
 * per call. KissEncoder writes one frame a byte per step and resumes where it stopped, so it must
 * be given the same frame until send returns true. The other functions build init bytes, whole
 * line images, data and parameter frames, and deliver a received frame to the port named by its
 * command byte's high nibble.
 */
#include "ports/kiss.h"

#include <algorithm>

#include "platform/activity.h"

namespace korvax::ax25 {

// --- receive ---

std::optional<std::vector<std::uint8_t>> KissDecoder::feed(std::span<const std::uint8_t> bytes,
                                                           std::size_t& consumed) {
    consumed = 0;
    // Caps the work of one call at 512 bytes; bytes past the limit stay unconsumed for the next
    // call.
    const std::size_t limit = std::min(bytes.size(), kKissMaxFrame);
    while (consumed < limit) {
        const std::uint8_t byte = bytes[consumed++];
        std::optional<std::uint8_t> stored;
        switch (state_) {
            // While hunting, every byte but FEND is discarded; a FEND starts a new, empty frame.
            case State::kHunting:
                if (byte == kFend) {
                    count_ = 0;
                    state_ = State::kInFrame;
                }
                break;
            case State::kInFrame:
                if (byte == kFend) {
                    // Back-to-back FENDs give an empty frame, which is skipped while staying in
                    // frame.
                    if (count_ == 0) break;
                    // The closing FEND may also open the next frame: the machine stays in frame
                    // so that frames sharing one FEND are all received.
                    std::vector<std::uint8_t> frame(buffer_.begin(), buffer_.begin() + count_);
                    count_ = 0;
                    return frame;
                }
                if (byte == kFesc) {
                    state_ = State::kEscaped;
                } else {
                    stored = byte;
                }
                break;
            case State::kEscaped:
                if (byte == kTfend) {
                    stored = kFend;
                } else if (byte == kTfesc) {
                    stored = kFesc;
                } else {
                    // A FESC followed by anything but TFEND or TFESC abandons the frame; its bytes
                    // are lost because the next FEND resets the count.
                    state_ = State::kHunting;
                    break;
                }
                state_ = State::kInFrame;
                break;
        }
        // Nothing is stored for a FESC or for a byte that only changed the state.
        if (!stored) continue;
        // A frame longer than the 512-byte buffer is abandoned by hunting for the next FEND.
        if (count_ == buffer_.size()) {
            state_ = State::kHunting;
            continue;
        }
        buffer_[count_++] = *stored;
    }
    // No frame completed within the limit; consumed equals the limit here.
    return std::nullopt;
}

void KissDecoder::reset() {
    state_ = State::kHunting;
    count_ = 0;
}

// --- send ---

bool KissEncoder::send(std::span<const std::uint8_t> frame, const Ready& ready,
                       const Write& write) {
    // Each step writes at most one byte, so one call writes at most 512.
    for (std::size_t step = 0; step < kKissStepsPerPass; ++step) {
        // The opening FEND is written without asking ready(), and it clears any state from a
        // previous frame.
        if (!started_) {
            if (!write(kFend)) return false;
            started_ = true;
            position_ = 0;
            pending_ = 0;
            continue;
        }
        if (!ready()) return false;
        // The second byte of an escape goes out before the next frame byte: a frame byte 0xC0
        // becomes 0xDB on one step and 0xDC on the next.
        if (pending_ != 0) {
            if (!write(pending_)) return false;
            pending_ = 0;
            continue;
        }
        // After the last byte the closing FEND is written; reset() clears started_, so the next
        // frame gets its own opening FEND.
        if (position_ == frame.size()) {
            if (!write(kFend)) return false;
            reset();
            return true;
        }
        const std::uint8_t byte = frame[position_];
        const bool escaped = byte == kFend || byte == kFesc;
        if (!write(escaped ? kFesc : byte)) return false;
        ++position_;
        // The pending byte is set only once the FESC was taken; on a failed write position_ has
        // not moved and the same byte is tried again.
        if (escaped) pending_ = byte == kFend ? kTfend : kTfesc;
    }
    // The step budget ran out before the closing FEND.
    return false;
}

void KissEncoder::reset() {
    started_ = false;
    position_ = 0;
    pending_ = 0;
}

// --- Init string and parameters ---

std::string kiss_init_bytes(std::string_view init) {
    std::string bytes;
    for (std::size_t i = 0; i < init.size(); ++i) {
        const char c = init[i];
        if (c != '^') {
            bytes += c;
            continue;
        }
        // A caret as the last character ends the string and adds nothing.
        if (++i == init.size()) break;
        const char next = init[i];
        // Upper-case letters become control codes, e.g. ^M gives 77 - 64 = 13; ^^ gives a plain
        // caret.
        bytes += next >= 'A' && next <= 'Z' ? static_cast<char>(next - 64) : next;
    }
    return bytes;
}

std::vector<std::uint8_t> kiss_line_bytes(std::span<const std::uint8_t> frame) {
    std::vector<std::uint8_t> bytes;
    // Reserves room for both FENDs and about one escape per eight bytes; more escapes simply grow
    // the vector.
    bytes.reserve(frame.size() + frame.size() / 8 + 2);
    bytes.push_back(kFend);
    for (const std::uint8_t byte : frame) {
        if (byte == kFend || byte == kFesc) {
            bytes.push_back(kFesc);
            bytes.push_back(byte == kFend ? kTfend : kTfesc);
        } else {
            bytes.push_back(byte);
        }
    }
    bytes.push_back(kFend);
    return bytes;
}

std::vector<std::uint8_t> kiss_data_frame(int kiss_port, std::span<const std::uint8_t> frame) {
    std::vector<std::uint8_t> kiss;
    kiss.reserve(frame.size() + 1);
    // Port in the high nibble: port 2 with data gives 0x20.
    kiss.push_back(static_cast<std::uint8_t>(kiss_port * 16 + kKissData));
    kiss.insert(kiss.end(), frame.begin(), frame.end());
    return kiss;
}

std::vector<std::uint8_t> kiss_parameter_frame(int kiss_port, int command, int value) {
    // Only the command's low nibble is kept and the value is cut to a byte: port 1, TxDelay, value
    // 50 gives 0x11, 0x32.
    return {static_cast<std::uint8_t>(kiss_port * 16 + (command & 0x0F)),
            static_cast<std::uint8_t>(value)};
}

// --- delivery ---

void deliver_kiss_frame(Device& device, std::vector<Port>& ports,
                        std::span<const std::uint8_t> frame) {
    // An empty frame is not counted at all.
    if (frame.empty()) return;
    DeviceCounters& counters = device.counters();
    counters.rx_bytes += static_cast<std::uint32_t>(frame.size());
    counters.max_frame = std::max(counters.max_frame, static_cast<std::uint32_t>(frame.size()));
    platform::note_activity();

    // The high nibble names the KISS port: a command byte 0x20 goes to port 2.
    const int kiss_port = frame[0] >> 4;
    for (const int index : device.ports()) {
        // Indices outside the port table are skipped.
        if (index < 0 || static_cast<std::size_t>(index) >= ports.size()) continue;
        Port& port = ports[static_cast<std::size_t>(index)];
        if (port.kiss_port != kiss_port) continue;
        port.receive_queue.append(frame);
        ++port.rx_count;
        // Only the first port with a matching KISS number gets the frame.
        return;
    }
}

}  // namespace korvax::ax25
