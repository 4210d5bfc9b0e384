/*
 * Runs the AX.25 link layer against itself: two Station objects, each a LinkLayer with one port
 * and one terminal channel, talk through a simulated radio channel driven one tick at a time.
 * LinkPairTest::step gives each station one engine pass and moves what each transmitted into an
 * in-flight list. That list may drop, duplicate, delay or reorder frames, using a fixed-seed
 * generator. It then delivers what is due, advances the shared ManualClock by one tick and drains
 * each terminal's receive ring into text. Most tests connect first, then inject hand-built frames
 * through receive or dispatch and check the control bytes sent or the channel's state. One test
 * swaps station b for ReestablishingPeer, a scripted peer with its own air delay.
 */
#include "ax25/link.h"
#include "test_calls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace korvax::ax25 {
namespace {

using testing::call;

// Views the string's characters as bytes without copying, so the span is only usable while text
// lives; callers use named strings or temporaries consumed within the same full expression.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// One station: a single port, channel 0 and one terminal channel, a log of what it transmits.
struct Station {
    // Declared above link because members are initialized in declaration order and link is built
    // from ports in the constructor.
    std::vector<Port> ports = std::vector<Port>(1);
    LinkLayer link;
    // Every frame the transmit hook hands over, in order; the fixture empties it when it carries
    // frames onto the air.
    std::vector<RawFrame> sent;
    // Grows with everything drained from the terminal ring; Station itself never clears it, so
    // tests clear it when they want only later text.
    std::string received_text;

    // The first entry of StationCalls is this station's call; the other five are left empty.
    Station(const platform::Clock& clock, const char* my_call)
        : link(clock, ports, StationCalls{call(my_call), {}, {}, {}, {}, {}}) {
        // The "Welcome" text is what a connecting peer reads after its connect message, as the
        // expected text on a in the first test shows.
        link.create_channels(0, 1, 256, "Welcome");
        // The hook captures this, so a Station has to stay where it was constructed.
        link.hooks().transmit = [this](const RawFrame& frame) { sent.push_back(frame); };
    }
    // Channel 1 is the terminal channel the tests drive.
    Channel& terminal() { return link.channel(1); }
    // Builds the connect path into the link template, picks a source call, sets the PID and asks
    // for the link; each ASSERT returns from this helper on failure.
    void connect_to(const char* path) {
        ASSERT_EQ(parse_path(path, terminal().link_template), 0);
        ASSERT_EQ(link.choose_source(terminal()), 0);
        terminal().link_template.pid = kPidNoLayer3;
        link.connect_request(terminal());
    }
    // get() returns a negative value once the ring is empty; the whole accumulated text is
    // returned, not only the new part.
    std::string drain() {
        for (int c; (c = terminal().receive_ring.get()) >= 0;)
            received_text.push_back(static_cast<char>(c));
        return received_text;
    }
    // Only queues the bytes for port 0; the next engine_pass takes them, so nothing is answered by
    // this call itself.
    void receive(const std::vector<std::uint8_t>& bytes) { link.received_list().add(0, bytes); }
};

// Extracts each frame's control byte, in transmit order.
std::vector<std::uint8_t> controls_of(const std::vector<RawFrame>& frames) {
    std::vector<std::uint8_t> controls;
    for (const RawFrame& frame : frames) {
        auto parsed = parse_raw_frame(frame.bytes);
        // A frame that fails to parse yields 0xFF, so it shows up as a mismatch in comparisons
        // instead of being skipped.
        controls.push_back(parsed ? parsed->header.control : 0xFF);
    }
    return controls;
}

// Two stations on one channel of simulated radio: frames cross after each pass, and the
// channel may lose, duplicate, delay or reorder them.
class LinkPairTest : public ::testing::Test {
  protected:
    // Both stations share this clock; step advances it one tick at a time.
    platform::ManualClock clock{0};
    Station a{clock, "G4AAA"};
    Station b{clock, "G4BBB"};
    // The fixed seed makes every lossy run repeat the same losses, duplicates and delays.
    std::mt19937 random{12345};
    // Each is a per-frame chance in [0, 1); 0 turns the effect off.
    double loss = 0, duplication = 0, reordering = 0;
    // Each surviving frame waits a uniform 0 to max_delay_ticks ticks, both ends included.
    int max_delay_ticks = 0;
    bool deaf = false;  // b hears nothing
    // Every frame each side transmitted, including ones the channel then lost; connect clears them
    // so tests see only their own traffic.
    std::vector<RawFrame> a_on_air, b_on_air;
    struct InFlight {
        int due_tick;
        Station* to;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<InFlight> in_flight;
    // Counts steps for due times only; the clock is advanced separately in step.
    int tick = 0;

    // Logs each frame before the loss roll, so the log shows what was transmitted rather than what
    // arrived. A duplicate sits right after its original.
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
        // Empties the station's log so no frame is carried twice.
        from.clear();
        // Reordering only swaps the first and last frames of this batch; for example, frames 0, 1,
        // 2 become 2, 1, 0.
        if (frames.size() > 1 && chance(random) < reordering)
            std::swap(frames[0], frames[frames.size() - 1]);
        // When deaf, frames headed to b are dropped here, after logging, so a_on_air still records
        // them.
        for (RawFrame& frame : frames)
            if (!(deaf && &to == &b)) in_flight.push_back({tick + delay(random), &to, frame.bytes});
    }
    // Delivers due frames in list order and keeps the rest. With a zero delay, the due tick equals
    // the current tick, so frames arrive in the same step.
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

    // Order matters: delivered frames only sit in the received list until the next step's
    // engine_pass, so an answer goes out at the earliest one step after its cause. Draining last
    // gathers text taken in this step's passes.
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
    // Steps until a is connected or 200 steps pass, then settles for 100 more ticks and clears the
    // air logs. A failed ASSERT returns only from this helper.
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
    // The caller sees b's greeting after its connect message; b, which was called, sees only its
    // own connect message.
    EXPECT_EQ(a.received_text, "\r*** CONNECTED to G4BBB\rWelcome\r");
    EXPECT_EQ(b.received_text, "\r*** CONNECTED to G4AAA\r");
    EXPECT_EQ(a.terminal().mode, ChannelMode::kConverse);
    a.link.disconnect_request(a.terminal());
    run_ticks(100);
    EXPECT_EQ(a.terminal().state, kDisconnected);
    EXPECT_EQ(b.terminal().state, kDisconnected);
    EXPECT_NE(a.received_text.find("\r*** DISCONNECTED\r"), std::string::npos);
    EXPECT_NE(b.received_text.find("\r*** DISCONNECTED\r"), std::string::npos);
    // The terminal goes back from converse to command mode once the link ends.
    EXPECT_EQ(a.terminal().mode, ChannelMode::kCommand);
}

TEST_F(LinkPairTest, ConnectAgainstSilenceRetriesTenTimesThenGivesUp) {
    // b hears nothing, so every connect frame of a goes unanswered.
    deaf = true;
    a.connect_to("G4BBB");
    // 20000 ticks leaves room for every retry to time out.
    run_ticks(20000);
    const auto controls = controls_of(a_on_air);
    // Eleven frames: the first request and ten retries; the repeats carry a different control byte
    // from the first.
    ASSERT_EQ(controls.size(), 11u);
    EXPECT_EQ(controls[0], 0x2F);
    for (std::size_t i = 1; i < controls.size(); ++i) EXPECT_EQ(controls[i], 0x3F) << i;
    EXPECT_EQ(a.terminal().state, kDisconnected);
    EXPECT_EQ(a.received_text, "\r*** retry count exceeded\r*** DISCONNECTED\r");
}

TEST_F(LinkPairTest, WindowOfTwoSendsTwoFullFramesThePollOnTheSecondAndKeepsTheRest) {
    connect();
    // A window of two frames of up to 256 bytes each, for 600 bytes of data.
    a.terminal().params.maxframe = 2;
    a.terminal().params.paclen = 256;
    const std::string data(600, 'x');
    a.link.send_data(a.terminal(), bytes_of(data));
    // A bare pass instead of step, so a.sent keeps what this pass produced.
    a.link.engine_pass();
    ASSERT_EQ(a.sent.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        auto frame = parse_raw_frame(a.sent[i].bytes);
        ASSERT_TRUE(frame);
        EXPECT_TRUE(is_i_frame(frame->header.control));
        EXPECT_EQ(frame->data.size(), 256u);
        EXPECT_EQ(frame->header.command_response, kCommand);
        // Only the second, window-filling frame carries the poll bit.
        EXPECT_EQ(poll_final(frame->header.control), i == 1);
        EXPECT_EQ(send_sequence(frame->header.control), static_cast<int>(i));
    }
    // 600 - 2 × 256 = 88 bytes stay queued until the window opens.
    EXPECT_EQ(a.terminal().transmit_data.total(), 88u);
}

TEST_F(LinkPairTest, OutOfSequenceFramesWithoutPollGiveExactlyOneRejAtTheEndOfThePass) {
    connect();
    // a's terminal supplies the a-to-b addresses of the forged frames.
    Channel& link = a.terminal();
    auto i_frame = [&](int ns) {
        FrameHeader header = link.link_template;
        header.command_response = kCommand;
        header.pid = kPidNoLayer3;
        // N(R) sits in bits 5–7 and N(S) in bits 1–3, with no poll; for example, 2 and 3 give 64 +
        // 6 = 70.
        header.control = static_cast<std::uint8_t>(b.terminal().vr * 32 + ns * 2);
        const std::uint8_t data[] = {'h', 'i'};
        header.data_length = 2;
        return build_raw_frame(header, data, 0).bytes;
    };
    const int expected = b.terminal().vr;
    // Both frames skip the expected N(S) (mod 8 through & 7) and arrive in the same pass.
    b.receive(i_frame((expected + 1) & 7));
    b.receive(i_frame((expected + 2) & 7));
    run_ticks(40);  // past the response delay
    std::vector<std::uint8_t> rejects;
    for (std::uint8_t control : controls_of(b_on_air))
        if (frame_kind(control) == kREJ) rejects.push_back(control);
    // Two gaps in one pass give only one REJ, and it names the frame still expected; V(R) does not
    // move.
    ASSERT_EQ(rejects.size(), 1u);
    EXPECT_EQ(receive_sequence(rejects[0]), expected);
    EXPECT_EQ(b.terminal().vr, expected);
}

TEST_F(LinkPairTest, OneRejPerGapUntilTheMissingFrameArrives) {
    connect();
    Channel& link = b.terminal();
    // Same layout as above, with the poll bit added in; ns is reduced mod 8 here, so callers may
    // pass expected + 3 unreduced.
    auto i_frame = [&](int ns, std::uint8_t poll) {
        FrameHeader header = a.terminal().link_template;
        header.command_response = kCommand;
        header.pid = kPidNoLayer3;
        header.control = static_cast<std::uint8_t>(link.vs * 32 + (ns & 7) * 2 + poll);
        const std::uint8_t data[] = {'h', 'i'};
        header.data_length = 2;
        return build_raw_frame(header, data, 0).bytes;
    };
    // What b answers to one received frame, past the response delay.
    auto answers_to = [&](int ns, std::uint8_t poll = 0) {
        b_on_air.clear();
        b.receive(i_frame(ns, poll));
        run_ticks(40);
        return controls_of(b_on_air);
    };
    auto just = [](int control) {
        return std::vector<std::uint8_t>{static_cast<std::uint8_t>(control)};
    };
    const int expected = link.vr;
    // The expected N(R) in bits 5–7; for example, 3 gives 96.
    const std::uint8_t nr = static_cast<std::uint8_t>(expected << 5);
    // The first out-of-sequence frame opens the gap and gets a REJ.
    EXPECT_EQ(answers_to(expected + 1), just(kREJ | nr));
    // The same gap, frames in later passes: nothing more, a poll gets RR final.
    EXPECT_EQ(answers_to(expected + 2), (std::vector<std::uint8_t>{}));
    // A poll in the same gap is answered with RR and the final bit, not a second REJ.
    EXPECT_EQ(answers_to(expected + 3, kPollFinal), just(kRR | kPollFinal | nr));
    // The missing frame ends the condition; the next gap gets its own REJ.
    const std::uint8_t next = static_cast<std::uint8_t>(((expected + 1) & 7) << 5);
    EXPECT_EQ(answers_to(expected), just(kRR | next));
    // expected + 3 is out of sequence again against the new V(R), so a fresh REJ goes out.
    EXPECT_EQ(answers_to(expected + 3), just(kREJ | next));
}

TEST_F(LinkPairTest, DiscIsAnsweredWithUaFinalInConnected) {
    connect();
    FrameHeader disc = b.terminal().link_template;
    disc.control = kDISC | kPollFinal;
    disc.command_response = kCommand;
    // A DISC with poll arrives while a is connected.
    a.receive(build_raw_frame(disc, {}, 0).bytes);
    step();
    EXPECT_EQ(a.terminal().state, kDisconnected);
    // Within one step exactly one frame answers it.
    EXPECT_EQ(controls_of(a_on_air), (std::vector<std::uint8_t>{0x73}));
}

// Answers to SABM and DISC leave in the pass that took the frame; acknowledgements of I frames
// wait for the response delay (RESPTIME 10: 20 ticks), so that one RR answers several.
TEST_F(LinkPairTest, UaLeavesAtOnceAndAcknowledgementsWaitForTheResponseDelay) {
    // With cmsg cleared, a sends no greeting text of its own, so only protocol frames are
    // compared.
    a.terminal().params.cmsg = false;
    // No connect beforehand: a starts disconnected and takes this SABM from b's call.
    FrameHeader sabm;
    sabm.source = call("G4BBB");
    sabm.destination = call("G4AAA");
    sabm.control = kSABM | kPollFinal;
    sabm.command_response = kCommand;
    a.receive(build_raw_frame(sabm, {}, 0).bytes);
    // One pass takes the SABM and the UA leaves in that same pass.
    a.link.engine_pass();
    EXPECT_EQ(controls_of(a.sent), (std::vector<std::uint8_t>{kUA | kPollFinal}));
    a.sent.clear();

    FrameHeader info = sabm;
    info.control = 0;  // I frame, N(S) 0, N(R) 0, no poll
    info.pid = kPidNoLayer3;
    a.receive(build_raw_frame(info, bytes_of("hello\r"), 0).bytes);
    // Nineteen passes, one tick apart, stay inside the delay.
    for (int tick = 0; tick < 19; ++tick) {
        a.link.engine_pass();
        clock.advance_by(platform::kTickMs);
    }
    EXPECT_TRUE(a.sent.empty());
    // The RR may leave on either of the two passes that straddle the end of the delay.
    a.link.engine_pass();
    clock.advance_by(platform::kTickMs);
    a.link.engine_pass();
    EXPECT_EQ(controls_of(a.sent), (std::vector<std::uint8_t>{kRR | (1 << 5)}));
}

// Data taken just before the user hangs up: the RR still waiting for the response delay must
// reach the peer before our DISC, or the peer ends the link thinking its last frames were lost.
TEST_F(LinkPairTest, DisconnectSendsTheHeldBackAcknowledgementBeforeTheDisc) {
    connect();
    FrameHeader info = b.terminal().link_template;
    const int next = b.terminal().vs;  // b's greeting came first
    // For example, V(R) 1 and N(S) 1 give 32 + 2 = 34.
    info.control = static_cast<std::uint8_t>(b.terminal().vr << 5 | next << 1);  // no poll
    info.command_response = kCommand;
    info.pid = kPidNoLayer3;
    const std::string words = "last words\r";
    info.data_length = static_cast<std::int32_t>(words.size());
    a.receive(build_raw_frame(info, bytes_of(words), 0).bytes);
    // a takes the frame; its RR is held back.
    a.link.engine_pass();
    ASSERT_TRUE(a.sent.empty());  // the RR waits for the response delay
    // The disconnect comes while the RR is still held.
    a.link.disconnect_request(a.terminal());
    // Passes run until something goes out; both frames are expected from that same pass.
    for (int tick = 0; tick < 100 && a.sent.empty(); ++tick) {
        a.link.engine_pass();
        clock.advance_by(platform::kTickMs);
    }
    EXPECT_EQ(
        controls_of(a.sent),
        (std::vector<std::uint8_t>{static_cast<std::uint8_t>(kRR | ((next + 1) & 7) << 5), kDISC}));
    // drain returns everything since the start, so the connect text appears ahead of the data.
    EXPECT_EQ(a.drain(), "\r*** CONNECTED to G4BBB\rWelcome\rlast words\r");
}

TEST_F(LinkPairTest, DiscIsAnsweredWithUaWithoutFinalInTimerRecovery) {
    connect();
    // The state is forced directly, with no timer expiry behind it.
    a.terminal().state = kTimerRecovery;
    FrameHeader disc = b.terminal().link_template;
    disc.control = kDISC | kPollFinal;
    disc.command_response = kCommand;
    a.receive(build_raw_frame(disc, {}, 0).bytes);
    step();
    EXPECT_EQ(a.terminal().state, kDisconnected);
    // The extra ticks let any held answer leave before the log is read.
    run_ticks(30);
    // A single answer, which per the test name lacks the final bit that the connected case sets.
    EXPECT_EQ(controls_of(a_on_air), (std::vector<std::uint8_t>{0x63}));
}

TEST_F(LinkPairTest, SabmOnARunningLinkResetsTheNumbersAndKeepsUnacknowledgedData) {
    // Each state gets a full connect and, at the end of the pass, a disconnect with 200 ticks, so
    // the next run starts from scratch.
    for (const std::uint8_t state : {kConnected, kTimerRecovery}) {
        SCOPED_TRACE(static_cast<int>(state));
        connect();
        Channel& link = a.terminal();
        link.params.maxframe = 2;
        // With a window of 2 and frames of 4 bytes, "abcdefghij" leaves as "abcd" and "efgh", and
        // "ij" stays queued.
        link.params.paclen = 4;
        // Nonzero numbers on both sides make the reset to 0 visible.
        b.terminal().vr = 5;  // b pretends to have taken frames from a: a's numbers are not 0
        link.vr = 3;
        deaf = true;  // b takes nothing from now on, so a's frames stay unacknowledged
        a.link.send_data(link, bytes_of("abcdefghij"));
        run_ticks(2);
        ASSERT_EQ(link.outstanding, 2);
        // These flags and the pending answer are set by hand so the test can show the SABM clears
        // each of them.
        link.state = state;
        link.remote_busy = true;
        link.reject_sent = true;
        link.pending_response = kREJ;
        FrameHeader sabm = b.terminal().link_template;
        sabm.control = kSABM | kPollFinal;
        sabm.command_response = kCommand;
        a_on_air.clear();
        // Unlike receive, dispatch takes the frame at once, so the checks below see its effect
        // without a pass.
        a.link.dispatch(0, build_raw_frame(sabm, {}, 0).bytes);
        EXPECT_EQ(link.state, kConnected);
        EXPECT_EQ(link.vs, 0);
        EXPECT_EQ(link.vr, 0);
        EXPECT_EQ(link.outstanding, 0);
        EXPECT_EQ(link.held, 0);
        EXPECT_FALSE(link.remote_busy);
        EXPECT_FALSE(link.reject_sent);
        EXPECT_EQ(link.pending_response, 0);
        // T1 is stopped (0) and T3 running after the reset.
        EXPECT_EQ(link.t1, 0u);
        EXPECT_NE(link.t3, 0u);
        // Nothing the user typed is lost: the two frames' data are queued again, first.
        std::string queued(link.transmit_data.total(), '\0');
        // Reading consumes the queue. The 8 bytes of the two unacknowledged frames come back ahead
        // of "ij".
        link.transmit_data.read(reinterpret_cast<std::uint8_t*>(queued.data()), queued.size());
        EXPECT_EQ(queued, "abcdefghij");
        run_ticks(30);
        ASSERT_FALSE(a_on_air.empty());
        // The UA is the first frame a sends after the reset.
        EXPECT_EQ(controls_of(a_on_air)[0], kUA | kPollFinal);
        a.link.disconnect_request(link);
        // b hears again so it can take the DISC and the link ends before the next iteration.
        deaf = false;
        run_ticks(200);
        a_on_air.clear();
        b_on_air.clear();
    }
}

// A peer that, like many stations, re-establishes the link when it gets a UA while connected:
// a SABM, then its numbering from 0, its unacknowledged data sent again. Its first T1 for the
// SABM is shorter than the round trip on the air, so its retry crosses our UA; it
// sends I frames as soon as the first UA comes, before the second one arrives.
struct ReestablishingPeer {
    // Addresses used for every frame the peer sends; the test sets source and destination.
    FrameHeader header;
    std::string data;
    // A byte offset into data; everything before it has been acknowledged.
    std::size_t acked = 0;                // bytes of data acknowledged
    std::size_t sent_to = 0;              // bytes of data put into frames
    // The end offset in data of each frame not yet acknowledged; index 0 is the frame numbered
    // V(A).
    std::vector<std::size_t> frame_ends;  // of the unacknowledged frames, from V(A) on
    int vs = 0, va = 0;
    bool connected = false;
    // Counts down in tick(); on reaching 0 the peer polls or repeats its SABM.
    int t1 = 0;                                   // ticks left, 0 stopped
    int sabm_timer = 8;                           // short at first: the retry crosses our UA
    std::size_t resent_from = std::string::npos;  // where the data started again after a reset
    // Raw frames waiting to go on the air; the test empties it each tick.
    std::vector<std::vector<std::uint8_t>> out;

    // Finished only when connected with all of data acknowledged.
    bool done() const { return connected && acked == data.size(); }
    // Every frame carries the no-layer-3 PID and the data as its information field.
    void send(std::uint8_t control, std::uint8_t command_response, std::string_view bytes = {}) {
        FrameHeader h = header;
        h.control = control;
        h.command_response = command_response;
        h.pid = kPidNoLayer3;
        h.data_length = static_cast<std::int32_t>(bytes.size());
        out.push_back(build_raw_frame(h, bytes_of(std::string(bytes)), 0).bytes);
    }
    // Rewinds to the first unacknowledged byte and its sequence number; the next pump rebuilds the
    // frames from data.
    void go_back() {
        sent_to = acked;
        frame_ends.clear();
        vs = va;
    }
    // Also rewinds, so the data after a reset starts again at acked. Only the first SABM uses the
    // short timer.
    void establish() {
        go_back();
        connected = false;
        send(kSABM | kPollFinal, kCommand);
        t1 = sabm_timer;
        sabm_timer = 60;  // from then on it knows the round trip
    }
    // Keeps at most four frames outstanding, each up to 64 bytes; N(S) goes in bits 1–3 and N(R)
    // stays 0. T1 is started only if stopped.
    void pump() {
        while (connected && frame_ends.size() < 4 && sent_to < data.size()) {
            const std::size_t end = std::min(sent_to + 64, data.size());
            send(static_cast<std::uint8_t>(vs * 2), kCommand,
                 std::string_view(data).substr(sent_to, end - sent_to));
            frame_ends.push_back(sent_to = end);
            vs = (vs + 1) & 7;
            if (t1 == 0) t1 = 60;
        }
    }
    void take(const std::vector<std::uint8_t>& raw) {
        auto frame = parse_raw_frame(raw);
        if (!frame) return;
        const std::uint8_t kind = frame_kind(frame->header.control);
        // A UA while already connected makes the peer start over: it records where the data
        // restarts and sends a new SABM.
        if (kind == kUA && connected) {
            resent_from = acked;
            establish();
        } else if (kind == kUA) {
            connected = true;
            vs = va = 0;
            t1 = 0;
            pump();
        } else if (connected && (kind == kRR || kind == kREJ)) {
            const int nr = receive_sequence(frame->header.control);
            // Frames newly acknowledged, mod 8; for example, V(A) 6 and N(R) 1 give (1 - 6) & 7 =
            // 3.
            const std::size_t newly = static_cast<std::size_t>((nr - va) & 7);
            // An N(R) beyond what is outstanding is ignored.
            if (newly > frame_ends.size()) return;
            if (newly != 0) acked = frame_ends[newly - 1];
            frame_ends.erase(frame_ends.begin(), frame_ends.begin() + static_cast<long>(newly));
            va = nr;
            t1 = frame_ends.empty() ? 0 : 60;
            // A REJ, or a final answer to its own poll, sends everything unacknowledged again.
            if (kind == kREJ || poll_final(frame->header.control)) go_back();
        }
    }
    void tick() {
        // On expiry: a polling RR if connected, otherwise the SABM again; T1 restarts at 60 either
        // way.
        if (t1 > 0 && --t1 == 0) {
            send(connected ? kRR | kPollFinal : kSABM | kPollFinal, kCommand);
            t1 = 60;
        }
        pump();
    }
};

TEST_F(LinkPairTest, PeerThatReestablishesAfterACrossingSabmGetsAllItsDataThrough) {
    Channel& link = a.terminal();
    link.params.cmsg = false;
    ReestablishingPeer peer;
    peer.header.source = call("G4BBB");
    peer.header.destination = call("G4AAA");
    // 2048 bytes cycling through 23 letters starting at 'A'.
    for (int i = 0; i < 2048; ++i) peer.data.push_back(static_cast<char>('A' + i % 23));
    // Each frame takes kAirTicks to reach the other side.
    constexpr int kAirTicks = 5;
    struct OnAir {
        int due;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<OnAir> to_us, to_peer;
    // Removes and returns, in list order, the frames due by now.
    auto arrived = [](std::vector<OnAir>& air, int now) {
        std::vector<std::vector<std::uint8_t>> due;
        std::erase_if(air, [&](OnAir& frame) {
            if (frame.due > now) return false;
            due.push_back(std::move(frame.bytes));
            return true;
        });
        return due;
    };
    std::vector<RawFrame> from_us;
    peer.establish();
    // Each tick the peer's output goes on air, due frames reach a, a runs one pass, its output
    // goes on air, due frames reach the peer, and the peer ticks.
    for (int t = 0; t < 20000 && !peer.done(); ++t) {
        for (auto& raw : peer.out) to_us.push_back({t + kAirTicks, std::move(raw)});
        peer.out.clear();
        for (auto& raw : arrived(to_us, t)) a.receive(raw);
        a.link.engine_pass();
        for (const RawFrame& raw : a.sent) to_peer.push_back({t + kAirTicks, raw.bytes});
        from_us.insert(from_us.end(), a.sent.begin(), a.sent.end());
        a.sent.clear();
        for (auto& raw : arrived(to_peer, t)) peer.take(raw);
        peer.tick();
        clock.advance_by(platform::kTickMs);
        a.drain();
    }
    ASSERT_NE(peer.resent_from, std::string::npos);  // the crossing really happened
    EXPECT_TRUE(peer.done());
    // a never rejects anything during the whole exchange.
    for (std::uint8_t control : controls_of(from_us)) EXPECT_NE(frame_kind(control), kREJ);
    // After the reset the peer sends again what we had not acknowledged, and we take it as the
    // new frames it is: what came before stays, and the data from that point on follow whole.
    const std::string connected = "\r*** CONNECTED to G4BBB\r";
    ASSERT_EQ(a.received_text.substr(0, connected.size()), connected);
    const std::string text = a.received_text.substr(connected.size());
    // tail is what the peer sent from resent_from on; the rest of the text was delivered under the
    // first numbering. For example, resent_from 300 and text 2148 give a tail of 1748 and 400
    // bytes before the reset.
    const std::size_t tail = peer.data.size() - peer.resent_from;
    ASSERT_GE(text.size(), tail);
    const std::size_t before_reset = text.size() - tail;
    EXPECT_TRUE(text == peer.data.substr(0, before_reset) + peer.data.substr(peer.resent_from))
        << before_reset << " " << peer.resent_from;
    EXPECT_EQ(link.state, kConnected);
}

TEST_F(LinkPairTest, DisconnectWhileConnectingSendsOneDiscAndEndsAtOnce) {
    deaf = true;
    a.connect_to("G4BBB");
    a.link.disconnect_request(a.terminal());
    // The channel ends at once, with no wait for an answer.
    EXPECT_EQ(a.terminal().state, kDisconnected);
    run_ticks(2000);
    // In 2000 ticks only two frames go out: the connect request and one more, with no retries.
    EXPECT_EQ(controls_of(a_on_air), (std::vector<std::uint8_t>{0x2F, 0x43}));
}

TEST_F(LinkPairTest, AcknowledgementOfFramesNeverSentIsIgnored) {
    connect();
    Channel& link = a.terminal();
    link.params.maxframe = 4;
    a.link.send_data(link, bytes_of(std::string(40, 'z')));
    // paclen applies when engine_pass cuts frames, so setting it after send_data still gives four
    // 10-byte frames.
    link.params.paclen = 10;
    a.link.engine_pass();  // four frames: all sent
    ASSERT_EQ(link.outstanding, 4);
    const int vs = link.vs;
    // An RR acknowledging two frames beyond V(S).
    FrameHeader rr = b.terminal().link_template;
    rr.command_response = kResponse;
    // N(R) two beyond V(S) acknowledges frames never sent.
    rr.control = static_cast<std::uint8_t>(kRR | (((vs + 2) & 7) << 5));
    // Cleared so that no held answer depends on the delay.
    link.response_delay = 0;
    a.link.dispatch(0, build_raw_frame(rr, {}, 0).bytes);
    EXPECT_EQ(link.outstanding, 4);
    // Nothing is released: both counts stay at 4.
    EXPECT_EQ(link.held, 4);
    // A proper one acknowledges them all.
    rr.control = static_cast<std::uint8_t>(kRR | (vs << 5));
    a.link.dispatch(0, build_raw_frame(rr, {}, 0).bytes);
    EXPECT_EQ(link.outstanding, 0);
    EXPECT_EQ(link.held, 0);
}

TEST_F(LinkPairTest, RejectOfFramesNeverSentIsIgnoredEntirely) {
    connect();
    Channel& link = a.terminal();
    link.params.maxframe = 4;
    link.params.paclen = 10;
    deaf = true;
    a.link.send_data(link, bytes_of(std::string(40, 'z')));
    a.link.engine_pass();
    ASSERT_EQ(link.outstanding, 4);
    a.sent.clear();
    const int vs = link.vs;
    // Each case gives the state a is put in, the P/F bit and the command/response bit of the
    // forged REJ.
    struct Case {
        std::uint8_t state;
        std::uint8_t poll_final;
        std::uint8_t command_response;
    } cases[] = {
        {kConnected, 0, kResponse},
        {kConnected, kPollFinal, kCommand},
        {kTimerRecovery, 0, kResponse},
        {kTimerRecovery, kPollFinal, kResponse},
        {kTimerRecovery, kPollFinal, kCommand},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << int{c.state} << " " << int{c.poll_final});
        link.state = c.state;
        // T1 is recorded to show the REJ does not restart or stop it.
        const std::uint32_t t1 = link.t1;
        // N(R) two beyond V(S): frames that were never sent.
        FrameHeader rej = b.terminal().link_template;
        rej.command_response = c.command_response;
        rej.control = static_cast<std::uint8_t>(kREJ | c.poll_final | (((vs + 2) & 7) << 5));
        a.link.dispatch(0, build_raw_frame(rej, {}, 0).bytes);
        // The pass runs with no response delay, so any answer the REJ caused would show in a.sent.
        link.response_delay = 0;
        a.link.engine_pass();
        EXPECT_EQ(link.state, c.state);
        EXPECT_EQ(link.vs, vs);
        EXPECT_EQ(link.outstanding, 4);
        EXPECT_EQ(link.t1, t1);
        // No retransmission and no answer for any case.
        EXPECT_TRUE(a.sent.empty()) << controls_of(a.sent).size() << " frames sent";
        a.sent.clear();
    }
}

TEST_F(LinkPairTest, PolledIFrameThatCannotBeTakenIsAnsweredAtOnceWithTheFinalBit) {
    connect();
    Channel& link = a.terminal();
    // A single byte sent under the compressed PID that cannot be expanded.
    const std::vector<std::uint8_t> garbage = {0x00};  // a compressed stream cut short
    const std::vector<std::uint8_t> plain = {'h', 'i'};
    struct Case {
        const char* name;
        std::uint8_t pid;
        // A reference to the vectors above, which outlive cases.
        const std::vector<std::uint8_t>& data;
        bool ring_full;
        std::uint8_t poll;
        // Which answer each case expects; the third case fills the receive ring, so the plain data
        // cannot be taken.
        std::uint8_t answer;  // kind and P/F bit, N(R) aside
    } cases[] = {
        {"not expanded, polled", kPidCompressed, garbage, false, kPollFinal, kRR | kPollFinal},
        {"not expanded", kPidCompressed, garbage, false, 0, kRR},
        {"ring full, polled", kPidNoLayer3, plain, true, kPollFinal, kRNR | kPollFinal},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Empties the ring so each case starts from the same point.
        while (link.receive_ring.get() >= 0) {
        }
        // try_put returns false once the ring is full, which ends the fill loop.
        if (c.ring_full)
            while (link.receive_ring.try_put('x')) {
            }
        const int vr = link.vr;
        FrameHeader i_frame = b.terminal().link_template;
        i_frame.command_response = kCommand;
        i_frame.pid = c.pid;
        // N(R) is a's V(S) and N(S) is a's V(R), so the frame is the one a expects.
        i_frame.control = static_cast<std::uint8_t>(link.vs * 32 + vr * 2 + c.poll);
        i_frame.data_length = static_cast<std::int32_t>(c.data.size());
        a.sent.clear();
        a.link.dispatch(0, build_raw_frame(i_frame, c.data, 0).bytes);
        if (c.poll) {
            // The final goes out with the first pass, past any response delay.
            ASSERT_EQ(link.output.count(), 1u);
        }
        link.response_delay = 0;
        a.link.engine_pass();
        EXPECT_EQ(controls_of(a.sent),
                  (std::vector<std::uint8_t>{static_cast<std::uint8_t>(c.answer | (vr << 5))}));
        // The frame was not taken, so V(R) stays where it was.
        EXPECT_EQ(link.vr, vr);
    }
    // Empties what the ring-full case left.
    while (link.receive_ring.get() >= 0) {
    }
}

TEST_F(LinkPairTest, SoakOverALossyChannelDeliversEveryByteOnceAndInOrder) {
    connect();
    // 10% loss, 5% duplication, 5% first-last swaps, and delays of up to three ticks.
    loss = 0.10;
    duplication = 0.05;
    reordering = 0.05;
    max_delay_ticks = 3;
    a.received_text.clear();
    b.received_text.clear();
    std::string from_a, from_b;
    // 65536 bytes in each direction, with different patterns so a mix-up shows.
    for (int i = 0; i < 64 * 1024; ++i) {
        from_a.push_back(static_cast<char>('a' + i % 26));
        from_b.push_back(static_cast<char>('0' + (i * 7) % 10));
    }
    std::size_t a_fed = 0, b_fed = 0;
    for (int round = 0; round < 400000; ++round) {
        for (auto [station, data, fed] :
             {std::tuple{&a, &from_a, &a_fed}, std::tuple{&b, &from_b, &b_fed}}) {
            // Data is fed in chunks of up to 100 bytes while the queue has room, so it drips in as
            // the link drains it.
            while (*fed < data->size() && !station->link.queue_full(station->terminal())) {
                const std::size_t n = std::min<std::size_t>(100, data->size() - *fed);
                station->link.send_data(station->terminal(), bytes_of(data->substr(*fed, n)));
                *fed += n;
            }
        }
        step();
        // Stops once each side has received at least what the other meant to send.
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
    // Steps until neither channel is active, for at most 20000 steps.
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
    // Compression is turned on only on a's side.
    a.terminal().params.compress = true;
    std::string text;
    // 40 copies of a 36-byte line: 1440 bytes with much repetition.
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
    // b's compression came on from receiving compressed frames; no call in the test turned it on
    // there.
    EXPECT_TRUE(b.terminal().params.compress);
    // Asking to disconnect ends it on that side at once.
    a.link.disconnect_request(a.terminal());
    EXPECT_FALSE(a.terminal().params.compress);
}

}  // namespace
}  // namespace korvax::ax25
