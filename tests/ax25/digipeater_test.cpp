// Repeating frames between ports through their MYDIGI calls.
#include "ax25/digipeater.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ax25/link.h"
#include "test_calls.h"

namespace korvax::ax25 {
namespace {

using testing::call;
using Bytes = std::vector<std::uint8_t>;

// An address field as it travels: six callsign characters shifted left, then `ssid_byte` as is.
Bytes field(std::string callsign, std::uint8_t ssid_byte) {
    // Pads to six characters before shifting, so blanks become 0x40 as on the air. The SSID byte
    // is appended untouched, so each case controls every bit of it.
    callsign.resize(6, ' ');
    Bytes bytes;
    for (char c : callsign) bytes.push_back(static_cast<std::uint8_t>(c << 1));
    bytes.push_back(ssid_byte);
    return bytes;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// UI control and no-layer-3 PID followed by two data bytes, the common tail of most path cases.
const Bytes kUiWithData = {0x03, 0xF0, 'h', 'i'};

// Port 0 (MYDIGI HUB-5) and port 1 (MYDIGI LINK) of one station.
class DigipeaterTest : public ::testing::Test {
  protected:
    platform::ManualClock clock{0};
    std::vector<Port> ports = std::vector<Port>(2);
    // Only the station's main call is set. The other five calls are left empty.
    LinkLayer link{clock, ports, StationCalls{call("G4AAA"), {}, {}, {}, {}, {}}};
    // Every frame handed to the transmit hook is kept here, in order, with the port it leaves on.
    std::vector<RawFrame> sent;

    void SetUp() override {
        ports[0].mydigi = call("HUB-5");
        ports[1].mydigi = call("LINK");
        link.create_channels(0, 1, 256, "hello");
        link.hooks().transmit = [this](const RawFrame& frame) { sent.push_back(frame); };
    }

    // Queues the bytes as heard on a port. Digipeating and transmission then happen during the
    // single engine pass.
    void hear(int port, const Bytes& bytes) {
        link.received_list().add(port, bytes);
        link.engine_pass();
    }
};

// Digipeating matches a path field against each port's MYDIGI, comparing the full SSID. The
// matched field is replaced by the MYDIGI of the port the frame was heard on and gets the H bit
// 0x80. The sender's reserved and extension bits are kept, and the frame leaves on the port whose
// MYDIGI matched.
TEST(DigipeatedFrame, LeavesAsItCameExceptThePathFieldActedOn) {
    std::vector<Port> ports(3);
    ports[0].mydigi = call("HUB-5");
    ports[1].mydigi = call("LINK");
    // Port 2 has no MYDIGI: an empty field must not match anything.
    const Bytes dest = field("APDW16", 0xE0);
    const Bytes source = field("N0CALL", 0xE0);
    // First case: LINK 0x61 heard on port 0 matches port 1, so HUB-5 is written as 0x80 | 0x60 |
    // 0x0A (SSID 5) | 0x01 = 0xEB.
    struct Case {
        const char* what;
        int heard_on;
        Bytes in;
        int leaves_on;  // -1: not repeated
        Bytes out;
    } cases[] = {
        {"C bits and reserved bits as the sender set them", 0,
         concat({dest, source, field("LINK", 0x61), kUiWithData}), 1,
         concat({dest, source, field("HUB", 0xEB), kUiWithData})},
        {"reserved bits clear in the digipeater field stay clear", 0,
         concat({dest, field("N0CALL", 0x62), field("LINK", 0x01), {0x3F}}), 1,
         concat({dest, field("N0CALL", 0x62), field("HUB", 0x8B), {0x3F}})},
        {"an earlier unrepeated digipeater that is not ours gets its H bit", 0,
         concat({dest, source, field("WIDE1", 0x62), field("LINK", 0x60), field("WIDE2", 0x65),
                 kUiWithData}),
         1,
         concat({dest, source, field("WIDE1", 0xE2), field("HUB", 0xEA), field("WIDE2", 0x65),
                 kUiWithData})},
        {"repeated digipeaters are skipped", 1,
         concat({dest, source, field("LINK", 0xE0), field("HUB", 0x6B), kUiWithData}), 0,
         concat({dest, source, field("LINK", 0xE0), field("LINK", 0xE1), kUiWithData})},
        {"repeated on the port it was heard on", 0,
         concat({dest, source, field("HUB", 0x6B), kUiWithData}), 0,
         concat({dest, source, field("HUB", 0xEB), kUiWithData})},
        {"the SSID is compared",
         0,
         concat({dest, source, field("LINK", 0x63), kUiWithData}),
         -1,
         {}},
        {"every digipeater already repeated",
         0,
         concat({dest, source, field("LINK", 0xE1), kUiWithData}),
         -1,
         {}},
        {"no digipeaters", 0, concat({dest, field("N0CALL", 0x61), kUiWithData}), -1, {}},
        {"a port without MYDIGI",
         2,
         concat({dest, source, Bytes{0, 0, 0, 0, 0, 0, 0x61}, kUiWithData}),
         -1,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<FrameRecord> record = parse_raw_frame(c.in);
        ASSERT_TRUE(record);
        // The parsed record and the raw bytes are passed together, so the output can be checked
        // byte for byte against the input apart from the field acted on.
        const std::optional<RawFrame> out = digipeated_frame(c.in, *record, ports, c.heard_on);
        if (c.leaves_on < 0) {
            EXPECT_FALSE(out);
            continue;
        }
        ASSERT_TRUE(out);
        EXPECT_EQ(out->port, c.leaves_on);
        EXPECT_EQ(out->bytes, c.out);
    }
}

TEST_F(DigipeaterTest, AFrameViaAnotherPortsDigipeaterLeavesThereMarkedWithOurs) {
    FrameHeader header;
    ASSERT_EQ(parse_path("G4BBB v LINK", header), 0);
    header.source = call("G4CCC");
    header.control = kUI;
    header.pid = kPidNoLayer3;
    header.command_response = kCommand;
    header.data_length = 2;
    const Bytes data = {'o', 'k'};
    // The header is built for port 0 and heard there. Its only digipeater, LINK, is port 1's
    // MYDIGI.
    hear(0, build_raw_frame(header, data, 0).bytes);

    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].port, 1);
    // The expected frame is the heard one with LINK swapped for port 0's HUB-5 and its repeated
    // bit set, built for port 1.
    header.digipeaters[0] = call("HUB-5");
    header.repeated[0] = kRepeatedBit;
    EXPECT_EQ(sent[0].bytes, build_raw_frame(header, data, 1).bytes);
    // digirx counts on the port heard on and digitx on the port sent from. The other two counters
    // must stay zero.
    EXPECT_EQ(ports[0].counters.digirx, 1u);
    EXPECT_EQ(ports[1].counters.digitx, 1u);
    EXPECT_EQ(ports[0].counters.digitx + ports[1].counters.digirx, 0u);
    // A repeated UI frame is not counted as one heard for us.
    EXPECT_EQ(ports[0].counters.rcvduifr, 0u);
}

TEST_F(DigipeaterTest, TheFirstOfOurDigipeatersInThePathIsActedOn) {
    FrameHeader header;
    ASSERT_EQ(parse_path("G4BBB v WIDE1-1 LINK HUB-5", header), 0);
    header.source = call("G4CCC");
    header.control = kUI;
    header.pid = kPidNoLayer3;
    header.command_response = kCommand;
    hear(0, build_raw_frame(header, {}, 0).bytes);

    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].port, 1);
    const std::optional<FrameRecord> out = parse_raw_frame(sent[0].bytes);
    ASSERT_TRUE(out);
    // WIDE1-1 is not ours and only gets its H bit. LINK becomes HUB-5 and is marked repeated. The
    // later HUB-5 is left unrepeated, because only the first of our calls is acted on.
    EXPECT_EQ(path_text(out->header), "G4BBB VIA WIDE1-1,HUB-5,HUB-5");
    EXPECT_EQ(out->header.repeated[0], kRepeatedBit);
    EXPECT_EQ(out->header.repeated[1], kRepeatedBit);
    EXPECT_EQ(out->header.repeated[2], 0);
}

TEST_F(DigipeaterTest, NothingIsRepeatedOnAPortThatDoesNotDigipeat) {
    // With digipeating off on port 0, the same frame is neither sent nor counted in digirx. It is
    // counted as a UI frame heard instead.
    ports[0].digipeat = false;
    FrameHeader header;
    ASSERT_EQ(parse_path("G4BBB v LINK", header), 0);
    header.source = call("G4CCC");
    header.control = kUI;
    header.pid = kPidNoLayer3;
    header.command_response = kCommand;
    hear(0, build_raw_frame(header, {}, 0).bytes);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(ports[0].counters.digirx, 0u);
    EXPECT_EQ(ports[0].counters.rcvduifr, 1u);
}

}  // namespace
}  // namespace korvax::ax25
