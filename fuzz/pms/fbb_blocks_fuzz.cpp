// FBB blocks arrive from other mailboxes in whatever pieces the link makes of them: the parser
// must hold any stream, stay inside its limits, and what it calls complete must carry a good
// checksum and frame back to the same bytes.
// Input: the first byte is the chunk size the stream is fed in (0 meaning all at once); the rest
// is the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "pms/fbb_blocks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace korvax::pms;
    using Status = FbbBlockParser::Status;
    if (size == 0) return 0;
    const std::size_t chunk = data[0] == 0 ? size : data[0];
    const std::span<const std::uint8_t> stream(data + 1, size - 1);

    FbbBlockParser parser;
    std::size_t taken = 0;
    while (taken < stream.size() && parser.status() == Status::need_more) {
        const std::size_t n = std::min(chunk, stream.size() - taken);
        const std::size_t used = parser.feed(stream.subspan(taken, n));
        if (used > n) __builtin_trap();
        taken += used;
        if (used < n && parser.status() == Status::need_more) __builtin_trap();
    }
    if (parser.image().size() > kFbbImageMax) __builtin_trap();
    if (parser.status() != Status::need_more && parser.feed(stream) != 0) __builtin_trap();
    if (parser.status() != Status::done) return 0;

    if (fbb_checksum(parser.image()) != parser.received_checksum()) __builtin_trap();
    // Our framing of what was read parses to the same message.
    const std::vector<std::uint8_t> again = fbb_frame_message(parser.subject(), parser.image());
    FbbBlockParser second;
    if (second.feed(again) != again.size() || second.status() != Status::done ||
        second.subject() != parser.subject() || second.image() != parser.image())
        __builtin_trap();

    std::vector<std::uint8_t> text;
    if (fbb_decompress_message(parser.image(), text) == FbbDecodeStatus::ok) {
        if (text.empty() || text.back() != kCtrlZ || text.size() > kFbbTextMax + 1)
            __builtin_trap();
    } else if (!text.empty()) {
        __builtin_trap();
    }
    return 0;
}
