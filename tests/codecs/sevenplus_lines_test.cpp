/*
 * Pins down the line-level pieces of the coder one at a time: the 216-character alphabet, the CRC,
 * the code line that packs 62 bytes and a 9-bit number, the header line and its long-name line,
 * single-fault repair, and the three ways a file name is shortened. Expected strings are either
 * written out literally or built with from_hex. Most cases encode a line, change it and read it
 * back, so each check rests only on encode, decode and repair agreeing with a fixed layout.
 * Nothing here touches files; all input is strings and 62-byte arrays.
 */
#include "codecs/sevenplus_lines.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace korvax::codecs::sevenplus {
namespace {

// Turns each pair of hex digits into one byte, so expected lines holding bytes above 0x7F can be
// written as plain text; a lone last digit is dropped by the i + 1 bound.
std::string from_hex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// Byte i holds i, so every byte of the line differs from its neighbours and a bit moved to the
// wrong place changes a value that the decode comparison catches.
LineBytes counting_bytes() {
    LineBytes bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
    return bytes;
}

TEST(SevenPlusAlphabetTest, TwoHundredSixteenCharactersInOrderAndNothingElse) {
    struct Case {
        unsigned value;
        unsigned char c;
    };
    // The pairs sit on the edges of the alphabet's runs: values 0..8 are 0x21..0x29, 9..92 are
    // 0x2B..0x7E, 93..109 are 0x80..0x90, 110 is 0x92 and 111..215 are 0x94..0xFC, which makes 9 +
    // 84 + 17 + 1 + 105 = 216 characters.
    for (const Case& k :
         {Case{0, 0x21}, Case{8, 0x29}, Case{9, 0x2B}, Case{92, 0x7E}, Case{93, 0x80},
          Case{109, 0x90}, Case{110, 0x92}, Case{111, 0x94}, Case{215, 0xFC}}) {
        EXPECT_EQ(code_char(k.value), k.c) << k.value;
        EXPECT_EQ(code_value(k.c), k.value) << k.value;
    }
    // 216 distinct characters for 216 values, each mapping back to its own value, shows code_char
    // and code_value undo each other over the whole range.
    std::set<unsigned char> seen;
    for (unsigned v = 0; v < 216; ++v) {
        seen.insert(code_char(v));
        EXPECT_EQ(code_value(code_char(v)), v);
    }
    EXPECT_EQ(seen.size(), 216u);
    // Bytes below and above the runs and the four gaps between them (0x2A, 0x7F, 0x91, 0x93) all
    // read as kInvalidCode.
    for (const unsigned char c : {0x00, 0x20, 0x2A, 0x7F, 0x91, 0x93, 0xFD, 0xFF}) {
        EXPECT_EQ(code_value(c), kInvalidCode) << int(c);
    }
}

TEST(SevenPlusCrcTest, AugmentedUpdateIsTheMessageDivisionOfXmodem) {
    // Fed two zero bytes more, the augmented form gives the plain CRC of the message.
    EXPECT_EQ(crc_of(std::string("123456789") + std::string(2, '\0')), 0x31C3);
    // Nothing fed in returns the start value, so the one-argument crc_of starts from zero.
    EXPECT_EQ(crc_of(""), 0);
}

TEST(SevenPlusCodeLineTest, MatchesTheLayoutWorkedOutByHand) {
    // Bytes 0..61 as line 5, computed apart from this coder.
    const std::string expected = from_hex(
        "e6bd21216372518f9e4d8dc6216e45739dd6a8ed32f82ba4b925e66eeb963e4fc65ce93b5b40ac309a34bb"
        "978d61ca5b63d0e9e1f1864c9e345e94d9aab2f0838a31239460");
    const std::string line = encode_code_line(counting_bytes(), 5);
    EXPECT_EQ(line, expected);
    // Reading the line back must give the number and all 62 bytes, and the check characters
    // written by encode_code_line must pass line_checksum_ok.
    const auto decoded = decode_code_line(line);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->number, 5u);
    EXPECT_EQ(decoded->bytes, counting_bytes());
    EXPECT_TRUE(line_checksum_ok(line));
}

// A 31-byte half holds 248 bits, read as eight 31-bit numbers from its top bit down; each number
// becomes four base-216 digits written lowest first, so the first half fills characters 0..31 and
// the second 32..63.
TEST(SevenPlusCodeLineTest, CutsEachHalfIntoThirtyOneBitNumbersFromTheTop) {
    LineBytes bytes{};
    bytes[0] = 0x80;  // the top bit of the first half: 2^30 in the first number
    bytes[30] = 1;    // the bottom bit of the first half: 1 in the eighth number
    const std::string line = encode_code_line(bytes, 0);
    // 2^30 is 208 + 2*216 + 118*216^2 + 106*216^3.
    EXPECT_EQ(line.substr(0, 4), "\xF5\x23\x9B\x8D");
    // The eighth number starts at 7 * 4 = 28: digit 1 is 0x22, and its three zero digits are 0x21
    // each.
    EXPECT_EQ(line.substr(28, 4), "\x22\x21\x21\x21");
    EXPECT_EQ(line.substr(32, 32), std::string(32, '\x21'));  // the second half is all zero
}

TEST(SevenPlusCodeLineTest, LineNumbersHaveNineBits) {
    const LineBytes bytes = counting_bytes();
    // Only the low nine bits survive: 512 comes back as 0 and 700 as 700 - 512 = 188.
    for (const auto& [given, read] : {std::pair{0u, 0u}, {511u, 511u}, {512u, 0u}, {700u, 188u}}) {
        const auto decoded = decode_code_line(encode_code_line(bytes, given));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->number, read) << given;
    }
}

TEST(SevenPlusCodeLineTest, DataChecksumDecidesAndTrailingTextIsIgnored) {
    const std::string line = encode_code_line(counting_bytes(), 3);
    std::string changed = line;
    // Moving one data character to the next value must make decode_code_line refuse the line,
    // since the data check no longer holds.
    changed[20] = static_cast<char>(code_char(code_value(changed[20]) + 1));
    EXPECT_FALSE(decode_code_line(changed));
    // Only the line checksum broken, or junk after the line: the data still checks.
    std::string checksum_hit = line;
    // Character 68 belongs to the line checksum, which decoding does not need; characters after
    // the 69th are passed over, while a line cut to 66 characters has lost checks that decoding
    // does need.
    checksum_hit[68] = static_cast<char>(code_char(code_value(checksum_hit[68]) + 1));
    EXPECT_TRUE(decode_code_line(checksum_hit));
    EXPECT_TRUE(decode_code_line(line + "  trailing"));
    EXPECT_FALSE(decode_code_line(line.substr(0, 66)));
}

TEST(SevenPlusHeaderTest, LayoutFieldsAndChecks) {
    HeaderFields fields;
    fields.part = 1;
    fields.parts = 2;
    fields.name = "FOO.ZIP";
    fields.size = 100;
    fields.data_chars = 64;
    fields.lines_per_part = 1;
    // Fields are fixed width: part and parts as three decimal digits, the name padded to twelve
    // characters plus a blank, the size as seven decimal digits, data_chars as four hex digits (64
    // is 0040) and lines_per_part as three hex digits.
    const std::string line = make_header_line(fields);
    EXPECT_EQ(line,
              " go_7+. 001 of 002 FOO.ZIP      0000100 0040 001 (7PLUS v1.6) \xB0\xB1\xB2\xDB" +
                  from_hex("bdc178"));
    // The header has the length of a code line and ends in the same check character and line
    // checksum, so both checks apply to it.
    EXPECT_EQ(line.size(), kLineLength);
    EXPECT_TRUE(check_char_ok(line));
    EXPECT_TRUE(line_checksum_ok(line));
    EXPECT_FALSE(has_extended_name_flag(line));

    const auto parsed = parse_header(line);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->part, 1);
    EXPECT_EQ(parsed->parts, 2);
    EXPECT_EQ(parsed->name, "FOO.ZIP");
    EXPECT_EQ(parsed->size, 100);
    EXPECT_EQ(parsed->data_chars, 64u);
    EXPECT_EQ(parsed->lines_per_part, 1u);

    // Refused in turn: a header without lines_per_part, a part given as a letter, a negative size,
    // a twenty-digit size beyond what 64 bits hold, and a data_chars with a digit outside hex.
    for (const char* bad :
         {" go_7+. 001 of 002 FOO.ZIP 0000100 0040", " go_7+. x of 002 A 1 40 1",
          " go_7+. 001 of 002 A -1 40 1", " go_7+. 1 of 2 A 99999999999999999999 40 1",
          " go_7+. 001 of 002 A 1 4G 1"}) {
        EXPECT_FALSE(parse_header(bad)) << bad;
    }
}

TEST(SevenPlusHeaderTest, ExtendedNameLine) {
    // The name runs from the leading '/' up to the trailing slashes and is cut to 60 characters;
    // nothing between the slashes, or no leading '/', gives no name at all.
    EXPECT_EQ(parse_extended_name("/My Long Name.jpeg//////"), "My Long Name.jpeg");
    EXPECT_EQ(parse_extended_name("/" + std::string(70, 'x')), std::string(60, 'x'));
    EXPECT_FALSE(parse_extended_name("//////"));
    EXPECT_FALSE(parse_extended_name("name/"));
}

// One character changed, lost or doubled anywhere in a code line or a header: the line comes
// back as it was. The places are all code characters in the header too, blanks could not be
// put back.
TEST(SevenPlusRepairTest, UndoesOneChangedLostOrDoubledCharacter) {
    // A header and a code line numbered 77 are each damaged in three ways at seven places, and
    // every one of the 42 damaged lines must come back exact.
    const HeaderFields fields{3, 9, "PICTURE.JPG", 40000, 0x1000, 0x40};
    const std::string header = make_header_line(fields);
    const std::string code = encode_code_line(counting_bytes(), 77);
    // A fixed seed keeps the changed values the same on every run.
    std::mt19937 random(7);
    for (const auto& [original, kind] :
         {std::pair{code, LineKind::kCode}, std::pair{header, LineKind::kHeader}}) {
        // 1, 17 and 33 lie in the data, 63 is its last character and 64..66 follow it, so the
        // repair is tried on both halves and on the characters after them.
        for (const std::size_t at : {1u, 17u, 33u, 63u, 64u, 65u, 66u}) {
            ASSERT_NE(code_value(original[at]), kInvalidCode);
            std::string changed = original;
            // Adding 1..200 and wrapping at 216 never lands on the old value, so the character
            // really changes.
            changed[at] =
                static_cast<char>(code_char((code_value(changed[at]) + 1 + random() % 200) % 216));
            std::string lost = original;
            lost.erase(at, 1);
            std::string doubled = original;
            doubled.insert(at, 1, original[at]);
            for (const auto& damaged : {changed, lost, doubled}) {
                const auto repaired = repair_line(damaged, kind);
                ASSERT_TRUE(repaired) << "at " << at << " size " << damaged.size();
                EXPECT_EQ(*repaired, original) << "at " << at << " size " << damaged.size();
            }
        }
    }
}

TEST(SevenPlusRepairTest, LeavesWhatItCannotMend) {
    const std::string code = encode_code_line(counting_bytes(), 1);
    std::string twice = code;
    // Two changed characters are more than one repair undoes, so no line comes back.
    twice[5] = static_cast<char>(code_char(code_value(twice[5]) + 1));
    twice[40] = static_cast<char>(code_char(code_value(twice[40]) + 1));
    EXPECT_FALSE(repair_line(twice, LineKind::kCode));
    // Nine characters short, or two too many, is more than one lost or doubled character can
    // explain.
    EXPECT_FALSE(repair_line(code.substr(0, 60), LineKind::kCode));
    EXPECT_FALSE(repair_line(code + "xx", LineKind::kCode));
    std::string bad_checksum = code;
    // With a blank in the line checksum as well, the changed character at 10 is not mended.
    bad_checksum[67] = ' ';
    bad_checksum[10] = static_cast<char>(code_char(code_value(bad_checksum[10]) + 1));
    EXPECT_FALSE(repair_line(bad_checksum, LineKind::kCode));
    // An empty line is refused rather than rebuilt.
    EXPECT_FALSE(repair_line("", LineKind::kHeader));
}

TEST(SevenPlusNamesTest, HeaderNamesAreCleanEightDotThree) {
    struct Case {
        const char* given;
        const char* header;
    };
    // Header names are upper-cased, lose any directory of either separator and the characters
    // dropped here (blanks, '*', the two bytes of a UTF-8 letter), and split at the last dot: the
    // base is cut to eight characters and the extension to three, so 'archive.tar' loses its inner
    // dot and becomes ARCHIVET, and an empty base turns into NONAME.
    for (const Case& k :
         {Case{"photo.jpg", "PHOTO.JPG"},
          Case{"/home/op/a very long file name.jpeg", "AVERYLON.JPE"},
          Case{"archive.tar.gz", "ARCHIVET.GZ"}, Case{"dos\\path\\WIN.EXE", "WIN.EXE"},
          Case{".profile", "PROFILE"}, Case{"caf\xC3\xA9 menu.txt", "CAFMENU.TXT"},
          Case{"name.", "NAME"}, Case{"***.$$$", "NONAME.$$$"}, Case{"", "NONAME"}}) {
        EXPECT_EQ(header_file_name(k.given), k.header) << k.given;
    }
}

TEST(SevenPlusNamesTest, PartFileNames) {
    struct Case {
        const char* given;
        const char* base;
    };
    // Part base names are lower-cased, lose the directory and the part after the last dot, and
    // keep letters and digits: blanks, '+', brackets, inner dots and control bytes go, and an
    // empty result gives 'noname'.
    for (const Case& k : {Case{"Photo.JPG", "photo"}, Case{"dir/My File+[1].zip", "myfile1"},
                          Case{"a.b.c", "ab"}, Case{"x\x01y", "xy"}, Case{"+++", "noname"}}) {
        EXPECT_EQ(part_base_name(k.given), k.base) << k.given;
    }
    // A single part ends in .7pl; otherwise .p and the part number as two lower-case hex digits,
    // so part 10 is p0a and 255 is pff.
    EXPECT_EQ(part_file_name("photo", 1, 1), "photo.7pl");
    EXPECT_EQ(part_file_name("photo", 1, 20), "photo.p01");
    EXPECT_EQ(part_file_name("photo", 10, 20), "photo.p0a");
    EXPECT_EQ(part_file_name("photo", 255, 255), "photo.pff");
}

TEST(SevenPlusNamesTest, ReceivedNamesStayInTheirDirectory) {
    struct Case {
        const char* given;
        const char* safe;
    };
    // Received names keep only the last step of a path with either separator and lose their
    // leading dots, a line feed becomes '_', and '.' or '..' leave an empty name; blanks inside
    // the name stay.
    for (const Case& k :
         {Case{"../../etc/passwd", "passwd"}, Case{"..", ""}, Case{".", ""},
          Case{"..\\..\\autoexec.bat", "autoexec.bat"}, Case{"a\nb", "a_b"},
          Case{"...hidden", "hidden"}, Case{"My Picture.jpeg", "My Picture.jpeg"}}) {
        EXPECT_EQ(safe_file_name(k.given), k.safe) << k.given;
    }
}

}  // namespace
}  // namespace korvax::codecs::sevenplus
