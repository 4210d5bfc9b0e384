/*
 * Tests the timetable parser, the clock that decides which timed scripts are due, and the queue of
 * station events. parse_timetable turns text into lines with a minute of day and a script name,
 * and keeps a numbered message for each line it refuses. TimedEventClock::due is given the table's
 * path and the time on each call, takes up edits to the file, and returns the names whose minute
 * was reached since its last check, in time order. StationEvents queues mail collections and timed
 * scripts up to kLimit and hands them back through take().
 */
#include "terminal/timed_events.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace korvax::terminal {
namespace {

using test_support::TempDir;
using Names = std::vector<std::string>;

constexpr std::time_t kDay = 86400;
// A day boundary of the station's clock, and a time of that day.
constexpr std::time_t kMidnight = 20000 * kDay;
// Seconds since the epoch for a time on kMidnight's day, so at(12, 0) is kMidnight + 43200.
constexpr std::time_t at(int hour, int minute, int second = 0) {
    return kMidnight + hour * 3600 + minute * 60 + second;
}

TEST(TimetableTest, ReadsLinesWithEveryLineEndAndRefusesWhatCannotBe) {
    const Timetable table = parse_timetable(
        "; 02:30 commented out\r\n01:30 nightly\r\n7:05 early.scr\n23:59 late\r"
        "25:00 never\n12:61 never\n12-00 never\n12:00\n12:00 ../../etc/passwd\n00:00 midnight");
    ASSERT_EQ(table.lines.size(), 4u);
    // 01:30 gives 1 * 60 + 30 = 90; the one-digit hour in 7:05 is taken as well.
    EXPECT_EQ(table.lines[0].minute_of_day, 90);
    EXPECT_EQ(table.lines[0].script, "nightly");
    EXPECT_EQ(table.lines[1].minute_of_day, 7 * 60 + 5);
    EXPECT_EQ(table.lines[1].script, "early.scr");
    EXPECT_EQ(table.lines[2].script, "late");
    EXPECT_EQ(table.lines[3].minute_of_day, 0);
    ASSERT_EQ(table.refused.size(), 5u);
    // Each message names the table file, the line number, the reason and the line's text as
    // written.
    EXPECT_EQ(table.refused[0], "tnc.tim line 5 skipped (no such time of day): 25:00 never");
    EXPECT_EQ(table.refused[2], "tnc.tim line 7 skipped (not HH:MM name): 12-00 never");
    EXPECT_EQ(table.refused[4],
              "tnc.tim line 9 skipped (not a script name): 12:00 ../../etc/passwd");
}

class TimedEventClockTest : public ::testing::Test {
  protected:
    void write(const std::string& text) {
        // Binary mode keeps line ends as written, and the temporary stream is flushed and closed
        // at the end of the statement.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }
    TempDir dir;
    // Members are initialised in declaration order, so dir exists before its home() is used here;
    // the file name is appended with no separator added.
    std::string path = dir.home() + "tnc.tim";
    TimedEventClock clock;
};

TEST_F(TimedEventClockTest, FiresEachLineOnceInItsMinuteAndAgainNextDay) {
    write("12:00 noon\n12:01 after\n");
    EXPECT_EQ(clock.due(path, at(11, 59, 58)), Names{});
    EXPECT_EQ(clock.due(path, at(11, 59, 59)), Names{});
    // A minute fires only at its first check within it, so 12:00:01 and 12:00:59 give nothing
    // though they are still in the noon minute.
    EXPECT_EQ(clock.due(path, at(12, 0, 0)), Names{"noon"});
    EXPECT_EQ(clock.due(path, at(12, 0, 1)), Names{});
    EXPECT_EQ(clock.due(path, at(12, 0, 59)), Names{});
    EXPECT_EQ(clock.due(path, at(12, 1, 0)), Names{"after"});
    // Checks every ten minutes for the rest of the day find nothing until noon comes round again
    // the next day.
    for (std::time_t t = at(12, 1, 0); t < at(12, 0, 0) + kDay; t += 600)
        EXPECT_EQ(clock.due(path, t), Names{});
    EXPECT_EQ(clock.due(path, at(12, 0, 0) + kDay), Names{"noon"});
}

TEST_F(TimedEventClockTest, StartAfterALinesMinuteBeganDoesNotFireIt) {
    write("12:00 noon\n");
    // The first check already lies inside the 12:00 minute, so that minute is not owed.
    EXPECT_EQ(clock.due(path, at(12, 0, 30)), Names{});
    EXPECT_EQ(clock.due(path, at(12, 0, 31)), Names{});
}

TEST_F(TimedEventClockTest, LateCheckFiresWhatWasMissedOnceInTimeOrderAcrossMidnight) {
    // Lines out of order in the file fire in the order of their times.
    write("00:10 b\n23:58 a\n00:05 c\n");
    // This first check sets the starting point before all three times.
    EXPECT_EQ(clock.due(path, at(23, 57)), Names{});
    // Suspended from 23:57 to 00:20: all three are late, each fires once.
    EXPECT_EQ(clock.due(path, at(0, 20) + kDay), (Names{"a", "c", "b"}));
    EXPECT_EQ(clock.due(path, at(0, 21) + kDay), Names{});
}

TEST_F(TimedEventClockTest, ClockJumpBeyondTheCatchUpStartsAfresh) {
    write("12:00 noon\n");
    EXPECT_EQ(clock.due(path, at(11, 0)), Names{});
    // A jump longer than kLongestCatchUp fires nothing, though 12:00 lies within it, and the new
    // time becomes the starting point.
    EXPECT_EQ(clock.due(path, at(11, 0) + kLongestCatchUp + 3600), Names{});
    // Set back by hand: nothing fires for the jump itself.
    EXPECT_EQ(clock.due(path, at(11, 59, 59)), Names{});
    EXPECT_EQ(clock.due(path, at(12, 0)), Names{"noon"});
}

TEST_F(TimedEventClockTest, EditedFileTakesEffectAndBadLinesAreReportedOnce) {
    // With no table file yet, due gives nothing and has_table() is false.
    EXPECT_EQ(clock.due(path, at(9, 0)), Names{});
    EXPECT_FALSE(clock.has_table());
    write("09:01 first\n99:99 bad\n");
    EXPECT_EQ(clock.due(path, at(9, 1)), Names{"first"});
    // take_refused hands over the one message for 99:99 and empties the list, so the unchanged
    // file at 09:02 reports nothing again.
    EXPECT_EQ(clock.take_refused().size(), 1u);
    EXPECT_EQ(clock.due(path, at(9, 2)), Names{});
    EXPECT_TRUE(clock.take_refused().empty());
    write("09:03 second\n");
    // The rewritten file replaces the old table, so second fires in its own minute.
    EXPECT_EQ(clock.due(path, at(9, 3)), Names{"second"});
}

TEST(StationEventsTest, RefusesUnsafeNamesDuplicateMailAndOverflow) {
    StationEvents events;
    EXPECT_FALSE(events.add(StationEventKind::mail_collection, "../G4ABC"));
    EXPECT_FALSE(events.add(StationEventKind::mail_collection, "g4abc"));
    EXPECT_FALSE(events.add(StationEventKind::mail_collection, "G4ABCDEFGH"));
    EXPECT_FALSE(events.add(StationEventKind::timed_script, ".hidden"));
    EXPECT_FALSE(events.add(StationEventKind::timed_script, "a/b"));
    EXPECT_TRUE(events.add(StationEventKind::mail_collection, "GB7XYZ-2"));
    // A station already queued for mail collection is refused, but the same timed script may be
    // queued twice.
    EXPECT_FALSE(events.add(StationEventKind::mail_collection, "GB7XYZ-2"));
    EXPECT_TRUE(events.add(StationEventKind::timed_script, "nightly"));
    EXPECT_TRUE(events.add(StationEventKind::timed_script, "nightly"));
    // Fills the queue to kLimit with fillers; after that, any add fails whatever its name.
    while (events.size() < StationEvents::kLimit)
        ASSERT_TRUE(events.add(StationEventKind::timed_script, "filler"));
    EXPECT_FALSE(events.add(StationEventKind::timed_script, "one-more"));

    // take() gives events back in the order they were added, so the mail collection comes out
    // first.
    std::optional<StationEvent> first = events.take();
    ASSERT_TRUE(first);
    // The mail file is the station name plus .mai under script/, and the missing-file text puts
    // the relative path in upper case.
    EXPECT_EQ(station_event_path("/st/", *first), "/st/script/GB7XYZ-2.mai");
    EXPECT_EQ(station_event_missing_text(*first, "script/GB7XYZ-2.mai"),
              "error : cannot open mail snatch file 'SCRIPT/GB7XYZ-2.MAI'");
    // Taken: the same station may ask again.
    EXPECT_TRUE(events.add(StationEventKind::mail_collection, "GB7XYZ-2"));
    std::optional<StationEvent> second = events.take();
    ASSERT_TRUE(second);
    EXPECT_EQ(station_event_path("/st/", *second), "/st/script/nightly");
    EXPECT_EQ(station_event_missing_text(*second, "script/nightly"),
              "error : cannot open timed script file 'SCRIPT/NIGHTLY'");
}

}  // namespace
}  // namespace korvax::terminal
