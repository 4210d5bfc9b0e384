// The TNC's TCP connections: the telnet byte rules on their own, then a terminal channel that
// opens a connection with TELNET to a small peer on loopback and is worked as over a link.
#include "tnc/telnet_stream.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "tcp_test_server.h"
#include "test_calls.h"
#include "tnc/tnc.h"

namespace korvax::ax25 {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test_support::TcpTestServer;

// Copies text into bytes, both to compare with what the peer received and to send through the
// channel.
Bytes bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

TEST(TelnetDecoderTest, TakesDataOutOfTheTelnetStreamAndRefusesEveryOption) {
    struct Case {
        const char* what;
        Bytes in;
        Bytes data;
        Bytes replies;
    };
    // Every option is refused: DO gets WONT and WILL gets DONT for the same option, and WONT or
    // DONT get no reply at all.
    const Case cases[] = {
        {"doubled IAC is one data byte", {'a', 0xFF, 0xFF, 'b'}, {'a', 0xFF, 'b'}, {}},
        {"DO is refused with WONT", {0xFF, 253, 1, 'x'}, {'x'}, {0xFF, 252, 1}},
        {"WILL is refused with DONT", {0xFF, 251, 3}, {}, {0xFF, 254, 3}},
        {"WONT and DONT need no answer", {0xFF, 252, 1, 0xFF, 254, 0, 'y'}, {'y'}, {}},
        {"subnegotiation is dropped, IAC IAC inside too",
         {'a', 0xFF, 250, 24, 0xFF, 0xFF, 1, 0xFF, 240, 'b'},
         {'a', 'b'},
         {}},
        {"NOP and GA vanish", {'a', 0xFF, 241, 0xFF, 249, 'b'}, {'a', 'b'}, {}},
        {"line ends and NUL stay as data",
         {'\r', 0, '\r', '\n', 0xFF, 0xFF, '\r'},
         {'\r', 0, '\r', '\n', 0xFF, '\r'},
         {}},
    };
    for (const Case& c : cases) {
        Bytes data, replies;
        // A single feed takes the whole input, with data and replies appended to separate outputs.
        TelnetDecoder whole;
        whole.feed(c.in, data, replies);
        EXPECT_EQ(data, c.data) << c.what;
        EXPECT_EQ(replies, c.replies) << c.what;
        // A command cut anywhere between two reads decodes the same.
        Bytes piecewise, piecewise_replies;
        TelnetDecoder bytewise;
        // Each byte is fed as a one-byte span, so IAC, the command and the option arrive in
        // separate calls.
        for (std::uint8_t byte : c.in) bytewise.feed({&byte, 1}, piecewise, piecewise_replies);
        EXPECT_EQ(piecewise, c.data) << c.what << " byte by byte";
        EXPECT_EQ(piecewise_replies, c.replies) << c.what << " byte by byte";
    }
}

TEST(TelnetDecoderTest, EscapedBytesDecodeToThemselves) {
    Bytes all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
    // Three more 0xFF bytes on the end test escaping where IACs sit side by side.
    all.insert(all.end(), {0xFF, 0xFF, 0xFF});
    const Bytes escaped = telnet_escape(all);
    // The one 0xFF in the 0 to 255 run plus these three are each doubled, which adds four bytes.
    EXPECT_EQ(escaped.size(), all.size() + 4);
    Bytes data, replies;
    TelnetDecoder decoder;
    decoder.feed(escaped, data, replies);
    EXPECT_EQ(data, all);
    EXPECT_TRUE(replies.empty());
}

// A station without ports: channel 0, a mailbox channel and two terminal channels.
class TelnetChannelTest : public ::testing::Test {
  protected:
    TelnetChannelTest() {
        link.create_channels(1, 2, 256, "Welcome");
        tnc.install();
    }

    // Channel 2 is the first terminal channel, after channel 0 and mailbox channel 1.
    Channel& terminal() { return link.channel(2); }

    // Empties the terminal channel's receive ring, where the station's replies and the peer's data
    // arrive, and keeps a copy in received for later searches.
    std::string drain() {
        std::string text;
        for (int c; (c = terminal().receive_ring.get()) >= 0;) text.push_back(static_cast<char>(c));
        received += text;
        return text;
    }
    // Draining first means the returned text holds only the reply to this line; a result of -1
    // from run_command fails the test.
    std::string command(const std::string& line) {
        drain();
        EXPECT_NE(tnc.run_command(terminal(), line), -1) << line;
        return drain();
    }
    // Engine passes, waiting in poll() on the streams between them, until `done` holds; at
    // most two seconds.
    bool pass_until(const std::function<bool()>& done) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        for (;;) {
            // Each round runs an engine pass and drains before checking done, so the test sees
            // anything that pass delivered.
            link.engine_pass();
            drain();
            if (done()) return true;
            if (std::chrono::steady_clock::now() > give_up) return false;
            // Waits up to 10 ms on every descriptor the link layer reports, with the events it
            // asks for, so the loop wakes as soon as the peer sends instead of spinning.
            std::vector<pollfd> fds;
            for (auto [fd, events] : link.stream_descriptors()) fds.push_back({fd, events, 0});
            ::poll(fds.data(), fds.size(), 10);
        }
    }
    // Searches all text received since the fixture began, so text drained by an earlier call still
    // counts.
    bool received_has(std::string_view text) {
        return pass_until([&] { return received.find(text) != std::string::npos; });
    }
    // TELNET to the test server, which takes the connection.
    void open(const std::string& extra = "") {
        // extra carries the optional callsign or RAW, with its leading blank.
        command("TELNET 127.0.0.1 " + std::to_string(server.port()) + extra);
        ASSERT_TRUE(server.accept());
        ASSERT_TRUE(received_has("*** CONNECTED to 127.0.0.1:" + std::to_string(server.port())));
        EXPECT_EQ(terminal().state, kConnected);
    }
    void send_from_channel(const Bytes& data) {
        ASSERT_EQ(link.send_data(terminal(), data), 0);
        // Waits until nothing is left queued to transmit on the channel.
        ASSERT_TRUE(pass_until([&] { return terminal().transmit_data.total() == 0; }));
    }

    // Time moves only when a test advances it, so deadlines pass without real waiting.
    platform::ManualClock clock{1000, 0};
    std::vector<Port> ports;
    PortDrivers drivers{ports};
    // G4AAA is the station's own call; the other five call fields are left empty.
    LinkLayer link{clock, ports, StationCalls{testing::call("G4AAA"), {}, {}, {}, {}, {}}};
    Tnc tnc{link, drivers, clock, 0};
    TcpTestServer server;
    std::string received;
};

TEST_F(TelnetChannelTest, BytesCrossUnderTelnetRulesAndThePeerHangingUpEndsTheLink) {
    ASSERT_NO_FATAL_FAILURE(open(" n0bbs"));
    // The callsign given in lower case is stored upper-cased as the link's destination.
    EXPECT_EQ(field_to_text(terminal().link_template.destination), "N0BBS");
    // The peer's 0xFF arrives single, its option request is refused.
    server.send({'C', 'a', 'l', 'l', 0xFF, 0xFF, 0xFF, 253, 1, ' ', ':'});
    ASSERT_TRUE(received_has("Call\xFF :"));
    EXPECT_EQ(server.receive(3), (Bytes{0xFF, 252, 1}));
    // Ours goes out doubled, CR LF and NUL untouched.
    ASSERT_NO_FATAL_FAILURE(send_from_channel({0x01, 0xFF, '\r', '\n', 0, 0xFF}));
    // The eight bytes are the six sent, with both 0xFF bytes doubled.
    EXPECT_EQ(server.receive(8), (Bytes{0x01, 0xFF, 0xFF, '\r', '\n', 0, 0xFF, 0xFF}));
    // Data sent just before the hang-up are read before the link ends.
    server.send(bytes("bye\r"));
    server.drop_connection();
    ASSERT_TRUE(pass_until([&] { return terminal().state == kDisconnected; }));
    // The peer's last text comes before the CR and the DISCONNECTED notice. The stream is then
    // gone, and no descriptor is left to poll.
    EXPECT_NE(received.find("bye\r\r*** DISCONNECTED"), std::string::npos) << received;
    EXPECT_EQ(terminal().stream, nullptr);
    EXPECT_TRUE(link.stream_descriptors().empty());
}

TEST_F(TelnetChannelTest, RawConnectionCarriesBytesAsTheyAre) {
    ASSERT_NO_FATAL_FAILURE(open(" RAW"));
    server.send({0xFF, 253, 1});
    // With RAW, the option request reaches the channel unchanged.
    ASSERT_TRUE(received_has("\xFF\xFD\x01"));
    ASSERT_NO_FATAL_FAILURE(send_from_channel({0xFF, 'x'}));
    EXPECT_EQ(server.receive(2), (Bytes{0xFF, 'x'}));
    // No refusal went back to the peer: nothing more arrives after the two bytes.
    EXPECT_TRUE(server.receive_all(50).empty());
}

TEST_F(TelnetChannelTest, LocalDisconnectSendsWhatWasQueuedFirst) {
    ASSERT_NO_FATAL_FAILURE(open());
    // Queued with no engine pass between, the data is still waiting when D is given.
    ASSERT_EQ(link.send_data(terminal(), bytes("last words\r")), 0);
    command("D");
    // D leaves the channel disconnecting, not disconnected, while queued data is still owed to the
    // peer.
    EXPECT_EQ(terminal().state, kDisconnecting);
    ASSERT_TRUE(pass_until([&] { return terminal().state == kDisconnected; }));
    // All eleven bytes reach the server before the close.
    EXPECT_EQ(server.receive(11), bytes("last words\r"));
    EXPECT_TRUE(received_has("*** DISCONNECTED"));
    // The peer sees the connection end.
    EXPECT_TRUE(server.receive_all(500).empty());
}

TEST_F(TelnetChannelTest, RefusedConnectIsReportedAndTheChannelIsFreeAgain) {
    const std::string port = std::to_string(server.port());
    // With the listener gone, a connect to the same loopback port is refused.
    server.stop_listening();
    command("TELNET 127.0.0.1 " + port);
    ASSERT_TRUE(received_has("*** DISCONNECTED"));
    // The refusal names host and port, and DISCONNECTED follows straight after it.
    EXPECT_NE(received.find("*** 127.0.0.1:" + port + ": connection refused\r*** DISCONNECTED"),
              std::string::npos)
        << received;
    EXPECT_EQ(terminal().state, kDisconnected);
    EXPECT_EQ(terminal().stream, nullptr);
}

TEST_F(TelnetChannelTest, ConnectThatNeverFinishesGivesUpAtItsDeadline) {
    // An address that swallows the connect: nothing answers, the clock runs out instead.
    command("TELNET 192.0.2.1 6300");
    // If the network rejects the connect at once, the deadline cannot be reached, so the test is
    // skipped.
    if (terminal().state == kDisconnected) GTEST_SKIP() << "no route here: " << received;
    ASSERT_EQ(terminal().state, kConnecting);
    link.engine_pass();
    // Moves the clock on 31 seconds between two passes, past the connect deadline, with no real
    // waiting.
    clock.advance_by(31 * 1000);
    link.engine_pass();
    drain();
    EXPECT_EQ(terminal().state, kDisconnected);
    EXPECT_NE(received.find("*** 192.0.2.1:6300: no answer\r*** DISCONNECTED"), std::string::npos)
        << received;
}

// Name server stand-in for the lookup's child: one name answers, one never does.
int stand_in_lookup(const char* host, const char*, const addrinfo* hints, addrinfo** found) {
    const std::string_view name(host);
    // silent.test blocks for ever in pause(), like a name server that never answers.
    if (name == "silent.test")
        for (;;) ::pause();
    // Any name other than station.test is reported as unknown.
    if (name != "station.test") return EAI_NONAME;
    addrinfo numeric = *hints;
    numeric.ai_flags |= AI_NUMERICHOST;
    // station.test resolves to loopback. The caller's hints are kept and the numeric-host flag
    // added, so no real lookup takes place.
    return ::getaddrinfo("127.0.0.1", nullptr, &numeric, found);
}

TEST_F(TelnetChannelTest, HostNamesAreLookedUpWhileTheStationWorksOn) {
    // Restore puts the default lookup back when the test ends, even when a failed assertion
    // returns early.
    platform::set_name_lookup(stand_in_lookup);
    struct Restore {
        ~Restore() { platform::set_name_lookup(nullptr); }
    } restore;
    // Channel 3, the second terminal channel, is left waiting on the silent lookup.
    Channel& waiting = link.channel(3);
    const auto waiting_text = [&] {
        std::string text;
        for (int c; (c = waiting.receive_ring.get()) >= 0;) text.push_back(static_cast<char>(c));
        return text;
    };
    EXPECT_NE(tnc.run_command(waiting, "TELNET silent.test 23"), -1);
    EXPECT_EQ(waiting.state, kConnecting);

    // Meanwhile another channel connects by name and carries data both ways.
    const std::string port = std::to_string(server.port());
    command("TELNET station.test " + port);
    // The CONNECTED notice uses the name as typed, not the address it resolved to.
    ASSERT_TRUE(received_has("*** CONNECTED to station.test:" + port));
    ASSERT_TRUE(server.accept());
    server.send(bytes("hello\r"));
    ASSERT_TRUE(received_has("hello\r"));
    ASSERT_NO_FATAL_FAILURE(send_from_channel(bytes("73\r")));
    EXPECT_EQ(server.receive(3), bytes("73\r"));

    // The silent lookup is still pending after the other channel's whole exchange.
    EXPECT_EQ(waiting.state, kConnecting);
    // Advancing the clock by the lookup deadline and running one pass ends the lookup.
    clock.advance_by(platform::TcpClient::kLookupDeadlineMs);
    link.engine_pass();
    EXPECT_EQ(waiting.state, kDisconnected);
    EXPECT_NE(waiting_text().find("*** silent.test:23: host lookup timed out\r*** DISCONNECTED"),
              std::string::npos);

    EXPECT_NE(tnc.run_command(waiting, "TELNET nowhere.test 23"), -1);
    ASSERT_TRUE(pass_until([&] { return waiting.state == kDisconnected; }));
    EXPECT_NE(waiting_text().find("*** nowhere.test:23: host not found\r*** DISCONNECTED"),
              std::string::npos);
    // Neither failed lookup disturbed the other channel's connection.
    EXPECT_EQ(terminal().state, kConnected);
}

TEST_F(TelnetChannelTest, BadArgumentsAndBusyChannelsAreAnsweredWithoutConnecting) {
    const char* usage = "?usage: TELNET host port [callsign] [RAW]\r";
    // Each line is wrong in one way: no host or port, port 0 or 65536, a port with letters, a
    // callsign that is refused, RAW twice, two callsigns, or a path in the callsign's place.
    for (const char* line : {"TELNET", "TELNET host", "TELNET host 0", "TELNET host 65536",
                             "TELNET host 63x", "TELNET host 23 NOCALL", "TELNET host 23 raw raw",
                             "TELNET host 23 G1AAA G2BBB", "TELNET host 23 ../x"}) {
        EXPECT_EQ(command(line), usage) << line;
        EXPECT_EQ(terminal().state, kDisconnected) << line;
    }
    // On mailbox channel 1, TELNET returns 0 and leaves the channel disconnected.
    EXPECT_EQ(tnc.run_command(link.channel(1), "TELNET 127.0.0.1 23"), 0);
    EXPECT_EQ(link.channel(1).state, kDisconnected);
    ASSERT_NO_FATAL_FAILURE(open());
    // A second TELNET on a connected channel is answered with link busy, and nothing new is
    // opened.
    EXPECT_EQ(command("TELNET 127.0.0.1 23"), "?link busy\r");
}

}  // namespace
}  // namespace korvax::ax25
