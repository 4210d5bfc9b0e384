/*
 * Packs frame data into a stream of flag bits and bytes, and unpacks it again. A token with flag 1
 * is a literal byte. Flags 0 0 plus two length bits and one distance byte make a short match.
 * Flags 0 1 and a two-byte word make a long match, whose length is in the word's top three bits
 * or, when those are zero, in a third byte. Three zero bytes after 0 1 end the stream. The decoder
 * caps its output at kMaxCompressedOutput and returns nothing for a stream it cannot read.
 */
#include "ax25/compression.h"

#include <algorithm>

namespace korvax::ax25 {

std::vector<std::uint8_t> compress_frame_data(std::span<const std::uint8_t> input) {
    // Flag bits go most significant first into flag bytes interleaved with the data: a flag
    // byte takes its place in the stream when its first bit is needed, and the next one is
    // reserved as soon as the eighth bit is used, before the data of that token.
    std::vector<std::uint8_t> out;
    std::size_t flag_at = 0;
    int bits_used = 0;
    bool flag_pending = true;  // a new flag byte is needed before the next bit
    auto bit = [&](bool set) {
        if (flag_pending) {
            flag_at = out.size();
            out.push_back(0);
            flag_pending = false;
            bits_used = 0;
        }
        // Bits fill each flag byte from the top, so the first token's literal bit sets 0x80.
        if (set) out[flag_at] |= static_cast<std::uint8_t>(0x80 >> bits_used);
        // The next flag byte is reserved as soon as the eighth bit is used, before that token's
        // data; the decoder looks for it there.
        if (++bits_used == 8) {
            flag_at = out.size();
            out.push_back(0);
            bits_used = 0;
        }
    };
    auto literal = [&](std::uint8_t value) {
        bit(true);
        out.push_back(value);
    };

    const std::size_t n = input.size();
    std::size_t pos = 0;
    while (pos < n) {
        std::size_t best_length = 0;
        std::size_t best_start = 0;
        if (pos >= 2) {
            for (std::size_t start = 0; start + 2 <= pos; ++start) {
                // The source lies wholly before the current position.
                const std::size_t limit = std::min({pos - start, n - pos, std::size_t{255}});
                std::size_t length = 0;
                while (length < limit && input[start + length] == input[pos + length]) ++length;
                const std::size_t distance = pos - start;
                // Skipping two-byte matches more than 256 back means the long form never carries
                // length 2. Its length code in the top bits is therefore never 0 and cannot be
                // mistaken for the three-byte form.
                if (distance > 256 && length < 3) continue;
                // Closest wins among equal lengths: later starts are closer.
                if (length >= 2 && length >= best_length) {
                    best_length = length;
                    best_start = start;
                }
            }
        }
        if (best_length < 2) {
            literal(input[pos]);
            ++pos;
            continue;
        }
        const std::size_t distance = pos - best_start;
        // Short form: length 4 at distance 10 gives bits 0 0 1 0 and the byte 256 - 10 = 246;
        // distance 256 becomes byte 0.
        if (best_length <= 5 && distance <= 256) {
            const std::size_t code = best_length - 2;
            bit(false);
            bit(false);
            bit((code & 2) != 0);
            bit((code & 1) != 0);
            out.push_back(static_cast<std::uint8_t>(256 - distance));
        } else {
            bit(false);
            bit(true);
            // The distance is stored in 13 bits as 8192 - distance. Lengths 3 to 9 put length - 2
            // in the top 3 bits; longer ones go in a third byte, where length - 2 is at least 8.
            const std::size_t w_distance = 8192 - distance;
            if (best_length <= 9) {
                const std::size_t w = ((best_length - 2) << 13) | w_distance;
                out.push_back(static_cast<std::uint8_t>(w & 0xFF));
                out.push_back(static_cast<std::uint8_t>(w >> 8));
            } else {
                out.push_back(static_cast<std::uint8_t>(w_distance & 0xFF));
                out.push_back(static_cast<std::uint8_t>(w_distance >> 8));
                out.push_back(static_cast<std::uint8_t>(best_length - 2));
            }
        }
        pos += best_length;
    }
    // End marker: a long-match token whose word and length byte are all zero.
    bit(false);
    bit(true);
    out.insert(out.end(), {0, 0, 0});
    return out;
}

std::optional<std::vector<std::uint8_t>> decompress_frame_data(
    std::span<const std::uint8_t> input) {
    std::vector<std::uint8_t> out;
    std::size_t at = 0;
    std::uint8_t flags = 0;
    int bits_left = 0;
    bool need_flag = true;
    auto next_bit = [&](bool& value) {
        if (need_flag) {
            if (at >= input.size()) return false;
            flags = input[at++];
            bits_left = 8;
            need_flag = false;
        }
        value = (flags & 0x80) != 0;
        flags = static_cast<std::uint8_t>(flags << 1);
        // The next flag byte follows at once after the eighth bit.
        if (--bits_left == 0) need_flag = true;
        // The next flag byte stands right after the eighth bit's token starts, before its data.
        if (need_flag && at < input.size()) {
            flags = input[at++];
            bits_left = 8;
            need_flag = false;
        }
        return true;
    };
    auto next_byte = [&](std::uint8_t& value) {
        if (at >= input.size()) return false;
        value = input[at++];
        return true;
    };
    auto copy = [&](std::size_t distance, std::size_t length) {
        // Refuses a distance of 0 or one reaching before the start of the output. Copying byte by
        // byte lets a source overlap the bytes being written.
        if (distance == 0 || distance > out.size()) return false;
        if (out.size() + length > kMaxCompressedOutput) return false;
        for (std::size_t i = 0; i < length; ++i) out.push_back(out[out.size() - distance]);
        return true;
    };
    for (;;) {
        bool first = false;
        if (!next_bit(first)) return std::nullopt;
        if (first) {
            std::uint8_t value = 0;
            if (!next_byte(value) || out.size() >= kMaxCompressedOutput) return std::nullopt;
            out.push_back(value);
            continue;
        }
        bool second = false;
        if (!next_bit(second)) return std::nullopt;
        if (!second) {
            bool a = false, b = false;
            std::uint8_t d = 0;
            if (!next_bit(a) || !next_bit(b) || !next_byte(d)) return std::nullopt;
            const std::size_t length = 2 + (a ? 2 : 0) + (b ? 1 : 0);
            if (!copy(256 - d, length)) return std::nullopt;
            continue;
        }
        std::uint8_t lo = 0, hi = 0;
        if (!next_byte(lo) || !next_byte(hi)) return std::nullopt;
        const std::size_t w = lo + 256u * hi;
        const std::size_t distance = 8192 - (w & 0x1FFF);
        std::size_t length;
        // Non-zero top bits are the length code of the two-byte form; zero means a length byte
        // follows.
        if ((hi & 0xE0) != 0) {
            length = (w >> 13) + 2;
        } else {
            std::uint8_t count = 0;
            if (!next_byte(count)) return std::nullopt;
            // A zero word with a zero count is the end marker; any other zero count is a length
            // the encoder never writes.
            if (count == 0 && lo == 0 && hi == 0) return out;  // end of stream
            if (count == 0) return std::nullopt;
            length = count + 2u;
        }
        if (!copy(distance, length)) return std::nullopt;
    }
}

}  // namespace korvax::ax25
