/*
 * Tests the node command interpreter end to end on a simulated radio network. NodeTest builds a
 * node station with two ports, three user stations and three node pair tasks, each running
 * run_pair(); a script then types for callers and reads what each station receives. node() makes
 * the Node on its first call, so services and files a test sets in its body before run() are the
 * ones the Node gets. expect_text() and text_within() share one read position per station channel,
 * so each check consumes text and later checks see only newer output. The three standalone tests
 * set channel state by hand and drive a Node with no NodeTest fixture.
 */
#include "node/node.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fake_service_link.h"
#include "sim_network.h"
#include "temp_dir.h"

namespace korvax::node::test {
namespace {

using ax25::field_to_text;

// The node station N0STN (node N0NODE, alias NODE) with two ports: port 0 on the caller's
// channel, port 1 on the far station's. Callers N0CALL (two user channels, so that one station
// can come in twice) and N0BOB on port 0; N0FAR on port 1.
class NodeTest : public ::testing::Test {
  protected:
    NodeTest() {
        // Every station runs its own engine task, so frames flow on both media while the scripts
        // run.
        for (SimStation* station : {&node_station, &caller, &bob, &far})
            scheduler.createthread([station] { station->run_engine(); }, std::make_unique<GData>(),
                                   "engine", 6144);
        // One task per node pair, as node_pairs is 3; pair i shows its traffic on pages[i], and
        // only pair 0's page has hooks.
        for (int pair = 0; pair < 3; ++pair)
            scheduler.createthread([this, pair] { node().run_pair(pair, pages[pair]); },
                                   std::make_unique<GData>(), "node", 6144);
    }

    void run(std::function<void()> script) { run_script(scheduler, std::move(script)); }

    // Waits until `station`'s user channel `n` has received `text` after what this helper
    // already consumed there; fails the test on a timeout.
    bool expect_text(SimStation& station, std::string_view text, int n = 1,
                     std::uint64_t timeout_ms = 60'000) {
        // The read position is keyed by station and channel and starts at 0, as
        // std::map::operator[] value-initialises it on first use.
        std::size_t& seen = seen_[{&station, n}];
        // Channels are numbered from 1 and received is indexed from 0.
        const std::string& got = station.received[static_cast<std::size_t>(n - 1)];
        std::size_t at = std::string::npos;
        const bool found = wait_until(
            [&] { return (at = got.find(text, seen)) != std::string::npos; }, timeout_ms);
        if (!found) {
            // The failure shows only the unconsumed text, which is where the expected text was
            // looked for.
            ADD_FAILURE() << "waited for \"" << text << "\" after: \"" << got.substr(seen) << "\"";
            return false;
        }
        seen = at + text.size();
        return true;
    }
    // What arrives for the station's channel within the next `ms`.
    std::string text_within(SimStation& station, std::uint64_t ms, int n = 1) {
        std::size_t& seen = seen_[{&station, n}];
        const std::string& got = station.received[static_cast<std::size_t>(n - 1)];
        // The predicate is never true, so this always waits the full ms; everything new is then
        // returned and marked as read. Tests use it with 3000 to check that nothing more was sent.
        wait_until([] { return false; }, ms);
        std::string text = got.substr(seen);
        seen = got.size();
        return text;
    }
    void caller_on_node(int n = 1) {
        caller.connect("N0NODE", n);
        // An ASSERT failing here returns only from this helper, so the calling test carries on
        // after a failed connect.
        ASSERT_TRUE(expect_text(caller, "*** CONNECTED to N0NODE\r", n));
        ASSERT_TRUE(expect_text(caller, "Welcome to the N0STN node\rType ? for help\r", n));
    }
    void write_file(const std::string& name, const std::string& text) { dir.write(name, text); }
    // Waits until a caller from elsewhere has been sent `text` after what was matched before.
    bool expect_text(FakeServiceLink& link, std::string_view text) {
        std::size_t at = std::string::npos;
        // Uses the link's own seen and the default bound, as the FakeServiceLink waits in the
        // conference test do.
        if (!wait_until(
                [&] { return (at = link.output.find(text, link.seen)) != std::string::npos; })) {
            ADD_FAILURE() << "waited for \"" << text << "\" after: \""
                          << link.output.substr(link.seen) << "\"";
            return false;
        }
        link.seen = at + text.size();
        return true;
    }
    // A caller from elsewhere handed to the node as `call`, in a task of his own as the
    // station's TCP listener does it; `*served` holds serve_caller()'s answer once it returns.
    void hand_over(FakeServiceLink& link, std::string call, bool radio_allowed,
                   std::optional<bool>* served) {
        // The link is captured by reference, so it must outlive the task; the tests declare it
        // before run(). served stays empty until serve_caller() returns.
        scheduler.createthread(
            [this, &link, call, radio_allowed, served] {
                *served = node().serve_caller(link, call, radio_allowed);
            },
            std::make_unique<GData>(), "guest", 6144);
    }

    test_support::TempDir dir;
    platform::ManualClock clock{1000, 1796652300};
    platform::Runtime runtime{clock};
    Scheduler scheduler{runtime};
    // Port 0's medium; air1 below is port 1's, following the order of the node station's medium
    // list.
    Medium air0{clock, 9600};
    Medium air1{clock, 9600};
    SimStation node_station{
        clock,
        {&air0, &air1},
        {.my_call = "N0STN", .my_node = "N0NODE", .my_node_alias = "NODE", .node_pairs = 3}};
    SimStation caller{clock, {&air0}, {.my_call = "N0CALL", .terminals = 2}};
    SimStation bob{clock, {&air0}, {.my_call = "N0BOB"}};
    SimStation far{clock, {&air1}, {.my_call = "N0FAR"}};
    std::vector<std::string> log;
    NodeServices services = [this] {
        NodeServices s;
        s.log = [this](const std::string& line) { log.push_back(line); };
        // N0BOB counts as a known BBS, which lets him link in another caller in
        // OnlyAKnownBbsMayLinkInAnotherCaller.
        s.is_bbs = [](std::string_view call) { return call == "N0BBS" || call == "N0BOB"; };
        s.stands_for_sysop = [](std::string_view call) { return call == "N0STN"; };
        return s;
    }();
    // Pair 0's page: what it shows of the traffic each way.
    std::string page_to_caller, page_from_caller;
    // Only pair 0 has page callbacks; pairs 1 and 2 are given default screens.
    std::array<NodeScreen, 3> pages = [this] {
        std::array<NodeScreen, 3> screens;
        screens[0].to_caller = [this](std::string_view bytes) { page_to_caller += bytes; };
        screens[0].from_caller = [this](std::string_view bytes) { page_from_caller += bytes; };
        return screens;
    }();
    // Made when the network starts, with the services as the test has set them.
    Node& node() {
        if (!node_) {
            // node.ct is written just before the Node is made, so every fixture test's caller is
            // greeted with it.
            dir.write("node.ct", "Welcome to the N0STN node\r\nType ? for help\r\n");
            node_ = std::make_unique<Node>(node_station.tnc, dir.home(), services);
        }
        return *node_;
    }

  private:
    std::unique_ptr<Node> node_;
    std::map<std::pair<SimStation*, int>, std::size_t> seen_;
};

TEST_F(NodeTest, CommandsAnswerWithTheirTextsAndLookupTakesTheFirstMatch) {
    run([&] {
        caller_on_node();
        struct Case {
            const char* typed;
            const char* answer;
        };
        // After each answer, three seconds of silence show that one line got exactly one answer.
        const Case cases[] = {
            {"u\r", "Channel 0 : (0):N0CALL    on Node\r"},
            {"xyzzy\r", "\rYou wot ?\r"},
            {"pm\r", "\rYou wot ?\r"},
            {"c\r", "Link state is: DISCONNECTED\r"},
            {"conn\r", "Link state is: DISCONNECTED\r"},
            {"c 7 N0FAR\r", "Port Out Of Range\r"},
            {"i\r", "Sorry - File Missing\r"},
            {"?\r", "Sorry - File Missing\r"},
            {"bbs\r", "Sorry, PMS Unavailable\r"},
            {"y\r", "Sorry, YAPP Unavailable\r"},
            // A CR LF client: the LF is not a second (empty or unknown) line.
            {"  u\r\n", "Channel 0 : (0):N0CALL    on Node\r"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.typed);
            caller.type(c.typed);
            EXPECT_TRUE(expect_text(caller, c.answer));
            EXPECT_EQ(text_within(caller, 3000), "");
        }
        // The port table marks the caller's port 0 with a star; it is checked piece by piece.
        caller.type("p\r");
        EXPECT_TRUE(expect_text(caller, "           Port 0*   Port 1  \r"));
        EXPECT_TRUE(expect_text(caller, "SENTDM   "));
        EXPECT_TRUE(expect_text(caller, "        0         0 \r"));
        // Link notices of a linking node and empty lines get no answer.
        caller.type("*** CONNECTED to N0XYZ\r\r\r");
        EXPECT_EQ(text_within(caller, 3000), "");
        caller.type("mh 2\r");
        EXPECT_TRUE(expect_text(caller, "MHlist at   "));
        EXPECT_TRUE(expect_text(caller, "\r\r\rEnd of list\r"));
        caller.type("ndh\r");
        EXPECT_TRUE(expect_text(caller, "NDHlist at   "));
        EXPECT_TRUE(expect_text(caller, "\rEnd of list\r"));
    });
}

TEST_F(NodeTest, TextFilesAndByeEndTheVisit) {
    // Written in the body before run(), so the Node is made after these files exist; their LF line
    // ends reach the caller as CR.
    write_file("node.hlp", "Commands:\nC P U\n");
    write_file("node.bye", "73 de N0STN\r\n");
    run([&] {
        caller_on_node();
        caller.type("?\r");
        EXPECT_TRUE(expect_text(caller, "Commands:\rC P U\r"));
        caller.type("b\r");
        EXPECT_TRUE(expect_text(caller, "73 de N0STN\r"));
        EXPECT_TRUE(expect_text(caller, "*** DISCONNECTED"));
        // The pair's user callsign is cleared once the caller is gone.
        EXPECT_TRUE(wait_until([&] { return node().user_callsign(0).empty(); }));
    });
}

TEST_F(NodeTest, OnwardConnectCarriesDataBothWaysAndEitherSideEndsIt) {
    run([&] {
        caller_on_node();
        caller.type("c 1 N0FAR\r");
        ASSERT_TRUE(expect_text(caller, "*** CONNECTED to N0FAR\r"));
        // The onward link uses the caller's own call with SSID 15, not the node's call.
        ASSERT_TRUE(expect_text(far, "*** CONNECTED to N0CALL-15\r"));
        caller.type("hello far\r");
        EXPECT_TRUE(expect_text(far, "hello far\r"));
        far.type("hello caller\r");
        EXPECT_TRUE(expect_text(caller, "hello caller\r"));
        caller.type("c\r");  // goes to the far station now, not to the node
        EXPECT_TRUE(expect_text(far, "c\r"));
        // Bob comes in on the node's second pair, listed as channel 1.
        bob.connect("N0NODE");
        ASSERT_TRUE(expect_text(bob, "Type ? for help\r"));
        bob.type("u\r");
        EXPECT_TRUE(expect_text(
            bob, "Channel 0 : (0):N0CALL    to (1):N0FAR\rChannel 1 : (0):N0BOB     on Node\r"));

        // The far station leaves first: the caller is back at the node.
        far.disconnect();
        EXPECT_TRUE(expect_text(caller, "*** DISCONNECTED\r"));
        EXPECT_TRUE(expect_text(caller, "Returned to node\r"));
        caller.type("c\r");
        EXPECT_TRUE(expect_text(caller, "Link state is: DISCONNECTED\r"));

        // Again, and now the caller leaves first: the far link goes too.
        caller.type("c 1 N0FAR\r");
        ASSERT_TRUE(expect_text(caller, "*** CONNECTED to N0FAR\r"));
        ASSERT_TRUE(expect_text(far, "*** CONNECTED to N0CALL-15\r"));
        caller.type("last words\r");
        // Waiting until every frame is acknowledged means the node holds the last words before the
        // caller's link goes down.
        EXPECT_TRUE(wait_until([&] { return caller.all_acknowledged(); }));
        caller.disconnect();
        EXPECT_TRUE(expect_text(far, "last words\r"));
        EXPECT_TRUE(expect_text(far, "*** DISCONNECTED\r"));
        EXPECT_TRUE(wait_until([&] {
            return node_station.link.node_pairs()[0]->downlink.state == ax25::kDisconnected;
        }));
    });
}

TEST_F(NodeTest, BusyStationGivesItsNoticeThenReturnedToNode) {
    // The far station refuses connects, so its busy notice is what the caller is expected to see.
    far.user().params.conok = false;
    run([&] {
        caller_on_node();
        caller.type("c 1 N0FAR\r");
        EXPECT_TRUE(expect_text(caller, "*** N0FAR busy\r*** DISCONNECTED\rReturned to node\r"));
    });
}

TEST_F(NodeTest, CallerLostByRetriesTakesTheDownlinkWithHim) {
    run([&] {
        caller_on_node();
        caller.type("c 1 N0FAR\r");
        ASSERT_TRUE(expect_text(far, "*** CONNECTED to N0CALL-15\r"));
        ASSERT_TRUE(expect_text(caller, "*** CONNECTED to N0FAR\r"));
        // The caller's station no longer hears the air, so the node's frames to it go unanswered
        // and the uplink enters timer recovery.
        caller.device->off_air = true;
        far.type("are you there?\r");
        ax25::NodePair& pair = *node_station.link.node_pairs()[0];
        EXPECT_TRUE(wait_until([&] { return pair.uplink.state == ax25::kTimerRecovery; }));
        // The far station is expected to be dropped within 20 minutes of clock time, once the
        // uplink gives up.
        EXPECT_TRUE(expect_text(far, "*** DISCONNECTED\r", 1, 20 * 60'000));
        EXPECT_EQ(pair.uplink.state, ax25::kDisconnected);
        EXPECT_TRUE(wait_until([&] { return pair.downlink.state == ax25::kDisconnected; }));
        EXPECT_EQ(node().user_callsign(0), "");
    });
}

TEST_F(NodeTest, DigipeatersAndTheSsidDescent) {
    run([&] {
        // Both of the caller's channels come in, on pairs 0 and 1, to test two onward links with
        // the same caller call.
        caller_on_node(1);
        caller_on_node(2);
        auto& pairs = node_station.link.node_pairs();
        // Set on the caller's uplink only; the downlink is then expected not to have it.
        pairs[0]->uplink.params.compress = true;  // the caller's link, not the onward one
        caller.type("c 1 N0FAR v N0DIG1 N0DIG2\r", 1);
        // "v" with spaces and "via" with a comma are expected to give the same two-digipeater
        // path.
        caller.type("c 1 N0FAR via N0DIG1,N0DIG2\r", 2);
        EXPECT_TRUE(wait_until(
            [&] { return pairs[0]->downlink.state != 0 && pairs[1]->downlink.state != 0; }));
        for (int i : {0, 1}) {
            const ax25::FrameHeader& path =
                pairs[static_cast<std::size_t>(i)]->downlink.link_template;
            EXPECT_EQ(field_to_text(path.destination), "N0FAR");
            ASSERT_EQ(path.digipeater_count, 2);
            EXPECT_EQ(field_to_text(path.digipeaters[0]), "N0DIG1");
            EXPECT_EQ(field_to_text(path.digipeaters[1]), "N0DIG2");
            EXPECT_EQ(pairs[static_cast<std::size_t>(i)]->downlink.port, 1);
        }
        // Both pairs' callers are N0CALL: the second onward link gets the next SSID down.
        EXPECT_EQ(field_to_text(pairs[0]->downlink.link_template.source), "N0CALL-15");
        EXPECT_EQ(field_to_text(pairs[1]->downlink.link_template.source), "N0CALL-14");
        EXPECT_EQ(node().user_callsign(1), "N0CALL");
        EXPECT_FALSE(pairs[0]->downlink.params.compress);

        // Seven digipeaters do not parse: no answer, no connect. "12 X" has no port prefix.
        bob.connect("N0NODE");
        ASSERT_TRUE(expect_text(bob, "Welcome to the N0STN node\rType ? for help\r"));
        // With seven digipeaters the line does not parse: there is no answer and pair 2's downlink
        // stays disconnected.
        bob.type("c N0FAR v A1 A2 A3 A4 A5 A6 A7\r");
        EXPECT_EQ(text_within(bob, 3000), "");
        EXPECT_EQ(pairs[2]->downlink.state, ax25::kDisconnected);
        // The target is Bob's own call with SSID 15, which pair 2 cannot use as its source, so it
        // takes 14; with no port given it goes out on port 0.
        bob.type("c N0BOB-15\r");  // one's own call with SSID 15 needs SSID 14
        EXPECT_TRUE(wait_until([&] { return pairs[2]->downlink.state != 0; }));
        EXPECT_EQ(field_to_text(pairs[2]->downlink.link_template.source), "N0BOB-14");
        EXPECT_EQ(pairs[2]->downlink.port, 0);
    });
}

TEST_F(NodeTest, CallerBytesReachTheFarStationAsDataAndNeverTheStationsInterpreter) {
    run([&] {
        caller_on_node();
        // At the node these bytes are only a line it does not know, which gets "You wot ?".
        caller.type("\x03\x03\x03mycall EVIL\r");
        EXPECT_TRUE(expect_text(caller, "\rYou wot ?\r"));
        caller.type("c 1 N0FAR\r");
        ASSERT_TRUE(expect_text(far, "*** CONNECTED to N0CALL-15\r"));
        ASSERT_TRUE(expect_text(caller, "*** CONNECTED to N0FAR\r"));
        // Once connected onward, the same bytes reach the far station as plain data.
        caller.type("\x03\x03\x03mycall EVIL\r\x03\r");
        EXPECT_TRUE(expect_text(far, "\x03\x03\x03mycall EVIL\r\x03\r"));
        far.type(
            "\x03\x03\x03"
            "d\r");
        EXPECT_TRUE(expect_text(caller,
                                "\x03\x03\x03"
                                "d\r"));
        // The station's call is unchanged, and the station itself is not connected anywhere, so
        // the bytes never reached the station's interpreter.
        EXPECT_EQ(field_to_text(node_station.link.station_calls().my_call), "N0STN");
        EXPECT_TRUE(node_station.connected() == false);
        // The onward link is a service channel and stays connected after both bursts.
        EXPECT_EQ(node_station.link.node_pairs()[0]->downlink.mode, ax25::ChannelMode::kService);
        EXPECT_EQ(node_station.link.node_pairs()[0]->downlink.state, ax25::kConnected);
    });
}

TEST_F(NodeTest, OnlyAKnownBbsMayLinkInAnotherCaller) {
    run([&] {
        caller_on_node();
        // N0CALL is not a known BBS: there is no answer, no rename, and one log line.
        caller.type("### LINKED TO G4XYZ\r");
        EXPECT_EQ(text_within(caller, 3000), "");
        EXPECT_EQ(node().user_callsign(0), "N0CALL");

        bob.connect("N0NODE");
        ASSERT_TRUE(expect_text(bob, "Welcome to the N0STN node\rType ? for help\r"));
        // A path-like call is refused without an answer.
        bob.type("### linked to ../../x\r");
        EXPECT_EQ(text_within(bob, 3000), "");
        EXPECT_EQ(node().user_callsign(1), "N0BOB");
        // Lower case, an SSID and a trailing word are accepted; the user callsign becomes G4XYZ.
        bob.type("### linked to g4xyz-3 extra\r");
        EXPECT_TRUE(wait_until([&] { return node().user_callsign(1) == "G4XYZ"; }));
        bob.type("u\r");
        EXPECT_TRUE(expect_text(bob, "Channel 1 : (0):G4XYZ    "));
    });
    // log[1] is left unchecked; the first and third lines are the refusal and the link-in.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_NE(log[0].find("N0CALL is not a known BBS"), std::string::npos);
    EXPECT_NE(log[2].find("N0BOB linked in G4XYZ"), std::string::npos);
}

TEST_F(NodeTest, ServicesRunOnTheCallersLinkAndReturnToTheNode) {
    std::vector<std::string> visits;
    // Both services are set before run(), so the Node made by node() calls them.
    services.mailbox = [&](ServiceLink& link, const std::string& call) {
        visits.push_back("mailbox " + call);
        link.write("Hello from the mailbox\r");
    };
    services.chat = [&](ServiceLink& link, const std::string& remote) {
        visits.push_back("chat " + remote);
        link.write("Chat\r");
    };
    run([&] {
        caller_on_node();
        caller.type("pms\r");
        // Once the service returns, the node writes "Returned to node" on the same link.
        EXPECT_TRUE(expect_text(caller, "Hello from the mailbox\rReturned to node\r"));
        caller.type("ch\r");
        EXPECT_TRUE(expect_text(caller, "Chat\rReturned to node\r"));
    });
    EXPECT_EQ(visits, (std::vector<std::string>{"mailbox N0CALL", "chat N0CALL"}));
}

// A caller over another kind of link (TCP) is served on a free pair as a radio caller is:
// greeted, listed, connected onward in his own name; radio callers take the other pairs, and
// once he has gone his pair serves them again.
TEST_F(NodeTest, ACallerFromElsewhereIsServedOnAFreePairAsARadioCallerIs) {
    FakeServiceLink guest;
    std::optional<bool> served;
    run([&] {
        // Handed over before the radio caller connects, so the guest takes pair 0 and N0CALL pair
        // 1.
        hand_over(guest, "G0TCP", true, &served);
        ASSERT_TRUE(expect_text(guest, "Welcome to the N0STN node\rType ? for help\r"));
        caller_on_node();
        guest.type("u\r");
        EXPECT_TRUE(expect_text(
            guest, "Channel 0 : (T):G0TCP     on Node\rChannel 1 : (0):N0CALL    on Node\r"));

        guest.type("c 1 N0FAR\r");
        ASSERT_TRUE(expect_text(guest, "*** CONNECTED to N0FAR\r"));
        ASSERT_TRUE(expect_text(far, "*** CONNECTED to G0TCP-15\r"));
        guest.type("hello far\r");
        EXPECT_TRUE(expect_text(far, "hello far\r"));
        far.type("hello guest\r");
        EXPECT_TRUE(expect_text(guest, "hello guest\r"));
        far.disconnect();
        EXPECT_TRUE(expect_text(guest, "*** DISCONNECTED\rReturned to node\r"));

        // He leaves while connected onward: the far link goes with him, and so does he.
        guest.type("c 1 N0FAR\r");
        ASSERT_TRUE(expect_text(far, "*** CONNECTED to G0TCP-15\r"));
        guest.drop();
        EXPECT_TRUE(expect_text(far, "*** DISCONNECTED\r"));
        EXPECT_TRUE(wait_until([&] { return served.has_value(); }));
        EXPECT_EQ(served, true);
        // held is false again, so pair 0 is free for radio callers.
        EXPECT_FALSE(node_station.link.node_pairs()[0]->held);

        bob.connect("N0NODE");
        ASSERT_TRUE(expect_text(bob, "Type ? for help\r"));
        bob.type("u\r");
        // Bob gets pair 0, which the guest had.
        EXPECT_TRUE(expect_text(
            bob, "Channel 0 : (0):N0BOB     on Node\rChannel 1 : (0):N0CALL    on Node\r"));
    });
}

// Without leave for the radio he keeps everything else; with every pair taken he is told.
TEST_F(NodeTest, ACallerFromElsewhereWithoutLeaveGetsNoRadioAndNoPairWhenAllAreTaken) {
    services.mailbox = [](ServiceLink& link, const std::string& call) {
        link.write("Mailbox for " + call + "\r");
    };
    std::array<FakeServiceLink, 4> guests;
    std::array<std::optional<bool>, 4> served;
    run([&] {
        hand_over(guests[0], "G0TCP", false, &served[0]);
        ASSERT_TRUE(expect_text(guests[0], "Type ? for help\r"));
        guests[0].type("c 1 N0FAR\r");
        // A guest without radio leave gets this text instead of a connect.
        EXPECT_TRUE(expect_text(guests[0], kNoRadioForYou));
        guests[0].type("c\r");
        EXPECT_TRUE(expect_text(guests[0], "Link state is: DISCONNECTED\r"));
        guests[0].type("bbs\r");
        EXPECT_TRUE(expect_text(guests[0], "Mailbox for G0TCP\rReturned to node\r"));
        // Nothing reached the far station.
        EXPECT_EQ(far.received[0], "");

        // Guests 1 and 2 take the two pairs still free.
        for (std::size_t i : {1, 2}) {
            hand_over(guests[i], "G" + std::to_string(i) + "TCP", true, &served[i]);
            ASSERT_TRUE(expect_text(guests[i], "Type ? for help\r"));
        }
        hand_over(guests[3], "G3TCP", true, &served[3]);
        EXPECT_TRUE(expect_text(guests[3], kAllPairsBusy));
        EXPECT_TRUE(wait_until([&] { return served[3].has_value(); }));
        // With every pair taken, serve_caller() returns false after sending the busy text.
        EXPECT_EQ(served[3], false);
        // Nor is a radio caller put on a pair a caller from elsewhere holds.
        caller.connect("N0NODE");
        EXPECT_TRUE(expect_text(caller, "*** DISCONNECTED\r"));
    });
}

TEST_F(NodeTest, ANewCallerOnTheSamePairStartsClean) {
    run([&] {
        bob.connect("N0NODE");
        ASSERT_TRUE(expect_text(bob, "Welcome to the N0STN node\rType ? for help\r"));
        // Bob is a known BBS, so the pair's user becomes G4XYZ.
        bob.type("### LINKED TO G4XYZ\r");
        EXPECT_TRUE(wait_until([&] { return node().user_callsign(0) == "G4XYZ"; }));
        // No CR: an unfinished line is left behind when Bob leaves.
        bob.type("half a line without end");
        // The send ring is empty, so the unfinished line has left Bob's station before he
        // disconnects.
        EXPECT_TRUE(wait_until([&] { return !bob.user().send_ring.has_data(); }));
        bob.disconnect();
        EXPECT_TRUE(expect_text(bob, "*** DISCONNECTED\r"));
        caller_on_node();
        // The new caller on pair 0 is named as himself, not as the linked-in call.
        EXPECT_EQ(node().user_callsign(0), "N0CALL");
        caller.type("u\r");
        // The answer shows the left-over partial line did not spoil the new caller's "u".
        EXPECT_TRUE(expect_text(caller, "Channel 0 : (0):N0CALL    on Node\r"));
    });
}

TEST_F(NodeTest, CallersMeetInTheConferenceAndComeBackToTheNode) {
    write_file("conf.ct", "Conference\r\n");
    run([&] {
        caller_on_node();
        bob.connect("N0NODE");
        ASSERT_TRUE(expect_text(bob, "Welcome to the N0STN node\rType ? for help\r"));
        caller.type("conf\r");
        ASSERT_TRUE(expect_text(caller, "Conference\r"));
        bob.type("CONF\r");
        ASSERT_TRUE(expect_text(bob, "Conference\r"));
        EXPECT_TRUE(expect_text(caller, "N0BOB  : Logged on\r"));
        bob.type("hello all\r");
        EXPECT_TRUE(expect_text(caller, "N0BOB  > hello all\r"));
        caller.type("/who\r");
        // Calls are padded to six columns, so N0CALL is followed by one space and N0BOB by two.
        EXPECT_TRUE(expect_text(caller, "User N0CALL on channel 0\rUser N0BOB  on channel 0\r"));
        caller.type("/bye\r");
        EXPECT_TRUE(expect_text(caller, "Returned to node\r"));
        // The caller's pair shows the conference's traffic as it shows the node's.
        EXPECT_NE(page_to_caller.find("Welcome to the N0STN node\r"), std::string::npos);
        // The conference's lines appear on pair 0's page in the same order the caller received
        // them.
        EXPECT_NE(page_to_caller.find("N0BOB  > hello all\rUser N0CALL on channel 0\r"),
                  std::string::npos);
        // The page also records everything the caller typed, both node commands and conference
        // lines.
        EXPECT_NE(page_from_caller.find("conf\r/who\r/bye\r"), std::string::npos);
        EXPECT_TRUE(expect_text(bob, "N0CALL : Logged off\r"));
        // Bob drops out of the conference without /BYE: his pair is free for the next caller.
        bob.disconnect();
        EXPECT_TRUE(expect_text(bob, "*** DISCONNECTED\r"));
        // Bob's conference slot is freed after his link goes down without /BYE.
        EXPECT_TRUE(wait_until([&] { return node().conference().callsign(1).empty(); }));
        caller.type("u\r");
        EXPECT_TRUE(expect_text(caller, "Channel 0 : (0):N0CALL    on Node\r"));
        // "u" shows only N0CALL, and nothing else arrives, so Bob's pair is free and nothing is
        // left behind.
        EXPECT_EQ(text_within(caller, 3000), "");
    });
}

TEST_F(NodeTest, WhatTheCallerSentBeforeLeavingStillReachesTheFarStation) {
    // At 1200 bit/s on port 1 against 9600 on port 0, the caller's data pile up at the node.
    air1.set_bits_per_second(1200);  // the far side is slower: the caller's data pile up
    std::string data;
    // At least 12000 bytes of numbered lines.
    for (int line = 0; data.size() < 12000; ++line)
        data += "line " + std::to_string(line) + " for the far station\r";
    run([&] {
        caller_on_node();
        caller.type("c 1 N0FAR\r");
        ASSERT_TRUE(expect_text(far, "*** CONNECTED to N0CALL-15\r"));
        ASSERT_TRUE(expect_text(caller, "*** CONNECTED to N0FAR\r"));
        caller.type(data);
        EXPECT_TRUE(wait_until([&] { return caller.all_acknowledged(); }));
        caller.disconnect();
        // The wait is 600 000 ms of clock time, long enough for the whole backlog at the slower
        // rate.
        EXPECT_TRUE(expect_text(far, data + "\r*** DISCONNECTED\r", 1, 600'000));
    });
}

}  // namespace
}  // namespace korvax::node::test

namespace korvax::node::test {
namespace {

// Sixteen links from N0CALL-15 down to N0CALL-0 to N0FAR on port 1 already: a seventeenth
// is refused with a text instead of wrapping round to SSID 15.
TEST(NodeSsidTest, TheSearchStopsAtSsidZero) {
    platform::ManualClock clock{1000};
    Medium air0{clock, 9600};
    Medium air1{clock, 9600};
    SimStation station{
        clock, {&air0, &air1}, {.my_call = "N0STN", .my_node = "N0NODE", .node_pairs = 17}};
    Node node(station.tnc, "/nonexistent/", NodeServices{});
    auto& pairs = station.link.node_pairs();
    // Each uplink is marked connected from N0CALL-3 by hand; the onward SSIDs counted below still
    // start at 15.
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        ax25::Channel& up = pairs[i]->uplink;
        up.state = ax25::kConnected;
        up.link_template.destination = SimStation::field("N0CALL-3");
    }
    // Sixteen onward connects, each on its own pair.
    for (int i = 0; i < 16; ++i) node.command_line(i, "c 1 N0FAR");
    for (int i = 0; i < 16; ++i) {
        const ax25::Channel& down = pairs[static_cast<std::size_t>(i)]->downlink;
        EXPECT_EQ(down.state, ax25::kConnecting);
        // Pair i gets SSID 15 - i; pair 15 gets SSID 0, written as the bare call.
        EXPECT_EQ(field_to_text(down.link_template.source),
                  i == 15 ? std::string("N0CALL") : "N0CALL-" + std::to_string(15 - i));
    }
    // The seventeenth finds no SSID left and its downlink stays disconnected.
    node.command_line(16, "c 1 N0FAR");
    EXPECT_EQ(pairs[16]->downlink.state, ax25::kDisconnected);
    std::string answer;
    // The refusal is read back from the uplink's send ring, where the node wrote it.
    for (int c; (c = pairs[16]->uplink.send_ring.get()) >= 0;)
        answer.push_back(static_cast<char>(c));
    EXPECT_EQ(answer, "Sorry, no free SSID for the connect\r");
}

}  // namespace
}  // namespace korvax::node::test

namespace korvax::node::test {
namespace {

// The first caller leaves and a second one is on the same uplink before the pair's task looks
// again: the second caller is greeted as himself, and the first one's unread line is not his.
TEST(NodeCallerTest, AnotherCallerBetweenTwoLooksStartsClean) {
    test_support::TempDir dir;
    dir.write("node.ct", "Hello\r\n");
    platform::ManualClock clock{1000};
    platform::Runtime runtime{clock};
    Scheduler scheduler{runtime};
    Medium air{clock, 9600};
    SimStation station{clock, {&air}, {.my_call = "N0STN", .my_node = "N0NODE", .node_pairs = 1}};
    Node node(station.tnc, dir.home(), NodeServices{});
    ax25::Channel& up = station.link.node_pairs()[0]->uplink;
    // Marks the uplink connected and counts one more connection, the way a new caller arrives,
    // then wakes the waiting tasks.
    auto connect = [&](const char* call) {
        up.state = ax25::kConnected;
        ++up.connections;
        up.link_template.destination = SimStation::field(call);
        platform::note_activity();
    };
    std::string sent;
    // A single pair task, with no screen given.
    scheduler.createthread([&] { node.run_pair(0); }, std::make_unique<GData>(), "node", 6144);
    run_script(scheduler, [&] {
        connect("N0OLD");
        EXPECT_TRUE(wait_until([&] { return node.user_callsign(0) == "N0OLD"; }));
        // Before the task looks again, the old caller's unread "u", the link notices and the new
        // caller's "u" are all waiting in the receive ring.
        up.receive_ring.post("u\r*** DISCONNECTED\r\r*** CONNECTED to N0NODE\ru\r");
        connect("N0NEW-2");
        EXPECT_TRUE(wait_until([&] { return node.user_callsign(0) == "N0NEW"; }));
        // Always waits two seconds, so any further answers have time to be sent.
        wait_until([] { return false; }, 2000);
        for (int c; (c = up.send_ring.get()) >= 0;) sent.push_back(static_cast<char>(c));
    });
    // Two greetings, and one "u" answer naming N0NEW: the old caller's "u" got no answer.
    EXPECT_EQ(sent, "Hello\rHello\rChannel 0 : (0):N0NEW     on Node\r");
}

}  // namespace
}  // namespace korvax::node::test
