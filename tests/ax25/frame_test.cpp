/*
 * Tests how AX.25 frames are built from a FrameHeader and taken apart again. Callsigns are written
 * out byte by byte with helpers that do not use the code under test. The build tests check how
 * each SSID byte gets its C, reserved, repeated and extension bits. The parse tests check that
 * those bits are stripped back into the header fields, and that malformed byte counts are refused.
 * The path tests cover parse_path, path_text and reverse_path, including that a refused path
 * leaves the whole header untouched.
 */
#include "ax25/frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace korvax::ax25 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A callsign as it appears on the air, written out independently of text_to_field.
Bytes air(std::string_view call, std::uint8_t ssid_byte) {
    // The array starts filled with shifted spaces, so only the given characters need writing and a
    // short call is padded as on the air.
    Bytes bytes(7, 0x40);
    for (std::size_t i = 0; i < call.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(call[i] << 1);
    bytes[6] = ssid_byte;
    return bytes;
}

// The field has the same layout as the air bytes, so tests can hold a field with chosen SSID bits
// and compare it to what the parser keeps.
CallsignField field(std::string_view call, std::uint8_t ssid_byte) {
    const Bytes bytes = air(call, ssid_byte);
    CallsignField f{};
    std::copy(bytes.begin(), bytes.end(), f.begin());
    return f;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes counting_bytes(std::size_t n) {
    Bytes bytes(n);
    // Multiplying by 7 gives bytes that differ from their neighbours, so dropped or shifted data
    // shows in a comparison.
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
    return bytes;
}

// --- building ---

TEST(FrameBuildTest, UiFrameWithTenDataBytes) {
    FrameHeader header;
    // The destination gains the C bit and goes out as 0xE0, because this is a command.
    header.destination = field("APRS", 0x60);  // typed by the user: reserved bits set
    // The source gains the reserved bits and, as the last address, the extension bit: 0x04 | 0x60
    // | 0x01 = 0x65.
    header.source = field("G4ABC", 0x04);      // taken from the air: reserved bits clear
    header.command_response = kCommand;
    header.control = kUI;
    header.pid = kPidNoLayer3;
    const Bytes data = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};

    const RawFrame frame = build_raw_frame(header, data, 3);

    EXPECT_EQ(frame.port, 3);
    // 26 = 7 + 7 address bytes, control, PID and 10 data bytes.
    ASSERT_EQ(frame.bytes.size(), 26u);
    const Bytes expected = air("APRS", 0xE0) + air("G4ABC", 0x65) + Bytes{0x03, 0xF0} + data;
    EXPECT_EQ(frame.bytes, expected);
}

TEST(FrameBuildTest, SabmWithTwoDigipeatersTheFirstRepeated) {
    FrameHeader header;
    header.destination = field("G8XYZ", 0x00);
    header.source = field("G4ABC", 0x04);
    header.digipeaters[0] = field("RELAY", 0x00);
    header.digipeaters[1] = field("WIDE2", 0x64);
    header.repeated = {0x80, 0, 0, 0, 0, 0, 0};
    header.digipeater_count = 2;
    header.command_response = kCommand;
    header.control = kSABM | kPollFinal;
    header.pid = kPidNoLayer3;  // not sent: a SABM has no PID

    const RawFrame frame = build_raw_frame(header, {}, 0);

    // 29 = 4 × 7 address bytes plus the control byte, with no PID.
    ASSERT_EQ(frame.bytes.size(), 29u);
    // Digipeater SSID bytes go out as held plus the repeated bit: RELAY 0x00 becomes 0x80. Only
    // WIDE2, the last field, gets the extension bit, 0x64 becomes 0x65.
    EXPECT_EQ(frame.bytes, air("G8XYZ", 0xE0) + air("G4ABC", 0x64) + air("RELAY", 0x80) +
                               air("WIDE2", 0x65) + Bytes{0x3F});
}

TEST(FrameBuildTest, CommandMarksTheDestinationAndAnythingElseTheSource) {
    struct Case {
        std::uint8_t command_response;
        std::uint8_t destination_ssid, source_ssid;
    };
    // kNeither cannot be sent, so it goes out with the same C bits as a response.
    for (const Case c :
         {Case{kCommand, 0xE0, 0x61}, Case{kResponse, 0x60, 0xE1}, Case{kNeither, 0x60, 0xE1}}) {
        SCOPED_TRACE(static_cast<int>(c.command_response));
        FrameHeader header;
        header.destination = field("G8XYZ", 0x00);
        header.source = field("G4ABC", 0x00);
        header.command_response = c.command_response;
        header.control = kDM | kPollFinal;
        const Bytes bytes = build_raw_frame(header, {}, 0).bytes;
        ASSERT_EQ(bytes.size(), 15u);
        EXPECT_EQ(bytes[6], c.destination_ssid);
        EXPECT_EQ(bytes[13], c.source_ssid);
    }
}

// Held fields with the extension bit set must not end the address field early. The builder clears
// it in every field but the last, so the frame still parses.
TEST(FrameBuildTest, StrayExtensionBitsInTheHeldFieldsDoNotEndTheAddressEarly) {
    FrameHeader header;
    header.destination = field("G8XYZ", 0x01);
    header.source = field("G4ABC", 0x01);
    header.digipeaters[0] = field("RELAY", 0x61);
    header.digipeater_count = 2;
    header.digipeaters[1] = field("WIDE2", 0x64);
    header.control = kRR;

    const Bytes bytes = build_raw_frame(header, {}, 0).bytes;
    ASSERT_EQ(bytes.size(), 29u);
    // Bytes 6, 13, 20 and 27 are the SSID bytes of the destination, source, RELAY and WIDE2.
    EXPECT_EQ(bytes[6] & kExtensionBit, 0);
    EXPECT_EQ(bytes[13] & kExtensionBit, 0);
    EXPECT_EQ(bytes[20] & kExtensionBit, 0);
    EXPECT_EQ(bytes[27] & kExtensionBit, kExtensionBit);
    EXPECT_TRUE(parse_raw_frame(bytes).has_value());
}

// --- taking apart ---

TEST(FrameParseTest, SsidBytesAreMaskedAndTheRepeatedBitIsKeptApart) {
    const Bytes data = counting_bytes(5);
    const Bytes raw = air("G8XYZ", 0xF4) + air("G4ABC", 0x6A) + air("RELAY", 0xE2) +
                      air("WIDE2", 0x65) + Bytes{0x26 /* I, N(R) 1, N(S) 3 */, 0xF1} + data;

    const auto record = parse_raw_frame(raw);

    ASSERT_TRUE(record.has_value());
    const FrameHeader& h = record->header;
    // 0xF4 loses the C bit and reserved bits, keeping 0x14 (SSID 10). In the same way, 0x6A keeps
    // 0x0A.
    EXPECT_EQ(h.destination, field("G8XYZ", 0x14));
    EXPECT_EQ(h.source, field("G4ABC", 0x0A));
    ASSERT_EQ(h.digipeater_count, 2);
    // RELAY's 0xE2 is split into SSID bits 0x02 and a repeated flag 0x80. WIDE2's extension bit is
    // dropped from 0x65, leaving 0x04.
    EXPECT_EQ(h.digipeaters[0], field("RELAY", 0x02));
    EXPECT_EQ(h.digipeaters[1], field("WIDE2", 0x04));
    EXPECT_EQ(h.repeated[0], 0x80);
    EXPECT_EQ(h.repeated[1], 0x00);
    EXPECT_EQ(h.command_response, kCommand);
    EXPECT_EQ(h.control, 0x26);
    EXPECT_EQ(h.pid, kPidCompressed);
    EXPECT_EQ(h.data_length, 5);
    EXPECT_EQ(record->data, data);
}

TEST(FrameParseTest, CommandResponseComesFromBothCBits) {
    struct Case {
        std::uint8_t destination_ssid, source_ssid, expected;
    };
    // The C bit set on the destination only means command, set on the source only means response,
    // and set on both or neither means kNeither.
    for (const Case c : {Case{0xE0, 0x61, kCommand}, Case{0x60, 0xE1, kResponse},
                         Case{0xE0, 0xE1, kNeither}, Case{0x60, 0x61, kNeither}}) {
        SCOPED_TRACE(testing::Message()
                     << std::hex << int{c.destination_ssid} << " " << int{c.source_ssid});
        const auto record = parse_raw_frame(air("G8XYZ", c.destination_ssid) +
                                            air("G4ABC", c.source_ssid) + Bytes{kUA | kPollFinal});
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(record->header.command_response, c.expected);
        // With no PID byte, the header's pid reads 0.
        EXPECT_EQ(record->header.pid, 0);  // a UA has none; the byte count is all address
    }
}

TEST(FrameParseTest, ABuiltFrameParsesBackToTheSameRecord) {
    FrameHeader header;
    header.destination = field("G8XYZ", 0x0E);
    header.source = field("G4ABC", 0x1E);
    // SSID byte 2 × i holds SSID i. The first four digipeaters are marked repeated, so both states
    // of the flag are checked on the way back.
    for (int i = 0; i < kMaxDigipeaters; ++i) {
        header.digipeaters[i] = field(std::string("DIGI") + static_cast<char>('1' + i),
                                      static_cast<std::uint8_t>(2 * i));
        header.repeated[i] = i < 4 ? 0x80 : 0;
    }
    header.digipeater_count = kMaxDigipeaters;
    header.control = 0xBC;  // I, N(R) 5, N(S) 6, poll
    header.pid = kPidNoLayer3;
    // A full-length data field checks that the largest allowed frame survives the round trip.
    const Bytes data = counting_bytes(kMaxDataLength);
    header.data_length = kMaxDataLength;

    struct Case {
        std::uint8_t sent, received;
    };
    // "Neither" cannot be sent: the frame goes out marked as a response.
    for (const Case c :
         {Case{kCommand, kCommand}, Case{kResponse, kResponse}, Case{kNeither, kResponse}}) {
        SCOPED_TRACE(static_cast<int>(c.sent));
        header.command_response = c.sent;
        const auto record = parse_raw_frame(build_raw_frame(header, data, 1).bytes);
        ASSERT_TRUE(record.has_value());
        FrameHeader expected = header;
        expected.command_response = c.received;
        EXPECT_EQ(record->header, expected);
        EXPECT_EQ(record->data, data);
    }
}

struct RejectCase {
    std::string name;
    Bytes bytes;
    bool accepted;
};

// Destination, source and `digipeaters` digipeater fields; the extension bit on the last unless
// the address field is meant to run on.
Bytes address_field(int digipeaters, bool ended = true) {
    // The source's 0x60 leaves the C bit on the destination alone, so the field reads as a
    // command. With no digipeaters the field is exactly 14 bytes.
    Bytes bytes = air("G8XYZ", 0xE0) + air("G4ABC", 0x60);
    for (int i = 0; i < digipeaters; ++i)
        bytes = bytes + air(std::string("D") + static_cast<char>('A' + i), 0x60);
    // The last byte is the last field's SSID byte, the only place the extension bit may be set.
    if (ended) bytes.back() |= kExtensionBit;
    return bytes;
}

void PrintTo(const RejectCase& c, std::ostream* out) {
    *out << c.name;
}

class FrameRejectTest : public ::testing::TestWithParam<RejectCase> {};

TEST_P(FrameRejectTest, AcceptsOrDrops) {
    EXPECT_EQ(parse_raw_frame(GetParam().bytes).has_value(), GetParam().accepted);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FrameRejectTest,
    ::testing::Values(
        RejectCase{"FourteenBytes", address_field(0), false},
        RejectCase{"FifteenByteRR", address_field(0) + Bytes{kRR}, true},
        RejectCase{"SixDigipeaters", address_field(6) + Bytes{kSABM}, true},
        RejectCase{"SevenDigipeaters", address_field(7) + Bytes{kSABM}, false},
        RejectCase{"AddressRunsPastTheEnd", address_field(1, false) + Bytes{kSABM, 0, 0}, false},
        RejectCase{"NoControlByte", address_field(1), false},
        RejectCase{"IFrameWithoutPid", address_field(0) + Bytes{0x00}, false},
        RejectCase{"UiFrameWithoutPid", address_field(0) + Bytes{kUI | kPollFinal}, false},
        RejectCase{"UiWith256DataBytes",
                   address_field(0) + Bytes{kUI, kPidNoLayer3} + counting_bytes(256), true},
        RejectCase{"UiWith257DataBytes",
                   address_field(0) + Bytes{kUI, kPidNoLayer3} + counting_bytes(257), false}),
    [](const auto& info) { return info.param.name; });

// --- paths ---

struct PathCase {
    std::string_view text;
    std::string_view canonical;  // empty: refused
};

void PrintTo(const PathCase& c, std::ostream* out) {
    *out << '"' << c.text << "\" -> \"" << c.canonical << '"';
}

class PathParseTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(PathParseTest, SetsDestinationAndDigipeatersOrLeavesTheHeaderAlone) {
    const PathCase& c = GetParam();
    FrameHeader before;
    // Starts from a full path with six digipeaters and set repeated flags, so a refused path that
    // changed any of them would be caught.
    ASSERT_EQ(parse_path("Q1ZZZ-9 VIA R1,R2,R3,R4,R5,R6", before), 0);
    before.source = field("G4ABC", 0x60);
    before.repeated = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};
    before.control = kSABM;
    before.pid = kPidNoLayer3;
    FrameHeader header = before;

    const int result = parse_path(c.text, header);

    if (c.canonical.empty()) {
        EXPECT_NE(result, 0);
        EXPECT_EQ(header, before);
        return;
    }
    ASSERT_EQ(result, 0);
    EXPECT_EQ(path_text(header), c.canonical);
    for (int i = 0; i < header.digipeater_count; ++i)
        EXPECT_EQ(header.digipeaters[i][6] & kReservedBits, kReservedBits) << i;
    // A new path starts with no digipeater marked repeated.
    EXPECT_EQ(header.repeated, (std::array<std::uint8_t, kDigipeaterRoom>{}));
    // Only the path changes.
    FrameHeader rest = header;
    rest.destination = before.destination;
    rest.digipeaters = before.digipeaters;
    rest.repeated = before.repeated;
    rest.digipeater_count = before.digipeater_count;
    EXPECT_EQ(rest, before);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PathParseTest,
    ::testing::Values(PathCase{"G4ABC", "G4ABC"}, PathCase{"g4abc v g8xyz", "G4ABC VIA G8XYZ"},
                      PathCase{"G4ABC VIA A,B,C", "G4ABC VIA A,B,C"},
                      PathCase{"g4abc-3  Via   a-1,,b , c ", "G4ABC-3 VIA A-1,B,C"},
                      PathCase{"G4ABC via A,B,C,D,E,F", "G4ABC VIA A,B,C,D,E,F"},
                      PathCase{"G4ABC X G8XYZ", ""}, PathCase{"G4ABC via A,B,C,D,E,F,G", ""},
                      PathCase{"G4ABC via A,TOOLONG1", ""}, PathCase{"G4ABC-16", ""},
                      PathCase{"", ""}, PathCase{" , ", ""}));

TEST(PathTest, DigipeatersFromTextGetTheReservedBitsAndTheirSsid) {
    FrameHeader header;
    ASSERT_EQ(parse_path("G4ABC VIA WIDE2-2", header), 0);
    // The destination and digipeaters from text get the reserved bits: WIDE2-2 is 0x60 | 0x04 =
    // 0x64.
    EXPECT_EQ(header.destination, field("G4ABC", 0x60));
    EXPECT_EQ(header.digipeaters[0], field("WIDE2", 0x64));
    EXPECT_EQ(header.digipeater_count, 1);
}

TEST(PathTest, ReversePathSwapsTheEndsAndReversesTheDigipeaters) {
    FrameHeader received;
    received.destination = field("G8XYZ", 0x02);
    received.source = field("G4ABC", 0x04);
    received.digipeaters[0] = field("ONE", 0x00);
    received.digipeaters[1] = field("TWO", 0x06);
    received.digipeaters[2] = field("THREE", 0x00);
    received.repeated = {0x80, 0x80, 0x80, 0, 0, 0, 0};
    received.digipeater_count = 3;
    received.command_response = kCommand;
    received.control = kSABM;

    FrameHeader reply;
    reply.control = kUA;
    reply.pid = kPidNoLayer3;
    reverse_path(reply, received);

    // The reply goes to the received source, G4ABC with SSID byte 0x04, which is SSID 2. It comes
    // from the received destination, and lists the digipeaters in reverse order.
    EXPECT_EQ(path_text(reply), "G4ABC-2 VIA THREE,TWO-3,ONE");
    EXPECT_EQ(reply.source, received.destination);
    EXPECT_EQ(reply.digipeaters[1], received.digipeaters[1]);
    // The repeated flags are cleared, so the reply starts its trip unrepeated.
    EXPECT_EQ(reply.repeated, (std::array<std::uint8_t, kDigipeaterRoom>{}));
    EXPECT_EQ(reply.control, kUA);
    EXPECT_EQ(reply.pid, kPidNoLayer3);

    // In place: the record answered is the record received.
    reverse_path(received, received);
    EXPECT_EQ(path_text(received), "G4ABC-2 VIA THREE,TWO-3,ONE");
    EXPECT_EQ(received.source, field("G8XYZ", 0x02));
}

}  // namespace
}  // namespace korvax::ax25
