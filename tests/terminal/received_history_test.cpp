/*
 * ReceivedHistory keeps the newest kHistoryLines received lines, with the oldest at index 0.
 * line() returns an empty string for any index outside the stored range, and push cuts over-long
 * lines. The start and end markers move down with their lines on each push, and both are cleared
 * when a set marker falls off. find searches case-insensitively from a given index towards the
 * newest line.
 */
#include "terminal/received_history.h"

#include <gtest/gtest.h>

#include <string>

namespace korvax::terminal {
namespace {

// The history is filled exactly, so index i holds "line i". The tests rely on this to predict
// where a line sits after a push.
ReceivedHistory numbered_history() {
    ReceivedHistory history;
    for (int i = 0; i < kHistoryLines; ++i) history.push("line " + std::to_string(i));
    return history;
}

TEST(ReceivedHistoryTest, KeepsTheNewestThousandLinesOldestFirstAndCutsLongLines) {
    ReceivedHistory history;
    EXPECT_EQ(history.line(0), "");
    EXPECT_EQ(history.line(999), "");
    for (int i = 0; i < kHistoryLines + 5; ++i) history.push("line " + std::to_string(i));
    EXPECT_EQ(history.line(0), "line 5");
    EXPECT_EQ(history.line(999), "line 1004");
    EXPECT_EQ(history.line(-1), "");
    EXPECT_EQ(history.line(1000), "");

    history.push(std::string(200, 'x'));
    EXPECT_EQ(history.line(999), std::string(kHistoryLineBytes - 1, 'x'));
    EXPECT_EQ(history.line(998), "line 1004");
}

TEST(ReceivedHistoryTest, PushMovesTheMarkersWithTheirLinesAndAMarkerFallingOffClearsBoth) {
    struct Case {
        int start, end;            // before the push
        int want_start, want_end;  // after it
    };
    // A push moves every set marker down by one. A set marker at 0 falls off and becomes -1, and
    // it clears its partner too, because a block needs both ends. An unset marker, -1, never
    // clears the other one.
    const Case cases[] = {
        {3, 7, 2, 6},    // both move up with their text
        {0, 7, -1, -1},  // the start falls off: the block is gone
        {7, 0, -1, -1},  // so does the end
        {-1, 5, -1, 4},  // an unset marker stays unset and does not clear the other
        {4, -1, 3, -1}, {-1, 0, -1, -1},  // a lone marker falling off
    };
    for (const Case& c : cases) {
        ReceivedHistory history = numbered_history();
        history.set_start_marker(c.start);
        history.set_end_marker(c.end);
        history.push("new");
        EXPECT_EQ(history.start_marker(), c.want_start) << c.start << "," << c.end;
        EXPECT_EQ(history.end_marker(), c.want_end) << c.start << "," << c.end;
    }

    ReceivedHistory history = numbered_history();
    history.set_start_marker(10);
    history.set_end_marker(12);
    history.push("new");
    EXPECT_EQ(history.line(history.start_marker()), "line 10");
    EXPECT_EQ(history.line(history.end_marker()), "line 12");
    history.set_end_marker(1000);  // out of range: unset
    EXPECT_EQ(history.end_marker(), -1);
}

TEST(ReceivedHistoryTest, FindLooksFromALineTowardsTheNewestIgnoringCase) {
    ReceivedHistory history = numbered_history();
    history.push("Connected to GB7ABC");
    history.push("nothing here");
    history.push("CONNECTED TO G4XYZ");
    // Index 997 holds "Connected to GB7ABC". Starting at 998 passes it by and finds the upper-case
    // line at 999.
    EXPECT_EQ(history.find("connected to", 0), 997);
    EXPECT_EQ(history.find("connected to", 998), 999);
    EXPECT_EQ(history.find("g4xyz", 0), 999);
    EXPECT_EQ(history.find("line 500", -20), 497);
    EXPECT_EQ(history.find("absent", 0), -1);
    EXPECT_EQ(history.find("", 0), -1);
    EXPECT_EQ(history.find("connected", 1000), -1);
}

}  // namespace
}  // namespace korvax::terminal
