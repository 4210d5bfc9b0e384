// Who a caller of the node is, over the simulated air with the real mailbox behind the node: a
// station whose callsign is no callsign, a caller who claims to be a BBS, and a BBS that links in
// the sysop.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/node.h"
#include "pms/channel_table.h"
#include "pms/message_store.h"
#include "pms/pms_log.h"
#include "pms/session.h"
#include "sim_network.h"
#include "temp_dir.h"

namespace korvax::node::test {
namespace {

// Six blanks, as a station without a callsign sends them, with SSID 5.
constexpr ax25::CallsignField kBlankCallSsid5 = {0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x6A};

// The station N0STN (node N0NODE, sysop N0STN) and, on the same channel, a caller M0EVE, a
// mailbox GB7BBS that the sysop marked as a BBS and a station without a callsign.
class CallerIdentityTest : public ::testing::Test {
  protected:
    // TZ is fixed to UTC and tzset rereads it, so local times formatted during a test do not
    // depend on the machine's zone.
    CallerIdentityTest() {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        store->open();
        // Only the sysop is registered at the start, which the blank-call test relies on when it
        // counts one user.
        add_user("N0STN", "Sysop", pms::kUserSysop);
        session_config.sysop = "N0STN";
        session_config.board_name = "KORVAX";
        // The $C in the normal prompt is replaced by the caller's call, as the later prompt checks
        // show.
        session_config.normal_prompt = "$C de N0STN>";
        session_config.expert_prompt = ">";
        session_config.sysop_prompt = "#";
        mailbox.config = session_config;
        // Each forwarding start is recorded as the caller plus the identifier, so a test can count
        // how often it happened.
        mailbox.hooks.forwarding = [this](pms::Session& session, const std::string& identifier,
                                          bool) {
            forwarded.push_back(session.callsign() + " " + identifier);
        };

        services.log = [this](const std::string& line) { log.push_back(line); };
        services.mailbox = [this](ServiceLink& link, const std::string& call) {
            // The BBS flag passed to the session is looked up in the store for the call.
            pms::run_session(mailbox, link, pms::SessionKind::Node, 0, call,
                             pms::is_bbs_partner(*store, call));
        };
        services.is_bbs = [this](std::string_view call) {
            return pms::is_bbs_partner(*store, call);
        };
        services.stands_for_sysop = [this](std::string_view call) {
            return pms::stands_for_sysop(*store, call);
        };
        // This is the node's welcome text, which the tests wait for after connecting.
        dir.write("node.ct", "Welcome to the N0STN node\r\n");
        node = std::make_unique<Node>(node_station.tnc, dir.home(), services);

        // Each station needs its own engine task, and the node runs one task per pair, two here to
        // match node_pairs in its settings.
        for (SimStation* station : {&node_station, &eve, &bbs, &blank})
            scheduler.createthread([station] { station->run_engine(); }, std::make_unique<GData>(),
                                   "engine", 6144);
        for (int pair = 0; pair < 2; ++pair)
            scheduler.createthread([this, pair] { node->run_pair(pair); },
                                   std::make_unique<GData>(), "node", 6144);
    }

    void run(std::function<void()> script) { run_script(scheduler, std::move(script)); }

    void add_user(const std::string& call, const std::string& name, std::uint8_t flags) {
        pms::UserRecord record;
        record.call = call;
        record.name = name;
        record.flags = flags;
        ASSERT_TRUE(store->users().add(record));
    }
    std::optional<pms::UserRecord> user(const std::string& call) {
        if (auto index = store->users().find(call)) return store->users().read(*index);
        return std::nullopt;
    }

    // Waits until `station` has received `text` after what was already awaited there.
    bool expect_text(SimStation& station, std::string_view text) {
        // The search starts past the end of the last text found on this station, so waiting twice
        // for the same text needs it to arrive twice. On failure, the unread rest is reported.
        std::size_t& seen = seen_[&station];
        const std::string& got = station.received[0];
        std::size_t at = std::string::npos;
        if (wait_until([&] { return (at = got.find(text, seen)) != std::string::npos; })) {
            seen = at + text.size();
            return true;
        }
        ADD_FAILURE() << "waited for \"" << text << "\" after: \"" << got.substr(seen) << "\"";
        return false;
    }
    bool logged(std::string_view text) const {
        for (const std::string& line : log)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

    test_support::TempDir dir;
    platform::ManualClock clock{1000, 1796652300};
    platform::Runtime runtime{clock};
    Scheduler scheduler{runtime};
    Medium air{clock, 9600};
    SimStation node_station{
        clock, {&air}, {.my_call = "N0STN", .my_node = "N0NODE", .node_pairs = 2}};
    SimStation eve{clock, {&air}, {.my_call = "M0EVE"}};
    SimStation bbs{clock, {&air}, {.my_call = "GB7BBS"}};
    SimStation blank{clock, {&air}, {.my_call = "N0BLK"}};

    pms::StoreConfig store_config = [this] {
        pms::StoreConfig config;
        config.home = dir.home();
        config.sysop = "N0STN";
        return config;
    }();
    std::unique_ptr<pms::MessageStore> store =
        std::make_unique<pms::MessageStore>(store_config, clock);
    pms::PmsLog pms_log{pms::PmsLogSettings{dir.home(), true, 0}, clock};
    pms::ChannelTable table;
    pms::SessionConfig session_config;
    pms::Mailbox mailbox{*store, table, pms_log, clock, {}, {}};
    std::vector<std::string> forwarded;

    NodeServices services;
    std::unique_ptr<Node> node;
    std::vector<std::string> log;

  private:
    std::map<SimStation*, std::size_t> seen_;
};

TEST_F(CallerIdentityTest, AStationWithoutACallsignIsToldAndDisconnectedNeverTheSysop) {
    // Its own station takes the frames to its blank call as its own.
    blank.link.station_calls().my_call = kBlankCallSsid5;
    run([&] {
        // The connect request is built by hand from the channel's template, with the path to the
        // node, the blank call as source and the no-layer-3 PID.
        ax25::Channel& channel = blank.user();
        ax25::FrameHeader header = channel.link_template;
        ASSERT_EQ(ax25::parse_path("N0NODE", header), 0);
        channel.link_template = header;
        channel.link_template.source = kBlankCallSsid5;
        channel.link_template.pid = ax25::kPidNoLayer3;
        blank.link.connect_request(channel);
        platform::note_activity();
        ASSERT_TRUE(expect_text(blank, "*** CONNECTED to N0NODE\r"));
        blank.type("pms\r");
        // The refusal comes when the caller asks for the mailbox, and the link is ended after it.
        ASSERT_TRUE(expect_text(blank, "Sorry, your callsign is not valid here\r"));
        ASSERT_TRUE(expect_text(blank, "*** DISCONNECTED"));
    });
    // The node's welcome text never reaches this caller.
    EXPECT_EQ(blank.received[0].find("Welcome"), std::string::npos) << blank.received[0];
    EXPECT_TRUE(logged("Node: refused -5, not a callsign")) << ::testing::PrintToString(log);
    EXPECT_EQ(store->users().count(), 1u) << "nobody registered, the sysop's record untouched";
    // user_callsign(0) stays empty, since no caller was accepted.
    EXPECT_TRUE(node->user_callsign(0).empty());
}

TEST_F(CallerIdentityTest, AnIdentifierForTheNameForwardsOnceAndMakesNobodyABbs) {
    run([&] {
        eve.connect("N0NODE");
        ASSERT_TRUE(expect_text(eve, "Welcome to the N0STN node\r"));
        eve.type("pms\r");
        ASSERT_TRUE(expect_text(eve, "please tell me your name >\r"));
        // A bracketed identifier typed at the name prompt is taken as a forwarding request, after
        // which the session returns to the node.
        eve.type("[EVE-1.0-BF$]\r");
        ASSERT_TRUE(expect_text(eve, "Returned to node\r"));
        // A caller not marked as a BBS claims to link in the sysop. The claim is logged and
        // ignored, so the mailbox still greets the caller under its own call.
        eve.type("### LINKED TO N0STN\r");
        eve.type("pms\r");
        ASSERT_TRUE(expect_text(eve, "\rWelcome M0EVE to KORVAX\r"));
        ASSERT_TRUE(expect_text(eve, "\rM0EVE de N0STN>\r"));
        eve.type("B\r");
        ASSERT_TRUE(expect_text(eve, "Returned to node\r"));
    });
    // There is exactly one forwarding entry: the second mailbox session did not forward again.
    EXPECT_EQ(forwarded, (std::vector<std::string>{"M0EVE [EVE-1.0-BF$]"}));
    const std::optional<pms::UserRecord> record = user("M0EVE");
    ASSERT_TRUE(record);
    // The caller's record was given neither the BBS flag nor the sysop flag.
    EXPECT_EQ(record->flags & (pms::kUserBbs | pms::kUserSysop), 0);
    EXPECT_TRUE(logged("M0EVE is not a known BBS")) << ::testing::PrintToString(log);
    EXPECT_EQ(eve.received[0].find("Welcome Sysop"), std::string::npos);
}

TEST_F(CallerIdentityTest, ABbsLinksInItsUsersButNeverTheSysop) {
    add_user("GB7BBS", "GB7BBS", pms::kUserBbs);
    add_user("G4OPS", "Deputy", pms::kUserSysop);
    add_user("G4ABC", "John", 0);
    run([&] {
        bbs.connect("N0NODE");
        ASSERT_TRUE(expect_text(bbs, "Welcome to the N0STN node\r"));
        // The sysop's call with an SSID and another user flagged as sysop are both refused, and
        // the user call stays the BBS's. The log is cleared so the next wait sees a fresh refusal.
        for (const char* who : {"N0STN-3", "G4OPS"}) {
            bbs.type(std::string("### LINKED TO ") + who + "\r");
            EXPECT_TRUE(wait_until([&] { return log.size() >= 1 && logged("may not"); }));
            EXPECT_EQ(node->user_callsign(0), "GB7BBS");
            log.clear();
        }
        bbs.type("### LINKED TO G4ABC-2\r");
        // An ordinary user is linked in, with the SSID dropped from the call.
        EXPECT_TRUE(wait_until([&] { return node->user_callsign(0) == "G4ABC"; }));
        bbs.type("pms\r");
        ASSERT_TRUE(expect_text(bbs, "\rWelcome John to KORVAX\r"));
        ASSERT_TRUE(expect_text(bbs, "\rG4ABC de N0STN>\r"));
        bbs.type("B\r");
        ASSERT_TRUE(expect_text(bbs, "Returned to node\r"));
    });
}

}  // namespace
}  // namespace korvax::node::test
