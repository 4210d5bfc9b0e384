// Which channel a received frame reaches, and the link layer's answers to frames no link wants.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ax25/link.h"
#include "test_calls.h"

namespace korvax::ax25 {
namespace {

using testing::call;

class DispatchTest : public ::testing::Test {
  protected:
    platform::ManualClock clock{0};
    std::vector<Port> ports = std::vector<Port>(2);
    // Six station calls in three pairs: G4AAA-7/NODE reach the node pair uplink, G4AAA-1/MAIL
    // reach channel 1, and G4AAA/HOME reach channel 2, as the connect cases below show.
    LinkLayer link{clock, ports,
                   StationCalls{call("G4AAA"), call("HOME"), call("G4AAA-1"), call("MAIL"),
                                call("G4AAA-7"), call("NODE")}};
    std::vector<RawFrame> sent;
    // The hook only records that it was called and claims the frame, so dispatch never falls
    // through to counting it.
    std::vector<const FrameRecord*> digipeated;

    void SetUp() override {
        link.create_channels(1, 1, 256, "hello");
        link.create_node_pairs(1, 256);
        link.hooks().transmit = [this](const RawFrame& frame) { sent.push_back(frame); };
        link.hooks().digipeat = [this](const FrameRecord& frame, std::span<const std::uint8_t>,
                                       int) {
            digipeated.push_back(&frame);
            return true;
        };
    }

    // Builds a command frame with a PID and no data. By default every digipeater is marked
    // repeated, so the frame counts as having arrived.
    std::vector<std::uint8_t> frame(const char* from, const char* to, std::uint8_t control,
                                    std::vector<const char*> via = {}, bool repeated = true) {
        FrameHeader header;
        header.source = call(from);
        header.destination = call(to);
        for (const char* digi : via) {
            // digipeater_count is both the slot to fill and the running total, so the fields land
            // in the order given.
            header.digipeaters[static_cast<std::size_t>(header.digipeater_count)] = call(digi);
            header.repeated[static_cast<std::size_t>(header.digipeater_count)] =
                repeated ? kRepeatedBit : 0;
            ++header.digipeater_count;
        }
        header.control = control;
        header.command_response = kCommand;
        header.pid = kPidNoLayer3;
        return build_raw_frame(header, {}, 0).bytes;
    }

    // Runs the engine long enough for answers held back by the response delay to go out.
    std::vector<std::uint8_t> answers() {
        // Thirty passes, each one tick apart, let answers held by the response delay reach the
        // transmit hook. Only the control bytes are returned, and sent is cleared for the next
        // check.
        for (int i = 0; i < 30; ++i) {
            link.engine_pass();
            clock.advance_by(platform::kTickMs);
        }
        std::vector<std::uint8_t> controls;
        for (const RawFrame& raw : sent)
            controls.push_back(parse_raw_frame(raw.bytes)->header.control);
        sent.clear();
        return controls;
    }
};

TEST_F(DispatchTest, ConnectsReachTheServiceTheyAreAddressedTo) {
    const std::vector<std::uint8_t> ua = {kUA | kPollFinal};
    // Terminal channels also send their connect text, as the I frame 0 with the poll bit.
    const std::vector<std::uint8_t> ua_and_text = {kUA | kPollFinal, kPollFinal};
    struct Case {
        const char* to;
        int port;
        int node_pair;  // -1: a channel of the channel table
        int channel;
        const std::vector<std::uint8_t>& answers;
    } cases[] = {
        {"G4AAA-7", 1, 0, 0, ua},         {"NODE", 0, 0, 0, ua},
        {"G4AAA-1", 1, -1, 1, ua},        {"MAIL", 0, -1, 1, ua},
        {"G4AAA", 1, -1, 2, ua_and_text}, {"HOME", 0, -1, 2, ua_and_text},
    };
    for (const Case& c : cases) {
        // SetUp runs again for each case, re-running channel and node-pair creation and hook
        // installation before the frame is dispatched.
        SetUp();
        Channel& expected =
            c.node_pair < 0 ? link.channel(c.channel) : link.node_pairs()[0]->uplink;
        // The expected channel must end up connected on the port the SABM arrived on, and must
        // answer with exactly the listed control bytes.
        link.dispatch(c.port, frame("G8XYZ", c.to, kSABM | kPollFinal));
        EXPECT_EQ(expected.state, kConnected) << c.to;
        EXPECT_EQ(expected.port, c.port) << c.to;
        EXPECT_EQ(answers(), c.answers) << c.to;
    }
}

TEST_F(DispatchTest, FramesOfAnActiveLinkGoToItBeforeAnyFreeChannel) {
    link.dispatch(0, frame("G8XYZ", "G4AAA", kSABM));
    ASSERT_EQ(link.channel(2).state, kConnected);
    // The same station again: its DISC belongs to the link, not to a second channel.
    link.dispatch(0, frame("G8XYZ", "G4AAA", kDISC | kPollFinal));
    EXPECT_EQ(link.channel(2).state, kDisconnected);
    // From the other port it is another link, and no free terminal channel is left for it.
    link.dispatch(0, frame("G8XYZ", "G4AAA", kSABM));
    link.dispatch(1, frame("G8XYZ", "G4AAA", kSABM));
    EXPECT_EQ(link.channel(2).port, 0);
    EXPECT_EQ(ports[1].counters.rcvdsabm, 1u);
    EXPECT_EQ(ports[1].counters.sentdm, 1u);
}

TEST_F(DispatchTest, UnwantedConnectsAreAnsweredWithDm) {
    // MyCall-3 is ours but no channel answers to that SSID.
    link.dispatch(0, frame("G8XYZ", "G4AAA-3", kSABM));
    // MyCall-3 is our call, but no channel answers to that SSID, so the poll bit of the answer
    // follows the SABM's.
    EXPECT_EQ(answers(), (std::vector<std::uint8_t>{kDM | kPollFinal}));
    // A channel that refuses connects.
    link.channel(2).params.conok = false;
    link.channel(1).params.conok = false;
    link.dispatch(0, frame("G8XYZ", "G4AAA", kSABM));
    EXPECT_EQ(answers(), (std::vector<std::uint8_t>{kDM | kPollFinal}));
    // A poll to a channel with no link.
    link.dispatch(0, frame("G8XYZ", "G4AAA-1", kRR | kPollFinal));
    // The RR with poll reaches channel 1 but opens no link.
    EXPECT_EQ(link.channel(1).state, kDisconnected);
    // Frames without poll to nobody, and DMs, are ignored.
    link.dispatch(0, frame("G8XYZ", "G4AAA-3", kDISC));
    link.dispatch(0, frame("G8XYZ", "G4AAA-1", kDM));
    EXPECT_TRUE(answers().empty());
}

TEST_F(DispatchTest, FramesNotForUsGoToTheDigipeaterOrAreCounted) {
    // Addressed to us but still to be repeated by a digipeater: not ours yet.
    link.dispatch(0, frame("G8XYZ", "G4AAA", kSABM, {"RELAY"}, false));
    // Our call as destination is not enough: an unrepeated digipeater hands the frame to the
    // digipeat hook and leaves channel 2 alone.
    EXPECT_EQ(digipeated.size(), 1u);
    EXPECT_EQ(link.channel(2).state, kDisconnected);
    // Repeated by every digipeater: ours.
    link.dispatch(0, frame("G8XYZ", "G4AAA", kSABM, {"RELAY", "R2"}, true));
    EXPECT_EQ(link.channel(2).state, kConnected);
    // A UI frame to someone else on a port that does not digipeat counts as heard.
    ports[1].digipeat = false;
    link.dispatch(1, frame("G8XYZ", "CQ", kUI));
    EXPECT_EQ(ports[1].counters.rcvduifr, 1u);
    // The UI frame on the non-digipeating port is counted as heard and never reaches the digipeat
    // hook.
    EXPECT_EQ(digipeated.size(), 1u);
}

TEST_F(DispatchTest, SixDigipeatersAreAcceptedSevenAreDropped) {
    link.dispatch(0, frame("G8XYZ", "G4AAA", kSABM, {"D1", "D2", "D3", "D4", "D5", "D6"}));
    EXPECT_EQ(link.channel(2).state, kConnected);
    link.dispatch(0, frame("G8XYZ", "G4AAA-1", kSABM, {"D1", "D2", "D3", "D4", "D5", "D6", "D7"}));
    EXPECT_EQ(link.channel(1).state, kDisconnected);
    // The seven-digipeater frame is dropped before any counting, so only the first SABM is
    // counted.
    EXPECT_EQ(ports[0].counters.rcvdsabm, 1u);
}

TEST_F(DispatchTest, OutgoingConnectsPickAFreeSourceSsid) {
    // Adds terminal channels, reached below as channels 2 and 3, with no connect text.
    link.create_channels(1, 2, 256, "");
    Channel& first = link.channel(2);
    ASSERT_EQ(parse_path("G8XYZ", first.link_template), 0);
    ASSERT_EQ(link.choose_source(first), 0);
    EXPECT_EQ(field_to_text(first.link_template.source), "G4AAA");
    // Once the first channel's connect is under way with G4AAA to G8XYZ, the second connect to the
    // same station must take another SSID.
    link.connect_request(first);
    Channel& second = link.channel(3);
    ASSERT_EQ(parse_path("G8XYZ", second.link_template), 0);
    ASSERT_EQ(link.choose_source(second), 0);
    EXPECT_EQ(field_to_text(second.link_template.source), "G4AAA-1");
    // Connecting to oneself takes another SSID too.
    ASSERT_EQ(parse_path("G4AAA", second.link_template), 0);
    ASSERT_EQ(link.choose_source(second), 0);
    // The destination is our own call, so the plain call is refused as a source and G4AAA-1 is
    // chosen.
    EXPECT_EQ(field_to_text(second.link_template.source), "G4AAA-1");
}

TEST_F(DispatchTest, AckTimerAllowsForEveryHopOfThePath) {
    Channel& channel = link.channel(2);
    ASSERT_EQ(parse_path("G8XYZ v R1,R2", channel.link_template), 0);
    link.choose_source(channel);
    clock.advance_to(550);  // tick 10
    link.connect_request(channel);
    // (2 x 2 digipeaters + 1) x FRACK 8 x 18 ticks, plus the 29 bytes of the SABM waiting
    // to go out at 1200 bit/s.
    EXPECT_EQ(channel.t1, 10u + 5 * 8 * 18 + 29 * 144 / 1200);
}

TEST_F(DispatchTest, FullReceiveRingAnswersRnrAndKeepsTheFrameUnacknowledged) {
    link.dispatch(0, frame("G8XYZ", "G4AAA", kSABM));
    Channel& channel = link.channel(2);
    answers();
    while (channel.receive_ring.try_put('x')) {
    }
    FrameHeader header = channel.link_template;
    std::swap(header.source, header.destination);
    header.control = 0;  // I frame, N(S) 0, N(R) 0
    header.command_response = kCommand;
    header.pid = kPidNoLayer3;
    const std::uint8_t data[] = {'h', 'i'};
    header.data_length = 2;
    link.dispatch(0, build_raw_frame(header, data, 0).bytes);
    // The frame is not taken: V(R) stays 0 and RNR is the only answer, so the sender will resend
    // N(S) 0.
    EXPECT_EQ(channel.vr, 0);
    EXPECT_EQ(answers(), (std::vector<std::uint8_t>{kRNR}));
    channel.receive_ring.reset();
    link.dispatch(0, build_raw_frame(header, data, 0).bytes);
    EXPECT_EQ(channel.vr, 1);
    // With room again, the same frame is taken. RR carries N(R) 1 in bits 5 to 7, so the answer is
    // kRR | 0x20.
    EXPECT_EQ(answers(), (std::vector<std::uint8_t>{kRR | (1 << 5)}));
}

TEST_F(DispatchTest, LinkEventsReachAFullReceiveRingWithoutWaiting) {
    Channel& channel = link.channel(2);
    link.dispatch(0, frame("G8XYZ", "G4AAA", kSABM));
    while (channel.receive_ring.try_put('x')) {
    }
    // The ring is still full when the DISC arrives, yet the disconnect text is added to it.
    link.dispatch(0, frame("G8XYZ", "G4AAA", kDISC));
    EXPECT_EQ(channel.state, kDisconnected);
    std::string text;
    // get returns a negative value once the ring is empty, which ends the loop.
    for (int c; (c = channel.receive_ring.get()) >= 0;) text.push_back(static_cast<char>(c));
    const std::string event = "\r*** DISCONNECTED\r";
    ASSERT_GT(text.size(), event.size());
    EXPECT_EQ(text.substr(text.size() - event.size()), event);
}

TEST_F(DispatchTest, ConnectStampAndModesFollowTheParameters) {
    Channel& channel = link.channel(2);
    channel.params.cstamp = true;
    channel.params.conmode = kConmodeTransparent;
    // The hook's text is put in brackets after both the connect and the disconnect events, because
    // cstamp is on.
    link.hooks().time_stamp = [] { return std::string("12/12/26 14:31:00"); };
    link.dispatch(0, frame("G8XYZ", "G4AAA", kSABM));
    EXPECT_EQ(channel.mode, ChannelMode::kTransparent);
    // A DM ends the link, writes the disconnect event and puts the channel back into command mode.
    link.dispatch(0, frame("G8XYZ", "G4AAA", kDM));
    std::string text;
    for (int c; (c = channel.receive_ring.get()) >= 0;) text.push_back(static_cast<char>(c));
    EXPECT_EQ(text,
              "\r*** CONNECTED to G8XYZ [12/12/26 14:31:00]\r"
              "\r*** DISCONNECTED [12/12/26 14:31:00]\r");
    EXPECT_EQ(channel.mode, ChannelMode::kCommand);
}

TEST_F(DispatchTest, EnginePassServesChannelsThenEachNodePairUplinkFirst) {
    link.create_node_pairs(2, 256);
    std::vector<std::string> order;
    // Each served channel is named by its number, with "up" or "down" in front when it belongs to
    // a node pair, so the order of service can be compared as text.
    link.hooks().mode_handler = [&](Channel& channel) {
        std::string name = std::to_string(channel.number);
        for (const auto& pair : link.node_pairs()) {
            if (&channel == &pair->uplink) name = "up" + name;
            if (&channel == &pair->downlink) name = "down" + name;
        }
        order.push_back(name);
    };
    link.engine_pass();
    // Three table channels in order, then each node pair with its uplink before its downlink.
    EXPECT_EQ(order, (std::vector<std::string>{"0", "1", "2", "up0", "down0", "up1", "down1"}));
}

}  // namespace
}  // namespace korvax::ax25

namespace korvax::ax25 {
namespace {

TEST_F(DispatchTest, NextTimerIsTheEarliestRunningOneOfAnyLink) {
    // No running timer gives 0. The earliest of t3, response_delay and t1 across channels and node
    // pairs wins, and a timer set back to 0 no longer counts.
    EXPECT_EQ(link.next_timer_tick(), 0u);
    link.channel(2).t3 = 900;
    link.channel(1).response_delay = 40;
    link.node_pairs()[0]->downlink.t1 = 300;
    EXPECT_EQ(link.next_timer_tick(), 40u);
    link.channel(1).response_delay = 0;
    EXPECT_EQ(link.next_timer_tick(), 300u);
}

}  // namespace
}  // namespace korvax::ax25
