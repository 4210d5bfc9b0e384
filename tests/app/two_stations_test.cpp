// Two real stations on one channel. Each korvax has a KISS TNC on its own pseudo-terminal and its
// terminal channel on standard input and output; the test is the cable between the two TNCs
// (it passes every byte across and reads the frames on the way) and the keyboard and screen of
// both operators.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ax25/compression.h"
#include "ax25/frame.h"
#include "kiss_test_support.h"
#include "process_wait.h"
#include "station_process.h"
#include "temp_dir.h"

namespace korvax::ax25 {
namespace {

using test_support::Cable;
using test_support::IgnoreSigpipe;
using test_support::Station;
using test_support::TempDir;
using test_support::visible;
using test_support::wait_for_exit;

// Every answer comes well within this, even in a sanitizer build; a received frame is answered
// after the response delay (RESPTIME 10: about a second).
constexpr auto kAnswerWait = std::chrono::seconds(10);

// The data of the I frames in the order of their send numbers, expanded where compressed; a
// frame sent again is taken once.
std::string data_stream(const std::vector<FrameRecord>& frames) {
    std::string stream;
    int next = 0;
    for (const FrameRecord& frame : frames) {
        if (!is_i_frame(frame.header.control) || send_sequence(frame.header.control) != next)
            continue;
        next = (next + 1) & 7;
        std::vector<std::uint8_t> data = frame.data;
        if (frame.header.pid == kPidCompressed) data = decompress_frame_data(frame.data).value();
        stream.append(data.begin(), data.end());
    }
    return stream;
}

const FrameRecord* i_frame_carrying(const std::vector<FrameRecord>& frames, std::string_view text) {
    for (const FrameRecord& frame : frames) {
        if (!is_i_frame(frame.header.control)) continue;
        std::vector<std::uint8_t> data = frame.data;
        if (frame.header.pid == kPidCompressed)
            data = decompress_frame_data(frame.data).value_or(std::vector<std::uint8_t>{});
        if (std::string_view(reinterpret_cast<const char*>(data.data()), data.size()) == text)
            return &frame;
    }
    return nullptr;
}

class TwoStationsTest : public ::testing::Test {
  protected:
    IgnoreSigpipe sigpipe_ignored;
    TempDir dir;
    Station a{"a", "G1AAA"};
    Station b{"b", "G2BBB"};
    Cable cable{a, b, {.answer_wait = kAnswerWait, .step_ms = 50}};

    void SetUp() override {
        b.mailbox_channels = 1;
        b.node_pairs = 1;
        ASSERT_NO_FATAL_FAILURE(cable.start_both(dir));
    }

    ::testing::AssertionResult await(Station& station, std::string_view text) {
        return cable.await(station, station.screen, text);
    }
    std::string transcript() const { return cable.transcript(); }

    // SIGTERM ends a station in order; what it still writes is read to the end.
    void stop(Station& station) {
        ASSERT_EQ(::kill(station.pid, SIGTERM), 0);
        EXPECT_EQ(wait_for_exit(station.pid, std::chrono::seconds(10)), 0) << transcript();
        station.pid = -1;
        station.line_open = false;
        const auto give_up = std::chrono::steady_clock::now() + kAnswerWait;
        while ((station.screen.fd >= 0 || station.banners.fd >= 0) &&
               std::chrono::steady_clock::now() < give_up)
            cable.pump(100);
    }
};

TEST_F(TwoStationsTest, ConnectTalkCompressGoTransparentAndDisconnect) {
    const std::string ctrl_c(1, '\x03');  // COMMAND
    // Connect: B's terminal channel takes the call (CONOK is on), both go to converse mode.
    a.type("c G2BBB\n");
    ASSERT_TRUE(await(a, "\r*** CONNECTED to G2BBB\r"));
    ASSERT_TRUE(await(b, "\r*** CONNECTED to G1AAA\r"));
    ASSERT_FALSE(a.sent.empty());
    EXPECT_EQ(frame_kind(a.sent.front().header.control), kSABM);
    EXPECT_EQ(field_to_text(a.sent.front().header.source), "G1AAA");
    EXPECT_EQ(field_to_text(a.sent.front().header.destination), "G2BBB");
    ASSERT_FALSE(b.sent.empty());
    EXPECT_EQ(frame_kind(b.sent.front().header.control), kUA);

    // Converse: a line goes out as it ends.
    a.type("hello from A\n");
    ASSERT_TRUE(await(b, "hello from A\r"));
    b.type("hello from B\n");
    ASSERT_TRUE(await(a, "hello from B\r"));

    // Compression: A turns it on, B follows as the first compressed frame arrives.
    const std::string long_a(100, 'a');
    std::string long_b;
    while (long_b.size() < 100) long_b += "abc";
    a.type(ctrl_c);
    ASSERT_TRUE(await(a, "cmd:"));
    a.type("COMPRESS ON\n");
    ASSERT_TRUE(await(a, "COMPRESS was OFF\r"));
    a.type("k\n" + long_a + "\n");
    ASSERT_TRUE(await(b, long_a + "\r"));
    const FrameRecord* packed = i_frame_carrying(a.sent, long_a + "\r");
    ASSERT_NE(packed, nullptr) << transcript();
    EXPECT_EQ(packed->header.pid, kPidCompressed);
    EXPECT_LT(packed->data.size(), long_a.size());

    b.type(ctrl_c + "COMPRESS\n");
    ASSERT_TRUE(await(b, "COMPRESS ON\r"));
    b.type("k\n" + long_b + "\n");
    ASSERT_TRUE(await(a, long_b + "\r"));
    packed = i_frame_carrying(b.sent, long_b + "\r");
    ASSERT_NE(packed, nullptr) << transcript();
    EXPECT_EQ(packed->header.pid, kPidCompressed);

    // Transparent mode: a single Ctrl-C is data; three at the start of a packet are the way
    // back to command mode and never leave the station.
    a.type(ctrl_c);
    ASSERT_TRUE(await(a, "cmd:"));
    a.type("trans\nx\x03y\n");
    ASSERT_TRUE(await(b, "x\x03y\r"));
    a.type(ctrl_c + ctrl_c + ctrl_c);
    ASSERT_TRUE(await(a, "cmd:"));

    // Disconnect from command mode; both ends see the link end.
    a.type("d\n");
    ASSERT_TRUE(await(a, "\r*** DISCONNECTED\r"));
    ASSERT_TRUE(await(b, "\r*** DISCONNECTED\r"));
    ASSERT_FALSE(a.sent.empty());
    EXPECT_EQ(frame_kind(a.sent.back().header.control), kDISC);
    EXPECT_EQ(frame_kind(b.sent.back().header.control), kUA);

    stop(a);
    stop(b);

    // All A put into I frames is what was typed in converse and transparent mode, once each.
    EXPECT_EQ(visible(data_stream(a.sent)), visible("hello from A\r" + long_a + "\r" + "x\x03y\r"));
    const std::string from_b = data_stream(b.sent);
    EXPECT_TRUE(from_b.ends_with("hello from B\r" + long_b + "\r")) << visible(from_b);
    // Only the Ctrl-C sent as data reached B's screen.
    EXPECT_EQ(std::count(b.screen.text.begin(), b.screen.text.end(), '\x03'), 1) << transcript();
    for (const Station* station : {&a, &b}) {
        // Lines typed together with CONVERS or TRANS went over the link, none to the
        // command interpreter.
        EXPECT_EQ(station->screen.text.find("?EH"), std::string::npos) << transcript();
        // Standard output carries the channel alone.
        EXPECT_EQ(station->screen.text.find("KORVAX stopped"), std::string::npos)
            << station->name << "\n"
            << transcript();
        EXPECT_NE(station->banners.text.find("KORVAX stopped."), std::string::npos)
            << station->name << "\n"
            << transcript();
    }
}

// A caller on the air logs on to the other station's mailbox (MyPMS, its call with -1): the
// system identifier, the greeting, the name question asked again for a name too short, the
// prompt, and B logs off and ends the link.
TEST_F(TwoStationsTest, ACallerLogsOnToTheMailboxAndLogsOffWithB) {
    a.type("c G2BBB-1\n");
    ASSERT_TRUE(await(a, "\r*** CONNECTED to G2BBB-1\r"));
    ASSERT_TRUE(await(a, "[KORVAX-2.00-BFHM$]\r\r"));
    ASSERT_TRUE(await(a, "\rWelcome G1AAA to KORVAX\r"));
    ASSERT_TRUE(await(a, "\rYou are a new user so please tell me your name >\r"));
    a.type("Al\n");
    ASSERT_TRUE(await(a, "\rYou are a new user so please tell me your name >\r"));
    a.type("Alan\n");
    ASSERT_TRUE(await(a, "\r>\r"));
    // The sample station answers help: the command list and a topic.
    a.type("H\n");
    ASSERT_TRUE(await(a, "\r\rMailbox commands"));
    ASSERT_TRUE(await(a, "\r>\r"));
    a.type("? l\n");
    ASSERT_TRUE(await(a, "\r\rListing messages:\r"));
    ASSERT_TRUE(await(a, "\r>\r"));
    a.type("B\n");
    ASSERT_TRUE(await(a, "\r*** DISCONNECTED\r"));
    stop(a);
    stop(b);
    const std::string log = dir.read("b/pms/pms.log");
    EXPECT_NE(log.find("G1AAA - Logon by G1AAA (Alan)\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("G1AAA - Logged off\r\n"), std::string::npos) << log;
    // One user of 75 bytes, not the sysop: the sysop's call is G2BBB.
    const std::string users = dir.read("b/pms/pms.usr");
    ASSERT_EQ(users.size(), 75u);
    EXPECT_EQ(users.substr(0, 6), std::string("G1AAA\0", 6));
    EXPECT_EQ(users[49] & 1, 0);
}

// A station that stops takes its links down first: the node's caller is told at once instead
// of retrying a station that has gone.
TEST_F(TwoStationsTest, AStationThatStopsDisconnectsItsCallersFirst) {
    a.type("c G2BBB-7\n");
    ASSERT_TRUE(await(a, "\r*** CONNECTED to G2BBB-7\r"));
    ASSERT_TRUE(await(a, "Welcome to the KORVAX node.\r"));
    ASSERT_EQ(::kill(b.pid, SIGTERM), 0);
    ASSERT_TRUE(await(a, "\r*** DISCONNECTED\r"));
    const bool disc_sent = std::any_of(b.sent.begin(), b.sent.end(), [](const FrameRecord& frame) {
        return frame_kind(frame.header.control) == kDISC &&
               field_to_text(frame.header.destination) == "G1AAA";
    });
    EXPECT_TRUE(disc_sent) << transcript();
    // B ends once A's answer has reached it (or its short deadline has passed).
    const auto give_up = std::chrono::steady_clock::now() + kAnswerWait;
    int status = 0;
    pid_t ended = 0;
    while ((ended = ::waitpid(b.pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < give_up)
        cable.pump(50);
    ASSERT_EQ(ended, b.pid) << "B never ended\n" << transcript();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << transcript();
    b.pid = -1;
    b.line_open = false;
    stop(a);
}

// The node of the real program: its greeting from the sample station, the users list, the
// conference and back, the mailbox and back, the file server and back, and the farewell.
TEST_F(TwoStationsTest, ACallerUsesTheNodeTheConferenceAndTheMailboxBehindIt) {
    a.type("resptime 0\nc G2BBB-7\n");
    ASSERT_TRUE(await(a, "\r*** CONNECTED to G2BBB-7\r"));
    ASSERT_TRUE(await(a, "Welcome to the KORVAX node.\r"));
    a.type("u\n");
    ASSERT_TRUE(await(a, "Channel 0 : (0):G1AAA     on Node\r"));
    a.type("conf\n");
    ASSERT_TRUE(await(a, "Welcome to the conference."));
    a.type("/who\n");
    ASSERT_TRUE(await(a, "User G1AAA  on channel 0\r"));
    a.type("/bye\n");
    ASSERT_TRUE(await(a, "Returned to node\r"));
    a.type("pms\n");
    ASSERT_TRUE(await(a, "\rYou are a new user so please tell me your name >\r"));
    a.type("Alan\n");
    ASSERT_TRUE(await(a, "\r>\r"));
    a.type("B\n");  // leaves the mailbox, not the node
    ASSERT_TRUE(await(a, "Returned to node\r"));
    // The file server knows him by the name he gave the mailbox.
    a.type("yapp\n");
    ASSERT_TRUE(await(a, "\rWelcome Alan to KORVAX\r\rYAPP>\r"));
    a.type("w\n");
    ASSERT_TRUE(await(a, "MAIN Y N General files"));
    a.type("b\n");
    ASSERT_TRUE(await(a, "Returned to node\r"));
    a.type("b\n");
    ASSERT_TRUE(await(a, "73, thanks for calling.\r"));
    ASSERT_TRUE(await(a, "\r*** DISCONNECTED\r"));
    stop(a);
    stop(b);
    const std::string log = dir.read("b/pms/pms.log");
    EXPECT_NE(log.find("G1AAA - Logon by G1AAA (Alan)\r\n"), std::string::npos) << log;
    const std::string yapp_log = dir.read("b/yapp.log");
    EXPECT_NE(yapp_log.find("G1AAA - Logon by G1AAA\r\n"), std::string::npos) << yapp_log;
}

// Over the air, a caller sends the sysop a message, finds it in the list, reads it and kills
// it; the message file is on the mailbox's disk with its routing line.
TEST_F(TwoStationsTest, ACallerSendsListsReadsAndKillsAMessage) {
    a.type("resptime 0\nc G2BBB-1\n");
    ASSERT_TRUE(await(a, "\rYou are a new user so please tell me your name >\r"));
    a.type("Alan\n");
    ASSERT_TRUE(await(a, "\r>\r"));
    a.type("S G2BBB\n");
    ASSERT_TRUE(await(a, "Subject:"));
    a.type("Sked on Sunday\n");
    ASSERT_TRUE(await(a, "\rEnter Text - Ctrl Z or /ex to end\r"));
    a.type("Hello, 14.230 at 10 UTC?\n73 Alan\n/ex\n");
    ASSERT_TRUE(await(a, "\rMessage 1 saved\r"));
    a.type("L\n");
    ASSERT_TRUE(await(a, "Sked on Sunday\r"));
    a.type("R 1\n");
    ASSERT_TRUE(await(a, "Subject : Sked on Sunday\r"));
    ASSERT_TRUE(await(a, "Hello, 14.230 at 10 UTC?\r73 Alan\r"));
    a.type("K 1\n");
    ASSERT_TRUE(await(a, "\rMessage 1 killed\r"));
    a.type("B\n");
    ASSERT_TRUE(await(a, "\r*** DISCONNECTED\r"));
    stop(a);
    stop(b);
    const std::string message = dir.read("b/pms/mail/msg00001.txt");
    EXPECT_EQ(message.rfind("R:", 0), 0u) << visible(message);
    EXPECT_NE(message.find("\r\nHello, 14.230 at 10 UTC?\r\n73 Alan\r\n\x1a"), std::string::npos)
        << visible(message);
}

// B's sysop set up forwarding with A (a forward list): A's operator leaves a message for B's
// sysop at A's mailbox, then gives A's system identifier at the prompt and takes the message
// back with the plain protocol. B kills it only once A has spoken again after the text.
TEST_F(TwoStationsTest, APartnerTakesItsMailWithThePlainProtocol) {
    std::filesystem::create_directories(dir.path() / "b/pms/forward");
    dir.write("b/pms/forward/G1AAA.lst", "G1AAA\r\n");
    a.type("resptime 0\nc G2BBB-1\n");
    ASSERT_TRUE(await(a, "\rYou are a new user so please tell me your name >\r"));
    a.type("Alan\n");
    ASSERT_TRUE(await(a, "\r>\r"));
    a.type("S G2BBB @ G1AAA\n");
    ASSERT_TRUE(await(a, "Subject:"));
    a.type("Waiting for the BBS\n");
    ASSERT_TRUE(await(a, "\rEnter Text - Ctrl Z or /ex to end\r"));
    a.type("Forwarded back to A.\n/ex\n");
    ASSERT_TRUE(await(a, "\rMessage 1 saved\r"));
    a.type("[KORVAX-2.00-HM$]\n");
    ASSERT_TRUE(await(a, "\r>\r"));
    a.type("F>\n");
    ASSERT_TRUE(await(a, "SP G2BBB @ G1AAA < G1AAA $1_G2BBB\r"));
    a.type("OK\n");
    ASSERT_TRUE(await(a, "Waiting for the BBS\r"));
    ASSERT_TRUE(await(a, "Forwarded back to A.\r"));
    a.type("F>\n");
    ASSERT_TRUE(await(a, "*** DONE\r>\r"));
    a.type("B\n");
    ASSERT_TRUE(await(a, "\r*** DISCONNECTED\r"));
    stop(a);
    stop(b);
    const std::string log = dir.read("b/pms/pms.log");
    EXPECT_NE(log.find("G1AAA - Enter mail transfer\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("G1AAA - Forwarded and killed message 1\r\n"), std::string::npos) << log;
}

// A station on the air with six blanks for its callsign (SSID 5) calls B's mailbox: the test
// plays it on B's line. It is told in one line and disconnected; it never becomes anybody, least
// of all the sysop.
TEST_F(TwoStationsTest, AStationWithoutACallsignIsRefusedByTheMailbox) {
    const CallsignField blank = {0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x6A};
    CallsignField mailbox{};
    ASSERT_EQ(text_to_field(mailbox, "G2BBB-1"), 0);
    auto send = [&](std::uint8_t control, CommandResponse kind) {
        FrameHeader header;
        header.destination = mailbox;
        header.source = blank;
        header.command_response = kind;
        header.control = control;
        const RawFrame raw = build_raw_frame(header, {}, 0);
        const testing::KissBytes kiss = testing::kiss_encode(raw.bytes);
        ASSERT_TRUE(test_support::write_all(
            b.line.master(),
            std::string_view(reinterpret_cast<const char*>(kiss.data()), kiss.size())));
    };
    // Waits until B has sent a frame of `kind` to the blank call; its position in b.sent.
    auto await_frame = [&](auto is_kind) -> std::optional<std::size_t> {
        const auto give_up = std::chrono::steady_clock::now() + kAnswerWait;
        for (std::size_t next = 0;;) {
            for (; next < b.sent.size(); ++next)
                if (same_address(b.sent[next].header.destination, blank) &&
                    is_kind(b.sent[next].header.control))
                    return next;
            if (std::chrono::steady_clock::now() > give_up) return std::nullopt;
            cable.pump(50);
        }
    };

    send(kSABM | kPollFinal, kCommand);
    ASSERT_TRUE(await_frame([](std::uint8_t c) { return frame_kind(c) == kUA; })) << transcript();
    const auto sorry = await_frame([](std::uint8_t c) { return is_i_frame(c); });
    ASSERT_TRUE(sorry) << transcript();
    EXPECT_EQ(data_stream({b.sent[*sorry]}), "Sorry, your callsign is not valid here\r");
    send(static_cast<std::uint8_t>(kRR | (1 << 5)), kResponse);
    ASSERT_TRUE(await_frame([](std::uint8_t c) { return frame_kind(c) == kDISC; })) << transcript();
    send(kUA | kPollFinal, kResponse);
    stop(a);
    stop(b);

    EXPECT_EQ(visible(data_stream(b.sent)).find("KORVAX-"), std::string::npos) << transcript();
    const std::string log = dir.read("b/pms/pms.log");
    EXPECT_NE(log.find(" : -5 - Refused: not a callsign\r\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Logon by"), std::string::npos) << log;
    EXPECT_EQ(dir.read("b/pms/pms.usr").size(), 0u) << "nobody registered";
}

}  // namespace
}  // namespace korvax::ax25
