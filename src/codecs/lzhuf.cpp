#include "codecs/lzhuf.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>

#include "codecs/lzhuf_tree.h"

namespace korvax::codecs {

using namespace lzhuf;

namespace {

constexpr int kNil = kRingSize;
constexpr std::size_t kLengthBytes = 4;

// Bits go out most significant first; the last byte is filled with zeros.
class BitWriter {
  public:
    explicit BitWriter(std::vector<std::uint8_t>& out) : out_(out) {}

    void put(std::uint32_t bits, int count) {
        // count <= 24 here: pending_ keeps fewer than 8 bits between calls.
        pending_ = (pending_ << count) | (bits & ((1U << count) - 1));
        pending_bits_ += count;
        while (pending_bits_ >= 8) {
            pending_bits_ -= 8;
            out_.push_back(static_cast<std::uint8_t>(pending_ >> pending_bits_));
        }
        pending_ &= (1U << pending_bits_) - 1;
    }

    void flush() {
        if (pending_bits_ > 0) put(0, 8 - pending_bits_);
    }

  private:
    std::vector<std::uint8_t>& out_;
    std::uint32_t pending_ = 0;
    int pending_bits_ = 0;
};

// The classic compressor's state. The match finder is its binary search tree over the ring,
// one tree per first byte, kept as it was: the match it reports (the longest, and of equal ones
// the nearest met on the way down) decides the output bytes.
class Encoder {
  public:
    std::vector<std::uint8_t> run(std::span<const std::uint8_t> text) {
        std::vector<std::uint8_t> out;
        const auto size = static_cast<std::uint32_t>(text.size());
        for (std::size_t i = 0; i < kLengthBytes; ++i)
            out.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
        if (text.empty()) return out;
        out.reserve(kLengthBytes + text.size() / 2 + 16);
        BitWriter bits(out);
        std::size_t next = 0;
        const auto read = [&](int& c) {
            if (next >= text.size()) return false;
            c = text[next++];
            return true;
        };

        std::fill(rson_.begin() + kRingSize + 1, rson_.end(), kNil);
        std::fill(dad_.begin(), dad_.begin() + kRingSize, kNil);
        int s = 0;
        int r = kRingSize - kLookAhead;
        // The ring before the text is blanks; the rest of the buffer, the copy of the ring's
        // start included, begins as zeros: a short text's look-ahead runs into them and they
        // take part in choosing among matches.
        std::fill(ring_.begin(), ring_.begin() + r, ' ');
        int len = 0;
        for (int c = 0; len < kLookAhead && read(c); ++len)
            ring_[r + len] = static_cast<std::uint8_t>(c);
        for (int i = 1; i <= kLookAhead; ++i) insert_node(r - i);
        insert_node(r);
        do {
            if (match_length_ > len) match_length_ = len;
            if (match_length_ <= kThreshold) {
                match_length_ = 1;
                encode_symbol(bits, ring_[r]);
            } else {
                encode_symbol(bits, 255 - kThreshold + match_length_);
                encode_position(bits, match_position_);
            }
            const int last_match_length = match_length_;
            int i = 0;
            for (int c = 0; i < last_match_length && read(c); ++i) {
                delete_node(s);
                ring_[s] = static_cast<std::uint8_t>(c);
                if (s < kLookAhead - 1) ring_[s + kRingSize] = static_cast<std::uint8_t>(c);
                s = (s + 1) & (kRingSize - 1);
                r = (r + 1) & (kRingSize - 1);
                insert_node(r);
            }
            while (i++ < last_match_length) {
                delete_node(s);
                s = (s + 1) & (kRingSize - 1);
                r = (r + 1) & (kRingSize - 1);
                if (--len) insert_node(r);
            }
        } while (len > 0);
        bits.flush();
        return out;
    }

  private:
    void insert_node(int r) {
        int cmp = 1;
        const std::uint8_t* key = &ring_[r];
        int p = kRingSize + 1 + key[0];
        rson_[r] = lson_[r] = kNil;
        match_length_ = 0;
        for (;;) {
            if (cmp >= 0) {
                if (rson_[p] != kNil) {
                    p = rson_[p];
                } else {
                    rson_[p] = r;
                    dad_[r] = p;
                    return;
                }
            } else {
                if (lson_[p] != kNil) {
                    p = lson_[p];
                } else {
                    lson_[p] = r;
                    dad_[r] = p;
                    return;
                }
            }
            const int i = common_length(key, &ring_[p], cmp);
            if (i > kThreshold) {
                const int position = ((r - p) & (kRingSize - 1)) - 1;
                if (i > match_length_) {
                    match_position_ = position;
                    if ((match_length_ = i) >= kLookAhead) break;
                } else if (i == match_length_ && position < match_position_) {
                    match_position_ = position;
                }
            }
        }
        // A full-length match: the new node takes the old one's place.
        dad_[r] = dad_[p];
        lson_[r] = lson_[p];
        rson_[r] = rson_[p];
        dad_[lson_[p]] = r;
        dad_[rson_[p]] = r;
        if (rson_[dad_[p]] == p) {
            rson_[dad_[p]] = r;
        } else {
            lson_[dad_[p]] = r;
        }
        dad_[p] = kNil;
    }

    // How far two strings of the look-ahead's length agree (from the second byte: the first
    // chose the tree), and the sign of the first difference. Eight bytes at a time where the
    // byte order lets the lowest differing byte be found from the XOR.
    static int common_length(const std::uint8_t* key, const std::uint8_t* other, int& cmp) {
        int i = 1;
        if constexpr (std::endian::native == std::endian::little) {
            for (; i + 8 <= kLookAhead; i += 8) {
                std::uint64_t a;
                std::uint64_t b;
                std::memcpy(&a, key + i, 8);
                std::memcpy(&b, other + i, 8);
                if (a != b) {
                    i += std::countr_zero(a ^ b) / 8;
                    break;
                }
            }
        }
        for (; i < kLookAhead; ++i) {
            if ((cmp = key[i] - other[i]) != 0) break;
        }
        return i;
    }

    void delete_node(int p) {
        if (dad_[p] == kNil) return;
        int q;
        if (rson_[p] == kNil) {
            q = lson_[p];
        } else if (lson_[p] == kNil) {
            q = rson_[p];
        } else {
            q = lson_[p];
            if (rson_[q] != kNil) {
                do {
                    q = rson_[q];
                } while (rson_[q] != kNil);
                rson_[dad_[q]] = lson_[q];
                dad_[lson_[q]] = dad_[q];
                lson_[q] = lson_[p];
                dad_[lson_[p]] = q;
            }
            rson_[q] = rson_[p];
            dad_[rson_[p]] = q;
        }
        dad_[q] = dad_[p];
        if (rson_[dad_[p]] == p) {
            rson_[dad_[p]] = q;
        } else {
            lson_[dad_[p]] = q;
        }
        dad_[p] = kNil;
    }

    void encode_symbol(BitWriter& bits, int symbol) {
        const auto [code, length] = tree_.code(symbol);
        if (length > 16) bits.put(code >> 16, length - 16);
        bits.put(code, std::min(length, 16));
        tree_.update(symbol);
    }

    static void encode_position(BitWriter& bits, int position) {
        const int upper = position >> 6;
        bits.put(kPositionCode[upper] >> (8 - kPositionLength[upper]), kPositionLength[upper]);
        bits.put(static_cast<std::uint32_t>(position) & 0x3F, 6);
    }

    std::array<std::uint8_t, kRingSize + kLookAhead - 1> ring_{};
    std::array<int, kRingSize + 1> lson_{};
    std::array<int, kRingSize + 257> rson_{};
    std::array<int, kRingSize + 1> dad_{};
    int match_position_ = 0;
    int match_length_ = 0;
    AdaptiveTree tree_;
};

// Bits come in most significant first. Reading past the end is noted, not refused, so the
// decoding loop checks once per symbol.
class BitReader {
  public:
    explicit BitReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    int bit() {
        if (held_ == 0) refill();
        --held_;
        return static_cast<int>((buffer_ >> held_) & 1);
    }

    int byte() {
        if (held_ < 8) refill();
        held_ -= 8;
        return static_cast<int>((buffer_ >> held_) & 0xFF);
    }

    // Whether bits beyond the last real byte have been handed out (they read as zeros).
    bool past_end() const {
        return next_ > bytes_.size() &&
               (next_ - bytes_.size()) * 8 > static_cast<std::size_t>(held_);
    }

  private:
    void refill() {
        while (held_ <= 56) {
            const std::uint64_t b = next_ < bytes_.size() ? bytes_[next_] : 0;
            ++next_;
            buffer_ = (buffer_ << 8) | b;
            held_ += 8;
        }
    }

    std::span<const std::uint8_t> bytes_;
    std::size_t next_ = 0;
    std::uint64_t buffer_ = 0;
    int held_ = 0;
};

}  // namespace

std::optional<std::vector<std::uint8_t>> lzhuf_compress(std::span<const std::uint8_t> text) {
    if (text.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    // About 30 KB of trees: kept off the task stacks.
    auto encoder = std::make_unique<Encoder>();
    return encoder->run(text);
}

std::optional<std::uint32_t> lzhuf_stated_length(std::span<const std::uint8_t> stream) {
    if (stream.size() < kLengthBytes) return std::nullopt;
    std::uint32_t length = 0;
    for (std::size_t i = 0; i < kLengthBytes; ++i) length |= std::uint32_t{stream[i]} << (8 * i);
    return length;
}

LzhufStatus lzhuf_decompress(std::span<const std::uint8_t> stream,
                             std::vector<std::uint8_t>& output, std::size_t max_output) {
    output.clear();
    const auto stated = lzhuf_stated_length(stream);
    if (!stated) return LzhufStatus::no_length;
    const std::size_t length = *stated;
    if (length > max_output) return LzhufStatus::too_long;
    if (length == 0) return LzhufStatus::ok;
    // Reserve by the size of the code at hand, not by the length it claims; the output grows
    // from there as symbols arrive.
    output.reserve(std::min(length, (stream.size() - kLengthBytes) * 8 + 64));

    auto tree = std::make_unique<AdaptiveTree>();
    std::array<std::uint8_t, kRingSize> ring{};
    std::fill(ring.begin(), ring.begin() + kRingSize - kLookAhead, ' ');
    int r = kRingSize - kLookAhead;
    BitReader bits(stream.subspan(kLengthBytes));
    while (output.size() < length) {
        int link = tree->root_link();
        while (link < kTableSize) link = tree->next(link, bits.bit());
        const int symbol = link - kTableSize;
        if (bits.past_end()) return LzhufStatus::truncated;
        tree->update(symbol);
        if (symbol < 256) {
            output.push_back(static_cast<std::uint8_t>(symbol));
            ring[r] = static_cast<std::uint8_t>(symbol);
            r = (r + 1) & (kRingSize - 1);
            continue;
        }
        int first = bits.byte();
        const int upper = kPositionFromByte[first];
        for (int more = kPositionLengthFromByte[first] - 2; more > 0; --more)
            first = (first << 1) | bits.bit();
        const int position = (upper << 6) | (first & 0x3F);
        if (bits.past_end()) return LzhufStatus::truncated;
        const int count = symbol - 255 + kThreshold;
        if (static_cast<std::size_t>(count) > length - output.size()) return LzhufStatus::corrupt;
        const int from = (r - position - 1) & (kRingSize - 1);
        for (int k = 0; k < count; ++k) {
            const std::uint8_t c = ring[(from + k) & (kRingSize - 1)];
            output.push_back(c);
            ring[r] = c;
            r = (r + 1) & (kRingSize - 1);
        }
    }
    return LzhufStatus::ok;
}

}  // namespace korvax::codecs
