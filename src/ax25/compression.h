// The small LZ77 coder that two stations of this kind use on the data of connected I frames
// (PID 0xF1). Each frame is coded on its own, so a lost frame costs nothing extra.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace korvax::ax25 {

inline constexpr std::size_t kMaxCompressedOutput = 256;

// The coded form of up to 256 bytes; the caller sends it only when it is shorter.
std::vector<std::uint8_t> compress_frame_data(std::span<const std::uint8_t> input);

// The data of a coded frame; nullopt for a stream that is cut short, would produce more than
// 256 bytes, or refers to data before the start of its output.
std::optional<std::vector<std::uint8_t>> decompress_frame_data(std::span<const std::uint8_t> input);

}  // namespace korvax::ax25
