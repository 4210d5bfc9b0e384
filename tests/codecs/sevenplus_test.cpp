/*
 * Runs the whole coder through real files in temporary directories: encoding a file into parts,
 * decoding parts back to the exact bytes, error reports and correction files for lost lines,
 * joining reports, and pulling parts and reports out of a captured session. SevenPlusTest owns a
 * TempDir used as both input and output place, and a SevenPlusMessages that gathers user messages
 * until a case clears them. Many cases damage encoded files on purpose, then restore line checks
 * with seal or the text CRC with protect where the damage must look genuine.
 * SevenPlusCorrectionTest builds a three-part set in SetUp.
 */
#include "codecs/sevenplus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "codecs/sevenplus_lines.h"
#include "temp_dir.h"

namespace korvax::codecs {
namespace {

using test_support::TempDir;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;
namespace fs = std::filesystem;
namespace sp = sevenplus;

// Same seed, same bytes, so a case can build its data again; only the low eight bits of each draw
// are kept.
std::string random_bytes(std::size_t size, std::uint32_t start) {
    std::mt19937 random(start);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
    return bytes;
}

// Splits on CRLF only, so a lone CR or LF stays inside a line; a final CRLF adds no empty last
// line, and empty text gives no lines.
std::vector<std::string> split_crlf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

// Ends every line, the last one too, with CRLF, the form the coder's own output is checked to
// have.
std::string join_crlf(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\r\n";
    return text;
}

// A header or name line made whole again after a test changed it on purpose.
std::string seal(std::string line) {
    // Keeps the first 66 characters (a shorter line would be padded with NUL bytes), then appends
    // the check character, crc_of of those 66 modulo 216, and the line checksum of all 67 as two
    // base-216 digits, low first: a checksum of 1000 is written as 136 and 4.
    line.resize(66);
    line.push_back(static_cast<char>(sp::code_char(sp::crc_of(line) % 216)));
    const std::uint16_t checksum = sp::line_checksum(line);
    line.push_back(static_cast<char>(sp::code_char(checksum % 216)));
    line.push_back(static_cast<char>(sp::code_char(checksum / 216)));
    return line;
}

// A text with its CRC protection, as error reports and correction files carry it.
std::vector<std::string> protect(const std::string& name, std::vector<std::string> body) {
    // crc_of is chained over the body lines without their line ends, each call starting from the
    // previous value; the go_text line and the CRC line itself stay outside it, and the CRC is
    // written as four upper-case hex digits.
    std::uint16_t crc = 0;
    for (const auto& line : body) crc = sp::crc_of(line, crc);
    char crc_text[16];
    std::snprintf(crc_text, sizeof crc_text, "CRC %04X", crc);
    body.insert(body.begin(), " go_text. " + name);
    body.push_back(crc_text);
    body.push_back(" stop_text.");
    return body;
}

// Steps to the next alphabet value and wraps 215 back to 0, so the result is always a code
// character and differs from the one given.
char next_code_char(char c) {
    return static_cast<char>(
        sp::code_char((sp::code_value(static_cast<unsigned char>(c)) + 1) % 216));
}

// Each test gets its own TempDir and one SevenPlusMessages whose lines pile up across coder calls
// until the test clears them.
class SevenPlusTest : public ::testing::Test {
  protected:
    fs::path path(const std::string& name) const { return dir.file(name); }

    // Writes the bytes under name and encodes that file into the same directory; a section of 0
    // and an empty end_string keep the defaults the cases below rely on: parts as large as the
    // 512-line cap allows, and nothing after the stop line.
    SevenPlusStatus encode(const std::string& name, const std::string& bytes,
                           std::size_t section = 0, const std::string& end_string = {}) {
        dir.write(name, bytes);
        SevenPlusEncodeOptions options;
        options.section_size = section;
        options.end_string = end_string;
        return encode_7plus(path(name), dir.home(), options, messages);
    }
    // Decodes starting from the named part or correction file, writing whatever results into the
    // same directory.
    SevenPlusStatus decode(const std::string& name) {
        return decode_7plus(path(name), dir.home(), messages);
    }
    std::vector<std::string> lines_of(const std::string& name) const {
        return split_crlf(dir.read(name));
    }
    void write_lines(const std::string& name, const std::vector<std::string>& lines) const {
        dir.write(name, join_crlf(lines));
    }
    // Names in the directory that the coder should not have left there.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> found;
        for (const auto& name : dir.names()) {
            if (name.starts_with(".7plus-")) found.push_back(name);
        }
        return found;
    }

    TempDir dir;
    SevenPlusMessages messages;
};

// ---------------------------------------------------------------------------------------------
// Encoding

TEST_F(SevenPlusTest, SmallFilesGiveOneCodeLinePerSixtyTwoBytes) {
    struct Case {
        std::size_t size;
        std::size_t code_lines;
        const char* fields;
    };
    // Each code line carries 62 bytes, so 63 bytes need two; data_chars counts 64 characters per
    // line in hex (two lines is 0080) and lines_per_part is the line count in hex.
    for (const Case& k : {Case{1, 1, "0000001 0040 001"}, Case{61, 1, "0000061 0040 001"},
                          Case{62, 1, "0000062 0040 001"}, Case{63, 2, "0000063 0080 002"},
                          Case{124, 2, "0000124 0080 002"}}) {
        // The messages gathered by the previous case would otherwise precede this case's single
        // progress line.
        messages.lines.clear();
        ASSERT_EQ(encode("data.bin", random_bytes(k.size, 1)), SevenPlusStatus::kOk);
        const std::string text = dir.read("data.7pl");
        const auto lines = split_crlf(text);
        // A single part gets the lower-case base and .7pl, and holds the code lines plus a header
        // and a stop line.
        ASSERT_EQ(lines.size(), k.code_lines + 2) << k.size;
        EXPECT_EQ(lines[0].substr(0, 31), " go_7+. 001 of 001 DATA.BIN    ");
        EXPECT_EQ(lines[0].substr(32, 16), k.fields);
        // The header and every code line are 69 characters; the stop line is shorter and checked
        // on its own.
        for (std::size_t i = 0; i <= k.code_lines; ++i) EXPECT_EQ(lines[i].size(), 69u);
        EXPECT_EQ(lines.back(), " stop_7+. (DATA.7PL)");
        // One LF per line and CRLF as the last two bytes show every line, the stop line included,
        // ends in CRLF.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<long>(lines.size()));
        EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
        EXPECT_THAT(messages.lines, ElementsAre("Writing 'data.7pl'"));
    }
}

TEST_F(SevenPlusTest, SectionSizeIsRoundedToWholeLinesAndCappedAtFiveHundredTwelve) {
    struct Case {
        std::size_t size;
        std::size_t section;
        int parts;
        const char* lines_per_part;
    };
    // Sections are cut to whole 62-byte lines, so 100 works as 62 and 200 bytes need four parts;
    // 4092 is 66 lines (042); zero, larger than the file, or under one line gives one part; and no
    // part exceeds 512 lines (200), so 100000 bytes, 1613 lines, need four parts even when 40000
    // asks for 645 lines each.
    for (const Case& k : {Case{200, 100, 4, "001"},     // used as 62
                          Case{5000, 4092, 2, "042"},   // the dialog's offer, 66 lines
                          Case{5000, 0, 1, "051"},      // one part
                          Case{5000, 10000, 1, "051"},  // larger than the file: one part
                          Case{63, 61, 1, "002"},       // below one line: one part
                          Case{100000, 0, 4, "200"},    // one part would need 1613 lines
                          Case{100000, 40000, 4, "200"}}) {
        // A fresh directory per case keeps one case's parts out of the next count, which includes
        // data.bin itself, hence parts + 1.
        TempDir fresh;
        fresh.write("data.bin", random_bytes(k.size, 2));
        SevenPlusEncodeOptions options;
        options.section_size = k.section;
        ASSERT_EQ(encode_7plus(fresh.file("data.bin"), fresh.home(), options, messages),
                  SevenPlusStatus::kOk);
        EXPECT_EQ(fresh.names().size(), static_cast<std::size_t>(k.parts) + 1) << k.size;
        for (int part = 1; part <= k.parts; ++part) {
            const std::string name = sp::part_file_name("data", part, k.parts);
            const auto lines = split_crlf(fresh.read(name));
            ASSERT_FALSE(lines.empty()) << name;
            char numbers[32];
            std::snprintf(numbers, sizeof numbers, "%03d of %03d", part, k.parts);
            // Characters 8..17 hold 'nnn of nnn' and 45..47 lines_per_part, which every part
            // repeats, the shorter last one too.
            EXPECT_EQ(lines[0].substr(8, 10), numbers);
            EXPECT_EQ(lines[0].substr(45, 3), k.lines_per_part) << k.size << " " << k.section;
            // Header and stop line excluded, no part's code lines exceed the cap.
            EXPECT_LE(lines.size() - 2, 512u);
            EXPECT_EQ(lines.back(), " stop_7+. (" + sp::to_upper(name) + ")");
        }
    }
}

TEST_F(SevenPlusTest, MultiPartNamesAndProgress) {
    // 300 bytes in 124-byte sections make parts of 124, 124 and 52 bytes; the part files take the
    // lower-cased base without blanks, while the header carries the cut name HOLIDAYS.JPG.
    ASSERT_EQ(encode("Holiday Snap.JPG", random_bytes(300, 3), 124, "73 de G4ABC"),
              SevenPlusStatus::kOk);
    // With more than one part, progress names each part instead of the file.
    EXPECT_THAT(messages.lines,
                ElementsAre("Writing 001 of 003", "Writing 002 of 003", "Writing 003 of 003"));
    const auto last = lines_of("holidaysnap.p03");
    ASSERT_EQ(last.size(), 4u);  // 300 - 248 = 52 bytes: one line
    EXPECT_EQ(last[0].substr(0, 49), " go_7+. 003 of 003 HOLIDAYS.JPG 0000300 0040 002 ");
    EXPECT_EQ(last[2], " stop_7+. (HOLIDAYSNAP.P03)");
    // The end_string is written as its own line after the stop line.
    EXPECT_EQ(last[3], "73 de G4ABC");
    // Part 1 holds two lines, 0080 characters, while part 3 with one line still gives 002 as lines
    // per part.
    EXPECT_EQ(lines_of("holidaysnap.p01")[0].substr(40, 4), "0080");
}

TEST_F(SevenPlusTest, MoreThanTwoHundredFiftyFivePartsAreRefused) {
    // 256 sections of 62 bytes are one part too many; the refusal comes before any writing, so not
    // even big.p01 exists.
    EXPECT_EQ(encode("big.bin", random_bytes(256 * 62, 4), 62), SevenPlusStatus::kTooManyParts);
    EXPECT_THAT(messages.lines, ElementsAre("Too many parts - Choose bigger section size"));
    EXPECT_FALSE(dir.exists("big.p01"));

    // 255 parts are still allowed, and the last is named with hex ff, so part names never reach
    // three digits.
    EXPECT_EQ(encode("big.bin", random_bytes(255 * 62, 4), 62), SevenPlusStatus::kOk);
    EXPECT_TRUE(dir.exists("big.pff"));
    EXPECT_FALSE(dir.exists("big.p100"));
    // With the cap, a file past 255 full parts cannot be sent in one part either.
    EXPECT_EQ(encode("huge.bin", random_bytes(255 * 31744 + 1, 4)), SevenPlusStatus::kTooManyParts);
}

TEST_F(SevenPlusTest, EncodingFailures) {
    // An empty input counts as not found, and no output file is made for it.
    EXPECT_EQ(encode("empty.bin", ""), SevenPlusStatus::kNotFound);
    EXPECT_THAT(messages.lines, ElementsAre("'empty.bin' is empty - nothing to encode"));
    EXPECT_FALSE(dir.exists("empty.7pl"));

    messages.lines.clear();
    SevenPlusEncodeOptions options;
    EXPECT_EQ(encode_7plus(path("absent.bin"), dir.home(), options, messages),
              SevenPlusStatus::kNotFound);
    // A missing input is reported by the full path as given.
    EXPECT_THAT(messages.lines, ElementsAre("'" + path("absent.bin").string() + "' not found"));

    messages.lines.clear();
    dir.write("data.bin", "x");
    // A missing output directory only fails once writing starts, so the progress line comes before
    // the error.
    EXPECT_EQ(encode_7plus(path("data.bin"), path("no-such-dir"), options, messages),
              SevenPlusStatus::kWriteError);
    EXPECT_THAT(messages.lines, ElementsAre("Writing 'data.7pl'", "Write error"));
}

TEST_F(SevenPlusTest, InMemoryPartsMatchTheFilesAndYieldPerLine) {
    // Counts code_line_done calls, which the coder makes once for each code line it writes.
    struct Counter : SevenPlusMessages {
        void code_line_done() override { ++lines_done; }
        int lines_done = 0;
    } counter;
    const std::string bytes = random_bytes(1000, 5);
    SevenPlusEncodeOptions options;
    // 620 bytes is 10 lines per part, so 1000 bytes split into 620 and 380, and 380 needs 7 lines:
    // 17 callbacks.
    options.section_size = 620;
    // part_base takes the place of the name derived from the file, so the parts are req12.p01 and
    // req12.p02.
    options.part_base = "req12";
    const auto encoded = encode_7plus_parts(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
        "area/data.bin", options, counter);
    ASSERT_EQ(encoded.status, SevenPlusStatus::kOk);
    ASSERT_EQ(encoded.parts.size(), 2u);
    EXPECT_EQ(encoded.parts[1].file_name, "req12.p02");
    EXPECT_EQ(counter.lines_done, 17);  // 10 + 7 code lines

    ASSERT_EQ(encode("data.bin", bytes, 620), SevenPlusStatus::kOk);
    const auto file_lines = lines_of("data.p01");
    const auto memory_lines = split_crlf(encoded.parts[0].text);
    ASSERT_EQ(file_lines.size(), memory_lines.size());
    // All lines but the stop line match the file-based encoding, so the directory in
    // 'area/data.bin' leaves no trace in the header; only the stop line, naming REQ12.P01,
    // differs.
    EXPECT_TRUE(std::equal(file_lines.begin(), file_lines.end() - 1, memory_lines.begin()));
    EXPECT_EQ(memory_lines.back(), " stop_7+. (REQ12.P01)");
}

// ---------------------------------------------------------------------------------------------
// Decoding

TEST_F(SevenPlusTest, RoundTripsAreByteExact) {
    struct Case {
        std::size_t size;
        std::size_t section;
        int parts;
    };
    // Part counts follow from 62-byte lines and the 512-line cap: 5000 bytes at 62 per part make
    // 81 parts, 100000 at 4092 make 25, and 8000000 with no section size need 8000000 / 31744,
    // about 252.02, so 253 parts; sections of 31744 and 1000000 both end up at 512 lines.
    for (const Case& k :
         {Case{1, 0, 1}, Case{61, 0, 1}, Case{62, 0, 1}, Case{63, 0, 1}, Case{63, 62, 2},
          Case{5000, 62, 81}, Case{5000, 4092, 2}, Case{5000, 0, 1}, Case{100000, 4092, 25},
          Case{100000, 0, 4}, Case{100000, 31744, 4}, Case{100000, 1000000, 4},
          Case{8000000, 0, 253}}) {
        TempDir fresh;
        // Seeding with the size gives each case different bytes.
        const std::string bytes = random_bytes(k.size, static_cast<std::uint32_t>(k.size));
        fresh.write("data.bin", bytes);
        SevenPlusEncodeOptions options;
        options.section_size = k.section;
        SevenPlusMessages quiet;
        ASSERT_EQ(encode_7plus(fresh.file("data.bin"), fresh.home(), options, quiet),
                  SevenPlusStatus::kOk);
        // With the source gone, the file read later can only come from decoding, and the directory
        // holds nothing but the parts.
        fs::remove(fresh.file("data.bin"));
        EXPECT_EQ(fresh.names().size(), static_cast<std::size_t>(k.parts));
        // Any part of the set names it.
        const std::string given = sp::part_file_name("data", k.parts, k.parts);
        quiet.lines.clear();
        ASSERT_EQ(decode_7plus(fresh.file(given), fresh.home(), quiet), SevenPlusStatus::kOk)
            << k.size << " " << k.section << ": " << ::testing::PrintToString(quiet.lines);
        EXPECT_EQ(fresh.read("data.bin"), bytes) << k.size << " " << k.section;
        // A successful decode gives exactly two messages, the second with the size in decimal.
        EXPECT_THAT(quiet.lines, ElementsAre("Decoding successful!",
                                             "'data.bin', " + std::to_string(k.size) + " bytes"));
    }
}

TEST_F(SevenPlusTest, OneDamagedCharacterPerLineIsRepaired) {
    const std::string bytes = random_bytes(1000, 6);
    ASSERT_EQ(encode("data.bin", bytes), SevenPlusStatus::kOk);
    auto lines = lines_of("data.7pl");
    lines[0][20] = next_code_char(lines[0][20]);    // header: the name
    lines[3][10] = next_code_char(lines[3][10]);    // changed
    lines[6].erase(30, 1);                          // lost
    lines[10].insert(50, 1, lines[10][50]);         // doubled
    lines[12][67] = next_code_char(lines[12][67]);  // only the line checksum
    lines[14] += "   ";                             // blanks added by a mail system
    write_lines("data.7pl", lines);
    fs::remove(path("data.bin"));
    messages.lines.clear();
    ASSERT_EQ(decode("data.7pl"), SevenPlusStatus::kOk) << ::testing::PrintToString(messages.lines);
    EXPECT_EQ(dir.read("data.bin"), bytes);
}

TEST_F(SevenPlusTest, RepeatedAndStrayLinesArePassedOver) {
    const std::string bytes = random_bytes(1000, 14);  // 17 lines
    ASSERT_EQ(encode("data.bin", bytes), SevenPlusStatus::kOk);
    auto lines = lines_of("data.7pl");
    const sp::LineBytes zeros{};
    lines.insert(lines.begin() + 18, sp::encode_code_line(zeros, 2));   // behind
    lines.insert(lines.begin() + 12, sp::encode_code_line(zeros, 17));  // past the end
    lines.insert(lines.begin() + 6, lines[5]);                          // repeated
    lines.insert(lines.begin() + 1, "Subject: a note from the forwarding station");
    write_lines("data.7pl", lines);
    fs::remove(path("data.bin"));
    messages.lines.clear();
    ASSERT_EQ(decode("data.7pl"), SevenPlusStatus::kOk) << ::testing::PrintToString(messages.lines);
    EXPECT_EQ(dir.read("data.bin"), bytes);
}

TEST_F(SevenPlusTest, EveryKindOfLineEndIsRead) {
    const std::string bytes = random_bytes(700, 7);
    ASSERT_EQ(encode("data.bin", bytes), SevenPlusStatus::kOk);
    const auto lines = lines_of("data.7pl");
    // Line ends are taken from the list in turn, so the mixed case cycles CRLF, LF and CR.
    auto joined = [&](const std::vector<std::string>& ends) {
        std::string text;
        for (std::size_t i = 0; i < lines.size(); ++i) text += lines[i] + ends[i % ends.size()];
        return text;
    };
    // The last text adds a 0x1A byte and text after it, none of which may be read as part of the
    // file.
    for (const auto& text : {joined({"\n"}), joined({"\r"}), joined({"\r\n", "\n", "\r"}),
                             joined({"\r\n"}) + "\x1A" + "garbage after the end of the text"}) {
        dir.write("data.7pl", text);
        fs::remove(path("data.bin"));
        messages.lines.clear();
        ASSERT_EQ(decode("data.7pl"), SevenPlusStatus::kOk)
            << ::testing::PrintToString(messages.lines);
        EXPECT_EQ(dir.read("data.bin"), bytes);
    }
}

TEST_F(SevenPlusTest, StrippedBitEightIsDetected) {
    ASSERT_EQ(encode("data.bin", random_bytes(500, 8)), SevenPlusStatus::kOk);
    std::string text = dir.read("data.7pl");
    // Clearing the top bit of every byte changes every alphabet character from 0x80 up; the
    // decoder names that one cause, with a single message, and writes nothing.
    for (char& c : text) c = static_cast<char>(c & 0x7F);
    dir.write("data.7pl", text);
    fs::remove(path("data.bin"));
    messages.lines.clear();
    EXPECT_EQ(decode("data.7pl"), SevenPlusStatus::kBit8Stripped);
    EXPECT_THAT(messages.lines, ElementsAre("'data.7pl': Bit 8 has been stripped! Can't decode"));
    EXPECT_FALSE(dir.exists("data.bin"));
}

TEST_F(SevenPlusTest, BrokenSetsStopWithTheirCodeAndLeaveNoOutput) {
    struct Case {
        const char* what;
        SevenPlusStatus status;
        const char* message;
    };
    // 200 and 201 bytes both need four 62-byte parts, so other.p02 has the right form but belongs
    // to another file.
    const std::string bytes = random_bytes(200, 9);
    const std::string other = random_bytes(201, 9);
    for (const Case& k :
         {Case{"no part 2", SevenPlusStatus::kNotFound, "'data.p02': Not found"},
          Case{"no header", SevenPlusStatus::kNoStartLine, "'data.p02': 7PLUS-startline not found"},
          Case{"part 3 as 2", SevenPlusStatus::kPartMissing,
               "'data.p02': File does not contain part 002"},
          Case{"other file", SevenPlusStatus::kHeaderCorrupted,
               "'data.p02': Header is corrupted - Can't continue"},
          Case{"no parts", SevenPlusStatus::kNotFound, "'data.p01': Not found"}}) {
        TempDir fresh;
        SevenPlusEncodeOptions options;
        options.section_size = 62;
        fresh.write("data.bin", bytes);
        fresh.write("other.bin", other);
        ASSERT_EQ(encode_7plus(fresh.file("data.bin"), fresh.home(), options, messages),
                  SevenPlusStatus::kOk);
        ASSERT_EQ(encode_7plus(fresh.file("other.bin"), fresh.home(), options, messages),
                  SevenPlusStatus::kOk);
        // The source is removed so the final loop can show no output was written.
        fs::remove(fresh.file("data.bin"));
        const std::string what = k.what;
        // Each case spoils part 2 in one way, or removes all four parts, and decoding from
        // data.p01 must stop at the first bad part with one message.
        if (what == "no part 2") fs::remove(fresh.file("data.p02"));
        if (what == "no header") fresh.write("data.p02", "Some text\r\nbut no 7PLUS\r\n");
        if (what == "part 3 as 2") fresh.write("data.p02", fresh.read("data.p03"));
        if (what == "other file") fresh.write("data.p02", fresh.read("other.p02"));
        if (what == "no parts") {
            for (int part = 1; part <= 4; ++part)
                fs::remove(fresh.file(sp::part_file_name("data", part, 4)));
        }
        SevenPlusMessages seen;
        EXPECT_EQ(decode_7plus(fresh.file("data.p01"), fresh.home(), seen), k.status) << what;
        EXPECT_THAT(seen.lines, ElementsAre(k.message)) << what;
        // Only data's parts and other.bin with its parts may remain: no decoded file and no
        // scratch file.
        for (const auto& name : fresh.names()) {
            EXPECT_TRUE(name.starts_with("data.p") || name.starts_with("other.")) << name;
        }
    }
}

TEST_F(SevenPlusTest, HostileHeadersAreRefusedWithoutTakingTheirWord) {
    struct Case {
        sp::HeaderFields fields;
        SevenPlusStatus status;
        const char* message;
    };
    // Every made-up header is followed by one code line of zero bytes numbered 0.
    const std::string line = sp::encode_code_line(sp::LineBytes{}, 0);
    // The headers claim 256 parts, a size far beyond one 62-byte line, size zero, 0xFFF lines per
    // part, part 0, and part 2 of 1; each is refused with its own status and one message.
    for (const Case& k : {Case{{1, 256, "A.BIN", 256 * 62, 64, 1},
                               SevenPlusStatus::kTooManyParts,
                               "More than 255 parts not allowed"},
                          Case{{1, 1, "A.BIN", 9999999, 64, 1},
                               SevenPlusStatus::kHeaderCorrupted,
                               "'a.7pl': Header is corrupted - Can't continue"},
                          Case{{1, 1, "A.BIN", 0, 64, 1},
                               SevenPlusStatus::kHeaderCorrupted,
                               "'a.7pl': Header is corrupted - Can't continue"},
                          Case{{1, 1, "A.BIN", 62 * 0xFFF, 64, 0xFFF},
                               SevenPlusStatus::kHeaderCorrupted,
                               "'a.7pl': Header is corrupted - Can't continue"},
                          Case{{0, 1, "A.BIN", 62, 64, 1},
                               SevenPlusStatus::kHeaderCorrupted,
                               "'a.7pl': Header is corrupted - Can't continue"},
                          Case{{2, 1, "A.BIN", 62, 64, 1},
                               SevenPlusStatus::kPartMissing,
                               "'a.7pl': File does not contain part 001"}}) {
        write_lines("a.7pl", {sp::make_header_line(k.fields), line, " stop_7+. (A.7PL)"});
        messages.lines.clear();
        EXPECT_EQ(decode("a.7pl"), k.status) << k.message;
        EXPECT_THAT(messages.lines, ElementsAre(k.message));
    }
    // Sizes that hang together are believed, but nothing is set aside for them: only the lines
    // that are there are held, and the missing part ends it.
    write_lines("a.7pl", {sp::make_header_line({1, 255, "A.BIN", 255L * 0xFFE * 62, 0, 0xFFE}),
                          line, " stop_7+. (A.7PL)"});
    messages.lines.clear();
    // Only part 1 is in a.7pl, so decoding next asks for a.p02, the name part 2 of a 255-part set
    // gets.
    EXPECT_EQ(decode("a.7pl"), SevenPlusStatus::kNotFound);
    EXPECT_EQ(messages.lines.back(), "'a.p02': Not found");
    // No scratch file is left after the failed decode.
    EXPECT_THAT(leftovers(), ElementsAre());
}

TEST_F(SevenPlusTest, ExtendedNameLine) {
    const std::string bytes = random_bytes(300, 10);
    // Puts '*' at character 65 and restores the line checks, so the flag is the only difference.
    auto flagged = [](const std::string& header) {
        std::string line = header;
        line[65] = '*';
        return seal(line);
    };
    // A name line is '/', the name, then slashes up to 62 characters, then the four characters
    // shown, the last being '*', before seal adds the three checks.
    auto name_line = [](const std::string& name) {
        std::string line = "/" + name + "/";
        line.resize(62, '/');
        return seal(line + "\xB0\xB1\xB2*");
    };
    struct Case {
        const char* name;
        bool damaged;
        const char* output;
        bool message;
    };
    // An intact long name names the output; a damaged one makes the decoder fall back to the
    // header name with a message; '..' leaves no usable name, so the header name is used without
    // one.
    for (const Case& k : {Case{"My Holiday Photo.jpeg", false, "My Holiday Photo.jpeg", false},
                          Case{"My Holiday Photo.jpeg", true, "data.bin", true},
                          Case{"..", false, "data.bin", false}}) {
        TempDir fresh;
        fresh.write("data.bin", bytes);
        // With 124-byte sections the 300 bytes make three parts, and every part gets the flag and
        // its own name line.
        ASSERT_EQ(encode_7plus(fresh.file("data.bin"), fresh.home(), {124, {}, {}}, messages),
                  SevenPlusStatus::kOk);
        fs::remove(fresh.file("data.bin"));
        for (int part = 1; part <= 3; ++part) {
            const std::string part_name = sp::part_file_name("data", part, 3);
            auto lines = split_crlf(fresh.read(part_name));
            lines[0] = flagged(lines[0]);
            std::string name = name_line(k.name);
            // Overwriting characters 3 and 4 after sealing leaves the name line failing its own
            // checks.
            if (k.damaged) name[3] = name[4] = 'x';
            lines.insert(lines.begin() + 1, name);
            fresh.write(part_name, join_crlf(lines));
        }
        SevenPlusMessages seen;
        ASSERT_EQ(decode_7plus(fresh.file("data.p01"), fresh.home(), seen), SevenPlusStatus::kOk)
            << k.name << ::testing::PrintToString(seen.lines);
        EXPECT_EQ(fresh.read(k.output), bytes) << k.name;
        // The fallback message, when it comes, is the first one, ahead of the success lines.
        EXPECT_EQ(!seen.lines.empty() &&
                      seen.lines[0] == "Extended Filename corrupted - Using filename from header",
                  k.message);
    }

    // Other encoders flag every part with no name line after: the code lines stay code lines,
    // damaged or not, and a blank line is no damaged name.
    ASSERT_EQ(encode("data.bin", bytes, 124), SevenPlusStatus::kOk);
    fs::remove(path("data.bin"));
    for (int part = 1; part <= 3; ++part) {
        const std::string part_name = sp::part_file_name("data", part, 3);
        auto lines = lines_of(part_name);
        lines[0] = flagged(lines[0]);
        // Part 1 gets a blank line where a name line would stand, and part 2 a repairable fault in
        // its first code line, which sits in that same place.
        if (part == 1) lines.insert(lines.begin() + 1, "");
        if (part == 2) lines[1][30] = next_code_char(lines[1][30]);
        write_lines(part_name, lines);
    }
    messages.lines.clear();
    ASSERT_EQ(decode("data.p01"), SevenPlusStatus::kOk) << ::testing::PrintToString(messages.lines);
    EXPECT_EQ(dir.read("data.bin"), bytes);
    // No fallback message: a flag with no name line after it is not treated as a damaged name.
    EXPECT_THAT(messages.lines, ElementsAre("Decoding successful!", "'data.bin', 300 bytes"));
}

TEST_F(SevenPlusTest, PartsPastFiveHundredTwelveLinesFromOtherEncoders) {
    // An encoder without the cap numbers a long part's lines modulo 512.
    std::string bytes = random_bytes(600 * 62, 11);
    // One part of 600 lines: data_chars 600 * 64 and lines_per_part 600, beyond the 512 this coder
    // writes itself.
    std::vector<std::string> lines = {
        sp::make_header_line({1, 1, "BIG.BIN", 600 * 62, 600 * 64, 600})};
    for (unsigned i = 0; i < 600; ++i) {
        sp::LineBytes chunk;
        std::copy_n(bytes.begin() + i * 62, 62, chunk.begin());
        lines.push_back(sp::encode_code_line(chunk, i));
    }
    lines.push_back(" stop_7+. (BIG.7PL)");
    write_lines("big.7pl", lines);
    ASSERT_EQ(decode("big.7pl"), SevenPlusStatus::kOk) << ::testing::PrintToString(messages.lines);
    EXPECT_EQ(dir.read("big.bin"), bytes);

    lines.erase(lines.begin() + 1 + 520);
    write_lines("big.7pl", lines);
    messages.lines.clear();
    EXPECT_EQ(decode("big.7pl"), SevenPlusStatus::kDecodeFailed);
    EXPECT_THAT(messages.lines, Contains("Line 520 missing/corrupted in 'big.7pl'."));
    EXPECT_THAT(lines_of("big.err"), Contains("208 FFF"));
}

TEST_F(SevenPlusTest, HeaderNamesAreCutSoTheHeaderReadsBack) {
    const std::string bytes = random_bytes(100, 12);
    // The header name is cut to AVERYLON.JPE while the part file keeps the full lower-cased base;
    // decoding names the output from the header, in lower case.
    ASSERT_EQ(encode("a very long file name.jpeg", bytes), SevenPlusStatus::kOk);
    EXPECT_EQ(lines_of("averylongfilename.7pl")[0].substr(19, 13), "AVERYLON.JPE ");
    ASSERT_EQ(decode("averylongfilename.7pl"), SevenPlusStatus::kOk);
    EXPECT_EQ(dir.read("averylon.jpe"), bytes);
}

// ---------------------------------------------------------------------------------------------
// Error reports and correction files

class SevenPlusCorrectionTest : public SevenPlusTest {
  protected:
    void SetUp() override {
        // 10000 bytes in 4092-byte sections leave 10000 - 8184 = 1816 bytes for part 3, whose last
        // line holds 18 bytes. originals keeps each part's text for comparisons, and the source
        // moves to original.bin so a decoded data.bin can't be the source.
        bytes = random_bytes(10000, 13);
        ASSERT_EQ(encode("data.bin", bytes, 4092), SevenPlusStatus::kOk);  // 66, 66 and 30 lines
        for (int part = 1; part <= 3; ++part) originals.push_back(dir.read(part_name(part)));
        fs::rename(path("data.bin"), path("original.bin"));
        messages.lines.clear();
    }
    static std::string part_name(int part) { return sp::part_file_name("data", part, 3); }
    // Takes away code lines (numbered in the part) and spoils others beyond repair.
    void damage(int part, std::vector<unsigned> remove, std::vector<unsigned> spoil = {}) {
        // Code line n of a part sits at index 1 + n, behind the header; spoiling changes two
        // characters, which is more than one repair undoes.
        auto lines = lines_of(part_name(part));
        for (const unsigned line : spoil) {
            lines[1 + line][5] = next_code_char(lines[1 + line][5]);
            lines[1 + line][40] = next_code_char(lines[1 + line][40]);
        }
        // Spoiling comes first and removal goes from the highest number down, so every index still
        // follows the undamaged numbering.
        std::sort(remove.rbegin(), remove.rend());
        for (const unsigned line : remove) lines.erase(lines.begin() + 1 + line);
        write_lines(part_name(part), lines);
    }
    // Checks the go_text and stop_text frame and the CRC line, then returns just the protected
    // body.
    std::vector<std::string> report_lines(const std::string& name) const {
        auto lines = lines_of(name);
        EXPECT_GE(lines.size(), 4u);
        EXPECT_EQ(lines[0], " go_text. " + sp::to_upper(name));
        EXPECT_EQ(lines.back(), " stop_text.");
        // The CRC line covers everything from the "7PLUS" line on.
        const std::string crc_text = lines[lines.size() - 2];
        std::uint16_t crc = 0;
        // The loop runs from index 1 up to the line before the CRC line.
        for (std::size_t i = 1; i + 2 < lines.size(); ++i) crc = sp::crc_of(lines[i], crc);
        char expected[16];
        std::snprintf(expected, sizeof expected, "CRC %04X", crc);
        EXPECT_EQ(crc_text, expected);
        return {lines.begin() + 1, lines.end() - 2};
    }

    std::string bytes;
    std::vector<std::string> originals;
};

TEST_F(SevenPlusCorrectionTest, MissingLinesGoIntoAnErrorReportAndACorrectionFileMendsThem) {
    damage(1, {3, 7});
    damage(2, {}, {0});
    damage(3, {29});
    EXPECT_EQ(decode("data.p01"), SevenPlusStatus::kDecodeFailed);
    // Three full lines are 3 * 62 = 186 bytes, plus the 18 bytes of part 3's last line, so 10000 -
    // 204 = 9796 were decoded and data.bin is not written.
    EXPECT_THAT(messages.lines,
                ElementsAre("Line 003 missing/corrupted in 'data.p01'.",
                            "Line 007 missing/corrupted in 'data.p01'.",
                            "Line 000 missing/corrupted in 'data.p02'.",
                            "Line 029 missing/corrupted in 'data.p03'.",
                            "Missing/corrupted lines: 4", "Decoding of 'data.bin' not successful",
                            "'data.bin' not written: 9796 of 10000 bytes decoded",
                            "Send error report 'data.err'", "to originator of 'DATA.BIN'",
                            "for correction"));
    EXPECT_FALSE(dir.exists("data.bin"));
    // The report gives the name with lines per part in hex (042 is 66), the size, then for each
    // damaged part its number and lost lines in hex ended by FFF (29 is 01D), and 00 after the
    // last part.
    EXPECT_THAT(report_lines("data.err"),
                ElementsAre("7PLUS error report: DATA.BIN 042", " 10000", "01", "003 007 FFF", "02",
                            "000 FFF", "03", "01D FFF", "00"));

    messages.lines.clear();
    ASSERT_EQ(
        make_7plus_correction_file(path("original.bin"), path("data.err"), dir.home(), messages),
        SevenPlusStatus::kOk);
    EXPECT_THAT(messages.lines, ElementsAre("Writing 'data.cor'"));
    const auto original_line = [&](int part, unsigned line) {
        return split_crlf(originals[static_cast<std::size_t>(part - 1)])[1 + line];
    };
    // Each lost line travels as the original code line text behind ' Lnnn:', grouped under ' Pnn:'
    // and ended by ' P00:'.
    EXPECT_THAT(
        report_lines("data.cor"),
        ElementsAre("7PLUS correction: DATA.BIN 10000", " P01:", " L003:" + original_line(1, 3),
                    " L007:" + original_line(1, 7), " P02:", " L000:" + original_line(2, 0),
                    " P03:", " L01D:" + original_line(3, 29), " P00:"));

    messages.lines.clear();
    // Decoding a .cor patches the part files in place instead of writing data.bin, and asks for a
    // second decode.
    ASSERT_EQ(decode("data.cor"), SevenPlusStatus::kOk);
    EXPECT_THAT(messages.lines, ElementsAre("Line 3 replaced", "Line 7 replaced", "Line 0 replaced",
                                            "Line 29 replaced", "Corrected lines: 4",
                                            "'data.cor': Correction successful", "No missing lines",
                                            "Please decode the file again"));
    // The patched parts equal the originals byte for byte, and no scratch file is left behind.
    for (int part = 1; part <= 3; ++part) EXPECT_EQ(dir.read(part_name(part)), originals[part - 1]);
    EXPECT_THAT(leftovers(), ElementsAre());

    messages.lines.clear();
    ASSERT_EQ(decode("data.p01"), SevenPlusStatus::kOk);
    EXPECT_EQ(dir.read("data.bin"), bytes);
}

TEST_F(SevenPlusCorrectionTest, LinesTheCorrectionLacksStayMissing) {
    damage(2, {10});
    EXPECT_EQ(decode("data.p02"), SevenPlusStatus::kDecodeFailed);
    ASSERT_EQ(
        make_7plus_correction_file(path("original.bin"), path("data.err"), dir.home(), messages),
        SevenPlusStatus::kOk);
    damage(2, {20});  // lost after the report went out: line 21 of the original part
    messages.lines.clear();
    EXPECT_EQ(decode("data.cor"), SevenPlusStatus::kLinesStillMissing);
    EXPECT_THAT(messages.lines,
                ElementsAre("Line 10 replaced", "Corrected lines: 1",
                            "'data.cor': Correction not successful", "1 lines are still missing"));
    EXPECT_THAT(lines_of("data.p02"), Contains("Line 021 missing"));

    messages.lines.clear();
    EXPECT_EQ(decode("data.p01"), SevenPlusStatus::kDecodeFailed);
    EXPECT_THAT(messages.lines, Contains("Line 021 missing/corrupted in 'data.p02'."));
    EXPECT_THAT(report_lines("data.err"), Contains("015 FFF"));
}

TEST_F(SevenPlusCorrectionTest, DamagedOrForeignReportsAndCorrectionsAreRefused) {
    damage(1, {3});
    ASSERT_EQ(decode("data.p01"), SevenPlusStatus::kDecodeFailed);
    const std::string report = dir.read("data.err");
    struct Case {
        std::string report;
        SevenPlusStatus status;
        const char* message;
    };
    // The first report no longer matches its CRC, the second lacks the 'CRC ' marker, the third
    // its '00' end line, the fourth any report start, and the fifth is protected correctly but its
    // first line is no error report line.
    std::string changed = report;
    changed[changed.find("003")] = '4';
    std::string no_crc = report;
    no_crc.replace(no_crc.find("CRC "), 3, "CRX");
    std::string no_end = report;
    no_end.replace(no_end.find("\r\n00\r\n"), 6, "\r\n");
    for (const Case& k :
         {Case{changed, SevenPlusStatus::kInvalidReport, "'data.err' is corrupted"},
          Case{no_crc, SevenPlusStatus::kInvalidReport, "'data.err': no CRC found"},
          Case{no_end, SevenPlusStatus::kInvalidReport, "End '00' not found"},
          Case{"nothing here\r\n", SevenPlusStatus::kInvalidReport,
               "Start '7PLUS error' not found"},
          Case{join_crlf(protect("DATA.ERR", {"7PLUS error list: X 001", "00"})),
               SevenPlusStatus::kInvalidReport, "'data.err': invalid error report"}}) {
        dir.write("data.err", k.report);
        messages.lines.clear();
        EXPECT_EQ(make_7plus_correction_file(path("original.bin"), path("data.err"), dir.home(),
                                             messages),
                  k.status);
        EXPECT_THAT(messages.lines, ElementsAre(k.message));
    }

    dir.write("data.err", report);
    // An original one byte shorter than the report's size is refused, and no correction is
    // written.
    dir.write("shorter.bin", bytes.substr(1));
    messages.lines.clear();
    EXPECT_EQ(
        make_7plus_correction_file(path("shorter.bin"), path("data.err"), dir.home(), messages),
        SevenPlusStatus::kSizeDiffers);
    EXPECT_THAT(messages.lines,
                ElementsAre("Filesize in error report differs from the original file"));
    EXPECT_FALSE(dir.exists("data.cor"));

    ASSERT_EQ(
        make_7plus_correction_file(path("original.bin"), path("data.err"), dir.home(), messages),
        SevenPlusStatus::kOk);
    const std::string correction = dir.read("data.cor");
    std::string spoiled = correction;
    // Flipping one bit inside a corrected line breaks the correction file's CRC, so the decode
    // refuses it.
    spoiled[spoiled.find(" L003:") + 10] ^= 1;
    dir.write("data.cor", spoiled);
    messages.lines.clear();
    EXPECT_EQ(decode("data.cor"), SevenPlusStatus::kInvalidReport);
    EXPECT_THAT(messages.lines, ElementsAre("'data.cor' is corrupted", "Invalid correction file"));

    // Made whole again with the CRC of the changed text, as a sender of another file would have.
    auto lines = split_crlf(correction);
    // A size of 10001 does not match the set's 10000 bytes, so this correction is refused although
    // its CRC is valid.
    lines[1] = "7PLUS correction: DATA.BIN 10001";
    lines = protect("DATA.COR", {lines.begin() + 1, lines.end() - 2});
    write_lines("data.cor", lines);
    messages.lines.clear();
    EXPECT_EQ(decode("data.cor"), SevenPlusStatus::kSizeDiffers);
    EXPECT_THAT(messages.lines,
                ElementsAre("Filesize in correction file differs from the original file"));
    EXPECT_EQ(dir.read(part_name(1)).size() + 71, originals[0].size());  // untouched
}

TEST_F(SevenPlusCorrectionTest, ReportsAreReadThroughBlankLinesAMailerAdds) {
    write_lines("data.err", protect("DATA.ERR", {"7PLUS error report: DATA.BIN 042", "", " 10000",
                                                 "", "02", "", "003 FFF", "00"}));
    ASSERT_EQ(
        make_7plus_correction_file(path("original.bin"), path("data.err"), dir.home(), messages),
        SevenPlusStatus::kOk);
    EXPECT_THAT(lines_of("data.cor"), Contains(" L003:" + split_crlf(originals[1])[4]));
}

TEST_F(SevenPlusCorrectionTest, ReportsListEighteenLinesToARow) {
    // Twenty lost lines, 0..19, fill one row of 18 numbers, each followed by a blank, and a second
    // row with the other two and FFF.
    std::vector<unsigned> lost(20);
    for (unsigned i = 0; i < 20; ++i) lost[i] = i;
    damage(1, lost);
    EXPECT_EQ(decode("data.p01"), SevenPlusStatus::kDecodeFailed);
    EXPECT_THAT(report_lines("data.err"),
                ElementsAre("7PLUS error report: DATA.BIN 042", " 10000", "01",
                            "000 001 002 003 004 005 006 007 008 009 00A 00B 00C 00D 00E 00F 010 "
                            "011 ",
                            "012 013 FFF", "00"));
}

TEST_F(SevenPlusCorrectionTest, JoinedReportsListEveryLineEitherMisses) {
    // Two stations each received the parts with different lines lost.
    damage(1, {3, 7});
    ASSERT_EQ(decode("data.p01"), SevenPlusStatus::kDecodeFailed);
    // The first report is set aside and the parts restored, so the second station's losses stand
    // on their own.
    fs::rename(path("data.err"), path("first.err"));
    for (int part = 1; part <= 3; ++part) dir.write(part_name(part), originals[part - 1]);
    damage(1, {7});
    damage(3, {1});
    ASSERT_EQ(decode("data.p01"), SevenPlusStatus::kDecodeFailed);
    fs::rename(path("data.err"), path("second.err"));

    messages.lines.clear();
    ASSERT_EQ(join_7plus_error_reports(path("first.err"), path("second.err"), messages),
              SevenPlusStatus::kOk);
    EXPECT_THAT(messages.lines, ElementsAre());
    EXPECT_THAT(report_lines("first.err"), ElementsAre("7PLUS error report: DATA.BIN 042", " 10000",
                                                       "01", "003 007 FFF", "03", "001 FFF", "00"));
    EXPECT_THAT(leftovers(), ElementsAre());

    // The joined report serves both stations.
    ASSERT_EQ(
        make_7plus_correction_file(path("original.bin"), path("first.err"), dir.home(), messages),
        SevenPlusStatus::kOk);
    // The correction takes its name from first.err, so it is renamed to the parts' base name.
    fs::rename(path("first.cor"), path("data.cor"));
    ASSERT_EQ(decode("data.cor"), SevenPlusStatus::kOk);
    ASSERT_EQ(decode("data.p01"), SevenPlusStatus::kOk);
    EXPECT_EQ(dir.read("data.bin"), bytes);
}

TEST_F(SevenPlusCorrectionTest, JoiningNumberedReportsAndRefusals) {
    damage(1, {1});
    damage(2, {2});
    damage(3, {3});
    ASSERT_EQ(decode("data.p01"), SevenPlusStatus::kDecodeFailed);
    // full lists one lost line for each of the three parts.
    const auto full = report_lines("data.err");
    // Three reports, each with one part's line, as extraction names them.
    auto report_of = [&](const std::vector<std::string>& keep) {
        std::vector<std::string> body = {full[0], full[1]};
        body.insert(body.end(), keep.begin(), keep.end());
        body.push_back("00");
        return protect("DATA.ERR", body);
    };
    write_lines("data.err", report_of({"01", "001 FFF"}));
    write_lines("data.e01", report_of({"02", "002 FFF"}));
    write_lines("data.e02", report_of({"03", "003 FFF"}));
    // With no data.e03, data.e04 is not read; had it been, 004 would join part 3's list.
    write_lines("data.e04", report_of({"03", "004 FFF"}));  // not after a gap
    // An empty second path joins data.err with the numbered reports data.e01 and data.e02, and the
    // result equals full.
    ASSERT_EQ(join_7plus_error_reports(path("data.err"), {}, messages), SevenPlusStatus::kOk);
    EXPECT_EQ(report_lines("data.err"), full);

    // The part number is changed after protect fixed the CRC, so the CRC no longer matches.
    auto spoiled = report_of({"01", "001 FFF"});
    spoiled[3] = "02";
    write_lines("other.err", spoiled);
    // alien keeps the same losses and a valid CRC but names another file.
    auto alien = full;
    alien[0] = "7PLUS error report: OTHER.BIN 042";
    write_lines("alien.err", protect("ALIEN.ERR", alien));
    struct Case {
        fs::path first;
        fs::path second;
        SevenPlusStatus status;
        std::string message;
    };
    // Every refused join must leave data.err exactly as it was.
    const std::string before = dir.read("data.err");
    for (const Case& k :
         {Case{path("data.err"), path("alien.err"), SevenPlusStatus::kReportsDiffer,
               "The two error reports do not relate to the same original file!"},
          Case{path("data.err"), path("other.err"), SevenPlusStatus::kInvalidReport,
               "'other.err' is corrupted"},
          Case{{}, {}, SevenPlusStatus::kNoReportNamed, "No error report specified"}}) {
        messages.lines.clear();
        EXPECT_EQ(join_7plus_error_reports(k.first, k.second, messages), k.status) << k.message;
        EXPECT_THAT(messages.lines, ElementsAre(k.message));
        EXPECT_EQ(dir.read("data.err"), before);
    }
}

// ---------------------------------------------------------------------------------------------
// Extraction

TEST_F(SevenPlusCorrectionTest, ExtractsPartsAndReportsFromACapture) {
    damage(2, {4});
    ASSERT_EQ(decode("data.p01"), SevenPlusStatus::kDecodeFailed);
    const std::string report = dir.read("data.err");
    // The capture mixes CR, LF and CRLF ends, a login banner, mail headers and signatures between
    // parts, two copies of the report with text between, and part 1 again after a 0x1A byte.
    std::string capture = "*** CONNECTED to GB7XYZ\r\rGB7XYZ BBS >\r\nR 1234\n";
    for (int part = 1; part <= 3; ++part) {
        capture += "From: G4ABC\r\nSubject: data.p0" + std::to_string(part) + "\r\n\r\n";
        capture += originals[part - 1];
        capture += "\r\n73 de G4ABC\r\nGB7XYZ BBS >\r";
    }
    capture += report + "text between\n" + report + "\x1A" + originals[0];
    TempDir out;
    dir.write("capture.txt", capture);
    messages.lines.clear();
    ASSERT_EQ(extract_7plus(path("capture.txt"), "", out.home(), messages), SevenPlusStatus::kOk);
    // Nothing after the 0x1A byte is extracted, and the second copy of the report is saved as
    // data.e01 rather than over data.err.
    EXPECT_THAT(messages.lines, ElementsAre("Extracting 'data.p01'", "Extracting 'data.p02'",
                                            "Extracting 'data.p03'", "Extracting 'data.err'",
                                            "Extracting 'data.e01'"));
    // Extracted parts and reports are byte-identical to what was written, CRLF ends included, and
    // the parts decode to the original bytes.
    for (int part = 1; part <= 3; ++part) EXPECT_EQ(out.read(part_name(part)), originals[part - 1]);
    EXPECT_EQ(out.read("data.err"), report);
    EXPECT_EQ(out.read("data.e01"), report);
    SevenPlusMessages decoded;
    ASSERT_EQ(decode_7plus(out.file("data.p01"), out.home(), decoded), SevenPlusStatus::kOk);
    EXPECT_EQ(out.read("data.bin"), bytes);

    struct Case {
        const char* search;
        SevenPlusStatus status;
        std::vector<std::string> messages;
    };
    for (const Case& k :
         {Case{"P02", SevenPlusStatus::kOk, {"Extracting 'data.p02'"}},
          Case{"zzz", SevenPlusStatus::kNoStartLine, {"No matching 7PLUS files found"}}}) {
        // A fresh output directory per case shows exactly what one search extracts; a search
        // matching nothing reports no start line.
        TempDir only;
        SevenPlusMessages seen;
        EXPECT_EQ(extract_7plus(path("capture.txt"), k.search, only.home(), seen), k.status);
        EXPECT_EQ(seen.lines, k.messages);
    }
}

TEST_F(SevenPlusTest, ExtractionRefusals) {
    // ' go_nowhere' begins like a start line but is none.
    dir.write("plain.txt", "just a chat\r\n go_nowhere\r\n");
    EXPECT_EQ(extract_7plus(path("plain.txt"), "", dir.home(), messages),
              SevenPlusStatus::kNoStartLine);
    EXPECT_THAT(messages.lines, ElementsAre("No 7PLUS files found"));

    messages.lines.clear();
    EXPECT_EQ(extract_7plus(path("absent.txt"), "", dir.home(), messages),
              SevenPlusStatus::kNotFound);
    EXPECT_THAT(messages.lines, ElementsAre("'" + path("absent.txt").string() + "': Can't open"));

    // Names from the air stay in the directory they are extracted to.
    TempDir out;
    // A header name with directory steps and a text block named with '../x/' are both saved under
    // their last name step, lower-cased, inside the output directory.
    const std::string header = sp::make_header_line({1, 1, "../../EVIL.TXT", 62, 64, 1});
    dir.write("hostile.txt", header + "\r\n stop_7+. (X)\r\n go_text. ../x/y.ERR\r\n");
    messages.lines.clear();
    EXPECT_EQ(extract_7plus(path("hostile.txt"), "", out.home(), messages), SevenPlusStatus::kOk);
    EXPECT_THAT(messages.lines, ElementsAre("Extracting 'evil.7pl'", "Extracting 'y.err'"));
    EXPECT_THAT(out.names(), IsSupersetOf({"evil.7pl", "y.err"}));
    // Nothing but these two files lands in out.
    EXPECT_EQ(out.names().size(), 2u);
}

}  // namespace
}  // namespace korvax::codecs
