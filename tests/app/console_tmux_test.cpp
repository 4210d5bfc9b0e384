// The real korvax in a real terminal: tmux runs it, sends the keys a sysop would press and
// hands back what the screen shows.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"
#include "tmux_session.h"

namespace korvax {
namespace {

using test_support::ends_through_exit_question;
using test_support::have_tmux;
using test_support::init_station;
using test_support::station_command;
using test_support::TempDir;
using test_support::TmuxSession;

TEST(ConsoleInTerminalTest, StartsShowsSelectTaskAndEndsThroughTheExitQuestion) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    TempDir station;
    ASSERT_TRUE(init_station(KORVAX_PROGRAM, station.home()));
    TmuxSession tmux(station_command(KORVAX_PROGRAM, station.home()));

    std::string shown = tmux.wait_for("Terminal Driver Port 3");
    ASSERT_NE(shown.find("Terminal Driver Port 3"), std::string::npos) << shown;
    for (const char* chrome : {"File", "General", "PMS", "TNC", "NODE", "MON", "Printer: OFF",
                               "Spool: OFF", "RET:00", "INS"})
        EXPECT_NE(shown.find(chrome), std::string::npos) << chrome << "\n" << shown;

    // The terminal channel's TNC answers what is typed.
    tmux.keys("version Enter");
    shown = tmux.wait_for("Q1QQQ Multiport AX25/Node Ver 2.00");
    EXPECT_NE(shown.find("cmd:"), std::string::npos) << shown;

    tmux.keys("F12");
    shown = tmux.wait_for("Select Task");
    ASSERT_NE(shown.find("Select Task"), std::string::npos) << shown;
    EXPECT_NE(shown.find("C - Terminal Driver Port 3(waiting)"), std::string::npos) << shown;
    EXPECT_NE(shown.find("ESC To Exit"), std::string::npos) << shown;
    tmux.keys("d");  // the second terminal channel comes to the front
    // Its title line, not its entry in the list ("D - Terminal Driver Port 4(waiting)").
    shown = tmux.wait_for(" Terminal Driver Port 4 ");
    EXPECT_EQ(shown.find("Select Task"), std::string::npos) << shown;

    tmux.keys("M-x");
    shown = tmux.wait_for("Are You Sure ?");
    ASSERT_NE(shown.find("Are You Sure ?"), std::string::npos) << shown;
    tmux.keys("Escape");  // no: the station runs on
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    shown = tmux.screen();
    EXPECT_EQ(shown.find("Are You Sure ?"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("EXIT="), std::string::npos) << shown;

    EXPECT_TRUE(ends_through_exit_question(tmux));
}

// Every box that runs a light bar, each after a menu has been opened and closed: a menu must
// leave nothing behind that the next box trips over.
TEST(ConsoleInTerminalTest, EveryBoxOpensAfterAMenuWasOpenedAndClosed) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    TempDir station;
    ASSERT_TRUE(init_station(KORVAX_PROGRAM, station.home()));
    TmuxSession tmux(station_command(KORVAX_PROGRAM, station.home()));
    ASSERT_TRUE(tmux.shows("Terminal Driver Port 3"));

    // Keys typed before a menu is up go to the task in front, so each step waits for its box.
    struct Step {
        const char* keys;
        const char* shows;
    };
    struct Case {
        std::vector<Step> steps;  // after the menu was opened and closed; the last opens the box
    };
    const Case cases[] = {
        {{{"M-x", "Are You Sure ?"}}},
        {{{"F12", "Select Task"}}},
        {{{"M-u", "Select Option"}}},
        {{{"M-l", "Locator Calculations"}}},
        {{{"F9", "Tool Bar"}, {"Enter", "Exit Program"}, {"Up Enter", "Are You Sure ?"}}},
        {{{"F9", "Tool Bar"}, {"Down Down Enter", "Switch Task"}, {"Enter", "Select Task"}}},
    };
    for (const Case& c : cases) {
        const std::string name = c.steps.back().keys;
        const std::string box = c.steps.back().shows;
        tmux.keys("F9");
        ASSERT_TRUE(tmux.shows("Tool Bar")) << name;
        tmux.keys("Escape");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::string shown;
        for (const Step& step : c.steps) {
            tmux.keys(step.keys);
            shown = tmux.wait_for(step.shows);
            ASSERT_NE(shown.find(step.shows), std::string::npos) << step.keys << "\n" << shown;
        }
        tmux.keys("Escape");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        shown = tmux.screen();
        EXPECT_EQ(shown.find(box), std::string::npos) << name << "\n" << shown;
        ASSERT_EQ(shown.find("EXIT="), std::string::npos) << name << "\n" << shown;
    }
    // Alt-X works with a mailbox channel in front too.
    tmux.keys("F12");
    ASSERT_TRUE(tmux.shows("Select Task"));
    tmux.keys("a");
    ASSERT_TRUE(tmux.shows("PMS Port 1"));
    EXPECT_TRUE(ends_through_exit_question(tmux));
}

// Fourteen rows show ten of the screen's; the cursor waits in the input lines at the bottom,
// the boxes open near the top.
TEST(ConsoleInTerminalTest, BoxesStayInViewOnASmallTerminal) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    TempDir station;
    ASSERT_TRUE(init_station(KORVAX_PROGRAM, station.home()));
    TmuxSession tmux(station_command(KORVAX_PROGRAM, station.home()), 14);
    ASSERT_TRUE(tmux.shows("Port 3"));
    for (const char* keys : {"F12", "F9"}) {
        tmux.keys(keys);
        const char* box = keys == std::string("F9") ? "Tool Bar" : "Select Task";
        const std::string shown = tmux.wait_for(box);
        EXPECT_NE(shown.find(box), std::string::npos) << keys << "\n" << shown;
        tmux.keys("Escape");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    EXPECT_TRUE(ends_through_exit_question(tmux));
}

TEST(ConsoleInTerminalTest, ATerminalThatCannotShowTheConsoleIsToldAndTheStationRunsOn) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    TempDir station;
    ASSERT_TRUE(init_station(KORVAX_PROGRAM, station.home()));
    TmuxSession tmux("TERM=dumb " + station_command(KORVAX_PROGRAM, station.home(), "--run-for 2"));
    const std::string shown = tmux.wait_for("EXIT=");
    EXPECT_NE(shown.find("no console on this terminal (TERM=dumb)"), std::string::npos) << shown;
    EXPECT_NE(shown.find("KORVAX stopped."), std::string::npos) << shown;
    EXPECT_NE(shown.find("EXIT=0"), std::string::npos) << shown;
}

TEST(ConsoleInTerminalTest, ClosingTheTerminalEndsTheStationInOrder) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    TempDir station;
    ASSERT_TRUE(init_station(KORVAX_PROGRAM, station.home()));
    TmuxSession tmux(std::string(KORVAX_PROGRAM) + " --home " + station.home());
    ASSERT_TRUE(tmux.shows("Terminal Driver Port 3"));
    tmux.close();
    std::string log;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (log.find("KORVAX stopped") == std::string::npos &&
           std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        log = station.read("tnc.log");
    }
    EXPECT_NE(log.find("KORVAX stopped"), std::string::npos) << log;
}

// A connect to the node (quiet until it is written) over the sample station's loopback port
// shows on the terminal's monitor window (Alt-Z, Alt-M) and on the monitor task's screen, whose
// Enter opens "Select Option".
TEST(ConsoleInTerminalTest, TheMonitorShowsLiveTrafficInTheTerminalAndOnItsOwnScreen) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    TempDir station;
    ASSERT_TRUE(init_station(KORVAX_PROGRAM, station.home()));
    TmuxSession tmux(station_command(KORVAX_PROGRAM, station.home()));
    std::string shown = tmux.wait_for("Terminal Driver Port 3");
    ASSERT_NE(shown.find("Terminal Driver Port 3"), std::string::npos) << shown;

    tmux.keys("M-z");  // the monitor window shows in full-screen mode
    tmux.keys("M-m");
    tmux.keys("'c NODE' Enter");
    shown = tmux.wait_for("(0):NODE>N0CALL <UA R F>");
    EXPECT_NE(shown.find("(0):N0CALL>NODE <C>"), std::string::npos) << shown;
    EXPECT_NE(shown.find("CONNECTED"), std::string::npos) << shown;

    tmux.keys("F12");
    shown = tmux.wait_for("Monitor");
    const std::size_t entry = shown.find(" - Monitor");
    ASSERT_NE(entry, std::string::npos) << shown;
    tmux.keys(std::string(1, shown[entry - 1]));
    shown = tmux.wait_for("<UA R F>");
    EXPECT_NE(shown.find("(0):N0CALL>NODE <C>"), std::string::npos) << shown;

    tmux.keys("Enter");
    shown = tmux.wait_for("Select Option");
    EXPECT_NE(shown.find("List Calls"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Monitor Call"), std::string::npos) << shown;
    tmux.keys("Enter");  // List Calls: our own calls on the loopback port make no conversation
    shown = tmux.wait_for("Return To Continue");
    EXPECT_NE(shown.find("Last Heard Calls"), std::string::npos) << shown;
    tmux.keys("Escape");

    EXPECT_TRUE(ends_through_exit_question(tmux));
}

}  // namespace
}  // namespace korvax
