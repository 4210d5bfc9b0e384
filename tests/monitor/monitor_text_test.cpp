/*
 * Tests monitor_frame, which parses raw AX.25 bytes into a monitor line: port, path with repeated
 * digipeaters starred, an optional time stamp, and the frame kind with command/response,
 * poll/final and sequence numbers, followed by data lines. monitor_data_lines renders the data
 * under MonitorSwitches, dropping screen controls, replacing binary data with its length, and
 * expanding compressed data after a ratio line. MonitorPair filters parsed frames down to the new
 * data passed between two stations. raw_frame builds the bytes so that every header field can be
 * set, including a form the frame builder does not send.
 */
#include "monitor/monitor_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ax25/callsign.h"
#include "ax25/compression.h"
#include "ax25/frame.h"

namespace {

using namespace korvax;
using namespace korvax::monitor;

using Bytes = std::vector<std::uint8_t>;

// Copies the text bytes unchanged, so control and high bytes reach the frame data as written.
Bytes bytes_of(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// One digipeater for raw_frame; repeated sets its header slot to 0x80, which the monitor shows as
// a star after the call.
struct Digi {
    const char* call;
    bool repeated;
};

// The raw bytes of a frame from `from` to `to`. `cr` kNeither is laid out as a command and then
// has the C bit of the destination taken away, since the frame builder never sends that form.
Bytes raw_frame(std::string_view from, std::string_view to, std::uint8_t control, std::uint8_t cr,
                std::uint8_t pid, const Bytes& data, std::initializer_list<Digi> digis = {}) {
    ax25::FrameHeader header;
    EXPECT_EQ(ax25::text_to_field(header.source, from), 0);
    EXPECT_EQ(ax25::text_to_field(header.destination, to), 0);
    for (const Digi& digi : digis) {
        // Digipeaters are appended in the given order, the header count growing with each.
        const int i = header.digipeater_count++;
        EXPECT_EQ(ax25::text_to_field(header.digipeaters[i], digi.call), 0);
        header.repeated[i] = digi.repeated ? 0x80 : 0;
    }
    header.control = control;
    header.command_response = cr == ax25::kNeither ? std::uint8_t{ax25::kCommand} : cr;
    header.pid = pid;
    header.data_length = static_cast<std::int32_t>(data.size());
    Bytes bytes = ax25::build_raw_frame(header, data, 0).bytes;
    // Index 6 is the last byte of the seven-byte destination address.
    if (cr == ax25::kNeither) bytes[6] &= 0x7F;
    return bytes;
}

// Takes the bytes by value so each case changes its own copy; used below to put a form feed, in
// address form, at index 8, the second source character, which prints as a dot.
Bytes with_byte(Bytes bytes, std::size_t index, std::uint8_t value) {
    bytes[index] = value;
    return bytes;
}

// I-frame control: N(R) in bits 5 to 7, P/F in bit 4, N(S) in bits 1 to 3, bit 0 clear;
// i_control(3, 2, true) is 0x60 | 0x10 | 0x04 = 0x74.
constexpr std::uint8_t i_control(int nr, int ns, bool pf) {
    return static_cast<std::uint8_t>(nr << 5 | (pf ? 0x10 : 0) | ns << 1);
}
constexpr std::uint8_t s_control(std::uint8_t kind, int nr, bool pf) {
    return static_cast<std::uint8_t>(nr << 5 | (pf ? 0x10 : 0) | kind);
}
// U-frame control: only the P/F bit is added to the kind.
constexpr std::uint8_t u_control(std::uint8_t kind, bool pf) {
    return static_cast<std::uint8_t>(kind | (pf ? 0x10 : 0));
}

// Monitors the bytes as heard and returns the full text, or a marker that no expected string
// contains, so a parse failure shows as a mismatch rather than a dereference of an empty result.
std::string text_of(const Bytes& bytes, int port = 0, const MonitorSwitches& switches = {},
                    std::time_t now = 0) {
    const auto frame = monitor_frame(bytes, port, FrameDirection::kHeard, switches, now);
    return frame ? frame->text() : "<no text>";
}

// Short names for the command/response forms used in the case tables.
constexpr auto C = ax25::kCommand;
constexpr auto R = ax25::kResponse;
constexpr auto N = ax25::kNeither;

// One table row: a label for failure messages, the raw bytes, the port to monitor them on and the
// expected text.
struct FrameCase {
    const char* name;
    Bytes bytes;
    int port;
    const char* expected;
};

// The cases show P with a command, F with a response and P/F when neither bit marks the frame; PID
// 0xF0 is not named, 0xCF shows as NET/ROM and others as unpadded hex; a colon ends the header
// only when data follow.
TEST(MonitorText, EachKindOfFrameGivesItsHeaderLine) {
    const Bytes hello = bytes_of("Hello\r");
    const FrameCase cases[] = {
        {"I command with poll", raw_frame("G4ABC", "G8XYZ", i_control(3, 2, true), C, 0xF0, hello),
         1, "(1):G4ABC>G8XYZ <I C P R3 S2>:\nHello\n"},
        {"I without P/F", raw_frame("G4ABC-1", "G8XYZ-15", i_control(0, 7, false), C, 0xF0, hello),
         0, "(0):G4ABC-1>G8XYZ-15 <I R0 S7>:\nHello\n"},
        {"RR response with final",
         raw_frame("G8XYZ", "G4ABC", s_control(ax25::kRR, 5, true), R, 0, {}), 2,
         "(2):G8XYZ>G4ABC <RR R F R5>\n"},
        {"RNR", raw_frame("G8XYZ", "G4ABC", s_control(ax25::kRNR, 1, false), R, 0, {}), 0,
         "(0):G8XYZ>G4ABC <RNR R1>\n"},
        {"REJ", raw_frame("G8XYZ", "G4ABC", s_control(ax25::kREJ, 7, false), C, 0, {}), 0,
         "(0):G8XYZ>G4ABC <REJ R7>\n"},
        {"SABM", raw_frame("G4ABC", "G8XYZ", u_control(ax25::kSABM, true), C, 0, {}), 0,
         "(0):G4ABC>G8XYZ <C C P>\n"},
        {"DISC", raw_frame("G4ABC", "G8XYZ", u_control(ax25::kDISC, true), C, 0, {}), 0,
         "(0):G4ABC>G8XYZ <D C P>\n"},
        {"DM", raw_frame("G8XYZ", "G4ABC", u_control(ax25::kDM, true), R, 0, {}), 0,
         "(0):G8XYZ>G4ABC <DM R F>\n"},
        {"UA", raw_frame("G8XYZ", "G4ABC", u_control(ax25::kUA, true), R, 0, {}), 0,
         "(0):G8XYZ>G4ABC <UA R F>\n"},
        {"FRMR", raw_frame("G8XYZ", "G4ABC", u_control(ax25::kFRMR, false), R, 0, {}), 0,
         "(0):G8XYZ>G4ABC <FRMR>\n"},
        {"P/F with neither command nor response",
         raw_frame("G8XYZ", "G4ABC", u_control(ax25::kUA, true), N, 0, {}), 0,
         "(0):G8XYZ>G4ABC <UA P/F>\n"},
        {"a kind this station does not name",
         raw_frame("G8XYZ", "G4ABC", u_control(0xE3, false), C, 0, {}), 0, "(0):G8XYZ>G4ABC <?>\n"},
        {"UI PID 0xF0", raw_frame("G4ABC", "CQ", ax25::kUI, C, 0xF0, bytes_of("Hi all\r")), 0,
         "(0):G4ABC>CQ <UI>:\nHi all\n"},
        {"UI NET/ROM", raw_frame("GB7NOD", "NODES", ax25::kUI, C, 0xCF, bytes_of("BEDNOD\r")), 3,
         "(3):GB7NOD>NODES <UI (NET/ROM)>:\nBEDNOD\n"},
        {"UI other PID", raw_frame("G4ABC", "APRS", ax25::kUI, C, 0xCC, bytes_of("x")), 0,
         "(0):G4ABC>APRS <UI (PID=0xCC)>:\nx\n"},
        {"I with one-digit PID",
         raw_frame("G4ABC", "G8XYZ", i_control(1, 1, false), C, 0x08, bytes_of("x")), 0,
         "(0):G4ABC>G8XYZ <I (PID=0x8) R1 S1>:\nx\n"},
        {"digipeaters with and without repeat",
         raw_frame("G4ABC", "ID", ax25::kUI, C, 0xF0, bytes_of("Node\r"),
                   {{"RELAY", true}, {"WIDE2-2", false}}),
         0, "(0):G4ABC>ID,RELAY*,WIDE2-2 <UI>:\nNode\n"},
        {"a control character in a callsign",
         with_byte(raw_frame("G4ABC", "G8XYZ", ax25::kUI, C, 0xF0, {}), 8, '\f' << 1), 0,
         "(0):G.ABC>G8XYZ <UI>\n"},
        {"six digipeaters",
         raw_frame("G4ABC", "G8XYZ", s_control(ax25::kRR, 2, true), C, 0, {},
                   {{"D1", true},
                    {"D2", true},
                    {"D3", true},
                    {"D4", false},
                    {"D5", false},
                    {"D6-9", false}}),
         0, "(0):G4ABC>G8XYZ,D1*,D2*,D3*,D4,D5,D6-9 <RR C P R2>\n"},
    };
    for (const FrameCase& c : cases) {
        EXPECT_EQ(text_of(c.bytes, c.port), c.expected) << c.name;
    }
}

// Direction is carried on the result without changing the text; the header and data lines are also
// kept apart, and record holds the parsed header.
TEST(MonitorText, SentFramesKeepTheSameTextAndReportTheirDirection) {
    const Bytes frame =
        raw_frame("G4ABC", "G8XYZ", i_control(3, 2, true), C, 0xF0, bytes_of("Hi\r"));
    const auto heard = monitor_frame(frame, 1, FrameDirection::kHeard, {}, 0);
    const auto sent = monitor_frame(frame, 1, FrameDirection::kSent, {}, 0);
    ASSERT_TRUE(heard && sent);
    EXPECT_EQ(heard->direction, FrameDirection::kHeard);
    EXPECT_EQ(sent->direction, FrameDirection::kSent);
    EXPECT_EQ(sent->text(), heard->text());
    EXPECT_EQ(sent->header_line, "(1):G4ABC>G8XYZ <I C P R3 S2>:\n");
    EXPECT_EQ(sent->data_lines, "Hi\n");
    EXPECT_EQ(ax25::field_to_text(sent->record.header.source), "G4ABC");
}

// Rejected: no bytes; fourteen bytes of 0x40, none with the low address-end bit set and no control
// byte after; an address that runs on; and 257 data bytes.
TEST(MonitorText, FramesThatDoNotParseGiveNoText) {
    Bytes no_address_end = raw_frame("G4ABC", "G8XYZ", ax25::kUI, C, 0xF0, bytes_of("x"));
    no_address_end[13] &= 0xFE;  // the source no longer ends the address field
    const Bytes cases[] = {
        {},
        Bytes(14, 0x40),
        no_address_end,
        raw_frame("G4ABC", "G8XYZ", ax25::kUI, C, 0xF0, Bytes(257, 'x')),
    };
    for (const Bytes& bytes : cases) {
        EXPECT_FALSE(monitor_frame(bytes, 0, FrameDirection::kHeard, {}, 0)) << bytes.size();
    }
}

// Sets TZ to UTC for each test and afterwards restores the earlier value or removes it; tzset
// makes the C library take up each change.
class MonitorTimeStamp : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const char* tz = std::getenv("TZ")) saved_ = tz;
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    void TearDown() override {
        if (saved_) {
            ::setenv("TZ", saved_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    // Empty when TZ was unset before the test.
    std::optional<std::string> saved_;
};

// The stamp sits between path and kind, and bst_hours is subtracted: six hours back from 05:57:28
// on the 13th gives 23:57:28 on the 12th, the date following the hour.
TEST_F(MonitorTimeStamp, StampGoesBetweenPathAndKindLessBstHours) {
    const std::time_t now = 1797141448;  // 13 December 2026 05:57:28 UTC
    const Bytes frame =
        raw_frame("G4ABC", "G8XYZ", s_control(ax25::kRR, 1, false), R, 0, {}, {{"RELAY", true}});
    struct {
        MonitorSwitches switches;
        const char* expected;
    } const cases[] = {
        {{.time_stamp = false}, "(0):G4ABC>G8XYZ,RELAY* <RR R1>\n"},
        {{.time_stamp = true}, "(0):G4ABC>G8XYZ,RELAY* [13-12-26  05:57:28] <RR R1>\n"},
        {{.time_stamp = true, .usa_date_order = true},
         "(0):G4ABC>G8XYZ,RELAY* [12/13/26  05:57:28] <RR R1>\n"},
        {{.time_stamp = true, .usa_date_order = true, .bst_hours = 6},
         "(0):G4ABC>G8XYZ,RELAY* [12/12/26  23:57:28] <RR R1>\n"},
        {{.time_stamp = true, .bst_hours = 1},
         "(0):G4ABC>G8XYZ,RELAY* [13-12-26  04:57:28] <RR R1>\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_of(frame, 0, c.switches, now), c.expected);
}

// Default switches throughout; each case is also checked inside a whole UI frame, after its header
// line.
TEST(MonitorData, LinesBreakAtCarriageReturnsAndScreenControlsAreLeftOut) {
    const struct {
        std::string_view data;
        const char* expected;
    } cases[] = {
        {"one\rtwo\r", "one\ntwo\n"},
        {"one\rtwo", "one\ntwo\n"},        // the last line is closed
        {"\r\r", "\n\n"},                  // empty lines stay
        {"a\fb\bc\td\r", "abcd\n"},        // form feed, backspace, tab dropped
        {"one\r\ntwo\r\n", "one\ntwo\n"},  // CR LF is one line end
        {"one\ntwo", "one\ntwo\n"},        // a line feed alone still starts a line
        {"one\r\t", "one\n"},              // bytes not written do not open a new line
        {"\t", "\n"},
        {"caf\xE9\x7F\x01", "caf\xE9\x7F\x01\n"},  // everything else as it is, with MONBIN on
    };
    for (const auto& c : cases) {
        const Bytes data = bytes_of(c.data);
        EXPECT_EQ(monitor_data_lines(0xF0, data, {}), c.expected) << c.data;
        const std::string text =
            text_of(raw_frame("G4ABC", "G8XYZ", ax25::kUI, C, 0xF0, data), 0, {}, 0);
        EXPECT_EQ(text, std::string("(0):G4ABC>G8XYZ <UI>:\n") + c.expected) << c.data;
    }
    EXPECT_EQ(monitor_data_lines(0xF0, {}, {}), "");
}

// With show_binary false, the cases show 0x01, ESC, 0x80 and form feed making the data binary
// while tab, CR, LF, ~ and 0x7F do not; the count is the full length, so text\x1B[0m\r counts
// nine.
TEST(MonitorData, BinaryDataShowOnlyTheirLengthWithMonbinOff) {
    const MonitorSwitches no_binary{.show_binary = false};
    const struct {
        Bytes data;
        std::uint8_t pid;
        const char* expected;
    } cases[] = {
        {Bytes{0x01}, 0xF0, "[BIN 1]\n"},
        {bytes_of("text\x1B[0m\r"), 0xF0, "[BIN 9]\n"},
        {bytes_of("high \x80\r"), 0xCF, "[BIN 7]\n"},
        {bytes_of("form\ffeed"), 0xF0, "[BIN 9]\n"},
        {bytes_of("tab\there\r\nline\n~\x7F\r"), 0xF0, "tabhere\nline\n~\x7F\n"},
        {Bytes{0x01, 0x02}, 0, "[BIN 2]\n"},  // the data of a frame without PID too
    };
    for (const auto& c : cases) {
        EXPECT_EQ(monitor_data_lines(c.pid, c.data, no_binary), c.expected) << c.expected;
    }
    EXPECT_EQ(text_of(raw_frame("G4ABC", "G8XYZ", i_control(0, 0, false), C, 0xF0, Bytes{0x01}), 0,
                      no_binary),
              "(0):G4ABC>G8XYZ <I R0 S0>:\n[BIN 1]\n");
}

// Ninety-nine characters plus CR are 100 bytes coded into 40, so the ratio line reads 100 - 40 *
// 100 / 100 = 60%; the expanded text follows, its CR turned into a line end.
TEST(MonitorData, CompressedFramesShowTheirRatioAndTheExpandedText) {
    std::string text;
    while (text.size() < 99) text += "Weekly net tonight at eight on ";
    text.resize(99);
    text += '\r';
    const Bytes coded = ax25::compress_frame_data(bytes_of(text));
    ASSERT_EQ(coded.size(), 40u);
    const Bytes frame = raw_frame("G4ABC", "G8XYZ", i_control(4, 5, false), C, 0xF1, coded);

    EXPECT_EQ(text_of(frame), "(0):G4ABC>G8XYZ <I (Compress) R4 S5>:\n40 in, 100 out (60%)\n" +
                                  text.substr(0, 99) + "\n");

    // MONCOMP off: the coded bytes as they came, whatever MONBIN says.
    const std::string coded_text(coded.begin(), coded.end());
    // The comparison is with plain PID 0xF0 rendering under default switches, for both values of
    // show_binary.
    for (const bool show_binary : {true, false}) {
        const MonitorSwitches raw{.decompress = false, .show_binary = show_binary};
        EXPECT_EQ(monitor_data_lines(0xF1, coded, raw), monitor_data_lines(0xF0, coded, {}));
    }

    // Coding that lost ground shows a negative saving.
    const Bytes short_coded = ax25::compress_frame_data(bytes_of("ab\r"));
    ASSERT_GT(short_coded.size(), 3u);
    // The coded form is longer than the three bytes it carries, so in * 100 / 3 passes 100 and the
    // saving comes out negative, using integer division.
    const int in = static_cast<int>(short_coded.size());
    const std::string expected_ratio =
        std::to_string(in) + " in, 3 out (" + std::to_string(100 - in * 100 / 3) + "%)\n";
    EXPECT_EQ(monitor_data_lines(0xF1, short_coded, {}), expected_ratio + "ab\n");

    // A stream that does not decode is an empty result: the header promises data, none follow.
    const Bytes cut = Bytes(coded.begin(), coded.begin() + 3);
    ASSERT_FALSE(ax25::decompress_frame_data(cut));
    EXPECT_EQ(text_of(raw_frame("G4ABC", "G8XYZ", i_control(4, 5, false), C, 0xF1, cut)),
              "(0):G4ABC>G8XYZ <I (Compress) R4 S5>:\n");
}

// Pair names match regardless of case. Only data frames between the two calls, in either
// direction, are shown, and data equal to the last data shown is dropped: the repeat at step two
// is dropped although its N(S) differs, while the last step shows again because three came
// between.
TEST(MonitorPairFilter, ShowsOnlyNewDataBetweenThePairInEitherDirection) {
    MonitorPair pair("g4abc", "G8XYZ");
    int ns = 0;
    const auto frame = [&](const char* from, const char* to, std::string_view data) {
        const Bytes bytes =
            data.empty()
                ? raw_frame(from, to, s_control(ax25::kRR, 0, false), R, 0, {})
                : raw_frame(from, to, i_control(0, ns++ & 7, false), C, 0xF0, bytes_of(data));
        return *monitor_frame(bytes, 0, FrameDirection::kHeard, {}, 0);
    };
    const struct {
        const char* from;
        const char* to;
        std::string_view data;
        const char* shown;
    } steps[] = {
        {"G4ABC", "G8XYZ", "one\rtwo\r", "one\ntwo\n"},
        {"G4ABC", "G8XYZ", "one\rtwo\r", ""},  // sent again: not shown twice
        {"G8XYZ", "G4ABC", "", ""},            // no data
        {"G8XYZ", "G4ABC", "three\r", "three\n"},
        {"G4ABC", "G7LMN", "elsewhere\r", ""},
        {"G7LMN", "G8XYZ", "elsewhere\r", ""},
        {"G4ABC-1", "G8XYZ", "another SSID\r", ""},
        {"G8XYZ", "G4ABC", "three\r", ""},               // the other stations did not break the run
        {"G4ABC", "G8XYZ", "one\rtwo\r", "one\ntwo\n"},  // not the last shown: new again
    };
    for (const auto& s : steps) {
        EXPECT_EQ(pair.filter(frame(s.from, s.to, s.data)), s.shown)
            << s.from << ">" << s.to << " " << s.data;
    }
}

}  // namespace
