// LZHUF, the compressor of FBB forwarding: LZSS over a 2048-byte ring that starts full of
// blanks, with a 60-byte look-ahead, and an adaptive Huffman code over the literals and match
// lengths. The stream is the text's length (32 bits, little-endian) followed by the code bits,
// most significant first, the last byte filled with zeros. Other mailboxes decode what we send
// and we decode theirs, so the coder follows the classic program bit for bit: the same matches
// chosen in the same order, the same tree updates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace korvax::codecs {

enum class LzhufStatus {
    ok = 0,
    no_length,  // fewer than the four bytes of the length
    too_long,   // the length given is above the caller's limit
    truncated,  // the code ends before the text is complete
    corrupt,    // a match reaches past the length given
};

// Texts from 4 GiB up have no length in the format: nothing then.
std::optional<std::vector<std::uint8_t>> lzhuf_compress(std::span<const std::uint8_t> text);

// Decodes into output (replacing what it held). A stream that announces more than max_output
// bytes is refused before anything is decoded; the output grows only as the code delivers, so a
// lying length costs nothing. Bytes after the end of the code are ignored, as the classic
// decoder does. On failure output holds what was decoded so far.
LzhufStatus lzhuf_decompress(std::span<const std::uint8_t> stream,
                             std::vector<std::uint8_t>& output, std::size_t max_output);

// The length a stream announces, when it has one.
std::optional<std::uint32_t> lzhuf_stated_length(std::span<const std::uint8_t> stream);

}  // namespace korvax::codecs
