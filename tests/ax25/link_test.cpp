#include "ax25/link.h"
#include "test_calls.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace korvax::ax25 {
namespace {

using testing::call;

std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// One station: a single port, channel 0 and one terminal channel, a log of what it transmits.
struct Station {
    std::vector<Port> ports = std::vector<Port>(1);
    LinkLayer link;
    std::vector<RawFrame> sent;
    std::string received_text;

    Station(const platform::Clock& clock, const char* my_call)
        : link(clock, ports, StationCalls{call(my_call), {}, {}, {}, {}, {}}) {
        link.create_channels(0, 1, 256, "Welcome");
        link.hooks().transmit = [this](const RawFrame& frame) { sent.push_back(frame); };
    }
    Channel& terminal() { return link.channel(1); }
    void connect_to(const char* path) {
        ASSERT_EQ(parse_path(path, terminal().link_template), 0);
        ASSERT_EQ(link.choose_source(terminal()), 0);
        terminal().link_template.pid = kPidNoLayer3;
        link.connect_request(terminal());
    }
    std::string drain() {
        for (int c; (c = terminal().receive_ring.get()) >= 0;)
            received_text.push_back(static_cast<char>(c));
        return received_text;
    }
    void receive(const std::vector<std::uint8_t>& bytes) { link.received_list().add(0, bytes); }
};

std::vector<std::uint8_t> controls_of(const std::vector<RawFrame>& frames) {
    std::vector<std::uint8_t> controls;
    for (const RawFrame& frame : frames) {
        auto parsed = parse_raw_frame(frame.bytes);
        controls.push_back(parsed ? parsed->header.control : 0xFF);
    }
    return controls;
}

// Two stations on one channel of simulated radio: frames cross after each pass, and the
// channel may lose, duplicate, delay or reorder them.
class LinkPairTest : public ::testing::Test {
  protected:
    platform::ManualClock clock{0};
    Station a{clock, "G4AAA"};
    Station b{clock, "G4BBB"};
    std::mt19937 random{12345};
    double loss = 0, duplication = 0, reordering = 0;
    int max_delay_ticks = 0;
    bool deaf = false;  // b hears nothing
    std::vector<RawFrame> a_on_air, b_on_air;
    struct InFlight {
        int due_tick;
        Station* to;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<InFlight> in_flight;
    int tick = 0;

    void carry(std::vector<RawFrame>& from, Station& to, std::vector<RawFrame>* log) {
        std::uniform_real_distribution<double> chance(0, 1);
        std::uniform_int_distribution<int> delay(0, max_delay_ticks);
        std::vector<RawFrame> frames;
        for (RawFrame& frame : from) {
            if (log) log->push_back(frame);
            if (chance(random) < loss) continue;
            frames.push_back(frame);
            if (chance(random) < duplication) frames.push_back(frame);
        }
        from.clear();
        if (frames.size() > 1 && chance(random) < reordering)
            std::swap(frames[0], frames[frames.size() - 1]);
        for (RawFrame& frame : frames)
            if (!(deaf && &to == &b)) in_flight.push_back({tick + delay(random), &to, frame.bytes});
    }
    void deliver_due() {
        std::vector<InFlight> later;
        for (InFlight& frame : in_flight) {
            if (frame.due_tick <= tick)
                frame.to->receive(frame.bytes);
            else
                later.push_back(std::move(frame));
        }
        in_flight = std::move(later);
    }

    void step() {
        a.link.engine_pass();
        b.link.engine_pass();
        carry(a.sent, b, &a_on_air);
        carry(b.sent, a, &b_on_air);
        deliver_due();
        ++tick;
        clock.advance_by(platform::kTickMs);
        a.drain();
        b.drain();
    }
    void run_ticks(int ticks) {
        for (int i = 0; i < ticks; ++i) step();
    }
    void connect() {
        a.connect_to("G4BBB");
        for (int i = 0; i < 200 && a.terminal().state != kConnected; ++i) step();
        ASSERT_EQ(a.terminal().state, kConnected);
        ASSERT_EQ(b.terminal().state, kConnected);
        run_ticks(100);  // let the connect text and its acknowledgement settle
        a_on_air.clear();
        b_on_air.clear();
    }
};

TEST_F(LinkPairTest, ConnectReportsOnBothSidesAndDisconnectEndsBoth) {
    connect();
    EXPECT_EQ(a.received_text, "\r*** CONNECTED to G4BBB\rWelcome\r");
    EXPECT_EQ(b.received_text, "\r*** CONNECTED to G4AAA\r");
    EXPECT_EQ(a.terminal().mode, ChannelMode::kConverse);
    a.link.disconnect_request(a.terminal());
    run_ticks(100);
    EXPECT_EQ(a.terminal().state, kDisconnected);
    EXPECT_EQ(b.terminal().state, kDisconnected);
    EXPECT_NE(a.received_text.find("\r*** DISCONNECTED\r"), std::string::npos);
    EXPECT_NE(b.received_text.find("\r*** DISCONNECTED\r"), std::string::npos);
    EXPECT_EQ(a.terminal().mode, ChannelMode::kCommand);
}

TEST_F(LinkPairTest, ConnectAgainstSilenceRetriesTenTimesThenGivesUp) {
    deaf = true;
    a.connect_to("G4BBB");
    run_ticks(20000);
    const auto controls = controls_of(a_on_air);
    ASSERT_EQ(controls.size(), 11u);
    EXPECT_EQ(controls[0], 0x2F);
    for (std::size_t i = 1; i < controls.size(); ++i) EXPECT_EQ(controls[i], 0x3F) << i;
    EXPECT_EQ(a.terminal().state, kDisconnected);
    EXPECT_EQ(a.received_text, "\r*** retry count exceeded\r*** DISCONNECTED\r");
}

TEST_F(LinkPairTest, WindowOfTwoSendsTwoFullFramesThePollOnTheSecondAndKeepsTheRest) {
    connect();
    a.terminal().params.maxframe = 2;
    a.terminal().params.paclen = 256;
    const std::string data(600, 'x');
    a.link.send_data(a.terminal(), bytes_of(data));
    a.link.engine_pass();
    ASSERT_EQ(a.sent.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        auto frame = parse_raw_frame(a.sent[i].bytes);
        ASSERT_TRUE(frame);
        EXPECT_TRUE(is_i_frame(frame->header.control));
        EXPECT_EQ(frame->data.size(), 256u);
        EXPECT_EQ(frame->header.command_response, kCommand);
        EXPECT_EQ(poll_final(frame->header.control), i == 1);
        EXPECT_EQ(send_sequence(frame->header.control), static_cast<int>(i));
    }
    EXPECT_EQ(a.terminal().transmit_data.total(), 88u);
}

TEST_F(LinkPairTest, OutOfSequenceFramesWithoutPollGiveExactlyOneRejAtTheEndOfThePass) {
    connect();
    Channel& link = a.terminal();
    auto i_frame = [&](int ns) {
        FrameHeader header = link.link_template;
        header.command_response = kCommand;
        header.pid = kPidNoLayer3;
        header.control = static_cast<std::uint8_t>(b.terminal().vr * 32 + ns * 2);
        const std::uint8_t data[] = {'h', 'i'};
        header.data_length = 2;
        return build_raw_frame(header, data, 0).bytes;
    };
    const int expected = b.terminal().vr;
    b.receive(i_frame((expected + 1) & 7));
    b.receive(i_frame((expected + 2) & 7));
    run_ticks(40);  // past the response delay
    std::vector<std::uint8_t> rejects;
    for (std::uint8_t control : controls_of(b_on_air))
        if (frame_kind(control) == kREJ) rejects.push_back(control);
    ASSERT_EQ(rejects.size(), 1u);
    EXPECT_EQ(receive_sequence(rejects[0]), expected);
    EXPECT_EQ(b.terminal().vr, expected);
}

TEST_F(LinkPairTest, DiscIsAnsweredWithUaFinalInConnected) {
    connect();
    FrameHeader disc = b.terminal().link_template;
    disc.control = kDISC | kPollFinal;
    disc.command_response = kCommand;
    a.receive(build_raw_frame(disc, {}, 0).bytes);
    step();
    EXPECT_EQ(a.terminal().state, kDisconnected);
    run_ticks(30);  // the answer waits for the response delay
    EXPECT_EQ(controls_of(a_on_air), (std::vector<std::uint8_t>{0x73}));
}

TEST_F(LinkPairTest, DiscIsAnsweredWithUaWithoutFinalInTimerRecovery) {
    connect();
    a.terminal().state = kTimerRecovery;
    FrameHeader disc = b.terminal().link_template;
    disc.control = kDISC | kPollFinal;
    disc.command_response = kCommand;
    a.receive(build_raw_frame(disc, {}, 0).bytes);
    step();
    EXPECT_EQ(a.terminal().state, kDisconnected);
    run_ticks(30);
    EXPECT_EQ(controls_of(a_on_air), (std::vector<std::uint8_t>{0x63}));
}

TEST_F(LinkPairTest, SabmWhileConnectedIsAnsweredAndKeepsTheSequenceNumbers) {
    connect();
    a.link.send_data(a.terminal(), bytes_of("abc\r"));
    run_ticks(60);
    const int vs = a.terminal().vs, vr = b.terminal().vr;
    ASSERT_NE(vs, 0);
    FrameHeader sabm = b.terminal().link_template;
    sabm.control = kSABM | kPollFinal;
    sabm.command_response = kCommand;
    a_on_air.clear();
    a.receive(build_raw_frame(sabm, {}, 0).bytes);
    run_ticks(30);
    EXPECT_EQ(controls_of(a_on_air), (std::vector<std::uint8_t>{0x73}));
    EXPECT_EQ(a.terminal().state, kConnected);
    EXPECT_EQ(a.terminal().vs, vs);
    EXPECT_EQ(b.terminal().vr, vr);
}

TEST_F(LinkPairTest, DisconnectWhileConnectingSendsOneDiscAndEndsAtOnce) {
    deaf = true;
    a.connect_to("G4BBB");
    a.link.disconnect_request(a.terminal());
    EXPECT_EQ(a.terminal().state, kDisconnected);
    run_ticks(2000);
    EXPECT_EQ(controls_of(a_on_air), (std::vector<std::uint8_t>{0x2F, 0x43}));
}

TEST_F(LinkPairTest, AcknowledgementOfFramesNeverSentIsIgnored) {
    connect();
    Channel& link = a.terminal();
    link.params.maxframe = 4;
    a.link.send_data(link, bytes_of(std::string(40, 'z')));
    link.params.paclen = 10;
    a.link.engine_pass();  // four frames: all sent
    ASSERT_EQ(link.outstanding, 4);
    const int vs = link.vs;
    // An RR acknowledging two frames beyond V(S).
    FrameHeader rr = b.terminal().link_template;
    rr.command_response = kResponse;
    rr.control = static_cast<std::uint8_t>(kRR | (((vs + 2) & 7) << 5));
    link.response_delay = 0;
    a.link.dispatch(0, build_raw_frame(rr, {}, 0).bytes);
    EXPECT_EQ(link.outstanding, 4);
    EXPECT_EQ(link.held, 4);
    // A proper one acknowledges them all.
    rr.control = static_cast<std::uint8_t>(kRR | (vs << 5));
    a.link.dispatch(0, build_raw_frame(rr, {}, 0).bytes);
    EXPECT_EQ(link.outstanding, 0);
    EXPECT_EQ(link.held, 0);
}

TEST_F(LinkPairTest, SoakOverALossyChannelDeliversEveryByteOnceAndInOrder) {
    connect();
    loss = 0.10;
    duplication = 0.05;
    reordering = 0.05;
    max_delay_ticks = 3;
    a.received_text.clear();
    b.received_text.clear();
    std::string from_a, from_b;
    for (int i = 0; i < 64 * 1024; ++i) {
        from_a.push_back(static_cast<char>('a' + i % 26));
        from_b.push_back(static_cast<char>('0' + (i * 7) % 10));
    }
    std::size_t a_fed = 0, b_fed = 0;
    for (int round = 0; round < 400000; ++round) {
        for (auto [station, data, fed] :
             {std::tuple{&a, &from_a, &a_fed}, std::tuple{&b, &from_b, &b_fed}}) {
            while (*fed < data->size() && !station->link.queue_full(station->terminal())) {
                const std::size_t n = std::min<std::size_t>(100, data->size() - *fed);
                station->link.send_data(station->terminal(), bytes_of(data->substr(*fed, n)));
                *fed += n;
            }
        }
        step();
        if (b.received_text.size() >= from_a.size() && a.received_text.size() >= from_b.size())
            break;
    }
    // The channel really did lose frames: more I frames went out than the data needed.
    std::size_t i_frames = 0;
    for (std::uint8_t control : controls_of(a_on_air)) i_frames += is_i_frame(control);
    EXPECT_GT(i_frames, from_a.size() / 256 + 20);
    // Compared as booleans: a failure would otherwise print 64 KB.
    EXPECT_EQ(b.received_text.size(), from_a.size());
    EXPECT_TRUE(b.received_text == from_a);
    EXPECT_EQ(a.received_text.size(), from_b.size());
    EXPECT_TRUE(a.received_text == from_b);
    a.link.disconnect_request(a.terminal());
    for (int i = 0; i < 20000 && (a.terminal().active() || b.terminal().active()); ++i) step();
    EXPECT_EQ(a.terminal().state, kDisconnected);
    EXPECT_EQ(b.terminal().state, kDisconnected);
}

}  // namespace
}  // namespace korvax::ax25

namespace korvax::ax25 {
namespace {

TEST_F(LinkPairTest, CompressedFramesCarryTheDataAndTurnThePeerOn) {
    connect();
    b.received_text.clear();
    a.terminal().params.compress = true;
    std::string text;
    for (int i = 0; i < 40; ++i) text += "CQ CQ CQ de G4AAA G4AAA G4AAA pse k\r";
    a.link.send_data(a.terminal(), bytes_of(text));
    run_ticks(2000);
    EXPECT_TRUE(b.received_text == text) << b.received_text.size() << " of " << text.size();
    std::size_t compressed = 0;
    for (const RawFrame& raw : a_on_air) {
        auto frame = parse_raw_frame(raw.bytes);
        if (frame && is_i_frame(frame->header.control)) {
            EXPECT_EQ(frame->header.pid, kPidCompressed);
            EXPECT_LT(frame->data.size(), 256u);
            ++compressed;
        }
    }
    EXPECT_GT(compressed, 0u);
    EXPECT_TRUE(b.terminal().params.compress);
    // Asking to disconnect ends it on that side at once.
    a.link.disconnect_request(a.terminal());
    EXPECT_FALSE(a.terminal().params.compress);
}

}  // namespace
}  // namespace korvax::ax25
