// Compressed I frames come from the air: the decoder must hold whatever arrives.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "ax25/compression.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    if (auto decoded = korvax::ax25::decompress_frame_data(input)) {
        if (decoded->size() > korvax::ax25::kMaxCompressedOutput) __builtin_trap();
    }
    // And whatever may be sent comes back as it was.
    const auto frame = input.first(std::min<std::size_t>(size, 256));
    const auto coded = korvax::ax25::compress_frame_data(frame);
    const auto back = korvax::ax25::decompress_frame_data(coded);
    if (!back || !std::equal(back->begin(), back->end(), frame.begin(), frame.end()))
        __builtin_trap();
    return 0;
}
