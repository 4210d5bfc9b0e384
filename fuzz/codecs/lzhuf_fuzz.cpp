// Compressed FBB blocks come from other mailboxes: the decoder must hold whatever arrives, and
// what we send must come back whole.
// Input: a stream to decode; its first 8 KiB are also compressed and decoded again.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "codecs/lzhuf.h"

namespace {

constexpr std::size_t kLimit = 64 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace korvax::codecs;
    const std::span<const std::uint8_t> input(data, size);
    std::vector<std::uint8_t> output;
    const LzhufStatus status = lzhuf_decompress(input, output, kLimit);
    const auto stated = lzhuf_stated_length(input);
    if (output.size() > kLimit) __builtin_trap();
    if (stated && output.size() > *stated) __builtin_trap();
    if (status == LzhufStatus::ok && output.size() != *stated) __builtin_trap();

    const auto text = input.first(std::min<std::size_t>(size, 8192));
    const auto stream = lzhuf_compress(text);
    std::vector<std::uint8_t> back;
    if (!stream || lzhuf_decompress(*stream, back, text.size()) != LzhufStatus::ok ||
        !std::equal(back.begin(), back.end(), text.begin(), text.end()))
        __builtin_trap();
    return 0;
}
