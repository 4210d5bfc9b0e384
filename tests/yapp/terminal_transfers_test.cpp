// F4 and F5 as the sysop uses them: the file name typed into the box, the transfer over a
// simulated radio link to a station whose side runs the engine as a session does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "console/screen.h"
#include "node/service_link.h"
#include "node/sim_network.h"
#include "screen_text.h"
#include "temp_dir.h"
#include "yapp/links.h"
#include "yapp/terminal_transfers.h"

namespace korvax::yapp::test {
namespace {

using node::test::Medium;
using node::test::SimStation;
using node::test::wait_until;

// Fixture for F4 and F5: stations A (N0SND) and B (N0RCV) share one simulated 9600 bit/s medium,
// and run() drives A's terminal side against B's session side until one of them quits the
// scheduler.
class TerminalTransfersTest : public ::testing::Test {
  protected:
    // The screen is global, so it is reset before and after each test; otherwise text left by one
    // test could satisfy the next test's typist waits.
    TerminalTransfersTest() { screen() = Screen{}; }
    ~TerminalTransfersTest() override { screen() = Screen{}; }

    // Runs the sysop's key on A (its terminal channel in command mode) while B's session
    // runs `far_end`; the typist types `keys_when` pairs as the screen shows their text.
    void run(bool receive, std::function<void(Link&)> far_end,
             std::vector<std::pair<std::string, std::vector<std::int32_t>>> stages) {
        a.reads = false;
        b.reads = false;
        // B acts as a service session, so it sends no greeting of the link's own into the transfer
        // stream.
        b.user().params.cmsg = false;
        // Each station gets its own engine thread to move frames over the medium for the whole
        // run.
        for (SimStation* station : {&a, &b})
            scheduler.createthread([station] { station->run_engine(); }, std::make_unique<GData>(),
                                   "engine", 6144);
        scheduler.createthread(
            [&, receive] {
                scheduler.current()->foreground = true;
                a.connect("N0RCV");
                // If the link never comes up, the scheduler quits at once, and the test's
                // expectations then fail on unset results.
                if (!wait_until([&] { return a.connected() && b.connected(); }))
                    return scheduler.set_quit();
                // The connect notices are dropped from both receive rings so that each side's
                // transfer code reads only transfer bytes.
                a.user().receive_ring.reset();
                b.user().receive_ring.reset();
                a.user().mode = ax25::ChannelMode::kCommand;
                // The far end starts only after the connection is up, running B's side through the
                // same session adapter a real session would use.
                scheduler.createthread(
                    [&] {
                        node::ChannelLink session(b.user(), b.link);
                        SessionLinkAdapter link(session);
                        far_end(link);
                        far_done = true;
                    },
                    std::make_unique<GData>(), "far end", 6144);
                if (receive)
                    terminal_receive(a.user(), dir.home());
                else
                    terminal_send(a.user(), dir.home());
                // The sysop thread waits for the far end to finish, so mode_after and the test's
                // checks see both sides completed.
                wait_until([&] { return far_done; }, 3'600'000);
                mode_after = a.user().mode;
                scheduler.set_quit();
            },
            std::make_unique<GData>(), "sysop", 6144);
        scheduler.createthread(
            [&, stages] {
                // Stages run strictly in order; if a stage's text never appears within the wait,
                // the typist stops, and stages_reached shows how far it got.
                for (const auto& [when, keys] : stages) {
                    if (!wait_until(
                            [&] {
                                return test_support::screen_text().find(when) != std::string::npos;
                            },
                            3'600'000))
                        return;
                    for (std::int32_t key : keys) scheduler.putkey(key);
                    ++stages_reached;
                }
            },
            std::make_unique<GData>(), "typist", 6144);
        scheduler.run();
    }

    // Each character becomes one key code, followed by 13 (carriage return) to confirm the box:
    // "in.bin" gives 7 keys.
    static std::vector<std::int32_t> typed(std::string_view text) {
        std::vector<std::int32_t> keys(text.begin(), text.end());
        keys.push_back(13);
        return keys;
    }

    std::vector<std::string> names() const {
        std::vector<std::string> found = dir.names();
        std::sort(found.begin(), found.end());
        return found;
    }

    test_support::TempDir dir;
    test_support::TempDir far_dir;
    platform::ManualClock clock{1000, 1796652300};
    platform::Runtime runtime{clock};
    Scheduler scheduler{runtime};
    Medium air{clock, 9600};
    SimStation a{clock, {&air}, {.my_call = "N0SND", .maxframe = 7, .resptime = 0}};
    SimStation b{clock, {&air}, {.my_call = "N0RCV", .maxframe = 7, .resptime = 0}};
    bool far_done = false;
    int stages_reached = 0;
    // Starts as kService so that a run which never reaches the mode capture cannot pass the
    // kCommand check by accident.
    ax25::ChannelMode mode_after = ax25::ChannelMode::kService;
};

std::string contents_of(std::size_t size) {
    std::string text(size, '\0');
    // Byte i is (i*13)&0xff; because 13 is odd, the first 256 bytes hold every value once. For
    // example, i=20 gives 260&255=4.
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 13) & 0xff);
    return text;
}

TEST_F(TerminalTransfersTest, F5SendsTheFileNamedInTheBox) {
    const std::string contents = contents_of(3000);
    dir.write("report.bin", contents);
    Transfer far;
    run(false,
        [&](Link& link) {
            // O_EXCL makes the far end create a fresh "got", so the later comparison sees only
            // what this transfer wrote.
            far.fd = ::open(far_dir.file("got").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            receive_file(link, far, Controls{});
            ::close(far.fd);
        },
        {{"Upload Yapp File", typed("report.bin")}});
    EXPECT_EQ(stages_reached, 1);
    EXPECT_EQ(far.result, kCompleted);
    EXPECT_EQ(far.received_name, "report.bin");
    EXPECT_TRUE(far_dir.read("got") == contents);
    EXPECT_EQ(mode_after, ax25::ChannelMode::kCommand);
}

TEST_F(TerminalTransfersTest, F4KeepsAFileOnlyWhenItArrivedWhole) {
    const std::string contents = contents_of(5000);
    far_dir.write("data", contents);
    Transfer far;
    const auto send_from_far = [&](Link& link) {
        far.fd = ::open(far_dir.file("data").c_str(), O_RDONLY);
        far.name = "DATA";
        send_file(link, far, Controls{});
        ::close(far.fd);
    };
    run(true, send_from_far, {{"Download Yapp File", typed("in.bin")}});
    EXPECT_EQ(far.result, kCompleted);
    EXPECT_TRUE(dir.read("in.bin") == contents);
    EXPECT_EQ(names(), std::vector<std::string>{"in.bin"});
}

TEST_F(TerminalTransfersTest, EscDuringF4CancelsAndLeavesNoFile) {
    // The second stage sends Esc (27) once the status window title appears, while the 20000-byte
    // file is still being sent.
    far_dir.write("data", contents_of(20000));
    Transfer far;
    run(true,
        [&](Link& link) {
            far.fd = ::open(far_dir.file("data").c_str(), O_RDONLY);
            far.name = "DATA";
            send_file(link, far, Controls{});
            ::close(far.fd);
        },
        {{"Download Yapp File", typed("in.bin")}, {"YAPP File Transfer Protocol", {27}}});
    // Both stages were reached, so the Esc was typed while the transfer's window was on screen.
    EXPECT_EQ(stages_reached, 2);
    EXPECT_EQ(far.result, kCancelled);
    EXPECT_EQ(far.reason, "Transfer cancelled by other station");
    // Cancelling must remove the partly written in.bin, leaving the directory empty.
    EXPECT_TRUE(names().empty()) << names().front();
    // The status window is gone with the transfer.
    EXPECT_EQ(test_support::screen_text().find("YAPP File Transfer Protocol"), std::string::npos);
}

}  // namespace
}  // namespace korvax::yapp::test
