// Callers whose station stops taking what the station's services send: once its rings are full it
// answers busy for ever. Whichever service is writing to him, the mailbox, the node, the
// conference or the sysop chat, gives him up after one write deadline as it would a lost link:
// noted in the activity log, the link disconnected, the service ended. On simulated time, over
// the simulated air.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/sysop_chat.h"
#include "node/node.h"
#include "node/service_link.h"
#include "node/sim_network.h"
#include "pms/channel_table.h"
#include "pms/message_store.h"
#include "pms/pms_log.h"
#include "pms/session.h"
#include "runtime/log.h"
#include "temp_dir.h"

namespace korvax {
namespace {

using node::ChannelLink;
using node::test::Medium;
using node::test::run_script;
using node::test::SimStation;
using node::test::wait_until;

constexpr std::string_view kGivenUp = "N0CALL took no output for 300 s, disconnected";

// Far more than the rings and the window of frames between the two stations hold.
constexpr std::string_view kWelcome = "Welcome Alan to KORVAX\r";
constexpr std::string_view kNodeWelcome = "Welcome to the N0STN node\r";
constexpr int kLines = 200;

std::string long_text(std::string_view what) {
    std::string text;
    for (int line = 1; line <= kLines; ++line)
        text += std::string(what) + " line " + std::to_string(line) +
                " of a text that the caller's station will not take\r\n";
    return text;
}

// The station N0STN: its mailbox on user channel 1 (the engine leaves that channel to the
// mailbox task), its node N0NODE on two node pairs with the conference and the sysop chat.
// N0CALL is the caller who stops reading; N0BOB a caller who reads.
class StalledCallerTest : public ::testing::Test {
  protected:
    StalledCallerTest() {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        clock.set_wall_time(1796652300);
        configure_log({dir.home(), true, 0, &clock});
        std::filesystem::create_directories(dir.path() / "pms");
        dir.write("node.ct", "Welcome to the N0STN node\r\n");
        store_config.home = dir.home();
        store_config.sysop = "N0STN";
        pms::StoreHooks store_hooks;
        store_hooks.fatal = [](const std::string& text) { ADD_FAILURE() << text; };
        store_hooks.log = [this](std::string_view who, std::string_view text) {
            pms_log.write(who, text);
        };
        store = std::make_unique<pms::MessageStore>(store_config, clock, store_hooks);
        store->open();
        pms::UserRecord alan;
        alan.call = "N0CALL";
        alan.name = "Alan";
        alan.lastcall = 1796652300 - 86400;
        store->users().add(alan);
        session_config.sysop = "N0STN";
        session_config.board_name = "KORVAX";
        session_config.normal_prompt = "$C de N0STN>";
        session_config.expert_prompt = ">";
        session_config.sysop_prompt = "#";
        session_config.num_pms = 1;
        mailbox = std::make_unique<pms::Mailbox>(
            pms::Mailbox{*store, table, pms_log, clock, session_config, {}});
        node::NodeServices services;
        services.chat = [this](node::ServiceLink& link, const std::string& remote) {
            sysop_chat_service(*mailbox, link, remote, true, {});
        };
        node = std::make_unique<node::Node>(station.tnc, dir.home(), services);

        station.reads = false;
        caller.reads = false;
        for (SimStation* s : {&station, &caller, &bob})
            scheduler.createthread([s] { s->run_engine(); }, std::make_unique<GData>(), "engine",
                                   6144);
        scheduler.createthread([this] { mailbox_channel(); }, std::make_unique<GData>(), "pms",
                               6144);
        for (int pair = 0; pair < 2; ++pair)
            scheduler.createthread([this, pair] { node->run_pair(pair, screens[pair]); },
                                   std::make_unique<GData>(), "node", 6144);
    }
    ~StalledCallerTest() override { configure_log(LogSettings{}); }

    void mailbox_channel() {
        ax25::Channel& channel = station.user(1);
        ChannelLink link(channel, station.link);
        while (!quit_requested()) {
            if (!node::link_up(channel)) {
                wait_for_event();
                continue;
            }
            pms::serve_connection(*mailbox, link, 1, "N0CALL", {});
            while (!quit_requested() && channel.active()) wait_for_event();
        }
    }

    void run(std::function<void()> script) { run_script(scheduler, std::move(script)); }

    // The caller reads until `text` has come, and from then on reads nothing.
    bool caller_reads_until(std::string_view text) {
        caller.reads = true;
        const bool came =
            wait_until([&] { return caller.received[0].find(text) != std::string::npos; });
        caller.reads = false;
        return came;
    }

    std::string activity_log() const { return dir.read("tnc.log"); }

    test_support::TempDir dir;
    platform::ManualClock clock{1000};
    platform::Runtime runtime{clock};
    Scheduler scheduler{runtime};
    Medium air{clock, 9600};
    SimStation station{
        clock,
        {&air},
        {.my_call = "N0STN", .my_node = "N0NODE", .my_node_alias = "NODE", .node_pairs = 2}};
    SimStation caller{clock, {&air}, {.my_call = "N0CALL"}};
    SimStation bob{clock, {&air}, {.my_call = "N0BOB"}};

    pms::StoreConfig store_config;
    std::unique_ptr<pms::MessageStore> store;
    pms::ChannelTable table;
    pms::PmsLog pms_log{pms::PmsLogSettings{dir.home(), true, 0}, clock};
    pms::SessionConfig session_config;
    std::unique_ptr<pms::Mailbox> mailbox;
    std::unique_ptr<node::Node> node;
    std::array<node::NodeScreen, 2> screens{};
};

struct StallCase {
    const char* service;
    const char* file;  // the long text the service sends
    const char* called;
    std::string_view ready;  // what the caller waits for before he asks
    const char* typed;
};

class StalledServiceTest : public StalledCallerTest,
                           public ::testing::WithParamInterface<StallCase> {};

// The caller connects, asks for the long text and never reads. Before the deadline nothing
// gives him up; right after it the station's side of the link is down, whichever service wrote.
TEST_P(StalledServiceTest, TheCallerIsGivenUpAfterOneWriteDeadline) {
    const StallCase& c = GetParam();
    dir.write(c.file, long_text(c.service));
    // The station's side of the caller's link: the mailbox channel, or node pair 0's uplink.
    ax25::Channel& served = std::string_view(c.called) == "N0STN"
                                ? station.user(1)
                                : station.link.node_pairs()[0]->uplink;
    run([&] {
        caller.connect(c.called);
        ASSERT_TRUE(caller_reads_until(c.ready));
        const std::uint64_t asked = clock.now_ms();
        caller.type(c.typed);
        ASSERT_TRUE(wait_until([&] { return served.send_ring.full(); }))
            << "the caller's station never ran full";
        EXPECT_FALSE(wait_until([&] { return !caller.connected(); },
                                ChannelLink::kWriteWaitMs - (clock.now_ms() - asked)))
            << "given up before a whole deadline";
        EXPECT_TRUE(wait_until([&] { return served.state == ax25::kDisconnected; }, 60'000))
            << "still held " << (clock.now_ms() - asked) / 1000 << " s after asking";
        EXPECT_TRUE(wait_until([&] { return caller.user().state == ax25::kDisconnected; }));
    });
    EXPECT_NE(activity_log().find(kGivenUp), std::string::npos) << activity_log();
}

INSTANTIATE_TEST_SUITE_P(
    Services, StalledServiceTest,
    ::testing::Values(StallCase{"mailbox", "pms/pms.day", "N0STN", kWelcome, ""},
                      StallCase{"node", "node.hlp", "N0NODE", kNodeWelcome, "?\r"},
                      StallCase{"conference", "conf.ct", "N0NODE", kNodeWelcome, "conf\r"},
                      StallCase{"chat", "pms/pms.ct", "N0NODE", kNodeWelcome, "chat\r"}),
    [](const ::testing::TestParamInfo<StallCase>& info) {
        return std::string(info.param.service);
    });

TEST_F(StalledCallerTest, TheMailboxSessionEndsAsForALostLink) {
    dir.write("pms/pms.day", long_text("mailbox"));
    run([&] {
        caller.connect("N0STN");
        ASSERT_TRUE(caller_reads_until(kWelcome));
        EXPECT_TRUE(wait_until([&] { return station.user(1).state == ax25::kDisconnected; },
                               ChannelLink::kWriteWaitMs + 60'000));
        EXPECT_TRUE(wait_until([&] { return table.busy_count() == 0; }));
    });
    const std::string log = dir.read("pms/pms.log");
    EXPECT_NE(log.find("N0CALL - Logged off"), std::string::npos) << log;
}

// A listener in the conference whose station stays busy while the others talk: the lines for
// him wait, and after one deadline without any of them going out he is given up as well.
TEST_F(StalledCallerTest, AConferenceListenerWhoTakesNothingIsGivenUp) {
    dir.write("conf.ct", "Conference\r\n");
    ax25::Channel& served = station.link.node_pairs()[0]->uplink;
    run([&] {
        caller.connect("N0NODE");
        ASSERT_TRUE(caller_reads_until(kNodeWelcome));
        caller.type("conf\r");
        ASSERT_TRUE(wait_until([&] { return !node->conference().callsign(0).empty(); }));
        bob.connect("N0NODE");
        ASSERT_TRUE(wait_until([&] { return bob.connected(); }));
        bob.type("conf\r");
        ASSERT_TRUE(wait_until([&] { return !node->conference().callsign(1).empty(); }));
        const std::uint64_t talking = clock.now_ms();
        // Until the lines for him pile up to the conference's limit: none of them goes out.
        for (int line = 1; node->conference().pending(0) + 1 < node::Conference::kPendingMax;
             ++line) {
            ASSERT_LT(line, 500) << "the caller's station never ran full";
            bob.type("Bob says something to everybody, line " + std::to_string(line) + "\r");
            ASSERT_TRUE(wait_until([&] { return bob.all_acknowledged(); }));
        }
        EXPECT_TRUE(wait_until([&] { return served.state == ax25::kDisconnected; },
                               ChannelLink::kWriteWaitMs + 60'000));
        EXPECT_GE(clock.now_ms() - talking, ChannelLink::kWriteWaitMs);
        EXPECT_TRUE(wait_until([&] { return node->conference().callsign(0).empty(); }));
        // Bob goes on talking in the conference.
        EXPECT_EQ(node->conference().callsign(1), "N0BOB");
    });
    EXPECT_NE(activity_log().find(kGivenUp), std::string::npos) << activity_log();
}

// A caller connected onward who stops reading while the far station talks: what comes from
// beyond finds no room towards him, and after one deadline he is given up and the far link
// with him.
TEST_F(StalledCallerTest, ACallerConnectedOnwardWhoTakesNothingIsGivenUpWithHisFarLink) {
    ax25::Channel& up = station.link.node_pairs()[0]->uplink;
    ax25::Channel& down = station.link.node_pairs()[0]->downlink;
    run([&] {
        caller.connect("N0NODE");
        ASSERT_TRUE(caller_reads_until(kNodeWelcome));
        caller.type("c N0BOB\r");
        ASSERT_TRUE(caller_reads_until("*** CONNECTED to N0BOB\r"));
        ASSERT_TRUE(wait_until([&] { return bob.connected(); }));
        const auto stuck = [&] { return up.send_ring.full() && down.receive_ring.has_data(); };
        for (int line = 1; !stuck(); ++line) {
            ASSERT_LT(line, 500) << "the caller's station never ran full";
            bob.type("Bob talks to the caller, line " + std::to_string(line) + "\r");
            wait_until([&] { return bob.all_acknowledged() || stuck(); });
        }
        const std::uint64_t stalled = clock.now_ms();
        EXPECT_TRUE(wait_until([&] { return up.state == ax25::kDisconnected; },
                               ChannelLink::kWriteWaitMs + 60'000));
        EXPECT_GE(clock.now_ms() - stalled, ChannelLink::kWriteWaitMs - 60'000);
        EXPECT_TRUE(wait_until([&] { return !bob.connected(); }));
    });
    EXPECT_NE(activity_log().find(kGivenUp), std::string::npos) << activity_log();
}

// A caller who is slow but takes his output within the deadline keeps his link and gets all.
TEST_F(StalledCallerTest, ACallerWhoReadsAgainWithinTheDeadlineGetsEverything) {
    dir.write("pms/pms.day", long_text("mailbox"));
    run([&] {
        caller.connect("N0STN");
        ASSERT_TRUE(caller_reads_until(kWelcome));
        ASSERT_TRUE(wait_until([&] { return station.user(1).send_ring.full(); }));
        wait_until([] { return false; }, ChannelLink::kWriteWaitMs - 10'000);
        caller.reads = true;
        EXPECT_TRUE(wait_until(
            [&] { return caller.received[0].find("mailbox line 200 of") != std::string::npos; },
            600'000));
        EXPECT_TRUE(caller.connected());
    });
    EXPECT_EQ(activity_log().find(kGivenUp), std::string::npos) << activity_log();
}

}  // namespace
}  // namespace korvax
