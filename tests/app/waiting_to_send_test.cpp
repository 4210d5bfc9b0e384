// A station with data to send that has to wait (for acknowledgements on a lossy channel, for a
// TNC that takes no more) must sleep while it waits, not spin. Two real stations joined by the
// test's cable; the test measures the processor time the sending station uses while it waits,
// then checks that everything arrived in order.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "ax25/frame.h"
#include "station_process.h"
#include "temp_dir.h"

namespace korvax::ax25 {
namespace {

using test_support::Cable;
using test_support::IgnoreSigpipe;
using test_support::Station;
using test_support::TempDir;
using test_support::visible;
using Clock = std::chrono::steady_clock;

// Long enough for every frame lost to be sent again a few times, in a sanitizer build too.
constexpr auto kAnswerWait = std::chrono::seconds(60);

// Processor time (user and system) the process has used so far, in seconds.
double cpu_seconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The fields after the name, which is in parentheses and may hold anything.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number == 14) utime = std::stoull(field);
        if (number == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The share of one core a process used between two moments.
struct CpuWindow {
    pid_t pid;
    double cpu_start;
    Clock::time_point wall_start;

    explicit CpuWindow(pid_t pid)
        : pid(pid), cpu_start(cpu_seconds(pid)), wall_start(Clock::now()) {}
    double seconds() const {
        return std::chrono::duration<double>(Clock::now() - wall_start).count();
    }
    double share() const { return (cpu_seconds(pid) - cpu_start) / seconds(); }
};

// Numbered lines, so that a piece lost, doubled or out of order shows.
std::string numbered_lines(std::size_t bytes) {
    std::string text;
    for (int line = 0; text.size() < bytes; ++line) {
        char head[16];
        std::snprintf(head, sizeof head, "%05d ", line);
        text += head;
        text += std::string(57, static_cast<char>('a' + line % 26));
        text += '\n';
    }
    return text;
}

std::string as_received(std::string text) {
    for (char& c : text)
        if (c == '\n') c = '\r';
    return text;
}

// The data of every frame of this kind, in the order sent.
std::string data_of(const std::vector<FrameRecord>& frames, std::uint8_t kind) {
    std::string data;
    for (const FrameRecord& frame : frames)
        if (frame_kind(frame.header.control) == kind)
            data.append(frame.data.begin(), frame.data.end());
    return data;
}

class WaitingToSendTest : public ::testing::Test {
  protected:
    IgnoreSigpipe sigpipe_ignored;
    TempDir dir;
    Station a{"a", "G1AAA"};
    Station b{"b", "G2BBB"};
    Cable cable{a, b, {.answer_wait = kAnswerWait, .step_ms = 50, .screen_tail = 2000}};

    void SetUp() override {
        a.run_for_seconds = b.run_for_seconds = 110;
        ASSERT_NO_FATAL_FAILURE(cable.start_both(dir));
    }

    ::testing::AssertionResult await(Station& station, std::string_view text) {
        return cable.await(station, station.screen, text);
    }

    // While A's line is held: waits until what A put into it has stopped growing, and returns
    // how much that is.
    int await_line_stalled() {
        int waiting = -1;
        int unchanged = 0;
        const auto give_up = Clock::now() + kAnswerWait;
        while (unchanged < 10) {
            if (Clock::now() > give_up) {
                ADD_FAILURE() << "A never stopped sending: " << waiting << " bytes\n"
                              << cable.transcript();
                break;
            }
            cable.pump(50);
            int now = 0;
            if (::ioctl(a.line.master(), FIONREAD, &now) != 0) now = -1;
            unchanged = now == waiting && now > 0 ? unchanged + 1 : 0;
            waiting = now;
        }
        return waiting;
    }

    // The share of a core A uses over this many seconds of its line held.
    double cpu_share_while_held(double seconds) {
        const CpuWindow sender(a.pid);
        while (sender.seconds() < seconds) cable.pump(100);
        return sender.share();
    }
};

// Every eighth I frame that A sends is lost, the first of them too: A spends most of the
// transfer waiting for acknowledgements that do not come and for its T1 to run out, with more
// typed text than the channel can hold waiting behind.
TEST_F(WaitingToSendTest, ALossyLinkIsWaitedForAsleep) {
    int i_frames = 0;
    a.lose = [&i_frames](const FrameRecord& frame) {
        return is_i_frame(frame.header.control) && i_frames++ % 8 == 0;
    };
    b.type("resptime 3\n");
    a.type("frack 1\nmaxfrme 4\nresptime 0\nc G2BBB\n");
    ASSERT_TRUE(await(a, "\r*** CONNECTED to G2BBB\r"));
    ASSERT_TRUE(await(b, "\r*** CONNECTED to G1AAA\r"));

    const std::string text = numbered_lines(6000);
    const CpuWindow sender(a.pid);
    const CpuWindow receiver(b.pid);
    a.type(text);
    ASSERT_TRUE(await(b, as_received(text))) << "every line, in order, once";
    const double sender_share = sender.share();
    const double receiver_share = receiver.share();
    EXPECT_GT(i_frames, static_cast<int>(text.size() / 64)) << "frames were lost and sent again";
    EXPECT_LT(sender_share, 0.10) << "over " << sender.seconds() << " s";
    EXPECT_LT(receiver_share, 0.10) << "over " << receiver.seconds() << " s";
    std::fprintf(stderr, "lossy link: %.1f s, sender %.1f%%, receiver %.1f%% of a core\n",
                 sender.seconds(), 100 * sender_share, 100 * receiver_share);
}

// A connected station whose TNC line nobody reads for a while: its frames stay in the line, no
// acknowledgement comes, and the rest of the text waits in the station. Once the line is read
// again the transfer goes on, every line arriving once and in order.
TEST_F(WaitingToSendTest, ALinkWhoseLineIsNotReadIsWaitedForAsleep) {
    b.type("resptime 0\n");
    a.type("maxfrme 7\nresptime 0\nc G2BBB\n");
    ASSERT_TRUE(await(a, "\r*** CONNECTED to G2BBB\r"));
    ASSERT_TRUE(await(b, "\r*** CONNECTED to G1AAA\r"));

    a.line_held = true;
    const std::string text = numbered_lines(20000);
    a.type(text);
    const int waiting = await_line_stalled();
    ASSERT_LT(static_cast<std::size_t>(waiting), text.size()) << "the link took everything";

    const double share = cpu_share_while_held(4);
    EXPECT_LT(share, 0.05);
    std::fprintf(stderr, "unread line: %d bytes waiting, sender %.1f%% of a core\n", waiting,
                 100 * share);

    a.line_held = false;
    ASSERT_TRUE(await(b, as_received(text))) << "every line, in order, once";
}

// A sends unproto frames faster than its TNC line takes them: the cable stops reading until
// the line is full and stays so, A waits for room, and once the cable reads again every frame
// comes out whole and in order.
TEST_F(WaitingToSendTest, ATncThatTakesNoMoreIsWaitedForAsleep) {
    a.line_held = true;
    const std::string text = numbered_lines(20000);
    a.type("k\n" + text);
    const int waiting = await_line_stalled();
    ASSERT_LT(static_cast<std::size_t>(waiting), text.size()) << "the line took everything";

    const double share = cpu_share_while_held(4);
    EXPECT_LT(share, 0.05);
    std::fprintf(stderr, "full line: %d bytes waiting, sender %.1f%% of a core\n", waiting,
                 100 * share);

    a.line_held = false;
    const auto give_up = Clock::now() + kAnswerWait;
    while (data_of(a.sent, kUI).size() < text.size() && Clock::now() < give_up) cable.pump(50);
    EXPECT_EQ(data_of(a.sent, kUI), as_received(text)) << cable.transcript();
}

}  // namespace
}  // namespace korvax::ax25
