/*
 * Tests how bulletins are picked from a monitor listing kept in the home's log folder and read
 * back from it. select_bulletins reads `<name>.fbb` and the fetched number from `<name>.idx`,
 * reports what it finds through a callback, and returns the byte positions of the lines it picked.
 * listing_line_at and bulletin_from_listing turn one such position back into a bulletin.
 * write_list_lines and list_line_at do the same job for the fixed-size `readfbb.N` files. Every
 * reader must refuse names or symbolic links that could lead outside the log folder.
 */
#include "pms/bulletin_grab.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/files.h"
#include "temp_dir.h"

namespace korvax::pms {
namespace {

// One listing record as the monitor writes it: stamp, announcement cut or padded to 79, CR LF.
std::string record(long number, char type, const char* to, const char* bbs, const char* from,
                   const char* subject) {
    // Each record is 16 characters of stamp, 79 of announcement and CR LF, so 97 bytes; the nth
    // record therefore starts at (n-1)*97, which is the position the tests expect back.
    char line[128];
    std::snprintf(line, sizeof line, "%-6ld %c %6d %-6s@%-6s %-6s %s", number, type, 1234, to, bbs,
                  from, subject);
    char out[128];
    // The precision in %-79.79s pads a short line and cuts a long one, so every record has the
    // same length.
    std::snprintf(out, sizeof out, "13-Dec-26 17:10 %-79.79s\r\n", line);
    return out;
}

class BulletinGrabTest : public ::testing::Test {
  protected:
    // The helpers write under log/, so the folder has to exist before any test runs; the result of
    // mkdir is not checked.
    BulletinGrabTest() { ::mkdir((dir.home() + "log").c_str(), 0755); }

    void write_log(const std::string& name, const std::string& text) {
        // An ASSERT inside a helper ends only the helper, not the test that called it.
        ASSERT_TRUE(platform::replace_file_atomically(dir.home() + "log/" + name, text));
    }
    std::string read_log(const std::string& name) {
        std::string text;
        platform::read_whole_file(dir.home() + "log/" + name, text);
        return text;
    }

    test_support::TempDir dir;
};

TEST_F(BulletinGrabTest, SelectsNewerLinesHoldingAWordOldestFirstWithTheirPositions) {
    const std::string listing = record(100, 'B', "ALL", "WW", "F6ABC", "old keps") +
                                record(101, 'B', "KEPS", "WW", "G4XYZ", "amsat news") +
                                record(102, 'P', "F0PMS", "F0FBB", "F0SYS", "private") +
                                record(103, 'B', "ALL", "EU", "DL1AA", "Keps for today");
    write_log("F0FBB.fbb", listing);
    // The first line is the capture number and the second is the last fetched number, so only
    // records numbered above 100 are candidates.
    write_log("F0FBB.idx", "103\n100\n");

    std::vector<std::string> said;
    // The lower-case call still finds F0FBB.fbb, and the padded word still matches DL1AA.
    const auto selected = select_bulletins(dir.home(), "f0fbb", {"keps", " dl1aa "},
                                           [&](const std::string& text) { said.push_back(text); });
    // 100 holds a word but was fetched already; 102 holds none.
    ASSERT_EQ(selected, (std::vector<std::uint64_t>{97, 3 * 97}));
    EXPECT_EQ(said, (std::vector<std::string>{"Found message number 101\r",
                                              "Found message number 103\r", "Total messages 2\r"}));

    // selected[1] is 291, the start of the fourth record (103).
    const auto line = listing_line_at(dir.home(), "F0FBB", selected[1]);
    ASSERT_TRUE(line);
    const auto bulletin = bulletin_from_listing(*line, "F0FBB");
    ASSERT_TRUE(bulletin);
    EXPECT_EQ(bulletin->number, 103);
    EXPECT_EQ(bulletin->type, 'B');
    EXPECT_EQ(bulletin->to, "ALL");
    EXPECT_EQ(bulletin->bbs, "EU");
    EXPECT_EQ(bulletin->from, "DL1AA");
    EXPECT_EQ(bulletin->bid, "103_F0FBB");
}

// No index file is written here, so the fetched number reads as 0 and every record is a candidate.
TEST_F(BulletinGrabTest, SelectionStopsAtTheListSize) {
    std::string listing;
    for (long n = 1; n <= 300; ++n) listing += record(n, 'B', "ALL", "WW", "F6ABC", "daily");
    write_log("F0FBB.fbb", listing);
    const auto selected = select_bulletins(dir.home(), "F0FBB", {"DAILY"});
    ASSERT_EQ(selected.size(), kMaxSelectedBulletins);
    // The last position is that of record kMaxSelectedBulletins, which shows that selection takes
    // the records in order and stops at the cap.
    EXPECT_EQ(selected.back(), (kMaxSelectedBulletins - 1) * 97);
}

TEST_F(BulletinGrabTest, NamesThatCouldLeaveTheLogFolderAreRefused) {
    write_log("F0FBB.fbb", record(1, 'B', "ALL", "WW", "F6ABC", "x"));
    // Empty names, path steps, spaces and dots are all refused, even a name that does exist as a
    // file.
    for (const char* name : {"", "../F0FBB", "F0FBB/..", "a b", "F0FBB.fbb"}) {
        EXPECT_FALSE(valid_grab_name(name)) << name;
        EXPECT_TRUE(select_bulletins(dir.home(), name, {"X"}).empty()) << name;
        // {1, 1} fills the GrabIndex with capture 1 and fetched 1.
        EXPECT_FALSE(write_grab_index(dir.home(), name, {1, 1})) << name;
    }
}

// A link placed in the log folder could make the mailbox read any file of the machine.
TEST_F(BulletinGrabTest, LinksInTheLogFolderAreNotFollowed) {
    write_log("real.fbb", record(5, 'B', "ALL", "WW", "F6ABC", "keps"));
    write_log("real.idx", "9\n3\n");
    // readfbb.2 is written for real, then renamed to list.2 and replaced by a link to it.
    ASSERT_TRUE(write_list_lines(dir.home(), 2, {"5 B ALL"}));
    const std::string log = dir.home() + "log/";
    ASSERT_EQ(::symlink((log + "real.fbb").c_str(), (log + "F0FBB.fbb").c_str()), 0);
    ASSERT_EQ(::symlink((log + "real.idx").c_str(), (log + "F0FBB.idx").c_str()), 0);
    ASSERT_EQ(::rename((log + "readfbb.2").c_str(), (log + "list.2").c_str()), 0);
    ASSERT_EQ(::symlink((log + "list.2").c_str(), (log + "readfbb.2").c_str()), 0);

    EXPECT_TRUE(select_bulletins(dir.home(), "F0FBB", {"KEPS"}).empty());
    EXPECT_FALSE(listing_line_at(dir.home(), "F0FBB", 0));
    // A linked index reads like a missing one, with the capture number at 0.
    EXPECT_EQ(read_grab_index(dir.home(), "F0FBB").captured, 0);
    EXPECT_FALSE(list_line_at(dir.home(), 2, 0));
}

TEST_F(BulletinGrabTest, IndexKeepsTheCaptureNumberAndRecordsTheFetched) {
    EXPECT_EQ(read_grab_index(dir.home(), "F0FBB").fetched, 0);  // missing: both 0
    write_log("F0FBB.idx", "250\n7\n");
    GrabIndex index = read_grab_index(dir.home(), "F0FBB");
    EXPECT_EQ(index.captured, 250);
    EXPECT_EQ(index.fetched, 7);
    index.fetched = 249;
    ASSERT_TRUE(write_grab_index(dir.home(), "F0FBB", index));
    // Writing keeps the capture number and stores the new fetched number.
    EXPECT_EQ(read_log("F0FBB.idx"), "250\n249\n");
}

TEST_F(BulletinGrabTest, ListFileHoldsFixedRecordsAndIsRewrittenEachRun) {
    const std::string long_line(100, 'x');
    ASSERT_TRUE(write_list_lines(
        dir.home(), 3,
        {"101    B    52    TEST   WW     F0SYS  hello", long_line, "broken\rline"}));
    const std::string text = read_log("readfbb.3");
    // Each record is 80 characters plus CR LF; offsets 80, 82 and 164 check the line end, the cut
    // long line, and the third record cut at its CR and padded with spaces.
    ASSERT_EQ(text.size(), 3 * kReadFbbRecordBytes);
    EXPECT_EQ(text.substr(80, 2), "\r\n");
    EXPECT_EQ(text.substr(82, 80), std::string(80, 'x'));
    EXPECT_EQ(text.substr(164, 80), "broken" + std::string(74, ' '));

    const auto first = list_line_at(dir.home(), 3, 0);
    ASSERT_TRUE(first);
    const auto bulletin = bulletin_from_list_line(*first, "N0CALL");
    ASSERT_TRUE(bulletin);
    EXPECT_EQ(bulletin->number, 101);
    EXPECT_EQ(bulletin->to, "TEST");
    EXPECT_EQ(bulletin->bbs, "WW");
    EXPECT_EQ(bulletin->from, "F0SYS");
    EXPECT_EQ(bulletin->bid, "101_N0CALL");
    // Only three records exist, so index 3 is past the end.
    EXPECT_FALSE(list_line_at(dir.home(), 3, 3));

    ASSERT_TRUE(write_list_lines(dir.home(), 3, {"7 B"}));
    // A second write leaves one record, so each run replaces the file rather than adding to it.
    EXPECT_EQ(read_log("readfbb.3").size(), kReadFbbRecordBytes);
}

}  // namespace
}  // namespace korvax::pms
