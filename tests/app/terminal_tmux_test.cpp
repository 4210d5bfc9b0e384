// Two sysops at two real stations. Each korvax runs its full console in a tmux session of its
// own and has a KISS TNC on its own pseudo-terminal; the test is the cable between the two TNC
// lines and, through tmux, the keyboard and eyes of both operators.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "pty.h"
#include "station_process.h"
#include "temp_dir.h"
#include "tmux_session.h"

namespace korvax {
namespace {

using test_support::ends_through_exit_question;
using test_support::have_tmux;
using test_support::init_station;
using test_support::Pty;
using test_support::station_command;
using test_support::TempDir;
using test_support::TmuxSession;
using test_support::write_all;
using test_support::write_kiss_port;
using test_support::write_ports;
using test_support::write_station_calls;

// The sample station's screen (ScreenSize 20) and the console's menu bars and status lines.
constexpr int kTerminalRows = 24;
constexpr const char* kChannelTitle = " Terminal Driver Port 1 ";

// The radio channel: what one station's TNC line sends, the other's receives. It runs beside
// the test, which spends its time in tmux; a station that has ended drops out.
class Cable {
  public:
    Cable(int a, int b) : ends_{a, b}, thread_([this] { run(); }) {}
    ~Cable() {
        stop_ = true;
        thread_.join();
    }
    Cable(const Cable&) = delete;
    Cable& operator=(const Cable&) = delete;

  private:
    void run() {
        std::array<bool, 2> open{true, true};
        while (!stop_ && (open[0] || open[1])) {
            std::array<pollfd, 2> ready{};
            for (std::size_t i = 0; i < 2; ++i) ready[i] = {open[i] ? ends_[i] : -1, POLLIN, 0};
            if (::poll(ready.data(), ready.size(), 50) <= 0) continue;
            for (std::size_t i = 0; i < 2; ++i) {
                if (ready[i].revents == 0) continue;
                char buffer[4096];
                const ssize_t n = ::read(ends_[i], buffer, sizeof buffer);
                if (n <= 0) {
                    // The slave side is closed for good once its station has ended.
                    if (n == 0 || (errno != EAGAIN && errno != EINTR)) open[i] = false;
                    continue;
                }
                const std::size_t other = 1 - i;
                if (open[other] &&
                    !write_all(ends_[other], std::string_view(buffer, static_cast<std::size_t>(n))))
                    open[other] = false;
            }
        }
    }

    const std::array<int, 2> ends_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// One station: one terminal channel, no mailbox or node channel, a KISS TNC on its own line.
struct Station {
    Station(const char* name, const char* call) : name(name), call(call) {}

    const char* name;
    std::string call;
    TempDir home;
    Pty line;
    std::unique_ptr<TmuxSession> tmux;

    void configure() {
        ASSERT_TRUE(init_station(KORVAX_PROGRAM, home.home()));
        ASSERT_TRUE(line.ok());
        const std::string ini = home.file("korvax.ini");
        ASSERT_NO_FATAL_FAILURE(write_station_calls(ini, name, call));
        ASSERT_NO_FATAL_FAILURE(write_ports(ini, /*mailbox_channels=*/0, /*node_pairs=*/0));
        ASSERT_NO_FATAL_FAILURE(write_kiss_port(ini, line.slave_path()));
    }

    void start() {
        tmux = std::make_unique<TmuxSession>(station_command(KORVAX_PROGRAM, home.home()),
                                             kTerminalRows, name);
    }
};

// Two sysops whose stations share one cable.
class TerminalInTerminalTest : public ::testing::Test {
  protected:
    // Starts both stations, joins their lines and has A connect to B.
    void connect_a_to_b() {
        ASSERT_NO_FATAL_FAILURE(a.configure());
        ASSERT_NO_FATAL_FAILURE(b.configure());
        a.start();
        b.start();
        // The lines join once both stations have opened theirs (and made them raw): a line not
        // yet open would echo what it is sent.
        ASSERT_TRUE(a.tmux->shows(kChannelTitle));
        ASSERT_TRUE(b.tmux->shows(kChannelTitle));
        cable = std::make_unique<Cable>(a.line.master(), b.line.master());
        // A station holds everything it would send for the response time after each frame it
        // receives; the cable is fast, and the conversation need not wait a second at every
        // turn.
        for (Station* station : {&a, &b}) {
            station->tmux->keys("'resptime 0' Enter");
            ASSERT_TRUE(station->tmux->shows("RESPTIME was 10")) << station->name;
        }
        a.tmux->keys("'c G2BBB' Enter");
        ASSERT_TRUE(a.tmux->shows("*** CONNECTED to G2BBB"));
        ASSERT_TRUE(b.tmux->shows("*** CONNECTED to G1AAA"));
    }

    Station a{"a", "G1AAA"};
    Station b{"b", "G2BBB"};
    // Declared after the stations, so it stops before their lines close.
    std::unique_ptr<Cable> cable;
};

// The split screen's two parts: the received text above the channel's title line, and the
// typed lines below it.
std::pair<std::string, std::string> split_at_title(const std::string& screen) {
    const std::size_t title = screen.find(kChannelTitle);
    if (title == std::string::npos) return {screen, ""};
    const std::size_t row = screen.rfind('\n', title);
    const std::size_t row_start = row == std::string::npos ? 0 : row + 1;
    const std::size_t row_end = screen.find('\n', title);
    return {screen.substr(0, row_start),
            row_end == std::string::npos ? "" : screen.substr(row_end + 1)};
}

TEST_F(TerminalInTerminalTest, TwoSysopsConnectTalkCaptureSearchAndExit) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    ASSERT_NO_FATAL_FAILURE(connect_a_to_b());

    // A line typed on one side shows below the title line there and above it on the other.
    struct Talk {
        Station* from;
        Station* to;
        const char* line;
    };
    for (const Talk& talk :
         {Talk{&a, &b, "hello from A"}, Talk{&b, &a, "hello from B"}, Talk{&a, &b, "over to B"}}) {
        talk.from->tmux->keys(std::string("'") + talk.line + "' Enter");
        ASSERT_TRUE(talk.to->tmux->shows(talk.line)) << talk.from->name << " typed it";
        const auto [received, typed] = split_at_title(talk.to->tmux->screen());
        EXPECT_NE(received.find(talk.line), std::string::npos) << received;
        EXPECT_EQ(typed.find(talk.line), std::string::npos) << typed;
        const auto [sender_received, sender_typed] = split_at_title(talk.from->tmux->screen());
        EXPECT_NE(sender_typed.find(talk.line), std::string::npos) << sender_typed;
        EXPECT_EQ(sender_received.find(talk.line), std::string::npos) << sender_received;
    }

    // F1 on B: capture what arrives into a file of the station's, until F1 again.
    b.tmux->keys("F1");
    std::string shown = b.tmux->wait_for("Enter Filename > ");
    ASSERT_NE(shown.find("Enter Filename > "), std::string::npos) << shown;
    EXPECT_NE(shown.find(" Download File "), std::string::npos) << shown;
    b.tmux->keys("capture.txt Enter");
    ASSERT_TRUE(b.tmux->shows("Spool:     0"));  // capturing, nothing yet
    a.tmux->keys("'first captured' Enter 'second captured' Enter");
    ASSERT_TRUE(b.tmux->shows("second captured"));
    b.tmux->keys("F1");
    ASSERT_TRUE(b.tmux->shows("Spool: OFF"));
    EXPECT_EQ(b.home.read("capture.txt"), "first captured\r\nsecond captured\r\n\x1a");

    // Alt-Z: the received text takes the whole screen above a one-row input line; again, and
    // the split screen is back, the received text still in it.
    a.tmux->keys("M-z");
    shown = a.tmux->wait_until(
        [](const std::string& seen) { return seen.find(kChannelTitle) == std::string::npos; });
    ASSERT_EQ(shown.find(kChannelTitle), std::string::npos) << shown;
    EXPECT_NE(shown.find("hello from B"), std::string::npos) << shown;
    a.tmux->keys("'in full screen' Enter");
    ASSERT_TRUE(b.tmux->shows("in full screen"));
    a.tmux->keys("M-z");
    ASSERT_TRUE(a.tmux->shows(kChannelTitle));
    const std::string received = split_at_title(a.tmux->screen()).first;
    EXPECT_NE(received.find("hello from B"), std::string::npos) << received;

    // The viewer (Page Up) opens on the newest page; Home goes to the oldest, still empty lines;
    // F finds a received line again, ignoring case, and a text never received is not found.
    b.tmux->keys("PPage");
    shown = b.tmux->wait_until([](const std::string& seen) {
        return seen.find(" F - Find Text ") != std::string::npos &&
               seen.find("hello from A") != std::string::npos;
    });
    ASSERT_NE(shown.find(" F - Find Text "), std::string::npos) << shown;
    EXPECT_NE(shown.find("1000:1000"), std::string::npos) << shown;
    b.tmux->keys("Home");
    shown = b.tmux->wait_until([](const std::string& seen) {
        return seen.find(" F - Find Text ") != std::string::npos &&
               seen.find("1000:1000") == std::string::npos &&
               seen.find("hello from A") == std::string::npos;
    });
    ASSERT_EQ(shown.find("1000:1000"), std::string::npos) << shown;
    ASSERT_EQ(shown.find("hello from A"), std::string::npos) << shown;
    b.tmux->keys("F");
    ASSERT_TRUE(b.tmux->shows("Enter Text > "));
    b.tmux->keys("'HELLO FROM a' Enter");
    ASSERT_TRUE(b.tmux->shows("hello from A"));
    EXPECT_NE(b.tmux->screen().find("1000:1000"), std::string::npos);
    b.tmux->keys("f");
    ASSERT_TRUE(b.tmux->shows("Enter Text > "));
    b.tmux->keys("'never sent' Enter");
    ASSERT_TRUE(b.tmux->shows("Text Not Found"));
    b.tmux->keys("Escape");
    shown = b.tmux->wait_until(
        [](const std::string& seen) { return seen.find(" F - Find Text ") == std::string::npos; });
    ASSERT_NE(shown.find(kChannelTitle), std::string::npos) << shown;

    EXPECT_TRUE(ends_through_exit_question(*a.tmux));
    EXPECT_TRUE(ends_through_exit_question(*b.tmux));
}

// A paste far longer than the keyboard queue, into a connected channel: the station reads the
// keyboard only as fast as the link takes the lines, and every line reaches the other side.
TEST_F(TerminalInTerminalTest, ALongPasteArrivesWhole) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    ASSERT_NO_FATAL_FAILURE(connect_a_to_b());
    b.tmux->keys("F1");
    ASSERT_TRUE(b.tmux->shows("Enter Filename > "));
    b.tmux->keys("capture.txt Enter");
    ASSERT_TRUE(b.tmux->shows("Spool:     0"));

    // 40 lines of 70 characters: nearly three times what the keyboard queue holds.
    std::string pasted;
    std::string expected;
    for (int i = 1; i <= 40; ++i) {
        std::string line = "pasted line " + std::to_string(i) + " ";
        line.resize(70, static_cast<char>('a' + i % 26));
        pasted += line + "\n";
        expected += line + "\r\n";
    }
    a.home.write("paste.txt", pasted);
    a.tmux->paste_file(a.home.file("paste.txt"));
    ASSERT_TRUE(b.tmux->shows("pasted line 40 "));
    b.tmux->keys("F1");
    ASSERT_TRUE(b.tmux->shows("Spool: OFF"));
    EXPECT_EQ(b.home.read("capture.txt"), expected + "\x1a");

    EXPECT_TRUE(ends_through_exit_question(*a.tmux));
    EXPECT_TRUE(ends_through_exit_question(*b.tmux));
}

}  // namespace
}  // namespace korvax
