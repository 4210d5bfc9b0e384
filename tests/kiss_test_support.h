// The test's side of a KISS line: frames put into KISS form, and the frames a station sent cut
// out of a byte stream that arrives in pieces.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "ax25/frame.h"
#include "ports/kiss.h"

namespace korvax::ax25::testing {

using KissBytes = std::vector<std::uint8_t>;

// A data frame for KISS port 0.
inline KissBytes kiss_encode(const KissBytes& frame) {
    KissBytes kiss = {kFend, 0x00};
    for (std::uint8_t byte : frame) {
        if (byte == kFend) {
            kiss.insert(kiss.end(), {kFesc, kTfend});
        } else if (byte == kFesc) {
            kiss.insert(kiss.end(), {kFesc, kTfesc});
        } else {
            kiss.push_back(byte);
        }
    }
    kiss.push_back(kFend);
    return kiss;
}

class KissFrames {
  public:
    // The frames these bytes complete; a frame may have begun in earlier bytes.
    std::vector<FrameRecord> feed(std::span<const std::uint8_t> bytes) {
        std::vector<FrameRecord> frames;
        pending_.insert(pending_.end(), bytes.begin(), bytes.end());
        std::size_t offset = 0;
        while (offset < pending_.size()) {
            std::size_t consumed = 0;
            auto frame = decoder_.feed(std::span(pending_).subspan(offset), consumed);
            offset += consumed;
            if (frame && frame->size() > 1)
                if (auto parsed = parse_raw_frame(std::span(*frame).subspan(1)))
                    frames.push_back(std::move(*parsed));
            if (consumed == 0) break;
        }
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(offset));
        return frames;
    }

    // Reads for up to `wait_ms` or until at least `count` frames came.
    template <typename Read>
    std::vector<FrameRecord> take(std::size_t count, int wait_ms, Read read) {
        std::vector<FrameRecord> frames;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        while (frames.size() < count && std::chrono::steady_clock::now() < give_up) {
            for (FrameRecord& frame : feed(read())) frames.push_back(std::move(frame));
        }
        return frames;
    }

  private:
    KissDecoder decoder_;
    KissBytes pending_;
};

}  // namespace korvax::ax25::testing
