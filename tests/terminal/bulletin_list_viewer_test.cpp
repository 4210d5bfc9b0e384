/*
 * Tests the bulletin listing index, the BulletinList key and mark logic, and the full-screen
 * viewer. Listings are written into a TempDir as fixed-size records, then indexed newest first
 * with their byte positions. The viewer is driven through a ScreenSession with scripted keys, and
 * the positions it returns are compared with multiples of kRecord.
 */
#include "terminal/bulletin_list_viewer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "console/key_decoder.h"
#include "screen_session.h"
#include "temp_dir.h"

namespace korvax::terminal {
namespace {

using korvax::test_support::TempDir;
using screen_test::Keys;
using screen_test::row_of;
using screen_test::ScreenSession;

// Each record is 16 characters of date and time, 79 of padded text and a CR LF, so 16 + 79 + 2 =
// 97 bytes, and record i starts at (i - 1) * kRecord.
constexpr std::size_t kRecord = 97;

// n listing records as the monitor writes them, numbered from 1.
std::string listing(int n) {
    std::string text;
    // One byte more than a record holds the terminating null, so snprintf keeps all 97 bytes of
    // the record.
    char record[kRecord + 1];
    for (int i = 1; i <= n; ++i) {
        char line[80];
        // The record number is left-justified in six columns, so record 600 reads "600   ", the
        // text the index test looks for.
        std::snprintf(line, sizeof line, "%-6d B %6d ALL   @WW     F6ABC  Bulletin %d", i, 100, i);
        std::snprintf(record, sizeof record, "13-Dec-26 17:10 %-79.79s\r\n", line);
        text += record;
    }
    return text;
}

std::vector<BulletinEntry> entries(int n) {
    std::vector<BulletinEntry> out;
    // Built newest first, like the index: for n = 12, entry 0 has position 11 * kRecord and the
    // last entry has position 0.
    for (int i = n - 1; i >= 0; --i)
        out.push_back({"line " + std::to_string(i), static_cast<std::uint64_t>(i) * kRecord});
    return out;
}

TEST(BulletinListing, ReadsTheLastLinesNewestFirstWithTheirPositions) {
    TempDir dir;
    dir.write("long.fbb", listing(600));  // 48500 bytes are the last 500 records
    const auto long_list = index_bulletin_listing(dir.file("long.fbb"));
    ASSERT_EQ(long_list.size(), 500u);
    // There are 600 records but only the last 500 come back. Entry 0 is record 600 at 599 *
    // kRecord, and entry 499 is record 101 at 100 * kRecord.
    EXPECT_EQ(long_list[0].position, 599 * kRecord);
    EXPECT_EQ(long_list[499].position, 100 * kRecord);
    // The text is the record's first 80 characters, and the record number starts at column 16,
    // after the date and time.
    EXPECT_EQ(long_list[0].text.size(), 80u);
    EXPECT_EQ(long_list[0].text.substr(16, 6), "600   ");
    EXPECT_FALSE(long_list[0].selected);

    dir.write("short.fbb", listing(3));
    const auto short_list = index_bulletin_listing(dir.file("short.fbb"));
    ASSERT_EQ(short_list.size(), 3u);
    EXPECT_EQ(short_list[2].position, 0u);

    // A missing file and a directory both give an empty list rather than an error.
    EXPECT_TRUE(index_bulletin_listing(dir.file("missing.fbb")).empty());
    EXPECT_TRUE(index_bulletin_listing(dir.home()).empty());  // a folder
}

// Twelve entries under a window of five rows.
TEST(BulletinList, KeysMoveTheBarAndScrollThePage) {
    struct Case {
        const char* name;
        Keys keys;
        int top, bar;
    } cases[] = {
        {"up at the first entry", {key::kUp}, 0, 0},
        {"down within the page", {key::kDown, key::kDown}, 0, 2},
        {"down past the bottom row scrolls one", Keys(5, key::kDown), 1, 5},
        {"page down to the bottom row", {key::kPageDown}, 0, 4},
        {"page down again scrolls rows - 1", {key::kPageDown, key::kPageDown}, 4, 8},
        {"page down never passes the end", Keys(5, key::kPageDown), 7, 11},
        {"page up to the top row", {key::kPageDown, key::kPageDown, key::kPageUp}, 4, 4},
        {"page up scrolls back, not before 0",
         {key::kPageDown, key::kPageDown, key::kPageUp, key::kPageUp, key::kPageUp},
         0,
         0},
        {"end shows the last page", {key::kEnd}, 7, 11},
        {"down at the last entry", {key::kEnd, key::kDown}, 7, 11},
        {"up past the top row scrolls one", {key::kEnd, key::kPageUp, key::kUp}, 6, 6},
        {"home", {key::kEnd, key::kHome}, 0, 0},
        {"other keys ignored", {'x', key::kLeft}, 0, 0},
    };
    // Each case starts from a fresh list of 12 entries under 5 rows. Page Down first moves the bar
    // to the bottom row and then scrolls by rows - 1 = 4, so two presses give top 4 and bar 8. End
    // gives top 12 - 5 = 7 and bar 11.
    for (const Case& c : cases) {
        BulletinList list(entries(12), 5);
        // Every key, including the ignored ones, must leave the list open.
        for (std::int32_t k : c.keys) ASSERT_EQ(list.key(k), BulletinList::Outcome::open) << c.name;
        EXPECT_EQ(list.top(), c.top) << c.name;
        EXPECT_EQ(list.bar(), c.bar) << c.name;
    }
}

TEST(BulletinList, MarksGiveTheOldestFirstAndNoMoreThanTheListHolds) {
    BulletinList list(entries(300), 20);
    EXPECT_EQ(list.key(' '), BulletinList::Outcome::open);  // entry 0: the newest, 299
    list.key(key::kDown);
    list.key(' ');
    list.key(' ');  // toggled back
    list.key(key::kDown);
    list.key(' ');  // 297
    // The selection is sorted by position, oldest first, not in marking order; the second mark was
    // toggled off again.
    EXPECT_EQ(list.selection(), (std::vector<std::uint64_t>{297 * kRecord, 299 * kRecord}));
    list.key(key::kDelete);
    EXPECT_TRUE(list.selection().empty());

    list.key(key::kHome);
    // Marks every entry from newest to oldest. The capped selection still starts at position 0, so
    // the oldest entries, marked last, are the ones kept.
    for (int i = 0; i < 300; ++i) {
        list.key(' ');
        list.key(key::kDown);
    }
    const auto all = list.selection();
    ASSERT_EQ(all.size(), BulletinList::kMaxSelection);
    EXPECT_EQ(all.front(), 0u);
    EXPECT_EQ(all.back(), 249 * kRecord);
    // Enter gives grab and Escape gives cancelled, whatever is marked.
    EXPECT_EQ(list.key(key::kEnter), BulletinList::Outcome::grab);
    EXPECT_EQ(list.key(key::kEscape), BulletinList::Outcome::cancelled);
}

TEST(BulletinListViewer, ShowsTheKeysAndGivesTheMarkedLinesOnReturn) {
    TempDir dir;
    dir.write("F0FBB.fbb", listing(30));
    ScreenSession session;
    std::vector<std::uint64_t> chosen;
    // Space marks entry 0, and two Downs with another Space mark entry 2. Once the mark character
    // \x04 is on screen, Enter returns.
    ASSERT_TRUE(session.run(
        [&] { chosen = run_bulletin_list_viewer(dir.file("F0FBB.fbb")); },
        {{"ESC - Cancel", Keys{' ', key::kDown, key::kDown, ' '}}, {"\x04", Keys{key::kEnter}}}));
    const std::string& shown = session.screens.back();
    // Row 0 is the key help, framed by \xB3 separators.
    EXPECT_EQ(row_of(shown, 0, 0, 16),
              "\xB3"
              "ESC - Cancel\xB3"
              "Sp");
    EXPECT_EQ(row_of(shown, 1, 0, 1), "\x04");  // entry 0, marked
    // Column 17 is the record text's column 16, shifted one to the right by the mark column, so
    // entry 0 shows record 30.
    EXPECT_EQ(row_of(shown, 1, 17, 2), "30");
    // Entries 0 and 2 are records 30 and 28, at 29 and 27 times kRecord, and they come back oldest
    // first.
    EXPECT_EQ(chosen, (std::vector<std::uint64_t>{27 * kRecord, 29 * kRecord}));

    ScreenSession cancelled;
    // Preset to a non-empty value, so the test shows that Escape really returns an empty list.
    chosen = {1};
    ASSERT_TRUE(cancelled.run([&] { chosen = run_bulletin_list_viewer(dir.file("F0FBB.fbb")); },
                              {{"ESC - Cancel", Keys{' ', key::kEscape}}}));
    EXPECT_TRUE(chosen.empty());
}

}  // namespace
}  // namespace korvax::terminal
