/*
 * Checks the uu codec at every level: single lines encoding and decoding both ways, tolerant
 * decoding of backquotes and stripped blanks, section counting and naming, multi-section files
 * written to disk and read back, refusals with their listener messages, and the cleaning of output
 * names. Recorder collects every notice, failure and finished line a UuListener receives.
 * MemoryFiles serves section inputs from a map in small reads and gathers everything the decoder
 * writes into one string. Disk tests use TempDir directories, and the last test runs the system's
 * uuencode and uudecode when both are installed, skipping otherwise.
 */
#include "codecs/uu.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace korvax::codecs {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test_support::TempDir;

// Copies the bytes one to one into a string, so byte data can be compared with file contents and
// expected text.
std::string text_of(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Each byte is the low eight bits of one Mersenne Twister draw seeded with start, so the same seed
// always gives the same data and any failure repeats.
Bytes random_bytes(std::size_t size, unsigned start) {
    std::mt19937 engine(start);
    Bytes out(size);
    for (auto& b : out) b = static_cast<std::uint8_t>(engine());
    return out;
}

// Keeps every callback in the order received; tests compare whole vectors, so an extra or missing
// message fails just as a wrong one does.
struct Recorder : UuListener {
    void working(std::string_view notice) override { notices.emplace_back(notice); }
    void failed(std::string_view message) override { failures.emplace_back(message); }
    void line_done() override { ++lines; }
    std::vector<std::string> notices;
    std::vector<std::string> failures;
    int lines = 0;
};

// Section files held in memory, the output captured.
class MemoryFiles : public UuDecodeFiles {
  public:
    // Keyed by the exact name the decoder asks for, such as "x.u02"; a name not in the map makes
    // open return null, which the series test expects to surface as cannot_find.
    std::map<std::string, std::string> inputs;
    // create is recorded but never fails, so only the decoder's own checks can refuse.
    std::vector<std::string> created;
    // Every write appends here whichever name was created last, so a series that fails part way
    // still shows the bytes of the sections decoded before the failure.
    std::string output;

    std::unique_ptr<UuByteSource> open(const std::string& name) override {
        const auto found = inputs.find(name);
        if (found == inputs.end()) return nullptr;
        return std::make_unique<Text>(found->second);
    }
    bool create(const std::string& name) override {
        created.push_back(name);
        return true;
    }
    bool write(std::span<const std::uint8_t> bytes) override {
        output.append(bytes.begin(), bytes.end());
        return true;
    }

  private:
    // Handed out a few bytes at a time, so that line ends fall across reads.
    struct Text : UuByteSource {
        explicit Text(std::string t) : text(std::move(t)) {}
        std::size_t read(char* buffer, std::size_t size) override {
            // At most seven bytes per call and never past the end; once at reaches the size, n is
            // 0, which signals the end. A 20-byte text arrives as 7, 7, 6, then 0.
            const std::size_t n = std::min({size, text.size() - at, std::size_t{7}});
            text.copy(buffer, n, at);
            at += n;
            return n;
        }
        std::string text;
        std::size_t at = 0;
    };
};

TEST(UuTest, LinesCarryThreeBytesInFourCharacters) {
    struct Case {
        std::string bytes;
        std::string line;
    };
    // The first character is the byte count plus 32, so three bytes give '#' and none give a
    // blank; each group of three bytes becomes four characters, so "C" alone still takes four.
    const Case cases[] = {
        {"", " "},
        {"Cat", "#0V%T"},
        // A short last group is filled with zero bytes, whatever the buffer held before.
        {"C", "!0P  "},
        {"Ca", "\"0V$ "},
        {std::string(3, '\0'), "#    "},
        {"\xFF\xFF\xFF", "#____"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(uu_encode_line(Bytes(c.bytes.begin(), c.bytes.end())), c.line) << c.line;
        Bytes back;
        // Decoding returns the count from the length character and fills back with that many
        // bytes.
        EXPECT_EQ(uu_decode_line(c.line, back), c.bytes.size());
        EXPECT_EQ(text_of(back), c.bytes) << c.line;
    }
    // Every length a line can take, and back.
    for (std::size_t size = 0; size <= kUuLineBytes; ++size) {
        const Bytes bytes = random_bytes(size, static_cast<unsigned>(size));
        const std::string line = uu_encode_line(bytes);
        // One length character plus four per started group of three: 1 byte gives 1 + 3/3*4 = 5, 4
        // bytes give 1 + 6/3*4 = 9.
        ASSERT_EQ(line.size(), 1 + (size + 2) / 3 * 4);
        Bytes back;
        uu_decode_line(line, back);
        ASSERT_EQ(back, bytes) << size;
    }
}

// Other coders write "`" for the value 0, and mail systems strip trailing blanks.
TEST(UuTest, BackquotesAndLostTrailingBlanksDecodeAsBlanks) {
    struct Case {
        std::string line;
        std::string bytes;
    };
    // Missing characters count as value 0, so a lone "#" still yields three zero bytes, and "!0P"
    // still yields its one byte.
    const Case cases[] = {
        {"#````", std::string(3, '\0')},
        {"#", std::string(3, '\0')},
        {"!0P``", "C"},
        {"!0P", "C"},
        {"#0V%T``", "Cat"},  // characters past the length are ignored
        {"`", ""},           // the zero line as some coders write it
        {"", ""},            // and as it arrives stripped
        {"&,`(`,`", std::string("\x30\x02\x00\x30\x00\x00", 6)},
    };
    for (const Case& c : cases) {
        Bytes back;
        EXPECT_EQ(uu_decode_line(c.line, back), c.bytes.size()) << c.line;
        EXPECT_EQ(text_of(back), c.bytes) << c.line;
    }
}

TEST(UuTest, SectionCountsAndNames) {
    // Counts round up: 100 at 40 is 40, 40 and 20, so three; 80 at 40 is exactly two; an empty
    // file still gets one.
    EXPECT_EQ(uu_section_count(100, 40), 3U);
    EXPECT_EQ(uu_section_count(80, 40), 2U);
    EXPECT_EQ(uu_section_count(0, 40), 1U);
    EXPECT_EQ(uu_section_count(100, 0), 1U);  // 0 means one section, not a division by zero
    // Leading blanks and trailing words are accepted, while a sign or a lack of digits gives 0,
    // the same as empty.
    EXPECT_EQ(uu_section_size_from_text("4096"), 4096U);
    EXPECT_EQ(uu_section_size_from_text(" 512 bytes"), 512U);
    EXPECT_EQ(uu_section_size_from_text(""), 0U);  // empty: the whole file in one section
    EXPECT_EQ(uu_section_size_from_text("-5"), 0U);
    EXPECT_EQ(uu_section_size_from_text("lots"), 0U);
    // At least two digits, growing past 99: section 100 gets three.
    EXPECT_EQ(uu_section_file_name("dir/data", 1), "dir/data.u01");
    EXPECT_EQ(uu_section_file_name("data", 100), "data.u100");
}

TEST(UuTest, HundredBytesAtFortyMakeThreeSectionsThatDecodeBack) {
    TempDir dir;
    const Bytes data = random_bytes(100, 1);
    dir.write("data.bin", text_of(data));
    Recorder recorder;
    ASSERT_EQ(uu_encode_file(dir.file("data.bin"), dir.file("data"), 40, recorder), UuStatus::ok);
    EXPECT_EQ(recorder.notices, std::vector<std::string>{"Please Wait - Encoding File"});
    // Five lines per section, matching the third file checked below: the section line, begin, one
    // data line, the blank zero line and end.
    EXPECT_EQ(recorder.lines, 3 * 5);
    ASSERT_TRUE(dir.exists("data.u01"));
    ASSERT_TRUE(dir.exists("data.u02"));
    ASSERT_TRUE(dir.exists("data.u03"));
    EXPECT_FALSE(dir.exists("data.u04"));
    // The third section holds bytes 80 to 99; its text uses CRLF line ends and repeats the begin
    // line with mode 750 and the source's base name.
    const Bytes last(data.begin() + 80, data.end());
    EXPECT_EQ(dir.read("data.u03"), "section 3 of 3\r\nbegin 750 data.bin\r\n" +
                                        uu_encode_line(last) + "\r\n \r\nend\r\n");

    TempDir out;
    Recorder decoding;
    // Decoding starts from the first section and finds the others by name, so a count of 3 means
    // .u02 and .u03 were opened in turn.
    const UuDecodeResult result = uu_decode_file(dir.file("data.u01"), out.home(), decoding);
    ASSERT_EQ(result.status, UuStatus::ok);
    EXPECT_EQ(result.output_name, "data.bin");
    EXPECT_EQ(result.sections, 3U);
    EXPECT_EQ(decoding.notices, std::vector<std::string>{"Please Wait - Decoding File"});
    EXPECT_TRUE(decoding.failures.empty());
    EXPECT_EQ(out.read("data.bin"), text_of(data));

    // From the second section on, the series is out of order.
    Recorder wrong;
    // Starting from .u02 fails because its section line says 2 where the series must begin at 1.
    EXPECT_EQ(uu_decode_file(dir.file("data.u02"), out.home(), wrong).status,
              UuStatus::file_sequence);
    EXPECT_EQ(wrong.failures, std::vector<std::string>{"error in file sequence"});
}

TEST(UuTest, SectionSizesAtTheEdges) {
    struct Case {
        std::size_t file_size;
        std::size_t section_size;
        std::size_t sections;
    };
    const Case cases[] = {
        {1000, 0, 1},   // one section holding everything
        {0, 4096, 1},   // an empty file still has its begin and end
        {46, 45, 2},    // a section of one byte after a full line
        {101, 1, 101},  // numbers from 100 on have three digits
        {200, 100, 2},  // a section boundary inside a line
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.file_size << " at " << c.section_size);
        TempDir dir;
        const Bytes data = random_bytes(c.file_size, static_cast<unsigned>(c.file_size));
        dir.write("f", text_of(data));
        Recorder recorder;
        ASSERT_EQ(uu_encode_file(dir.file("f"), dir.file("out"), c.section_size, recorder),
                  UuStatus::ok);
        // The last expected file must exist and the next must not, which pins the section count
        // exactly.
        EXPECT_TRUE(dir.exists(uu_section_file_name("out", c.sections)));
        EXPECT_FALSE(dir.exists(uu_section_file_name("out", c.sections + 1)));
        TempDir target;
        // The recorder from encoding is reused; if decoding fails, its collected failures are
        // printed with the assertion.
        const UuDecodeResult result = uu_decode_file(dir.file("out.u01"), target.home(), recorder);
        ASSERT_EQ(result.status, UuStatus::ok) << testing::PrintToString(recorder.failures);
        EXPECT_EQ(result.sections, c.sections);
        EXPECT_EQ(target.read("f"), text_of(data));
    }
}

TEST(UuTest, EncodingRefusals) {
    TempDir dir;
    dir.write("src", "abc");
    struct Case {
        std::string source;
        std::string destination;
        UuStatus status;
        std::string message;
    };
    // A directory as source counts as not found; an empty destination cancels with no message; a
    // missing parent directory fails at the first section file, named with its .u01 suffix.
    const Case cases[] = {
        {dir.file("absent"), dir.file("out"), UuStatus::cannot_find,
         "Cannot Find " + dir.file("absent")},
        {dir.home(), dir.file("out"), UuStatus::cannot_find, "Cannot Find " + dir.home()},
        {dir.file("src"), dir.file("out.txt"), UuStatus::has_extension, "Do not use an extension"},
        {dir.file("src"), "", UuStatus::cancelled, ""},
        {dir.file("src"), dir.file("nodir/out"), UuStatus::cannot_create,
         "Cannot Create " + dir.file("nodir/out.u01")},
    };
    for (const Case& c : cases) {
        Recorder recorder;
        EXPECT_EQ(uu_encode_file(c.source, c.destination, 4096, recorder), c.status)
            << c.destination;
        EXPECT_EQ(recorder.failures, c.message.empty() ? std::vector<std::string>{}
                                                       : std::vector<std::string>{c.message});
    }
    // A dot in a directory is no extension.
    std::filesystem::create_directory(dir.file("a.dir"));
    Recorder recorder;
    // Section size 0 gives a single section, so only out.u01 is expected.
    EXPECT_EQ(uu_encode_file(dir.file("src"), dir.file("a.dir/out"), 0, recorder), UuStatus::ok);
    EXPECT_TRUE(dir.exists("a.dir/out.u01"));
}

// Builds one section file with LF line ends, mode 750 and the name f: the section line, begin, one
// data line for payload, the blank zero line and end.
std::string section(int number, int total, const std::string& payload) {
    return "section " + std::to_string(number) + " of " + std::to_string(total) +
           "\nbegin 750 f\n" + uu_encode_line(Bytes(payload.begin(), payload.end())) + "\n \nend\n";
}

TEST(UuTest, DecodingChecksTheSeriesOfSections) {
    struct Case {
        const char* what;
        std::string source;
        std::map<std::string, std::string> inputs;
        UuStatus status;
        std::string message;
        std::string output;
    };
    // Where a later file fails, the output is still "ab", because the first section was written
    // before the next one was rejected. A second file without a section line breaks the series,
    // and a numbered section line in a file whose name has no .uNN suffix is a section-line error.
    // A plain file with no section line decodes as a single part with or without .uue, and neither
    // a final line end nor the end line is required.
    const Case cases[] = {
        {"in order",
         "x.u01",
         {{"x.u01", section(1, 2, "ab")}, {"x.u02", section(2, 2, "cd")}},
         UuStatus::ok,
         "",
         "abcd"},
        {"starts at two",
         "x.u02",
         {{"x.u02", section(2, 2, "cd")}},
         UuStatus::file_sequence,
         "error in file sequence",
         ""},
        {"second missing",
         "x.u01",
         {{"x.u01", section(1, 2, "ab")}},
         UuStatus::cannot_find,
         "Cannot Find x.u02",
         "ab"},
        {"total changes",
         "x.u01",
         {{"x.u01", section(1, 2, "ab")}, {"x.u02", section(2, 3, "cd")}},
         UuStatus::file_sequence,
         "error in file sequence",
         "ab"},
        {"number skips",
         "x.u01",
         {{"x.u01", section(1, 3, "ab")}, {"x.u02", section(3, 3, "cd")}},
         UuStatus::file_sequence,
         "error in file sequence",
         "ab"},
        {"second unnumbered",
         "x.u01",
         {{"x.u01", section(1, 2, "ab")}, {"x.u02", "begin 750 f\n\"8F0\n \nend\n"}},
         UuStatus::file_sequence,
         "error in file sequence",
         "ab"},
        {"no extension",
         "x",
         {{"x", section(1, 1, "ab")}},
         UuStatus::section_line,
         "error in section line",
         ""},
        {"unreadable number",
         "x.u01",
         {{"x.u01", "section one of 2\nbegin 750 f\n"}},
         UuStatus::section_line,
         "error in section line",
         ""},
        {"no total",
         "x.u01",
         {{"x.u01", "section 1\nbegin 750 f\n"}},
         UuStatus::section_line,
         "error in section line",
         ""},
        {"no begin",
         "x.u01",
         {{"x.u01", "section 1 of 1\nbeginning\n"}},
         UuStatus::no_begin,
         "No Begin Found",
         ""},
        {"single without sections",
         "x",
         {{"x", "header\nbegin 644 f\n\"86(\n`\nend\n"}},
         UuStatus::ok,
         "",
         "ab"},
        {"last line unterminated", "x", {{"x", "begin 644 f\n\"86("}}, UuStatus::ok, "", "ab"},
        {"extension without sections",
         "x.uue",
         {{"x.uue", "begin 644 f\n\"86(\nend\n"}},
         UuStatus::ok,
         "",
         "ab"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemoryFiles files;
        files.inputs = c.inputs;
        Recorder recorder;
        // uu_decode goes only through the MemoryFiles interface, so these names never touch the
        // disk.
        EXPECT_EQ(uu_decode(c.source, files, recorder).status, c.status);
        EXPECT_EQ(recorder.failures, c.message.empty() ? std::vector<std::string>{}
                                                       : std::vector<std::string>{c.message});
        EXPECT_EQ(files.output, c.output);
    }
}

TEST(UuTest, LineEndsAndStrippedBlanksOnTheWay) {
    const Bytes data = random_bytes(300, 7);
    // Zero bytes make lines end in blanks, which mail systems like to strip.
    Bytes with_zeros = data;
    // Zero bytes encode as blanks, so five zeros in the middle and two at the end make data lines
    // that end in blanks.
    std::fill(with_zeros.begin() + 40, with_zeros.begin() + 45, 0);
    std::fill(with_zeros.end() - 2, with_zeros.end(), 0);
    std::string lf = "begin 750 f\n";
    // Encodes in lines of kUuLineBytes, the last line taking whatever remains.
    for (std::size_t at = 0; at < with_zeros.size(); at += kUuLineBytes) {
        const auto end = with_zeros.begin() + static_cast<std::ptrdiff_t>(
                                                  std::min(at + kUuLineBytes, with_zeros.size()));
        lf +=
            uu_encode_line(Bytes(with_zeros.begin() + static_cast<std::ptrdiff_t>(at), end)) + "\n";
    }
    lf += " \nend\n";
    // Checks the premise: without a data line ending in blanks, the stripped variants would test
    // nothing.
    ASSERT_NE(lf.find("    \n"), std::string::npos) << "a data line ends in blanks";

    const auto replace_all = [](std::string text, const std::string& from, const std::string& to) {
        // The search resumes after the inserted text, so replacing "\n" by "\r\n" never matches
        // its own output again.
        for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
            text.replace(at, from.size(), to);
        return text;
    };
    std::string stripped = lf;
    while (stripped.find(" \n") != std::string::npos) stripped = replace_all(stripped, " \n", "\n");
    // LF, CRLF and bare CR line ends, then the stripped text with LF and CRLF; each must decode to
    // the same bytes.
    const std::string variants[] = {lf, replace_all(lf, "\n", "\r\n"), replace_all(lf, "\n", "\r"),
                                    stripped, replace_all(stripped, "\n", "\r\n")};
    for (const std::string& text : variants) {
        MemoryFiles files;
        files.inputs["in"] = text;
        Recorder recorder;
        ASSERT_EQ(uu_decode("in", files, recorder).status, UuStatus::ok);
        EXPECT_EQ(files.output, text_of(with_zeros));
    }
}

TEST(UuTest, OutputNamesStayInTheOutputDirectory) {
    struct Case {
        std::string begin_name;
        std::string source;
        std::string output;
    };
    // Directory parts are dropped after either slash kind and after a drive colon, control
    // characters and DEL become '_', and blanks stay. An empty, ".." or directory-only name falls
    // back to the source's base name without its .uNN or .uue suffix, and ".out" is appended when
    // that would equal the input's own name, as for "x" and ".u01".
    const Case cases[] = {
        {"report.txt", "x.u01", "report.txt"},
        {"../../etc/passwd", "x.u01", "passwd"},
        {"/etc/passwd", "x.u01", "passwd"},
        {"C:\\TEMP\\FILE.ZIP", "x.u01", "FILE.ZIP"},
        {"A:NAME.EXE", "x.u01", "NAME.EXE"},
        {"..\\..\\boot.ini", "x.u01", "boot.ini"},
        {"two words", "x.u01", "two words"},
        {std::string("bad\x01name\x7f", 9), "x.u01", "bad_name_"},
        {"", "dir/x.u01", "x"},
        {"..", "x.u01", "x"},
        {"dir/", "x.uue", "x"},
        {"", "dir.d/x", "x.out"},  // never the input's own name
        {"", ".u01", ".u01.out"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(uu_output_name(c.begin_name, c.source), c.output) << c.begin_name;

    TempDir dir;
    std::filesystem::create_directory(dir.file("out"));
    // The begin name climbs out of the output directory, yet the file must land inside it.
    dir.write("evil", "begin 644 ../escaped\n#0V%T\n \nend\n");
    Recorder recorder;
    const UuDecodeResult result = uu_decode_file(dir.file("evil"), dir.file("out"), recorder);
    ASSERT_EQ(result.status, UuStatus::ok);
    EXPECT_EQ(dir.read("out/escaped"), "Cat");
    EXPECT_FALSE(dir.exists("escaped"));
}

TEST(UuTest, DecodingNeverWritesOverItsInputOrThroughALink) {
    TempDir dir;
    const std::string self = "begin 644 self.uu\n#0V%T\n \nend\n";
    dir.write("self.uu", self);
    Recorder recorder;
    // The begin line names the input itself in the same directory, so decoding is refused and the
    // input stays intact.
    EXPECT_EQ(uu_decode_file(dir.file("self.uu"), dir.home(), recorder).status,
              UuStatus::cannot_create);
    EXPECT_EQ(recorder.failures, std::vector<std::string>{"Cannot Create self.uu"});
    EXPECT_EQ(dir.read("self.uu"), self);

    std::filesystem::create_directory(dir.file("out"));
    dir.write("target", "keep");
    // A symlink with the output's name must not be followed: creation fails and the link's target
    // keeps its text.
    ASSERT_EQ(::symlink(dir.file("target").c_str(), dir.file("out/linked").c_str()), 0);
    dir.write("in", "begin 644 linked\n#0V%T\n \nend\n");
    EXPECT_EQ(uu_decode_file(dir.file("in"), dir.file("out"), recorder).status,
              UuStatus::cannot_create);
    EXPECT_EQ(dir.read("target"), "keep");

    Recorder missing;
    EXPECT_EQ(uu_decode_file(dir.file("absent.u01"), dir.home(), missing).status,
              UuStatus::cannot_find);
    // The not-found message carries the full path as it was given.
    EXPECT_EQ(missing.failures, std::vector<std::string>{"Cannot Find " + dir.file("absent.u01")});
}

// The historical format of sharutils' uuencode and uudecode, both ways.
bool have_sharutils() {
    // std::system gives 0 only when the shell finds both commands and exits with success.
    return std::system(
               "command -v uuencode >/dev/null 2>&1 && command -v uudecode >/dev/null 2>&1") == 0;
}

TEST(UuTest, InteroperatesWithSharutils) {
    if (!have_sharutils()) GTEST_SKIP() << "sharutils' uuencode and uudecode are not installed";
    TempDir dir;
    const Bytes data = random_bytes(10000, 3);
    dir.write("blob.bin", text_of(data));

    // Ours to theirs: one section, read by uudecode.
    Recorder recorder;
    // Size 0 writes the whole file as one section, ours.u01, which uudecode must read despite the
    // leading section line.
    ASSERT_EQ(uu_encode_file(dir.file("blob.bin"), dir.file("ours"), 0, recorder), UuStatus::ok);
    const std::string decode =
        "uudecode -o '" + dir.file("theirs.bin") + "' '" + dir.file("ours.u01") + "'";
    ASSERT_EQ(std::system(decode.c_str()), 0);
    EXPECT_EQ(dir.read("theirs.bin"), text_of(data));

    // Theirs to ours: backquotes for blanks, "`" as the zero line, mode 644.
    const std::string encode =
        "cd '" + dir.home() + "' && uuencode blob.bin remote.bin < blob.bin > blob.uue";
    ASSERT_EQ(std::system(encode.c_str()), 0);
    // Makes sure their output really uses backquotes, so this decoding path is exercised.
    ASSERT_NE(dir.read("blob.uue").find('`'), std::string::npos);
    TempDir out;
    const UuDecodeResult result = uu_decode_file(dir.file("blob.uue"), out.home(), recorder);
    ASSERT_EQ(result.status, UuStatus::ok);
    EXPECT_EQ(result.output_name, "remote.bin");
    EXPECT_EQ(out.read("remote.bin"), text_of(data));
}

}  // namespace
}  // namespace korvax::codecs
