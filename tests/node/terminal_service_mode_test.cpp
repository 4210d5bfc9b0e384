#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "node/service_link.h"
#include "platform/clock.h"
#include "silent_device.h"
#include "test_calls.h"
#include "tnc/tnc.h"

namespace korvax::ax25 {
namespace {

using testing::call;

// A terminal channel connected to G8BBS on a port whose frames the test keeps.
class TerminalServiceModeTest : public ::testing::Test {
  protected:
    TerminalServiceModeTest() {
        drivers.add_device(std::make_unique<test_support::SilentDevice>(), 2, Port{});
        link.create_channels(1, 2, 256, "Welcome");
        tnc.install();
        link.hooks().transmit = [this](const RawFrame& frame) { sent.push_back(frame); };
        Channel& channel = terminal();
        channel.own_call = call("G4AAA");
        EXPECT_EQ(parse_path("G8BBS", channel.link_template), 0);
        EXPECT_EQ(link.choose_source(channel), 0);
        link.connect_request(channel);
        FrameHeader ua;
        ua.source = call("G8BBS");
        ua.destination = channel.link_template.source;
        ua.control = kUA | kPollFinal;
        ua.command_response = kResponse;
        link.dispatch(0, build_raw_frame(ua, {}, 0).bytes);
        EXPECT_EQ(channel.state, kConnected);
        clock.advance_by(static_cast<std::uint64_t>(channel.params.resptime) * 2 *
                         platform::kTickMs);
        link.engine_pass();
        channel.receive_ring.reset();
        sent.clear();
    }

    Channel& terminal() { return link.channel(2); }

    // The data of the I frames sent after the given bytes were written and the engine ran.
    std::string data_sent_for(const std::string& bytes) {
        terminal().send_ring.put(bytes);
        for (int i = 0; i < 50 && terminal().send_ring.has_data(); ++i) link.engine_pass();
        link.engine_pass();
        std::string data;
        for (const RawFrame& frame : sent) {
            auto parsed = parse_raw_frame(frame.bytes);
            if (parsed && frame_kind(parsed->header.control) == 0)
                data.append(parsed->data.begin(), parsed->data.end());
        }
        sent.clear();
        acknowledge_all();
        return data;
    }

    void acknowledge_all() {
        Channel& channel = terminal();
        FrameHeader rr;
        rr.source = call("G8BBS");
        rr.destination = channel.link_template.source;
        rr.control = static_cast<std::uint8_t>(kRR | (channel.vs << 5));
        rr.command_response = kResponse;
        link.dispatch(0, build_raw_frame(rr, {}, 0).bytes);
        // The link answers and sends only after its response delay.
        clock.advance_by(static_cast<std::uint64_t>(channel.params.resptime) * 2 *
                         platform::kTickMs);
        link.engine_pass();
        sent.clear();
    }

    platform::ManualClock clock{1000, 1'800'000'000};
    std::vector<Port> ports;
    PortDrivers drivers{ports};
    LinkLayer link{clock, ports, StationCalls{call("G4AAA"), call("HOME"), {}, {}, {}, {}}};
    Tnc tnc{link, drivers, clock, 0};
    std::vector<RawFrame> sent;
};

// The end of a compressed message: a block without a carriage return, holding the command
// character. Left to the converse-mode TNC it would wait for a CR that never comes (and the
// command character would end the transfer).
const std::string kLastBlock = std::string("\x02\x05z\x03\x9a\x10\x7f\x04\x1d", 9);

TEST_F(TerminalServiceModeTest, BytesLeaveAsTheyAreWrittenAndTheChannelComesBackAsItWas) {
    struct Case {
        const char* typed_before;  // what the sysop had typed, unsent
        ChannelMode mode;
        std::string sent_first;  // what leaves when the channel is lent
        std::string sent_after;  // typing after it is given back
        int line_after;          // bytes of the channel's line kept afterwards
    };
    const Case cases[] = {
        {"", ChannelMode::kConverse, "", "", 0},
        // Half a packet typed in converse mode is data, and goes out first.
        {"hel", ChannelMode::kConverse, "hel", "", 0},
        // A half-typed command line waits for the sysop afterwards.
        {"conn", ChannelMode::kCommand, "", "", 4},
        {"", ChannelMode::kTransparent, "", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed_before);
        Channel& channel = terminal();
        channel.mode = c.mode;
        channel.line_count = 0;
        for (const char* p = c.typed_before; *p; ++p) channel.line[channel.line_count++] = *p;
        std::string sent_data;
        {
            node::TerminalServiceMode lent(channel);
            EXPECT_EQ(channel.mode, ChannelMode::kService);
            sent_data = data_sent_for(kLastBlock);
        }
        EXPECT_EQ(sent_data, c.sent_first + kLastBlock);
        EXPECT_EQ(channel.mode, c.mode);
        EXPECT_EQ(channel.line_count, c.line_after);
        // Back in command mode, the sysop gets his prompt again.
        EXPECT_EQ(channel.prompt_needed, c.mode == ChannelMode::kCommand);
        channel.prompt_needed = false;
        channel.line_count = 0;
    }
}

}  // namespace
}  // namespace korvax::ax25
