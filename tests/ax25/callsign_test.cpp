/*
 * Checks the callsign helpers against 7-byte address fields built by hand. text_to_field packs
 * text into shifted characters plus an SSID byte, and field_to_text reads a field back.
 * same_address and same_callsign compare two fields, and caller_callsign and shown_callsign vet
 * and clean text naming a remote station. Conversions are run both ways, so a refused input can
 * also be checked to leave its target field as it was.
 */
#include "ax25/callsign.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace korvax::ax25 {
namespace {

// Fails the test when the text is refused, but still returns the zero-filled field, so the
// comparison that follows also reports the mismatch.
CallsignField field_of(std::string_view text) {
    CallsignField field{};
    EXPECT_EQ(text_to_field(field, text), 0) << text;
    return field;
}

TEST(CallsignTest, TextBecomesShiftedCharactersPaddedWithShiftedSpacesAndSsidByte) {
    // The SSID byte for "-5" is 0x6A: the reserved bits 0x60 plus 5 << 1 = 0x0A. A blank position
    // becomes the shifted space 0x40. With no SSID the byte is 0x60 alone.
    EXPECT_EQ(field_of("g4abc-5"),
              (CallsignField{'G' << 1, '4' << 1, 'A' << 1, 'B' << 1, 'C' << 1, 0x40, 0x6A}));
    EXPECT_EQ(field_of("N0CALL"),
              (CallsignField{'N' << 1, '0' << 1, 'C' << 1, 'A' << 1, 'L' << 1, 'L' << 1, 0x60}));
}

struct TextCase {
    std::string_view text;
    std::string_view written_back;  // empty: the text is refused
};

void PrintTo(const TextCase& c, std::ostream* out) {
    *out << '"' << c.text << "\" -> \"" << c.written_back << '"';
}

class CallsignTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(CallsignTextTest, ConvertsOrLeavesTheFieldUnchanged) {
    const TextCase& c = GetParam();
    // Starts from a valid, non-blank field, so a refused conversion that wrote anything, even
    // zeros, shows up as a difference.
    const CallsignField before = field_of("Q1ZZZ-9");
    CallsignField field = before;
    const int result = text_to_field(field, c.text);
    if (c.written_back.empty()) {
        EXPECT_NE(result, 0);
        EXPECT_EQ(field, before);
    } else {
        EXPECT_EQ(result, 0);
        EXPECT_EQ(field_to_text(field), c.written_back);
    }
}

// Accepted text is upper-cased and written back without a zero SSID or leading zeros in the SSID.
// The refused cases cover empty input, more than six characters, an SSID above 15 or missing after
// the dash, a leading dash, spaces inside or around the text, trailing characters after the SSID,
// and control and high-bit bytes.
INSTANTIATE_TEST_SUITE_P(Table, CallsignTextTest,
                         ::testing::Values(TextCase{"g4abc", "G4ABC"}, TextCase{"G4ABC-0", "G4ABC"},
                                           TextCase{"N0CALL-15", "N0CALL-15"},
                                           TextCase{"A-1", "A-1"}, TextCase{"g8xyz-07", "G8XYZ-7"},
                                           TextCase{"", ""}, TextCase{"TOOLONG1", ""},
                                           TextCase{"G4ABC-16", ""}, TextCase{"G4ABC-", ""},
                                           TextCase{"G4ABC X", ""}, TextCase{"G4ABC-1X", ""},
                                           TextCase{"-1", ""}, TextCase{" G4ABC", ""},
                                           TextCase{"G4ABC-1 ", ""},
                                           TextCase{"G4\xC1"
                                                    "BC",
                                                    ""},
                                           TextCase{"G4\x01"
                                                    "BC",
                                                    ""}));

TEST(CallsignTest, FieldTextStopsAtTheFirstShiftedSpaceAndIgnoresTheOtherSsidBits) {
    // As taken from the air: C bit, reserved bits and extension bit around SSID 3.
    const CallsignField received{'K' << 1, '1' << 1, 0x40, 'Z' << 1, 0x40, 0x40, 0xE7};
    // 0xE7 holds the C bit 0x80, the reserved bits 0x60, the SSID bits 0x06 (SSID 3) and the
    // extension bit 0x01. Only SSID 3 reaches the text, and the 'Z' after the first 0x40 is never
    // read.
    EXPECT_EQ(field_to_text(received), "K1-3");
}

TEST(CallsignTest, SameAddressComparesTheSsidBitsOnlyAndSameCallsignIgnoresTheSsid) {
    CallsignField with_bits = field_of("G4ABC-1");
    with_bits[6] |= 0x81;  // C bit and extension bit, as on the air
    // SSID 1 alone is 0x02. with_bits carries the C, reserved and extension bits and masked
    // carries none, yet the two compare equal.
    const CallsignField masked{'G' << 1, '4' << 1, 'A' << 1, 'B' << 1, 'C' << 1, 0x40, 0x02};

    EXPECT_TRUE(same_address(with_bits, masked));
    EXPECT_FALSE(same_address(field_of("G4ABC-1"), field_of("G4ABC-2")));
    EXPECT_FALSE(same_address(field_of("G4ABC-1"), field_of("G4ABD-1")));

    EXPECT_TRUE(same_callsign(field_of("G4ABC-1"), field_of("G4ABC-2")));
    // Ignoring the SSID does not blur the characters: the fifth position of G4AB is a shifted
    // space, not 'C'.
    EXPECT_FALSE(same_callsign(field_of("G4ABC"), field_of("G4AB")));
}

TEST(CallerCallsignTest, OnlyLettersAndDigitsWithADigitAndAnSsidUpTo15StandForAUser) {
    struct Case {
        std::string_view remote;
        const char* user;  // nullptr: refused
    };
    // A user must be letters and digits only, contain a digit, be at most six characters long and
    // carry an SSID of 0 to 15. Text after a space is ignored, and the SSID is dropped from the
    // result.
    const Case cases[] = {
        {"g4abc-7", "G4ABC"},
        {"G4ABC-15 VIA DIGI", "G4ABC"},
        {"2E0ABC", "2E0ABC"},
        {"N0CALL-0", "N0CALL"},
        // Six blanks with SSID 5 come out of the address field as "-5".
        {"-5", nullptr},
        {"", nullptr},
        {" G4ABC", nullptr},
        {"NODE", nullptr},     // an alias: no digit
        {"G4ABCDE", nullptr},  // seven characters
        {"G4ABC-16", nullptr},
        {"G4ABC-", nullptr},
        {"G4ABC-1X", nullptr},
        {"../G4", nullptr},
        {"G4.ABC", nullptr},
        {"G4ABC\x01", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.remote));
        const std::optional<std::string> user = caller_callsign(c.remote);
        if (c.user == nullptr) {
            // The streamed *user is evaluated only when the expectation fails, so it is
            // dereferenced only when a value is present.
            EXPECT_FALSE(user.has_value()) << *user;
        } else {
            ASSERT_TRUE(user.has_value());
            EXPECT_EQ(*user, c.user);
        }
    }
    // What a log shows of a refused one carries nothing but letters, digits and dashes.
    EXPECT_EQ(shown_callsign("../\x1b[2J-5"), "?????2J-5");
    // Forty characters come out as 16, so a log line stays bounded whatever the remote sends.
    EXPECT_EQ(shown_callsign(std::string(40, 'A')).size(), 16u);
}

}  // namespace
}  // namespace korvax::ax25
