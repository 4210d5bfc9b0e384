#include "codecs/lzhuf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "codecs/lzhuf_tree.h"
#include "lcg_bytes.h"

namespace korvax::codecs {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace lzhuf;

Bytes bytes_of(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

using test_support::lcg_bytes;

Bytes lcg_text(std::size_t size, std::uint32_t start) {
    static const char* const kWords[16] = {
        "the",    "mailbox", "forwards", "bulletins", "to",   "every", "station", "on",
        "packet", "radio",   "and",      "a",         "node", "of",    "73",      "de"};
    std::string out;
    std::uint32_t x = start;
    while (out.size() < size) {
        x = x * 1103515245U + 12345U;
        out += kWords[(x >> 16) & 15];
        out += ((x >> 24) & 7) == 0 ? "\r\n" : " ";
    }
    out.resize(size);
    return bytes_of(out);
}

// One more than the look-ahead: every match is cut short by it.
Bytes period61() {
    Bytes out;
    for (int i = 0; i < 6100; ++i) out.push_back(static_cast<std::uint8_t>(i % 61));
    return out;
}

std::uint32_t fnv1a(const Bytes& bytes) {
    std::uint32_t hash = 0x811C9DC5U;
    for (std::uint8_t b : bytes) hash = (hash ^ b) * 0x01000193U;
    return hash;
}

Bytes compress(const Bytes& text) {
    return *lzhuf_compress(text);
}

// Streams worked out from the classic program's rules. "A": the initial tree pairs node x with
// x ^ 1 under node 314 + x / 2, so leaf 65 climbs 65, 346, 487, 557, 592, 610, 619, 623, 625 to
// the root: bits 1,1,1,0,0,1,1,0,1 read from the root down, then zero fill: E6 80. Six blanks
// match the blanks the ring starts with at distance 1: symbol 256 + 6 - 3 = 259, whose initial
// code is 1000 1111, then position 0 (code 000 and six zero bits), 17 bits in all: 8F 00 00.
// The last one is a literal run the tree adapts to along the way.
TEST(LzhufTest, KnownStreamsOfTheClassicCoder) {
    struct Case {
        std::string text;
        Bytes stream;
    };
    const Case cases[] = {
        {"", {0x00, 0x00, 0x00, 0x00}},
        {"A", {0x01, 0x00, 0x00, 0x00, 0xE6, 0x80}},
        {"      ", {0x06, 0x00, 0x00, 0x00, 0x8F, 0x00, 0x00}},
        {"Hello, world!\r\n", {0x0F, 0x00, 0x00, 0x00, 0xEA, 0x7C, 0x7F, 0x18, 0x7F, 0xBD, 0xC6,
                               0xB0, 0x0F, 0x0B, 0xFD, 0x7B, 0xE1, 0xAD, 0xCC, 0xE5, 0x80}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(compress(bytes_of(c.text)), c.stream);
        Bytes back;
        ASSERT_EQ(lzhuf_decompress(c.stream, back, 100), LzhufStatus::ok);
        EXPECT_EQ(back, bytes_of(c.text));
    }
}

// Long inputs exercise the match finder's tie-breaking, the ring's wrap, its copy of the first
// bytes (runs compare through it at full length) and the tree's rebuilds (40000 literals pass the
// 0x8000 limit); one different choice anywhere changes the bytes. Sizes and hashes are those of the
// classic coder's output.
TEST(LzhufTest, LongStreamsMatchTheClassicCoderByteForByte) {
    struct Case {
        const char* name;
        Bytes text;
        std::size_t size;
        std::uint32_t hash;
    };
    const Case cases[] = {
        {"random", lcg_bytes(40000, 1), 40142, 0x3DB3F9A1},
        {"text 3000", lcg_text(3000, 3), 819, 0xDF1168B7},
        {"text 100 KiB", lcg_text(102400, 7), 22024, 0x7ECB0210},
        {"run", Bytes(5000, 'x'), 138, 0xA4B87BB3},
        {"blanks", Bytes(5000, ' '), 137, 0x3D2DFDED},
        {"period 61", period61(), 229, 0xDE7726AD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes stream = compress(c.text);
        EXPECT_EQ(stream.size(), c.size);
        EXPECT_EQ(fnv1a(stream), c.hash);
        Bytes back;
        ASSERT_EQ(lzhuf_decompress(stream, back, c.text.size()), LzhufStatus::ok);
        EXPECT_EQ(back, c.text);
    }
}

TEST(LzhufTest, RoundTripsAtTheRingAndLookAheadBoundaries) {
    std::mt19937 engine(4711);
    const std::size_t sizes[] = {0, 1, 2, 3, 59, 60, 61, 2047, 2048, 2049, 4096, 100 * 1024};
    for (std::size_t size : sizes) {
        Bytes random(size);
        for (auto& b : random) b = static_cast<std::uint8_t>(engine());
        Bytes run(size, 'x');
        Bytes blanks(size, ' ');
        const Bytes text = lcg_text(size, static_cast<std::uint32_t>(size));
        const Bytes* inputs[] = {&random, &run, &blanks, &text};
        for (std::size_t kind = 0; kind < std::size(inputs); ++kind) {
            const Bytes* input = inputs[kind];
            SCOPED_TRACE(testing::Message() << size << " bytes, kind " << kind);
            const Bytes stream = compress(*input);
            ASSERT_EQ(lzhuf_stated_length(stream), size);
            Bytes back;
            ASSERT_EQ(lzhuf_decompress(stream, back, size), LzhufStatus::ok);
            ASSERT_EQ(back, *input);
        }
    }
}

// The fixed code of a position's upper six bits is the canonical prefix code of its lengths:
// one 3-bit code, three of 4 bits, eight of 5, twelve of 6, twenty-four of 7, sixteen of 8.
TEST(LzhufTest, PositionTablesFollowTheirRule) {
    const int per_length[9] = {0, 0, 0, 1, 3, 8, 12, 24, 16};
    for (int length = 3; length <= 8; ++length) {
        EXPECT_EQ(std::count(kPositionLength.begin(), kPositionLength.end(), length),
                  per_length[length])
            << length;
    }
    EXPECT_TRUE(std::is_sorted(kPositionLength.begin(), kPositionLength.end()));
    unsigned next = 0;
    int previous_length = kPositionLength[0];
    for (int i = 0; i < 64; ++i) {
        next <<= kPositionLength[i] - previous_length;
        previous_length = kPositionLength[i];
        EXPECT_EQ(kPositionCode[i], next << (8 - previous_length)) << i;
        ++next;
    }
    EXPECT_EQ(next, 1U << 8);  // complete: every byte starts with exactly one code
    for (int b = 0; b < 256; ++b) {
        const int upper = kPositionFromByte[b];
        const int length = kPositionLength[upper];
        EXPECT_EQ(kPositionLengthFromByte[b], length) << b;
        EXPECT_EQ(b >> (8 - length), kPositionCode[upper] >> (8 - length)) << b;
    }
}

// The sibling property the classic update keeps, and codes that lead back to their symbols.
void expect_sound(const AdaptiveTree& tree) {
    for (int node = 0; node + 1 < kTableSize; ++node)
        ASSERT_LE(tree.frequency(node), tree.frequency(node + 1)) << node;
    std::vector<int> seen(kSymbols, 0);
    for (int node = 0; node < kTableSize; ++node) {
        const int son = tree.son(node);
        if (son >= kTableSize) {
            ++seen[son - kTableSize];
            ASSERT_EQ(tree.parent(son), node);
        } else {
            ASSERT_EQ(son % 2, 0);
            ASSERT_EQ(tree.frequency(node), tree.frequency(son) + tree.frequency(son + 1));
            ASSERT_EQ(tree.parent(son), node);
            ASSERT_EQ(tree.parent(son + 1), node);
        }
    }
    ASSERT_TRUE(std::all_of(seen.begin(), seen.end(), [](int n) { return n == 1; }));
    for (int symbol = 0; symbol < kSymbols; ++symbol) {
        const auto [bits, length] = tree.code(symbol);
        ASSERT_EQ(length, tree.depth(symbol));
        int link = tree.root_link();
        for (int i = length - 1; i >= 0; --i) {
            ASSERT_LT(link, kTableSize) << symbol;
            link = tree.next(link, static_cast<int>((bits >> i) & 1));
        }
        ASSERT_EQ(link, kTableSize + symbol);
    }
}

TEST(LzhufTest, InitialTreeIsBalancedOverAllSymbols) {
    const AdaptiveTree tree;
    expect_sound(tree);
    EXPECT_EQ(tree.frequency(kRoot), static_cast<unsigned>(kSymbols));
    // 314 leaves: 2 * 198 + 116 = 512, so 116 codes of 9 bits (the first symbols) and 198 of 8.
    for (int symbol = 0; symbol < kSymbols; ++symbol)
        EXPECT_EQ(tree.depth(symbol), symbol < 116 ? 9 : 8) << symbol;
    EXPECT_EQ(tree.code('A').length, 9);
    EXPECT_EQ(tree.code('A').bits, 0b111001101U);
}

TEST(LzhufTest, TreeIsRebuiltWithHalvedCountsAtTheLimit) {
    AdaptiveTree tree;
    for (unsigned i = kSymbols; i < kMaxFrequency; ++i) tree.update('A');
    ASSERT_EQ(tree.frequency(kRoot), kMaxFrequency);
    expect_sound(tree);
    // The next update halves every count first, rounding up: 'A' had 1 + 32454 uses and keeps
    // 16228, the other 313 symbols keep 1, and then 'B' gets its second.
    tree.update('B');
    EXPECT_EQ(tree.frequency(kRoot), 16228U + 312U + 2U);
    expect_sound(tree);
    EXPECT_EQ(tree.code('A').length, 1);
    EXPECT_EQ(tree.code('A').bits, 1U);  // the heavier brother
    EXPECT_EQ(tree.depth('B'), 9);
}

// Counts in a Fibonacci chain give codes longer than 16 bits, past what the old 16-bit code
// word held; they must still come out whole and lead back to their symbols.
TEST(LzhufTest, CodesDeeperThanSixteenBitsStayWhole) {
    AdaptiveTree tree;
    const unsigned counts[] = {200, 350, 550, 900, 1450, 2350, 3800, 6150, 9950};
    int symbol = kSymbols - 1;
    for (unsigned count : counts) {
        for (unsigned i = 0; i < count; ++i) tree.update(symbol);
        --symbol;
    }
    int deepest = 0;
    for (int s = 0; s < kSymbols; ++s) deepest = std::max(deepest, tree.depth(s));
    EXPECT_GT(deepest, 16);
    expect_sound(tree);
}

TEST(LzhufTest, HostileStreamsEndInAnErrorWithoutOverreaching) {
    Bytes back;
    // A claim of 4 GiB with nothing behind it: refused against the limit, or (no limit) found
    // short after the first symbol, with the output never sized by the claim.
    const Bytes huge = {0xFF, 0xFF, 0xFF, 0xFF, 0x12, 0x34};
    EXPECT_EQ(lzhuf_decompress(huge, back, 1 << 20), LzhufStatus::too_long);
    EXPECT_EQ(lzhuf_decompress(huge, back, std::numeric_limits<std::size_t>::max()),
              LzhufStatus::truncated);
    EXPECT_LT(back.capacity(), 4096U);

    EXPECT_EQ(lzhuf_decompress(Bytes{0x01, 0x00, 0x00}, back, 100), LzhufStatus::no_length);

    // Every cut of a good stream is noticed.
    const Bytes text = lcg_text(1500, 9);
    const Bytes stream = compress(text);
    for (std::size_t cut = 4; cut < stream.size(); ++cut) {
        const Bytes part(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut));
        ASSERT_EQ(lzhuf_decompress(part, back, text.size()), LzhufStatus::truncated) << cut;
        ASSERT_LE(back.size(), text.size());
    }

    // Six blanks announced as five: the one match runs past the end.
    Bytes short_claim = compress(Bytes(6, ' '));
    short_claim[0] = 5;
    EXPECT_EQ(lzhuf_decompress(short_claim, back, 100), LzhufStatus::corrupt);
    EXPECT_LE(back.size(), 5U);

    // Bytes after the code, as a block boundary may leave, are ignored.
    Bytes padded = stream;
    padded.insert(padded.end(), {0xDE, 0xAD});
    ASSERT_EQ(lzhuf_decompress(padded, back, text.size()), LzhufStatus::ok);
    EXPECT_EQ(back, text);
}

}  // namespace
}  // namespace korvax::codecs
