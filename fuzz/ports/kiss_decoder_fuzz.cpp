// KISS bytes come from a TNC or a socket: any stream must be cut into frames safely, the same way
// however it is split, and whatever the sender writes must come back whole.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ports/kiss.h"

namespace ax25 = korvax::ax25;
using Bytes = std::vector<std::uint8_t>;

namespace {

std::vector<Bytes> decode(std::span<const std::uint8_t> stream, std::size_t piece) {
    ax25::KissDecoder decoder;
    std::vector<Bytes> frames;
    while (!stream.empty()) {
        const std::span<const std::uint8_t> offered = stream.first(std::min(piece, stream.size()));
        std::size_t consumed = 0;
        auto frame = decoder.feed(offered, consumed);
        if (consumed == 0 || consumed > ax25::kKissMaxFrame) __builtin_trap();
        if (frame) {
            if (frame->empty() || frame->size() > ax25::kKissMaxFrame) __builtin_trap();
            // One frame a call: it ends exactly where the call stopped.
            if (offered[consumed - 1] != ax25::kFend) __builtin_trap();
            frames.push_back(std::move(*frame));
        }
        stream = stream.subspan(consumed);
    }
    return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 64;
    const std::span<const std::uint8_t> stream(data + 1, size - 1);
    const std::vector<Bytes> whole = decode(stream, stream.size() + 1);
    if (decode(stream, piece) != whole) __builtin_trap();

    const Bytes frame(stream.begin(),
                      stream.begin() + std::min(stream.size(), ax25::kKissMaxFrame));
    if (frame.empty()) return 0;
    ax25::KissEncoder encoder;
    Bytes sent;
    int stall = 0;
    for (int call = 0; call < 100000; ++call) {
        const bool complete = encoder.send(
            frame, [&] { return ++stall % 3 != 0; },
            [&](std::uint8_t byte) {
                sent.push_back(byte);
                return true;
            });
        if (complete) break;
    }
    const std::vector<Bytes> back = decode(sent, piece);
    if (back.size() != 1 || back[0] != frame) __builtin_trap();
    return 0;
}
