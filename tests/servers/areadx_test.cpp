// areadx run as a process on a station directory, as the station runs it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "server_station.h"

namespace korvax::servers::test {
namespace {

// The path of the built areadx program, given to the compiler as a macro; every test runs this
// program as a separate process.
const std::string kAreadx = KORVAX_AREADX_PROGRAM;

// Builds one [FileAreaN] ini section with CR LF line ends. Download and Upload are passed as raw
// text so that the areas can spell yes and no in different ways.
std::string area_section(int n, const char* name, const char* path, const char* description,
                         const char* download, const char* upload) {
    return pms::format(
        "[FileArea%d]\r\nArea=%s\r\nPath=%s\r\nDescription=%s\r\nDownload=%s\r\n"
        "Upload=%s\r\n",
        n, name, path, description, download, upload);
}

// "%4s %c %c %-30s" and "%-12s %5ldK", the columns of the listings.
std::string area_column(const std::string& name, char d, char u, const std::string& text) {
    // The area name is right-aligned in 4 columns and the description left-aligned in 30, for
    // example " PUB Y Y Public uploads" followed by 16 blanks.
    return std::string(4 - name.size(), ' ') + name + " " + d + " " + u + " " + text +
           std::string(30 - text.size(), ' ');
}
// The name is left-aligned in 12 columns, then comes a blank, then the kilobytes right-aligned in
// 5 and a K; ("A.ZIP", 0) gives "A.ZIP", 7 blanks, a blank, 4 blanks and "0K".
std::string file_column(const std::string& name, int kilobytes) {
    const std::string size = std::to_string(kilobytes);
    return name + std::string(12 - name.size(), ' ') + " " + std::string(5 - size.size(), ' ') +
           size + "K";
}

// A station with three areas. MAIN allows downloads only, and PUB allows both, with "yes" spelled
// out and a path ending in a backslash. TEXT's "n" and "x" both show as N in the index.
class AreadxStation : public ServerStation {
  public:
    // file_size_k becomes FileSize, which sets how many entries one reply part holds.
    explicit AreadxStation(int file_size_k = 2) : ServerStation("AREADX") {
        write_ini(pms::format("NumFileAreas=3\r\nMaxSize=64\r\nFileSize=%d\r\n", file_size_k) +
                  area_section(1, "MAIN", "files/main", "General files", "Y", "N") +
                  area_section(2, "PUB", "files/pub\\", "Public uploads", "yes", "Y") +
                  area_section(3, "TEXT", "files/text", "Texts", "n", "x"));
        // The area folders and pms/areainfo exist from the start, so an area with no files, such
        // as TEXT, still has a folder to list.
        for (const char* folder : {"files/main", "files/pub", "files/text", "pms/areainfo"})
            std::filesystem::create_directories(dir.path() / folder);
    }
    // Writes `bytes` 'x' characters to a path relative to the station directory; only the size
    // matters to the listings.
    void file(const std::string& name, std::size_t bytes) const {
        dir.write(name, std::string(bytes, 'x'));
    }
};

// The R: line supplies the return route. "Hello" is not a command, and commands match in any case
// and after leading blanks, so "   summary" counts. No code is posted, and each command gets its
// own reply.
TEST(AreadxTest, IndexOfThreeAreasAndSummary) {
    AreadxStation station;
    station.request("G4ABC", "/AREADX",
                    {"R:230816/1200 @:GB7XYZ.#45.GBR.EURO #:17", "Hello", "index", "   summary"});
    const Outcome outcome = station.run(kAreadx);
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(outcome.posted, 0u);
    const auto replies = station.replies();
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].command, "SP G4ABC @GB7XYZ.#45.GBR.EURO < N0CALL");
    EXPECT_EQ(replies[0].title, "AreaDx : Index");
    // The index puts two areas on each line, and every entry is followed by a blank, so the odd
    // third area leaves a trailing blank.
    EXPECT_EQ(replies[0].body,
              (Lines{"Area D U Description                    Area D U Description",
                     "==== = = ============================== ==== = = "
                     "==============================",
                     area_column("MAIN", 'Y', 'N', "General files") + " " +
                         area_column("PUB", 'Y', 'Y', "Public uploads"),
                     area_column("TEXT", 'N', 'N', "Texts") + " "}));
    EXPECT_EQ(replies[1].title, "AREADX Summary");
    EXPECT_EQ(replies[1].body,
              (Lines{"INDEX   - Sent File Areas Index", "SUMMARY - Sent AREADX Action Summary"}));
}

// Sizes are whole kilobytes rounded down: 100 bytes shows 0K, 1500 shows 1K and 2048 shows 2K, so
// all four files total 3K. Names are listed in order, four to a line, and ".hidden" never appears.
TEST(AreadxTest, AreaRequestForms) {
    const std::string all = file_column("A.ZIP", 0) + " " + file_column("B.ZIP", 2) + " " +
                            file_column("C.TXT", 1) + " " + file_column("NOTES", 0);
    struct Case {
        const char* line;
        const char* title;
        Lines entries;
        const char* total;
    };
    const Case cases[] = {
        {"AREA PUB *.ZIP",
         "AreaDx : PUB *.ZIP/1 of 1",
         {file_column("A.ZIP", 0) + " " + file_column("B.ZIP", 2) + " "},
         "Total 2 file(s) in      2K, "},
        {"area pub", "AreaDx : PUB/1 of 1", {all}, "Total 4 file(s) in      3K, "},
        {"AREAPUB", "AreaDx : PUB/1 of 1", {all}, "Total 4 file(s) in      3K, "},
        // A mask with directory parts looks in the area only.
        {"AREA PUB ../../*.INI",
         "AreaDx : PUB ../../*.INI/1 of 1",
         {},
         "Total 0 file(s) in      0K, "},
    };
    for (const Case& c : cases) {
        AreadxStation station;
        station.file("files/pub/NOTES", 10);
        station.file("files/pub/C.TXT", 1500);
        station.file("files/pub/A.ZIP", 100);
        station.file("files/pub/B.ZIP", 2048);
        station.file("files/pub/.hidden", 1);
        // Only the .inf file's text is shown; its 90-character second line appears cut to 80.
        station.dir.write("pms/areainfo/PUB.inf", "Uploads land here.\r\n" + std::string(90, 'i'));
        station.request("G4ABC @ GB7XYZ", "/AREADX", {c.line});
        EXPECT_EQ(station.run(kAreadx).posted, 0u) << c.line;
        const auto replies = station.replies();
        ASSERT_EQ(replies.size(), 1u) << c.line;
        EXPECT_EQ(replies[0].command, "SP G4ABC @ GB7XYZ < N0CALL");
        EXPECT_EQ(replies[0].title, c.title);
        // Each listing starts with the area's own index row, a blank line and the .inf text, and
        // its file lines are followed by a blank line.
        Lines expected = {"Area D U Description",
                          "==== = = ==============================",
                          area_column("PUB", 'Y', 'Y', "Public uploads"),
                          "",
                          "Uploads land here.",
                          std::string(80, 'i')};
        expected.insert(expected.end(), c.entries.begin(), c.entries.end());
        expected.push_back("");
        // The last line holds the totals and the disk's free space, which varies, so only its
        // start and end are checked.
        ASSERT_EQ(replies[0].body.size(), expected.size() + 1) << c.line;
        EXPECT_EQ(Lines(replies[0].body.begin(), replies[0].body.end() - 1), expected) << c.line;
        EXPECT_TRUE(replies[0].body.back().starts_with(c.total)) << replies[0].body.back();
        EXPECT_TRUE(replies[0].body.back().ends_with("K free")) << replies[0].body.back();
    }
}

// An unknown area gets one line, and its title keeps the request without a part number.
TEST(AreadxTest, UnknownAreaIsAnsweredAlone) {
    AreadxStation station;
    station.request("G4ABC @ GB7XYZ", "/AREADX", {"AREA NONE *.TXT"});
    EXPECT_EQ(station.run(kAreadx).posted, 0u);
    const auto replies = station.replies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].title, "AreaDx : NONE *.TXT");
    EXPECT_EQ(replies[0].body, (Lines{"Area NONE not active !!"}));
}

// 250 files therefore make parts of 100, 100 and 50 entries.
TEST(AreadxTest, ListingsSplitIntoParts) {
    // FileSize 2K: 4 * (2048 / 80) = 100 entries to a part.
    AreadxStation station;
    for (int i = 0; i < 250; ++i) station.file(pms::format("files/main/F%03d.TXT", i), 0);
    station.dir.write("pms/areainfo/MAIN.inf", "About MAIN\r\n");
    station.request("G4ABC @ GB7XYZ", "/AREADX", {"AREA MAIN"});
    EXPECT_EQ(station.run(kAreadx).posted, 0u);
    const auto replies = station.replies();
    ASSERT_EQ(replies.size(), 3u);
    const int entries[] = {100, 100, 50};
    for (int part = 0; part < 3; ++part) {
        const Reply& reply = replies[static_cast<std::size_t>(part)];
        EXPECT_EQ(reply.title, pms::format("AreaDx : MAIN/%d of 3", part + 1));
        const bool first = part == 0;
        // Every part repeats the area header and the blank line, but only the first carries the
        // .inf line, giving 5 head lines against 4.
        const std::size_t head = first ? 5 : 4;
        // Entries are rounded up to lines of four: 50 entries need 13 lines.
        const std::size_t rows = (static_cast<std::size_t>(entries[part]) + 3) / 4;
        // Head, file lines, a blank line and one closing line make up the whole body.
        ASSERT_EQ(reply.body.size(), head + rows + 2) << part;
        EXPECT_EQ(reply.body[4] == "About MAIN", first);
        EXPECT_TRUE(
            reply.body[head].starts_with(file_column(pms::format("F%03d.TXT", 100 * part), 0)));
        EXPECT_EQ(reply.body[head + rows], "");
        // Only the last part holds the totals, and earlier parts end by naming the next part.
        EXPECT_EQ(reply.body.back().starts_with("Total 250 file(s)"), part == 2)
            << reply.body.back();
        if (part < 2) {
            EXPECT_EQ(reply.body.back(), pms::format("Continued in part %d of 3", part + 2));
        }
    }
}

// Five files with four to a part need two parts. TEXT, which has no files, still gets a part 1 of
// 1 with zero totals.
TEST(AreadxTest, FileSizeZeroAndEmptyAreas) {
    // Nothing to divide by: a part still holds one line of four entries.
    AreadxStation station(0);
    for (const char* name : {"A", "B", "C", "D", "E"})
        station.file(std::string("files/main/") + name, 1);
    station.request("G4ABC @ GB7XYZ", "/AREADX", {"AREA MAIN", "AREA TEXT"});
    EXPECT_EQ(station.run(kAreadx).posted, 0u);
    const auto replies = station.replies();
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0].title, "AreaDx : MAIN/1 of 2");
    EXPECT_EQ(replies[1].title, "AreaDx : MAIN/2 of 2");
    EXPECT_EQ(replies[2].title, "AreaDx : TEXT/1 of 1");
    EXPECT_TRUE(replies[2].body.back().starts_with("Total 0 file(s) in      0K, "));
}

// This ini has no FileSize key. The run exits with 1, posts 1 and writes no reply.
TEST(AreadxTest, ConfigurationIncompleteDoesNothing) {
    AreadxStation station;
    station.write_ini("NumFileAreas=1\r\nMaxSize=64\r\n" +
                      area_section(1, "MAIN", "files/main", "General files", "Y", "N"));
    station.request("G4ABC @ GB7XYZ", "/AREADX", {"INDEX"});
    const Outcome outcome = station.run(kAreadx);
    EXPECT_EQ(outcome.exit_code, 1);
    EXPECT_EQ(outcome.posted, 1u);
    // pms/mail.in holds the replies for the station to import, so its absence shows that nothing
    // was queued.
    EXPECT_FALSE(station.dir.exists("pms/mail.in"));
}

// With no command in the request, only the help file is sent. A help line beginning with "/EX"
// gets a leading blank so that it cannot end the reply when it is imported.
TEST(AreadxTest, GreetingOnlyGetsTheHelpFile) {
    AreadxStation station;
    station.dir.write("pms/servers/areadx.hlp", "Send INDEX\r\n/EX\r\nor AREA name\r\n");
    station.request("G4ABC @ GB7XYZ", "/AREADX", {"Hello, please send what you have", "73"});
    EXPECT_EQ(station.run(kAreadx).posted, 0u);
    const auto replies = station.replies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].title, "AREADX Help File");
    EXPECT_EQ(replies[0].body, (Lines{"Send INDEX", " /EX", "or AREA name"}));
}

}  // namespace
}  // namespace korvax::servers::test
