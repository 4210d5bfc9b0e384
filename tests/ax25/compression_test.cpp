#include "ax25/compression.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace korvax::ax25 {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

TEST(CompressionTest, StreamsOfTheSmallCases) {
    struct Case {
        const char* input;
        Bytes coded;
    } cases[] = {
        // End token alone: flags 01, then 0 0 0.
        {"", {0x40, 0x00, 0x00, 0x00}},
        // Literal x, end: flags 1 01.
        {"x", {0xA0, 'x', 0x00, 0x00, 0x00}},
        // Two literals and the end: 6 bytes, longer than the input.
        {"ab", {0xD0, 'a', 'b', 0x00, 0x00, 0x00}},
        // Literals a b c, a short match of 3 at distance 3 (bits 0001, byte 0xFD), another,
        // and the end (bits 01). The second match's first bit is the eighth of the first flag
        // byte (1110 0010), so the next flag byte (0010 1000) stands before its data byte.
        {"abcabcabc", {0xE2, 'a', 'b', 'c', 0xFD, 0x28, 0xFD, 0x00, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(compress_frame_data(bytes_of(c.input)), c.coded) << c.input;
        EXPECT_EQ(decompress_frame_data(c.coded), bytes_of(c.input)) << c.input;
    }
}

TEST(CompressionTest, NextFlagByteFollowsTheEighthBitAtOnce) {
    const Bytes coded = compress_frame_data(bytes_of("ABCDEFGH"));
    ASSERT_GE(coded.size(), 10u);
    EXPECT_EQ(coded[0], 0xFF);
    EXPECT_EQ(Bytes(coded.begin() + 1, coded.begin() + 8), bytes_of("ABCDEFG"));
    // coded[8] is the next flag byte, then the eighth literal.
    EXPECT_EQ(coded[9], 'H');
    EXPECT_EQ(coded[8] & 0xC0, 0x40);  // the end token's 0 1
}

TEST(CompressionTest, LongMatchesAndTheirLengthForms) {
    std::string text = "The quick brown fox jumps over the lazy dog. ";
    text += text + "The quick brown fox";
    const Bytes input = bytes_of(text);
    const Bytes coded = compress_frame_data(input);
    EXPECT_LT(coded.size(), input.size());
    EXPECT_EQ(decompress_frame_data(coded), input);
    const Bytes run(256, 'z');
    const Bytes coded_run = compress_frame_data(run);
    // A match never overlaps what it codes, so a run doubles: 2, 2, 4, 8 … bytes a token.
    EXPECT_LT(coded_run.size(), 32u);
    EXPECT_EQ(decompress_frame_data(coded_run), run);
}

TEST(CompressionTest, RoundTripOfRandomAndTextInputsUpTo256Bytes) {
    std::mt19937 random(99);
    for (int round = 0; round < 2000; ++round) {
        const std::size_t length = random() % 257;
        const int alphabet = 1 + static_cast<int>(random() % 256);
        Bytes input(length);
        for (auto& byte : input) byte = static_cast<std::uint8_t>(random() % alphabet);
        const Bytes coded = compress_frame_data(input);
        const auto decoded = decompress_frame_data(coded);
        ASSERT_TRUE(decoded) << round;
        ASSERT_EQ(*decoded, input) << round;
    }
}

TEST(CompressionTest, DecoderRejectsStreamsThatOverrunOrReachBeforeTheStart) {
    struct Case {
        const char* what;
        Bytes coded;
    } cases[] = {
        {"short match before any output", {0x00, 0xFF}},
        {"distance beyond what was produced", {0x80, 'a', 0x00, 0xFE}},  // literal then 00 00
        {"cut short", {0xE2, 'a', 'b'}},
        {"empty", {}},
        {"long match of 257 bytes", {0x80 | 0x20, 'a', 0xFF, 0x1F, 0xFF}},
    };
    for (const Case& c : cases) EXPECT_FALSE(decompress_frame_data(c.coded)) << c.what;
    // 256 literals are fine; one more is not.
    Bytes stream;
    for (int i = 0; i < 257; ++i) {
        if (i % 8 == 0) stream.push_back(0xFF);
        stream.push_back('q');
    }
    EXPECT_FALSE(decompress_frame_data(stream));
}

}  // namespace
}  // namespace korvax::ax25
