// The connected-mode state machine, row by row: a channel in a given state receives one frame;
// the table gives the state it ends in, what it sends back and why a link ended.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ax25/link.h"
#include "test_calls.h"

namespace korvax::ax25 {
namespace {

using testing::call;

// Each table row gives the channel's starting state, the frame it receives, the state it must be
// in right after that frame, the control bytes it answers with, and the disconnect reason.
struct Row {
    std::uint8_t state;
    std::uint8_t control;  // of the received frame, poll/final bit included
    std::uint8_t command_response;
    std::uint8_t expected_state;
    std::vector<std::uint8_t> expected_answers;
    std::uint8_t expected_reason;  // checked when the link ends
};

// Each row gets a fresh channel on port 0, and its outgoing frames are recorded as control bytes
// only.
class StateTableTest : public ::testing::TestWithParam<Row> {
  protected:
    platform::ManualClock clock{0};
    std::vector<Port> ports = std::vector<Port>(1);
    // The third call, G4AAA-1, is the channel's own address: frames from G8XYZ are sent to it, and
    // the channel sends from it.
    LinkLayer link{clock, ports, StationCalls{call("G4AAA"), {}, call("G4AAA-1"), {}, {}, {}}};
    std::vector<std::uint8_t> sent;

    // The mailbox channel, which sends no connect text, brought into `state` with G8XYZ.
    Channel& channel_in(std::uint8_t state) {
        link.create_channels(1, 0, 256, "");
        link.hooks().transmit = [this](const RawFrame& raw) {
            sent.push_back(parse_raw_frame(raw.bytes)->header.control);
        };
        Channel& channel = link.channel(1);
        // The connecting and disconnecting states both start from a local connect request towards
        // G8XYZ.
        if (state == kConnecting || state == kDisconnecting) {
            EXPECT_EQ(parse_path("G8XYZ", channel.link_template), 0);
            channel.link_template.source = call("G4AAA-1");
            link.connect_request(channel);
        }
        // States at or above kDisconnecting need an established link first, which a SABM from
        // G8XYZ gives: for kDisconnecting it answers the pending connect, and for the others it
        // connects straight from disconnected.
        if (state >= kDisconnecting) receive(channel, kSABM | kPollFinal, kCommand);
        // The local disconnect then moves the connected channel into kDisconnecting.
        if (state == kDisconnecting) link.disconnect_request(channel);
        // Timer recovery is set directly on a connected channel rather than reached through a
        // timeout.
        if (state == kTimerRecovery) channel.state = kTimerRecovery;
        settle();
        // Frames produced while reaching the state, such as SABM, UA or DISC, are dropped, so sent
        // holds only the answers to the row's frame.
        sent.clear();
        return channel;
    }
    void receive(Channel&, std::uint8_t control, std::uint8_t command_response) {
        FrameHeader header;
        header.source = call("G8XYZ");
        header.destination = call("G4AAA-1");
        header.control = control;
        header.command_response = command_response;
        header.pid = kPidNoLayer3;
        // The frame is dispatched on port 0 as received, with a PID but no data.
        link.dispatch(0, build_raw_frame(header, {}, 0).bytes);
    }
    // Past the response delay, short of any timer.
    void settle() {
        // The 30 passes advance the clock 30 ticks in all, one tick after each pass.
        for (int i = 0; i < 30; ++i) {
            link.engine_pass();
            clock.advance_by(platform::kTickMs);
        }
    }
};

TEST_P(StateTableTest, FrameInStateGivesStateAndAnswers) {
    const Row& row = GetParam();
    Channel& channel = channel_in(row.state);
    ASSERT_EQ(channel.state, row.state);
    receive(channel, row.control, row.command_response);
    // The state is read before settle, so the row checks what the frame alone produced, before the
    // delayed answers go out.
    const std::uint8_t state_after_frame = channel.state;
    settle();
    EXPECT_EQ(state_after_frame, row.expected_state);
    EXPECT_EQ(sent, row.expected_answers);
    // A reason only means something for a link that ended, so rows that go from disconnected to
    // disconnected skip it.
    if (row.expected_state == kDisconnected && row.state != kDisconnected) {
        EXPECT_EQ(channel.disconnect_reason, row.expected_reason);
    }
}

// Short names keep each row on one line: P is the poll/final bit, C marks a command and R a
// response.
constexpr std::uint8_t P = kPollFinal;
constexpr std::uint8_t C = kCommand;
constexpr std::uint8_t R = kResponse;

// To read a row: Row{kConnected, kDISC | P, C, kDisconnected, {kUA | P}, kReasonRemote} is a
// connected channel that receives DISC with poll as a command; it ends disconnected, answers with
// UA with final set, and records the remote end as the reason.
INSTANTIATE_TEST_SUITE_P(Rows, StateTableTest,
                         ::testing::Values(
                             // Disconnected
                             Row{kDisconnected, kDM | P, R, kDisconnected, {}, 0},
                             Row{kDisconnected, kSABM | P, C, kConnected, {kUA | P}, 0},
                             Row{kDisconnected, kDISC | P, C, kDisconnected, {kDM | P}, 0},
                             Row{kDisconnected, kRR | P, C, kDisconnected, {kDM | P}, 0},
                             Row{kDisconnected, kDISC, C, kDisconnected, {}, 0},
                             Row{kDisconnected, kRR | P, R, kDisconnected, {}, 0},
                             // Connect in progress
                             Row{kConnecting, kDM | P, R, kDisconnected, {}, kReasonBusy},
                             Row{kConnecting, kSABM | P, C, kConnected, {kUA | P}, 0},
                             Row{kConnecting, kDISC | P, C, kDisconnected, {kDM | P}, kReasonBusy},
                             Row{kConnecting, kUA | P, R, kConnected, {}, 0},
                             // Disconnect in progress
                             Row{kDisconnecting, kUA | P, R, kDisconnected, {}, kReasonLocal},
                             Row{kDisconnecting, kDM | P, R, kDisconnected, {}, kReasonLocal},
                             Row{kDisconnecting, kSABM | P, C, kDisconnecting, {kDM | P}, 0},
                             Row{kDisconnecting, kDISC | P, C, kDisconnecting, {kUA | P}, 0},
                             // Connected
                             Row{kConnected, kSABM | P, C, kConnected, {kUA | P}, 0},
                             Row{kConnected, kDISC | P, C, kDisconnected, {kUA | P}, kReasonRemote},
                             Row{kConnected, kUA | P, R, kConnected, {}, 0},
                             Row{kConnected, kFRMR | P, R, kConnecting, {kSABM}, 0},
                             Row{kConnected, kDM | P, R, kDisconnected, {}, kReasonRemote},
                             Row{kConnected, kRR | P, C, kConnected, {kRR | P}, 0},
                             Row{kConnected, kRR, C, kConnected, {}, 0},
                             Row{kConnected, kRNR | P, C, kConnected, {kRR | P}, 0},
                             Row{kConnected, kREJ | P, C, kConnected, {kRR | P}, 0},
                             // Timer recovery
                             Row{kTimerRecovery, kDISC | P, C, kDisconnected, {kUA}, kReasonRemote},
                             Row{kTimerRecovery, kRR | P, R, kConnected, {}, 0},
                             Row{kTimerRecovery, kRR, R, kTimerRecovery, {}, 0},
                             Row{kTimerRecovery, kRR | P, C, kTimerRecovery, {kRR | P}, 0},
                             Row{kTimerRecovery, kREJ | P, R, kConnected, {}, 0},
                             Row{kTimerRecovery, kREJ | P, C, kTimerRecovery, {kRR | P}, 0},
                             Row{kTimerRecovery, kDM | P, R, kDisconnected, {}, kReasonRemote}));

TEST(FrameKindTest, ControlBytesClassify) {
    struct Case {
        std::uint8_t control;
        std::uint8_t kind;
        bool pid;
    } cases[] = {
        {0x00, 0, true},      {0xFE, 0, true},      {0x01, kRR, false},   {0xF1, kRR, false},
        {0x05, kRNR, false},  {0x09, kREJ, false},  {0x19, kREJ, false},  {0x03, kUI, true},
        {0x13, kUI, true},    {0x0F, kDM, false},   {0x1F, kDM, false},   {0x2F, kSABM, false},
        {0x3F, kSABM, false}, {0x43, kDISC, false}, {0x53, kDISC, false}, {0x63, kUA, false},
        {0x73, kUA, false},   {0x87, kFRMR, false}, {0x97, kFRMR, false},
    };
    // The pairs differ only in the poll/final bit 0x10 or in sequence bits, which the kind must
    // ignore: 0x13 is UI with that bit set, and 0xF1 is RR with N(R) 7 and poll set.
    for (const Case& c : cases) {
        EXPECT_EQ(frame_kind(c.control), c.kind) << int{c.control};
        EXPECT_EQ(carries_pid(c.control), c.pid) << int{c.control};
    }
    // 0xA4 is 101 0 010 0 in bits, so N(R), the top three bits, is 5, and N(S), bits 1 to 3, is 2.
    EXPECT_EQ(receive_sequence(0xA4), 5);
    EXPECT_EQ(send_sequence(0xA4), 2);
    // 0xB4 has bit 0x10 set, which is the poll/final bit.
    EXPECT_TRUE(poll_final(0xB4));
}

}  // namespace
}  // namespace korvax::ax25
