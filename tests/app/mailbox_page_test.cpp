// A mailbox channel's page while a caller is served: the caller reaches the mailbox through the
// loopback port on simulated time, and the page shows the session as the node's page does.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/mailbox_station.h"
#include "app/traffic_page.h"
#include "ax25/frame.h"
#include "console/screen.h"
#include "platform/runtime.h"
#include "runtime/scheduler.h"
#include "screen_text.h"
#include "temp_dir.h"

namespace korvax {
namespace {

// The mailbox task's channel number; its GData carries it, so channel_of below hands the task the
// engine's channel 1.
constexpr int kMailboxChannel = 1;
constexpr int kTerminalChannel = 3;  // the sample station's first terminal channel

using test_support::window_text;

// Copies the sample station's two files into a temporary home and creates pms/mail for the
// mailbox. The manual clock starts at 1000 and moves only when the caller thread advances it.
class MailboxPageTest : public ::testing::Test {
  protected:
    MailboxPageTest() {
        // The screen is shared, so it is reset before each test builds its windows.
        screen() = Screen{};
        for (const char* name : {"korvax.ini", "tnc.clr"})
            std::filesystem::copy_file(std::string(KORVAX_SAMPLE_STATION) + name, dir.file(name));
        std::filesystem::create_directories(dir.path() / "pms" / "mail");
    }

    test_support::TempDir dir;
    platform::ManualClock clock{1000};
    platform::Runtime runtime{clock};
};

TEST_F(MailboxPageTest, ThePageShowsWhatGoesToTheCallerAndWhatHeSends) {
    ax25::PacketEngine engine(clock, ax25::read_station_config(dir.home()));
    ax25::start_packet_engine(
        engine, clock, [](const std::string&) {}, dir.home());
    MailboxStation mailbox(engine, dir.home(), clock, {}, {}, {});
    mailbox.open();

    SchedulerHooks hooks;
    // The scheduler asks this hook for each thread's channel, looked up in the engine by the
    // number in that thread's data.
    hooks.channel_of = [&engine](const GData& data) {
        return reinterpret_cast<Channel*>(&engine.link.channel(data.channel));
    };
    Scheduler scheduler(runtime, std::move(hooks));
    auto data = std::make_unique<GData>();
    data->channel = kMailboxChannel;
    // The data is moved into the scheduler, so this pointer lets the caller read the page's
    // windows later.
    GData* page_data = data.get();
    bool done = false;
    std::string traffic;
    std::string from_caller;
    scheduler.createthread(
        [&] {
            TrafficPage page(" PMS Port 1");
            // The wait callback runs each time the mailbox waits. Once done is set, it posts a
            // quit, which ends scheduler.run.
            mailbox.channel_task(
                [&] {
                    if (done) runtime.post_quit(0);
                    wait_for_event();
                },
                &page.echo());
        },
        std::move(data), "pms", 6144);
    scheduler.createthread(
        [&] {
            ax25::Channel& terminal = engine.link.channel(kTerminalChannel);
            // ASSERT_EQ inside a lambda only returns from the lambda, so a failure here leaves
            // done false.
            ASSERT_EQ(ax25::parse_path("N0CALL-1", terminal.link_template), 0);
            ASSERT_EQ(engine.link.choose_source(terminal), 0);
            terminal.link_template.pid = ax25::kPidNoLayer3;
            engine.link.connect_request(terminal);
            std::string received;
            // The caller answers the name question, then waits for the prompt after the
            // statistics; bounded, so that a mailbox that never answers fails the test.
            bool named = false;
            for (int pass = 0; pass < 20000 && !done; ++pass) {
                engine.link.engine_pass();
                engine.drivers.poll_pass(engine.link);
                // get returns a negative value once the ring is empty.
                for (int c = terminal.receive_ring.get(); c >= 0; c = terminal.receive_ring.get())
                    received += static_cast<char>(c);
                if (!named && received.find("tell me your name >\r") != std::string::npos) {
                    named = true;
                    const std::string name = "Alan\r";
                    engine.link.send_data(
                        terminal,
                        {reinterpret_cast<const std::uint8_t*>(name.data()), name.size()});
                }
                // The name prompt also ends in ">\r", so the last ">\r" must come after the
                // statistics line. Only then has the prompt that follows them arrived.
                if (named && received.find("active messages\r") != std::string::npos &&
                    received.rfind(">\r") > received.find("active messages\r")) {
                    // The windows are copied while the session is still open, before the
                    // disconnect adds to them.
                    traffic = window_text(*page_data->main_window);
                    from_caller = window_text(*page_data->input_window);
                    done = true;
                    engine.link.disconnect_request(terminal);
                }
                // Each pass moves simulated time one tick so the engine's timers run; yieldtask
                // lets the mailbox thread take its turn.
                clock.advance_by(platform::kTickMs);
                yieldtask();
            }
            EXPECT_TRUE(done) << received;
            // Set even on failure, so the mailbox's wait callback still posts a quit.
            done = true;
            // This loop keeps the engine running so the disconnect can complete, stopping once the
            // quit is seen or after 2000 passes.
            for (int pass = 0; pass < 2000 && !quit_requested(); ++pass) {
                engine.link.engine_pass();
                engine.drivers.poll_pass(engine.link);
                clock.advance_by(platform::kTickMs);
                yieldtask();
            }
            runtime.post_quit(0);
        },
        std::make_unique<GData>(), "caller", 6144);
    scheduler.run();

    EXPECT_NE(traffic.find("PMS Port 1"), std::string::npos) << traffic;
    EXPECT_NE(traffic.find("tell me your name >"), std::string::npos) << traffic;
    EXPECT_NE(traffic.find("You have downloaded"), std::string::npos) << traffic;
    EXPECT_NE(traffic.find("There are 0 active messages"), std::string::npos) << traffic;
    EXPECT_NE(from_caller.find("Alan"), std::string::npos) << from_caller;
}

}  // namespace
}  // namespace korvax
