// The file-request server run as the station runs it, on a temporary station folder with two
// file areas.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>

#include "codecs/sevenplus.h"
#include "codecs/uu.h"
#include "companion_process.h"
#include "lcg_bytes.h"
#include "pms/store_records.h"
#include "temp_dir.h"

namespace korvax {
namespace {

using test_support::TempDir;
using Lines = std::vector<std::string>;

// One reply read back from mail.in: its "SP ..." command line, its title and its body up to the
// dashed footer line.
struct Entry {
    std::string to_line;
    std::string title;
    Lines body;
};

// A temporary station folder with the mail and servers folders and two file areas. It also holds
// an index with a single record, number 7, which is the /PULDOC request from N0CALL to the sysop
// N0SYS.
class PuldocTest : public ::testing::Test {
  protected:
    // The reply window is built for handle 77, the same number passed to puldoc as its fourth
    // argument, so the window catches the code puldoc posts.
    PuldocTest() : window_(dir_.home(), 77) {
        for (const char* folder : {"pms/mail", "pms/servers", "files/pub", "files/up"})
            std::filesystem::create_directories(dir_.path() / folder);
        // FileSize 1 (K) gives the 1024-byte text parts that the split test counts. MaxSize 64 (K)
        // is the largest file sent.
        write_ini(1, 64);
        pms::IndexRecord request;
        request.number = 7;
        request.from = "N0CALL";
        request.to = "N0SYS";
        request.subject = "/PULDOC";
        // The encoded record is the whole of pms.idx, so it begins at offset 0, the first argument
        // request() passes.
        const auto bytes = pms::encode(request);
        dir_.write("pms/pms.idx", std::string(bytes.begin(), bytes.end()));
    }

    void write_ini(int file_size_k, int max_size_k) {
        // Area PUB is given a backslash path and UP a forward-slash path, and both must resolve.
        // PUB allows only downloads and UP only uploads.
        dir_.write("korvax.ini",
                   "[PMS]\nSysop=N0SYS\nNumFileAreas=2\nMaxSize=" + std::to_string(max_size_k) +
                       "\nFileSize=" + std::to_string(file_size_k) +
                       "\n[FileArea1]\nArea=PUB\nPath=files\\pub\nDescription=Public\n"
                       "Download=Yes\nUpload=No\n[FileArea2]\nArea=UP\nPath=files/up\n"
                       "Description=Uploads\nDownload=No\nUpload=Yes\n");
    }

    // Runs puldoc on a request with these lines and gives the exit code.
    int request(const Lines& lines) {
        // The "From :" line is the return address: replies go to "SP N0CALL @ N0BBS < N0SYS".
        std::string text = "From : N0CALL @ N0BBS\r\n";
        for (const auto& line : lines) text += line + "\r\n";
        dir_.write("pms/mail/msg00007.txt", text);
        // The arguments are the index offset of record 7, the message file, the sysop's call and
        // the window handle.
        const auto run = test_support::run_companion(
            KORVAX_PULDOC_PROGRAM, dir_.home(),
            {"0", dir_.file("pms/mail/msg00007.txt"), "N0SYS", "77"}, window_);
        // Puldoc posts its exit code to the window, so the two must agree.
        EXPECT_EQ(run.posted, run.exit_code);
        return run.exit_code;
    }

    // The entries of mail.in, without their footers.
    std::vector<Entry> replies() const {
        const std::string text = dir_.read("pms/mail.in");
        Lines lines;
        // The text is split on CR LF. A last piece without CR LF is still kept, and a text ending
        // in CR LF adds no empty line.
        for (std::size_t start = 0; start < text.size();) {
            std::size_t end = text.find("\r\n", start);
            if (end == std::string::npos) end = text.size();
            lines.push_back(text.substr(start, end - start));
            start = end + 2;
        }
        std::vector<Entry> entries;
        // A "#" needs two lines after it for the command and the title. Lines between the dashed
        // line and the next "#" (the footer) are skipped, because the scan resumes from the dashed
        // line.
        for (std::size_t i = 0; i + 2 < lines.size(); ++i) {
            if (lines[i] != "#") continue;
            Entry entry{lines[i + 1], lines[i + 2], {}};
            std::size_t j = i + 3;
            while (j < lines.size() && lines[j] != std::string(79, '-'))
                entry.body.push_back(lines[j++]);
            entries.push_back(entry);
            i = j;
        }
        return entries;
    }

    // The summary's lines after its title.
    Lines summary() const {
        for (const auto& entry : replies()) {
            if (entry.title == "PULDOC Summary") return entry.body;
        }
        return {};
    }

    TempDir dir_;
    test_support::TestReplyWindow window_;
};

// In ASCII mode a tab and DEL each become a space, and the 0x1A byte ends the file, so " ignored"
// is not sent. Leading spaces and lower case in the command do not matter, and the area and file
// name appear upper case in the title.
TEST_F(PuldocTest, AsciiFileComesAsTextWithControlCharactersBlanked) {
    dir_.write("files/pub/README.TXT", "Hello\tworld\r\nsecond line\x7f\r\n\r\nlast\x1a ignored");
    ASSERT_EQ(request({"  ascii pub readme.txt", "summary"}), 0);
    const auto entries = replies();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].to_line, "SP N0CALL @ N0BBS < N0SYS");
    EXPECT_EQ(entries[0].title, "PulDoc : PUB README.TXT/1 of 1");
    EXPECT_EQ(entries[0].body, (Lines{"Hello world", "second line ", "", "last"}));
    EXPECT_EQ(summary(), (Lines{"ASCII   - Sent File PUB README.TXT by ASCII",
                                "SUMMARY - Sent PULDOC Action Summary"}));
}

TEST_F(PuldocTest, TextJustOverFileSizeComesInTwoParts) {
    // 21 lines of 51 bytes with their line ends: the 21st takes the part past 1024 bytes, and
    // a new part begins after it only if the file goes on.
    Lines lines;
    std::string text;
    for (int i = 0; i < 21; ++i) {
        const std::string line = (i < 10 ? "0" : "") + std::to_string(i) + " " +
                                 std::string(47, static_cast<char>('a' + i));
        lines.push_back(line);
        text += line + "\r\n";
    }
    dir_.write("files/pub/EXACT.TXT", text);
    // EXACT.TXT ends right after the line that crosses the part size, so it is one part. LONG.TXT
    // has "tail" after that line, so part 1 gains a blank line and a "Continued" note, and "tail"
    // goes alone into part 2.
    dir_.write("files/pub/LONG.TXT", text + "tail\r\n");
    // There is no SUMMARY line, so only the three file parts are replies.
    ASSERT_EQ(request({"ASCII PUB EXACT.TXT", "ASCII PUB LONG.TXT"}), 0);
    const auto entries = replies();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].title, "PulDoc : PUB EXACT.TXT/1 of 1");
    EXPECT_EQ(entries[0].body, lines);
    EXPECT_EQ(entries[1].title, "PulDoc : PUB LONG.TXT/1 of 2");
    Lines first = lines;
    first.push_back("");
    first.push_back("Continued in part 2 of 2");
    EXPECT_EQ(entries[1].body, first);
    EXPECT_EQ(entries[2].title, "PulDoc : PUB LONG.TXT/2 of 2");
    EXPECT_EQ(entries[2].body, Lines{"tail"});
}

// Each bad request line gets its own reply titled "PulDoc : " plus the line after its command
// word, upper-cased, and puldoc still exits 0. A path with "..", "\", "/" or a drive letter is
// looked up in the area only by its last name, so korvax.ini cannot be reached. Directories and
// symbolic links count as not found.
TEST_F(PuldocTest, ErrorsAreAnsweredOneReplyEach) {
    dir_.write("korvax.ini.bak", "secret");
    // 65 K of data, one K over MaxSize.
    dir_.write("files/pub/BIG.BIN", std::string(65 * 1024, 'x'));
    // The 300-character middle line makes the file count as not ASCII.
    dir_.write("files/pub/WIDE.TXT", "short\r\n" + std::string(300, 'w') + "\r\nshort\r\n");
    dir_.write("files/up/NEW.TXT", "upload");
    std::filesystem::create_directories(dir_.path() / "files/pub/SUB");
    std::filesystem::create_symlink(dir_.file("korvax.ini"), dir_.file("files/pub/LINK.TXT"));
    struct Case {
        std::string line;
        Lines body;
    };
    const std::vector<Case> cases = {
        {"ASCII", {"You forgot to specify a file area!!", ""}},
        {"ASCII   ", {"You forgot to specify a file area!!", ""}},
        {"UUCODE NONE X.TXT", {"Area NONE not active !!", ""}},
        {"7PLUS pu X.TXT", {"Area PU not active !!", ""}},
        {"ASCII UP NEW.TXT", {"You cannot download from area UP !!", ""}},
        {"ASCII PUB", {"You forgot to specify a file !!", ""}},
        {"ASCII PUB ..\\..\\KORVAX.INI", {"File 'KORVAX.INI' not found !!", ""}},
        {"ASCII PUB ../../korvax.ini", {"File 'KORVAX.INI' not found !!", ""}},
        {"ASCII PUB C:KORVAX.INI", {"File 'KORVAX.INI' not found !!", ""}},
        {"UUCODE PUB ..", {"File '..' not found !!", ""}},
        {"UUCODE PUB .", {"File '.' not found !!", ""}},
        {"7PLUS PUB SUB\\", {"File '' not found !!", ""}},
        {"ASCII PUB SUB", {"File 'SUB' not found !!", ""}},
        {"ASCII PUB LINK.TXT", {"File 'LINK.TXT' not found !!", ""}},
        {"7PLUS PUB BIG.BIN", {"Filesize exceeds 64K - cannot send !!", ""}},
        {"ASCII PUB WIDE.TXT",
         {"This file doesn't appear to be ASCII", "",
          "Please send a request for the file to be sent encoded"}},
    };
    Lines request_lines;
    for (const auto& c : cases) request_lines.push_back(c.line);
    ASSERT_EQ(request(request_lines), 0);
    const auto entries = replies();
    ASSERT_EQ(entries.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].line);
        // Expected title: "ASCII PUB" gives "PUB". "ASCII" has no space, so min() removes the
        // whole line; "ASCII   " loses its word and then its spaces, and both give an empty title
        // text.
        std::string_view after_word = cases[i].line;
        after_word.remove_prefix(std::min(after_word.size(), after_word.find(' ')));
        while (!after_word.empty() && after_word.front() == ' ') after_word.remove_prefix(1);
        std::string upper(after_word);
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(entries[i].title, "PulDoc : " + upper);
        EXPECT_EQ(entries[i].body, cases[i].body);
    }
}

TEST_F(PuldocTest, SevenPlusNeedingMoreThan255PartsIsRefusedAndNotReportedSent) {
    // MaxSize 400 K lets the 296,609-byte file past the size check, so the refusal comes only from
    // the part count.
    write_ini(1, 400);
    // 992 bytes a part: one byte more than 299 parts hold.
    dir_.write("files/pub/HUGE.BIN", std::string(992 * 299 + 1, 'h'));
    ASSERT_EQ(request({"7PLUS PUB HUGE.BIN", "SUMMARY"}), 0);
    const auto entries = replies();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].body,
              (Lines{"File 'HUGE.BIN' needs more than 255 7PLUS parts - cannot send !!", ""}));
    // The refused file must not appear in the summary as sent.
    for (const auto& line : summary()) EXPECT_EQ(line.find("Sent File"), std::string::npos) << line;
}

// A FileSize of 0 makes puldoc exit 1 before writing any reply, so mail.in is never created.
TEST_F(PuldocTest, ZeroFileSizeIsAConfigurationErrorAndNothingIsSent) {
    write_ini(0, 64);
    dir_.write("files/pub/README.TXT", "hello\r\n");
    EXPECT_EQ(request({"ASCII PUB README.TXT"}), 1);
    EXPECT_FALSE(dir_.exists("pms/mail.in"));
}

// Writes each reply's body as a file of the given name, as a caller saves the messages.
void save_bodies(const TempDir& dir, const std::vector<Entry>& entries,
                 const std::vector<std::string>& names) {
    // Inside this void helper, a count mismatch ends the helper, not the test.
    ASSERT_EQ(entries.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::string text;
        // Body lines are joined with CR LF, as a saved message would be, before the decoders read
        // them.
        for (const auto& line : entries[i].body) text += line + "\r\n";
        dir.write("out/" + names[i], text);
    }
}

// 2500 bytes go out as three UU parts and three 7PLUS parts, with the summary as the seventh
// reply. UU titles keep the long base name with .U01 to .U03. 7PLUS cuts the name to eight
// lower-case letters, and its last part ends with its stop line.
TEST_F(PuldocTest, UuAndSevenPlusPartsDecodeToTheSameBytes) {
    const auto bytes = test_support::lcg_bytes(2500, 11);
    const std::string original(bytes.begin(), bytes.end());
    dir_.write("files/pub/LONGFILENAME.BIN", original);
    ASSERT_EQ(request({"UUCODE PUB LONGFILENAME.BIN", "7PLUS PUB LONGFILENAME.BIN", "SUMMARY"}), 0);
    std::vector<Entry> entries = replies();
    ASSERT_EQ(entries.size(), 7u);
    const std::vector<Entry> uu(entries.begin(), entries.begin() + 3);
    const std::vector<Entry> sevenplus(entries.begin() + 3, entries.begin() + 6);
    EXPECT_EQ(uu[0].title, "PulDoc : LONGFILENAME.U01/3");
    EXPECT_EQ(uu[2].title, "PulDoc : LONGFILENAME.U03/3");
    EXPECT_EQ(uu[1].body[0], "section 2 of 3");
    EXPECT_EQ(uu[1].body[1], "begin 750 LONGFILENAME.BIN");
    EXPECT_EQ(sevenplus[0].title, "PulDoc : longfile.p01/3");
    EXPECT_EQ(sevenplus[2].body.back(), " stop_7+. (LONGFILE.P03)");
    EXPECT_EQ(summary(), (Lines{"UUCODE  - Sent File PUB LONGFILENAME.BIN by UUCODE",
                                "7PLUS   - Sent File PUB LONGFILENAME.BIN by 7PLUS",
                                "SUMMARY - Sent PULDOC Action Summary"}));

    std::filesystem::create_directories(dir_.path() / "out/uu");
    std::filesystem::create_directories(dir_.path() / "out/7p");
    // Both decoders start from the first part and find the others in the same folder.
    save_bodies(dir_, uu, {"uu/part.u01", "uu/part.u02", "uu/part.u03"});
    save_bodies(dir_, sevenplus, {"7p/longfile.p01", "7p/longfile.p02", "7p/longfile.p03"});

    codecs::UuListener listener;
    const auto decoded =
        codecs::uu_decode_file(dir_.file("out/uu/part.u01"), dir_.file("out/uu"), listener);
    ASSERT_EQ(decoded.status, codecs::UuStatus::ok);
    EXPECT_EQ(dir_.read("out/uu/" + decoded.output_name), original);

    codecs::SevenPlusMessages messages;
    ASSERT_EQ(codecs::decode_7plus(dir_.file("out/7p/longfile.p01"), dir_.file("out/7p"), messages),
              codecs::SevenPlusStatus::kOk);
    // 7PLUS writes the output under the cut name, longfile.bin.
    EXPECT_EQ(dir_.read("out/7p/longfile.bin"), original);
}

}  // namespace
}  // namespace korvax
