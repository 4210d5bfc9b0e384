#include "pms/md2.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvax::pms {
namespace {

struct Vector {
    std::string_view text;
    std::string_view digest;
};

// The test suite of RFC 1319. Among them: no input at all, and 80 bytes, a whole number of
// blocks, so that both end in a full block of padding.
constexpr Vector kRfcSuite[] = {
    {"", "8350e5a3e24c153df2275c9f80692773"},
    {"a", "32ec01ec4a6dac72c0ab96fb34c0b5d1"},
    {"abc", "da853b0d3f88d99b30283a69e6ded6bb"},
    {"message digest", "ab4f496bfb2a530b219ff33031fe06b0"},
    {"abcdefghijklmnopqrstuvwxyz", "4e8ddff3650292ab5a4108c3aa47940b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "da33def2a42df13975352846c30338cd"},
    {"1234567890"
     "1234567890"
     "1234567890"
     "1234567890"
     "1234567890"
     "1234567890"
     "1234567890"
     "1234567890",
     "d5976f79d83d3a0dc9806c3c66f3efd8"},
};

TEST(Md2Test, RfcTestSuite) {
    for (const Vector& v : kRfcSuite)
        EXPECT_EQ(to_hex(md2(v.text)), v.digest) << '"' << v.text << '"';
}

std::vector<std::uint8_t> every_byte_value() {
    std::vector<std::uint8_t> bytes(256);
    for (int i = 0; i < 256; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    return bytes;
}

// Bytes above 0x7F must index the substitution table as themselves, not as negative chars.
// The digest was taken with Perl's Digest::MD2.
TEST(Md2Test, EveryByteValue) {
    EXPECT_EQ(to_hex(md2(every_byte_value())), "9415bb1a3efd63923944e97c7acc7df2");
}

TEST(Md2Test, InputInPiecesGivesTheSameDigestAsInOneGo) {
    const std::vector<std::uint8_t> bytes = every_byte_value();
    const std::span<const std::uint8_t> all(bytes);
    const Md2Digest whole = md2(all);
    for (std::size_t piece : {1u, 7u, 15u, 16u, 17u, 33u, 255u}) {
        Md2 md;
        for (std::size_t at = 0; at < all.size(); at += piece)
            md.update(all.subspan(at, std::min(piece, all.size() - at)));
        EXPECT_EQ(md.finish(), whole) << "pieces of " << piece;
    }
    // Empty pieces change nothing, and finish leaves the object ready for a new message.
    Md2 md;
    md.update(std::string_view());
    md.update("message ");
    md.update(std::string_view());
    md.update("digest");
    EXPECT_EQ(to_hex(md.finish()), "ab4f496bfb2a530b219ff33031fe06b0");
    md.update("abc");
    EXPECT_EQ(to_hex(md.finish()), "da853b0d3f88d99b30283a69e6ded6bb");
}

}  // namespace
}  // namespace korvax::pms
