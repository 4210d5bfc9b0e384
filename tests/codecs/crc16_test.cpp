/*
 * Checks fixed entries of the CRC-16 lookup table for the CCITT polynomial; entry 1 is the
 * polynomial 0x1021 itself.
 */
#include "codecs/crc16.h"

#include <gtest/gtest.h>

namespace korvax::codecs {
namespace {

TEST(Crc16Test, TableOfTheCcittPolynomial) {
    const auto& table = crc16_ccitt_table();
    EXPECT_EQ(table[0], 0x0000);
    EXPECT_EQ(table[1], 0x1021);
    EXPECT_EQ(table[0x80], 0x9188);
    EXPECT_EQ(table[0xFF], 0x1EF0);
}

}  // namespace
}  // namespace korvax::codecs
