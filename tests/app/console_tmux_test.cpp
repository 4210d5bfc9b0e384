// The real korvax in a real terminal: tmux runs it, sends the keys a sysop would press and
// hands back what the screen shows.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"

namespace korvax {
namespace {

using test_support::TempDir;

std::string run(const std::string& command) {
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        std::array<char, 4096> buffer{};
        std::size_t n;
        while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
            output.append(buffer.data(), n);
        ::pclose(pipe);
    }
    return output;
}

bool have_tmux() {
    return std::system("tmux -V >/dev/null 2>&1") == 0;
}

// One tmux server of our own, so that nothing else the machine runs in tmux is touched.
class TmuxSession {
  public:
    explicit TmuxSession(const std::string& command, int rows = 32)
        : tmux_("tmux -L korvax-test-" + std::to_string(::getpid()) + " -f /dev/null ") {
        run(tmux_ + "new-session -d -s station -x 100 -y " + std::to_string(rows) + " " +
            quoted(command));
    }
    ~TmuxSession() { close(); }
    // Closes the terminal: the program gets its hang-up.
    void close() { run(tmux_ + "kill-server 2>/dev/null"); }

    void keys(const std::string& keys) { run(tmux_ + "send-keys -t station " + keys); }
    std::string screen() { return run(tmux_ + "capture-pane -p -t station"); }
    // Waits up to ten seconds for the text to show; the screen as it was last seen.
    std::string wait_for(const std::string& text) {
        std::string seen;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < give_up) {
            seen = screen();
            if (seen.find(text) != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return seen;
    }

  private:
    static std::string quoted(const std::string& text) { return "'" + text + "'"; }
    std::string tmux_;
};

TEST(ConsoleInTerminalTest, StartsShowsSelectTaskAndEndsThroughTheExitQuestion) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    TempDir station;
    ASSERT_EQ(
        std::system(
            (std::string(KORVAX_PROGRAM) + " --init " + station.home() + " >/dev/null").c_str()),
        0);
    TmuxSession tmux(std::string(KORVAX_PROGRAM) + " --home " + station.home() +
                     "; echo EXIT=$?; sleep 60");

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
    shown = tmux.wait_for("Terminal Driver Port 4");
    EXPECT_EQ(shown.find("Select Task"), std::string::npos) << shown;

    tmux.keys("M-x");
    shown = tmux.wait_for("Are You Sure ?");
    ASSERT_NE(shown.find("Are You Sure ?"), std::string::npos) << shown;
    tmux.keys("Escape");  // no: the station runs on
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    shown = tmux.screen();
    EXPECT_EQ(shown.find("Are You Sure ?"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("EXIT="), std::string::npos) << shown;

    tmux.keys("M-x");
    tmux.wait_for("Are You Sure ?");
    tmux.keys("Enter");
    shown = tmux.wait_for("EXIT=");
    EXPECT_NE(shown.find("EXIT=0"), std::string::npos) << shown;
}

// Every box that runs a light bar, each after a menu has been opened and closed: a menu must
// leave nothing behind that the next box trips over.
TEST(ConsoleInTerminalTest, EveryBoxOpensAfterAMenuWasOpenedAndClosed) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    TempDir station;
    ASSERT_EQ(
        std::system(
            (std::string(KORVAX_PROGRAM) + " --init " + station.home() + " >/dev/null").c_str()),
        0);
    TmuxSession tmux(std::string(KORVAX_PROGRAM) + " --home " + station.home() +
                     "; echo EXIT=$?; sleep 60");
    ASSERT_NE(tmux.wait_for("Terminal Driver Port 3").find("Terminal Driver Port 3"),
              std::string::npos);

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
        ASSERT_NE(tmux.wait_for("Tool Bar").find("Tool Bar"), std::string::npos) << name;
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
    ASSERT_NE(tmux.wait_for("Select Task").find("Select Task"), std::string::npos);
    tmux.keys("a");
    ASSERT_NE(tmux.wait_for("PMS Port 1").find("PMS Port 1"), std::string::npos);
    tmux.keys("M-x");
    ASSERT_NE(tmux.wait_for("Are You Sure ?").find("Are You Sure ?"), std::string::npos)
        << tmux.screen();
    tmux.keys("Enter");
    EXPECT_NE(tmux.wait_for("EXIT=").find("EXIT=0"), std::string::npos);
}

// Fourteen rows show ten of the screen's; the cursor waits in the input lines at the bottom,
// the boxes open near the top.
TEST(ConsoleInTerminalTest, BoxesStayInViewOnASmallTerminal) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    TempDir station;
    ASSERT_EQ(
        std::system(
            (std::string(KORVAX_PROGRAM) + " --init " + station.home() + " >/dev/null").c_str()),
        0);
    TmuxSession tmux(
        std::string(KORVAX_PROGRAM) + " --home " + station.home() + "; echo EXIT=$?; sleep 60", 14);
    ASSERT_NE(tmux.wait_for("Port 3").find("Port 3"), std::string::npos) << tmux.screen();
    for (const char* keys : {"F12", "F9"}) {
        tmux.keys(keys);
        const char* box = keys == std::string("F9") ? "Tool Bar" : "Select Task";
        const std::string shown = tmux.wait_for(box);
        EXPECT_NE(shown.find(box), std::string::npos) << keys << "\n" << shown;
        tmux.keys("Escape");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    tmux.keys("M-x");
    tmux.wait_for("Are You Sure ?");
    tmux.keys("Enter");
    EXPECT_NE(tmux.wait_for("EXIT=").find("EXIT=0"), std::string::npos);
}

TEST(ConsoleInTerminalTest, ATerminalThatCannotShowTheConsoleIsToldAndTheStationRunsOn) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    TempDir station;
    ASSERT_EQ(
        std::system(
            (std::string(KORVAX_PROGRAM) + " --init " + station.home() + " >/dev/null").c_str()),
        0);
    TmuxSession tmux("TERM=dumb " + std::string(KORVAX_PROGRAM) + " --home " + station.home() +
                     " --run-for 2; echo EXIT=$?; sleep 60");
    const std::string shown = tmux.wait_for("EXIT=");
    EXPECT_NE(shown.find("no console on this terminal (TERM=dumb)"), std::string::npos) << shown;
    EXPECT_NE(shown.find("KORVAX stopped."), std::string::npos) << shown;
    EXPECT_NE(shown.find("EXIT=0"), std::string::npos) << shown;
}

TEST(ConsoleInTerminalTest, ClosingTheTerminalEndsTheStationInOrder) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    TempDir station;
    ASSERT_EQ(
        std::system(
            (std::string(KORVAX_PROGRAM) + " --init " + station.home() + " >/dev/null").c_str()),
        0);
    TmuxSession tmux(std::string(KORVAX_PROGRAM) + " --home " + station.home());
    const std::string shown = tmux.wait_for("Terminal Driver Port 3");
    ASSERT_NE(shown.find("Terminal Driver Port 3"), std::string::npos) << shown;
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

// A connect over the sample station's loopback port shows on the terminal's monitor window
// (Alt-Z, Alt-M) and on the monitor task's screen, whose Enter opens "Select Option".
TEST(ConsoleInTerminalTest, TheMonitorShowsLiveTrafficInTheTerminalAndOnItsOwnScreen) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    TempDir station;
    ASSERT_EQ(
        std::system(
            (std::string(KORVAX_PROGRAM) + " --init " + station.home() + " >/dev/null").c_str()),
        0);
    TmuxSession tmux(std::string(KORVAX_PROGRAM) + " --home " + station.home() +
                     "; echo EXIT=$?; sleep 60");
    std::string shown = tmux.wait_for("Terminal Driver Port 3");
    ASSERT_NE(shown.find("Terminal Driver Port 3"), std::string::npos) << shown;

    tmux.keys("M-z");  // the monitor window shows in full-screen mode
    tmux.keys("M-m");
    tmux.keys("'c MAIL' Enter");
    shown = tmux.wait_for("(0):MAIL>N0CALL <UA R F>");
    EXPECT_NE(shown.find("(0):N0CALL>MAIL <C>"), std::string::npos) << shown;
    EXPECT_NE(shown.find("CONNECTED"), std::string::npos) << shown;

    tmux.keys("F12");
    shown = tmux.wait_for("Monitor");
    const std::size_t entry = shown.find(" - Monitor");
    ASSERT_NE(entry, std::string::npos) << shown;
    tmux.keys(std::string(1, shown[entry - 1]));
    shown = tmux.wait_for("<UA R F>");
    EXPECT_NE(shown.find("(0):N0CALL>MAIL <C>"), std::string::npos) << shown;

    tmux.keys("Enter");
    shown = tmux.wait_for("Select Option");
    EXPECT_NE(shown.find("List Calls"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Monitor Call"), std::string::npos) << shown;
    tmux.keys("Enter");  // List Calls: our own calls on the loopback port make no conversation
    shown = tmux.wait_for("Return To Continue");
    EXPECT_NE(shown.find("Last Heard Calls"), std::string::npos) << shown;
    tmux.keys("Escape");

    tmux.keys("M-x");
    tmux.wait_for("Are You Sure ?");
    tmux.keys("Enter");
    shown = tmux.wait_for("EXIT=");
    EXPECT_NE(shown.find("EXIT=0"), std::string::npos) << shown;
}

}  // namespace
}  // namespace korvax
