/*
 * Checks fbb_resync_request, which builds "? ", then the first line's number as eight hex digits,
 * a check byte as two hex digits, and a carriage return; with no file the number is 1.
 */
#include "terminal/fbb_resync.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace korvax::terminal {
namespace {

TEST(FbbResyncTest, TheRequestCarriesTheNumberAndItsCheckByte) {
    struct Case {
        std::optional<std::string_view> first_line;
        std::string request;
    };
    // For "100" the number is 0x00000064 and its bytes sum to 0x64, giving 0000006464; the check
    // byte is the low byte of that sum.
    const Case cases[] = {
        {"100", "? 0000006464\r"},
        {std::nullopt, "? 0000000101\r"},
        {"", "? 0000000000\r"},
        {"  4660 12\r", "? 0000123446\r"},
        {"305419896", "? 1234567814\r"},  // 0x12345678: 0x12+0x34+0x56+0x78 = 0x114
        {"4294967295", "? FFFFFFFFFC\r"},
        {"4294967296", "? 0000000000\r"},  // masked to 32 bits
        {"-1", "? FFFFFFFFFC\r"},
        {"x100", "? 0000000000\r"},
        {"00000000000000000001234", "? 0000000101\r"},  // only 20 characters count
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first_line ? std::string(*c.first_line) : "no file");
        EXPECT_EQ(fbb_resync_request(c.first_line), c.request);
    }
}

}  // namespace
}  // namespace korvax::terminal
