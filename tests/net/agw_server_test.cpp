/*
 * Tests the AGW gateway at two levels. AgwGatewayTest drives AgwGateway directly: it sits on a
 * station's LinkLayer beside a second simulated remote station, and step() moves each pass's
 * transmitted frames across by hand. Program stands in for an attached client and keeps every
 * message it is delivered, decoded. AgwServerTest puts a gateway behind AgwServer on a loopback
 * TCP port and drives real sockets through the runtime's poll loop. Test messages are built with
 * message() and read back with decode(), both through the ax25 AGW header helpers.
 */
#include "net/agw_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "tcp_caller.h"
#include "test_calls.h"

namespace korvax::net {
namespace {

using ax25::AgwHeader;
using ax25::testing::call;

// One AGW message split into its decoded header and the data bytes behind it.
struct Message {
    AgwHeader header;
    std::vector<std::uint8_t> data;
    std::string from() const { return ax25::agw_call_text(header.call_from); }
    std::string to() const { return ax25::agw_call_text(header.call_to); }
    // Cuts at the first NUL; with no NUL, find gives npos and substr keeps the whole data.
    std::string text() const {
        std::string t(data.begin(), data.end());
        return t.substr(0, t.find('\0'));
    }
    // Reads up to the first four data bytes little-endian, e.g. {16, 0, 0, 0} gives 16; shorter
    // data uses only the bytes present and empty data gives 0.
    std::uint32_t number() const {
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < 4 && i < data.size(); ++i)
            value |= std::uint32_t{data[i]} << (8 * i);
        return value;
    }
};

// Precondition: at least kAgwHeaderSize bytes, which first<N>() needs. Everything after the header
// becomes data, and a header length that disagrees with it fails the test but still returns the
// message.
Message decode(std::span<const std::uint8_t> bytes) {
    Message m;
    m.header = ax25::decode_agw_header(bytes.first<ax25::kAgwHeaderSize>());
    m.data.assign(bytes.begin() + ax25::kAgwHeaderSize, bytes.end());
    EXPECT_EQ(m.header.data_length, m.data.size());
    return m;
}

// Builds one encoded AGW message; empty calls, no data and port and pid 0 are the defaults most
// queries use.
std::vector<std::uint8_t> message(char kind, const std::string& from = "",
                                  const std::string& to = "", std::vector<std::uint8_t> data = {},
                                  std::uint8_t port = 0, std::uint8_t pid = 0) {
    AgwHeader h;
    h.kind = static_cast<std::uint8_t>(kind);
    h.port = port;
    h.pid = pid;
    ax25::set_agw_call(h.call_from, from);
    ax25::set_agw_call(h.call_to, to);
    return ax25::encode_agw_message(h, data);
}

// Raw bytes of a string, with no terminator added.
std::vector<std::uint8_t> bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

// Calls padded to the ten bytes of an AGW field, behind their count.
std::vector<std::uint8_t> via(std::initializer_list<const char*> calls) {
    // The first byte is the count, then one field per call, so via({"WIDE1-1", "RELAY"}) is 1 + 2
    // * kAgwCallFieldSize bytes starting with 2.
    std::vector<std::uint8_t> data{static_cast<std::uint8_t>(calls.size())};
    for (const char* c : calls) {
        // The field starts zeroed, so a short call leaves zero padding behind it.
        std::array<char, ax25::kAgwCallFieldSize> field{};
        ax25::set_agw_call(field, c);
        data.insert(data.end(), field.begin(), field.end());
    }
    return data;
}

// A program attached to the gateway, taking what it is sent.
struct Program final : AgwClient {
    // Every delivered message is kept in arrival order until take() removes it.
    std::vector<Message> got;
    // Reported through backlog(); these tests never change it from 0.
    std::size_t unread = 0;
    // Decodes at once, so a message whose length field disagrees with its data fails inside
    // decode.
    void deliver(std::span<const std::uint8_t> m) override { got.push_back(decode(m)); }
    std::size_t backlog() const override { return unread; }
    // Removes and returns the messages of one kind in arrival order, leaving all others in got;
    // the kind is case-sensitive, so 'C' and 'c' are distinct.
    std::vector<Message> take(char kind) {
        std::vector<Message> out;
        std::erase_if(got, [&](const Message& m) {
            if (m.header.kind != static_cast<std::uint8_t>(kind)) return false;
            out.push_back(m);
            return true;
        });
        return out;
    }
    // Joins the data of all pending 'D' messages and consumes them, checking that each came from
    // `peer`.
    std::vector<std::uint8_t> data_from(const std::string& peer) {
        std::vector<std::uint8_t> all;
        for (const Message& m : take('D')) {
            EXPECT_EQ(m.from(), peer);
            all.insert(all.end(), m.data.begin(), m.data.end());
        }
        return all;
    }
};

// One station on the air: a port, channel 0, one terminal channel; what it sends is kept.
struct Station {
    // A single port, index 0, which every frame in these tests uses.
    std::vector<ax25::Port> ports = std::vector<ax25::Port>(1);
    ax25::LinkLayer link;
    std::vector<ax25::RawFrame> sent;
    std::vector<std::uint8_t> received;

    // Transmitted frames go into `sent` rather than to a device; the hook holds `this`, so a
    // Station must stay where it was built.
    Station(const platform::Clock& clock, ax25::StationCalls calls) : link(clock, ports, calls) {
        link.create_channels(0, 1, 256, "Welcome");
        link.hooks().transmit = [this](const ax25::RawFrame& frame) { sent.push_back(frame); };
    }
    // Channel 1 is the terminal channel that create_channels set up.
    ax25::Channel& terminal() { return link.channel(1); }
    // get() returns a negative value once the ring is empty, so this moves every waiting byte into
    // `received`.
    void drain() {
        for (int c; (c = terminal().receive_ring.get()) >= 0;)
            received.push_back(static_cast<std::uint8_t>(c));
    }
};

// The station under test (with the gateway and two program channels) and a plain remote
// station, on one simulated channel: frames cross after each pass.
class AgwGatewayTest : public ::testing::Test {
  protected:
    // Starts at 0 and moves only when step() advances it by one tick.
    platform::ManualClock clock{0};
    Station station{
        clock,
        ax25::StationCalls{
            call("G4KOR"), call("KORVAX"), call("G4KOR-1"), {}, call("G4KOR-7"), call("KORNOD")}};
    Station remote{clock, ax25::StationCalls{call("G4BBB"), {}, {}, {}, {}, {}}};
    // Members are initialised in declaration order, so this runs after `station` exists and before
    // `gateway` reads it.
    int first_program_channel = station.link.add_program_channels(2, 256);
    std::vector<std::string> log;
    std::vector<HeardStation> heard_list;
    // The callbacks answer the heard list from heard_list, 3 for any port (the value the 'y' query
    // test expects) and log lines into `log`.
    AgwGateway gateway{station.link, first_program_channel, 2,
                       AgwStation{[this](int) { return heard_list; }, [](int) { return 3u; },
                                  [this](const std::string& t) { log.push_back(t); }}};
    Program one, two;
    // Holds only the last frame of a step when the station sent several.
    std::vector<std::uint8_t> on_air;  // the last frame the station sent

    // claim_channel sends each incoming connect request to gateway.claim, which is how a call a
    // program registered gets a channel. Both programs are attached before any test sends a
    // message.
    void SetUp() override {
        remote.terminal().params.cmsg = false;
        station.link.hooks().claim_channel = [this](const ax25::CallsignField& d, int port) {
            return gateway.claim(d, port);
        };
        gateway.attach(one);
        gateway.attach(two);
    }
    // Goes through encoding and decoding so that handle() sees the header and data as they would
    // arrive from a client.
    void send(Program& p, const std::vector<std::uint8_t>& m) {
        const Message parsed = decode(m);
        gateway.handle(p, parsed.header, parsed.data);
    }
    // All three passes run before any frame crosses, so a frame sent in one step is processed on
    // the other side in the next. The remote station's frames also go to frame_seen as heard
    // (false), the way the gateway learns of traffic on the air.
    void step() {
        station.link.engine_pass();
        gateway.pass();
        remote.link.engine_pass();
        for (auto& f : station.sent) {
            remote.link.received_list().add(0, f.bytes);
            on_air = f.bytes;
        }
        for (auto& f : remote.sent) {
            station.link.received_list().add(0, f.bytes);
            gateway.frame_seen(0, f.bytes, false);
        }
        station.sent.clear();
        remote.sent.clear();
        clock.advance_by(platform::kTickMs);
        remote.drain();
    }
    template <typename Done>
    bool run_until(Done done, int ticks = 3000) {
        for (int i = 0; i < ticks; ++i) {
            if (done()) return true;
            step();
        }
        return done();
    }
};

// Byte i is (i * 7 + salt) mod 256; 7 is odd, so any 256 consecutive bytes take every value once,
// e.g. salt 3 gives 3, 10, 17, ...
std::vector<std::uint8_t> every_byte_value(std::size_t n, int salt) {
    std::vector<std::uint8_t> data(n);
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + salt);
    return data;
}

TEST_F(AgwGatewayTest, ConnectedSessionCarriesFourKilobytesEachWayByteForByteWithTrueCounts) {
    // N0PRG asks for a connection to G4BBB; the answering 'C' message comes once the link is up.
    send(one, message('C', "N0PRG", "G4BBB"));
    ASSERT_TRUE(run_until([&] { return !one.take('C').empty(); }));
    ASSERT_EQ(remote.terminal().state, ax25::kConnected);
    // Drops whatever reached the remote terminal while the link came up, so only the 4096 data
    // bytes are compared.
    remote.received.clear();

    const std::vector<std::uint8_t> out = every_byte_value(4096, 3);
    // Sixteen 'D' messages of 256 bytes each make up the 4096 bytes.
    for (std::size_t i = 0; i < out.size(); i += 256)
        send(one, message('D', "N0PRG", "G4BBB", {out.begin() + i, out.begin() + i + 256}));
    send(one, message('Y', "N0PRG", "G4BBB"));
    EXPECT_EQ(one.take('Y').at(0).number(), 16u);  // nothing framed yet: sixteen full frames queued
    step();
    send(one, message('Y', "N0PRG", "G4BBB"));
    EXPECT_EQ(one.take('Y').at(0).number(), 16u);  // two in the window, fourteen queued
    ASSERT_TRUE(run_until([&] { return remote.received.size() >= out.size(); }));
    // Asks 'Y' on every tick until its count reaches 0, after all the data has arrived at the
    // remote end.
    ASSERT_TRUE(run_until([&] {
        send(one, message('Y', "N0PRG", "G4BBB"));
        return one.take('Y').at(0).number() == 0;
    }));
    EXPECT_EQ(remote.received, out);

    const std::vector<std::uint8_t> back = every_byte_value(4096, 11);
    std::size_t given = 0;
    std::vector<std::uint8_t> got;
    // The remote side sends 256-byte pieces only while its queue has room, and each round gathers
    // what reached program one.
    ASSERT_TRUE(run_until([&] {
        while (given < back.size() && !remote.link.queue_full(remote.terminal())) {
            remote.link.send_data(remote.terminal(), std::span(back).subspan(given, 256));
            given += 256;
        }
        const auto more = one.data_from("G4BBB");
        got.insert(got.end(), more.begin(), more.end());
        return got.size() >= back.size();
    }));
    EXPECT_EQ(got, back);

    // 'd' ends the link; the program gets its own 'd' once the disconnect is done.
    send(one, message('d', "N0PRG", "G4BBB"));
    ASSERT_TRUE(run_until([&] { return !one.take('d').empty(); }));
    EXPECT_EQ(remote.terminal().state, ax25::kDisconnected);
    // Nothing of the session reaches the other program.
    EXPECT_TRUE(two.got.empty());
}

TEST_F(AgwGatewayTest, IncomingConnectGoesToTheProgramThatRegisteredTheCall) {
    // 'X' registers a call; the single data byte 1 in the answer means it was granted.
    send(one, message('X', "N0ONE"));
    send(two, message('X', "N0TWO-3"));
    ASSERT_EQ(one.take('X').at(0).data, std::vector<std::uint8_t>{1});
    ASSERT_EQ(two.take('X').at(0).data, std::vector<std::uint8_t>{1});

    // parse_path returns 0 on success; the remote station then dials the call that program two
    // registered.
    ASSERT_EQ(ax25::parse_path("N0TWO-3", remote.terminal().link_template), 0);
    remote.terminal().link_template.source = call("G4BBB");
    remote.link.connect_request(remote.terminal());
    ASSERT_TRUE(run_until([&] { return remote.terminal().state == ax25::kConnected; }));
    step();
    const auto connected = two.take('C');
    ASSERT_EQ(connected.size(), 1u);
    // The connect is reported to the owning program with the remote as `from` and the registered
    // call as `to`.
    EXPECT_EQ(connected[0].from(), "G4BBB");
    EXPECT_EQ(connected[0].to(), "N0TWO-3");
    EXPECT_NE(connected[0].text().find("CONNECTED To Station G4BBB"), std::string::npos);
    EXPECT_TRUE(one.got.empty());

    // A program that goes away takes its links with it.
    gateway.detach(two);
    ASSERT_TRUE(run_until([&] { return remote.terminal().state == ax25::kDisconnected; }));

    // Nobody registered this one: the station does not answer for it.
    ASSERT_EQ(ax25::parse_path("N0NONE", remote.terminal().link_template), 0);
    remote.link.connect_request(remote.terminal());
    // Clearing on_air lets the check below show that the station sent nothing at all during the
    // 200 steps.
    on_air.clear();
    for (int i = 0; i < 200; ++i) step();
    EXPECT_TRUE(on_air.empty());
    // With no answer, the remote is left in the connecting state.
    EXPECT_EQ(remote.terminal().state, ax25::kConnecting);
    EXPECT_TRUE(one.got.empty());
    EXPECT_TRUE(two.got.empty());
}

TEST_F(AgwGatewayTest, RegistrationRefusesTheStationsOwnCallsAndCallsTakenByAnother) {
    // Program two holds N0TWO, so program one's request for it is among the refusals.
    send(two, message('X', "N0TWO"));
    two.got.clear();
    // granted 0 means refused and 1 granted. The station's own calls are refused, and G4KOR-5 too
    // though it is not one of them. So are a call another program holds, an empty call and an
    // overlong one; n0two-1 is granted because its SSID differs from two's N0TWO.
    struct Case {
        const char* call;
        std::uint8_t granted;
    } cases[] = {
        {"G4KOR", 0}, {"G4KOR-5", 0}, {"KORVAX", 0},      {"G4KOR-1", 0},  {"KORNOD", 0},
        {"N0TWO", 0}, {"", 0},        {"TOOLONGCALL", 0}, {"N0ONE-15", 1}, {"n0two-1", 1},
    };
    for (const Case& c : cases) {
        send(one, message('X', c.call));
        const auto answer = one.take('X');
        ASSERT_EQ(answer.size(), 1u) << c.call;
        EXPECT_EQ(answer[0].data, std::vector<std::uint8_t>{c.granted}) << c.call;
    }
    // Unregistering with 'x' frees N0TWO, so the same request from program one now succeeds.
    send(two, message('x', "N0TWO"));
    send(one, message('X', "N0TWO"));
    EXPECT_EQ(one.take('X').at(0).data, std::vector<std::uint8_t>{1});
}

TEST_F(AgwGatewayTest, QueriesGetTheAnswersClientsExpect) {
    heard_list = {{"G4BBB", 1000}, {"G4CCC-2", 900}};
    // The version answer carries eight data bytes, the first four read as the major version.
    send(one, message('R'));
    const Message version = one.take('R').at(0);
    ASSERT_EQ(version.data.size(), 8u);
    EXPECT_EQ(version.number(), AgwGateway::kVersionMajor);

    send(one, message('G'));
    // 'G' answers the port count followed by one description per port.
    EXPECT_EQ(one.take('G').at(0).text(), "1;Port1 KORVAX port 0;");

    // The port's txdelay shows up as the third byte of the twelve-byte 'g' answer.
    station.ports[0].txdelay = 30;
    send(one, message('g'));
    const Message capabilities = one.take('g').at(0);
    ASSERT_EQ(capabilities.data.size(), 12u);
    EXPECT_EQ(capabilities.data[2], 30);

    // 'H' gives one message per heard station, in heard_list order.
    send(one, message('H'));
    const auto heard = one.take('H');
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[1].from(), "G4CCC-2");

    // Frames at the device and frames of the program links on the port.
    send(one, message('C', "N0PRG", "G4BBB"));
    // The answer equals the 3 that the station callback reports.
    send(one, message('y'));
    EXPECT_EQ(one.take('y').at(0).number(), 3u);
    EXPECT_TRUE(two.got.empty());
}

TEST_F(AgwGatewayTest, RawAndUnprotoFramesLeaveThroughTheStationAndMonitorsSeeTraffic) {
    // 'K': the frame after the command byte goes out as it is.
    ax25::FrameHeader h;
    ASSERT_EQ(ax25::parse_path("CQ", h), 0);
    h.source = call("N0PRG");
    h.control = ax25::kUI;
    h.pid = 0xCF;
    h.command_response = ax25::kCommand;
    const std::vector<std::uint8_t> payload = {0, 0xC0, 0xDB, 0xFF};
    const auto raw = ax25::build_raw_frame(h, payload, 0).bytes;
    // The data starts with a single 0 byte; the frame itself follows, and must reach the air
    // unchanged.
    std::vector<std::uint8_t> data{0};
    data.insert(data.end(), raw.begin(), raw.end());
    send(one, message('K', "", "", data));
    step();
    EXPECT_EQ(on_air, raw);

    // 'V': UI through digipeaters, the program's PID.
    send(one, message(
                  'V', "N0PRG", "APRS",
                  [] {
                      // Two digipeater calls behind their count, then the text, which becomes the
                      // frame's data.
                      auto d = via({"WIDE1-1", "RELAY"});
                      for (char c : std::string("hello")) d.push_back(static_cast<std::uint8_t>(c));
                      return d;
                  }(),
                  0, 0xF0));
    step();
    const auto ui = ax25::parse_raw_frame(on_air);
    ASSERT_TRUE(ui);
    EXPECT_EQ(ax25::path_text(ui->header), "APRS VIA WIDE1-1,RELAY");
    EXPECT_EQ(std::string(ui->data.begin(), ui->data.end()), "hello");

    // Bad frames are dropped and counted.
    send(one, message('K', "", "", {0, 1, 2}));
    // Three rejects: a 'K' whose bytes are too short to form a frame, an 'M' for port 9 when only
    // port 0 exists, and a 'V' whose count of 7 has no calls behind it.
    send(one, message('M', "N0PRG", "CQ", bytes("x"), 9));
    send(one, message('V', "N0PRG", "CQ", {7}));
    EXPECT_EQ(gateway.frames_dropped(), 3u);

    // 'k' on one: raw frames; 'm' on two: monitor text.
    send(one, message('k'));
    send(two, message('m'));
    // Only the beacon sent after btext is set reaches the monitors: exactly one 'K' and one 'U'
    // arrive.
    remote.link.send_beacon(0);
    remote.ports[0].btext = "beacon";
    remote.link.send_beacon(0);
    step();
    step();
    const auto raw_heard = one.take('K');
    ASSERT_EQ(raw_heard.size(), 1u);
    EXPECT_EQ(raw_heard[0].from(), "G4BBB");
    const auto shown = two.take('U');
    ASSERT_EQ(shown.size(), 1u);
    // Len=6 is the length of "beacon", the only data in the frame.
    EXPECT_NE(shown[0].text().find(":Fm G4BBB To CQ <UI pid=F0 Len=6 >"), std::string::npos);
    EXPECT_NE(shown[0].text().find("\rbeacon\r"), std::string::npos);
}

// Raw monitoring shows the whole channel: the station's own frames and those of other programs
// as they leave, but never a client's own raw frame handed back to it.
TEST_F(AgwGatewayTest, RawMonitorSeesFramesOthersSendButNotItsOwn) {
    // Both programs turn on raw monitoring.
    send(one, message('k'));
    send(two, message('k'));
    ax25::FrameHeader ui;
    ASSERT_EQ(ax25::parse_path("CQ", ui), 0);
    ui.source = call("N0PRG");
    ui.control = ax25::kUI;
    ui.pid = ax25::kPidNoLayer3;
    // Five bytes, the length of "hello".
    ui.data_length = 5;
    const std::vector<std::uint8_t> frame = ax25::build_raw_frame(ui, bytes("hello"), 0).bytes;
    std::vector<std::uint8_t> data{0};
    data.insert(data.end(), frame.begin(), frame.end());
    send(one, message('K', "N0PRG", "CQ", data));
    station.ports[0].btext = "beacon";
    station.link.send_beacon(0);
    // One engine pass puts both frames out: program one's raw frame and the station's beacon.
    station.link.engine_pass();
    ASSERT_EQ(station.sent.size(), 2u);
    // Both frames are reported as the station's own (true), the path by which outgoing frames
    // reach the raw monitors.
    for (const ax25::RawFrame& sent : station.sent) gateway.frame_seen(0, sent.bytes, true);

    // Program one sees only the beacon, not the frame it sent itself.
    const auto from_one = one.take('K');
    ASSERT_EQ(from_one.size(), 1u);
    EXPECT_EQ(from_one[0].from(), "G4KOR");
    const auto from_two = two.take('K');
    ASSERT_EQ(from_two.size(), 2u);
    EXPECT_EQ(from_two[0].from(), "N0PRG");
    // A raw monitor message carries one leading byte before the frame bytes, as a 'K' request
    // does.
    EXPECT_EQ(std::vector<std::uint8_t>(from_two[0].data.begin() + 1, from_two[0].data.end()),
              frame);
    EXPECT_EQ(from_two[1].from(), "G4KOR");
}

// --- over TCP -------------------------------------------------------------------------------

class AgwServerTest : public ::testing::Test {
  protected:
    platform::SystemClock clock;
    platform::Runtime runtime{clock};
    std::vector<ax25::Port> ports = std::vector<ax25::Port>(1);
    ax25::LinkLayer link{clock, ports, ax25::StationCalls{call("G4KOR"), {}, {}, {}, {}, {}}};
    // The channels are made before the program channel, and `link` exists already, being declared
    // above.
    int first = [this] {
        link.create_channels(0, 0, 256, "");
        return link.add_program_channels(1, 256);
    }();
    std::vector<std::string> log;
    // Empty callbacks: this fixture never asks for heard stations or port data.
    AgwGateway gateway{link, first, 1, AgwStation{{}, {}, {}}};
    std::unique_ptr<AgwServer> server;

    void SetUp() override {
        AgwServerSettings settings;
        // The backlog size past which the drop test expects a client that does not read to be cut
        // off.
        settings.unread_limit = 16384;
        server = std::make_unique<AgwServer>(runtime, gateway, settings,
                                             [this](const std::string& t) { log.push_back(t); });
        std::string error;
        ASSERT_TRUE(server->open(error)) << error;
    }
    // A blocking connect to the server's loopback port; the kernel can finish it before the server
    // accepts, which is why tests wait for clients() to reach the count.
    test_support::Connection dial() {
        test_support::Connection c;
        c.fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(server->port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(c.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        return c;
    }
    // Runs the station side until `done`; every round waits in poll() for the sockets.
    template <typename Done>
    bool serve_until(std::vector<test_support::Connection*> clients, Done done) {
        // Ten seconds of real time, after which the loop gives up and returns false.
        const std::uint64_t deadline = clock.now_ms() + 10000;
        while (!done()) {
            if (clock.now_ms() > deadline) return false;
            for (auto* c : clients) c->step();
            // Bounds each poll() wait to 20 ms so that `done` is checked again even when no socket
            // is ready.
            runtime.wake_at(clock.now_ms() + 20);
            runtime.wait_for_events(true);
            runtime.pump();
            server->pass();
        }
        return true;
    }
};

std::string as_text(const std::vector<std::uint8_t>& m) {
    return {m.begin(), m.end()};
}

TEST_F(AgwServerTest, TwoClientsAtOnceAndOneThatHangsUpMidMessage) {
    test_support::Connection a = dial(), b = dial(), c = dial();
    ASSERT_TRUE(serve_until({}, [&] { return server->clients() == 3; }));
    const std::string version = as_text(message('R'));
    // A full 'R' request and the first 20 bytes of a second; its answer is 44 bytes, the header
    // plus eight data bytes.
    a.to_send = version + version.substr(0, 20);  // a whole message and part of the next
    b.to_send = as_text(message('G'));
    // One message in two pieces: the answer waits for the whole.
    c.to_send = version.substr(0, 10);
    ASSERT_TRUE(serve_until({&a, &b, &c}, [&] {
        return a.received.size() >= 44 && b.received.size() > 36 && a.to_send.empty() &&
               c.to_send.empty();
    }));
    // Ten bytes of a request are not enough for an answer.
    EXPECT_TRUE(c.received.empty());
    c.to_send = version.substr(10);
    ASSERT_TRUE(serve_until({&c}, [&] { return c.received.size() >= 44; }));
    EXPECT_EQ(decode(bytes(a.received)).header.kind, 'R');
    EXPECT_EQ(decode(bytes(b.received)).text(), "1;Port1 KORVAX port 0;");

    // `a` leaves with half of its second request still unanswered; the server drops it and the
    // other client is still served.
    a.close();
    ASSERT_TRUE(serve_until({}, [&] { return server->clients() == 2; }));
    b.received.clear();
    b.to_send = version;
    // Exactly 44 bytes: one answer to one request.
    ASSERT_TRUE(serve_until({&b}, [&] { return b.received.size() == 44; }));
}

TEST_F(AgwServerTest, ClientThatNeverReadsIsDroppedWhileTheOthersKeepTheirFrames) {
    test_support::Connection reader = dial(), sleeper = dial();
    ::setsockopt(sleeper.fd, SOL_SOCKET, SO_RCVBUF, std::array<int, 1>{4096}.data(), sizeof(int));
    // The version answer shows that the toggle before it was taken.
    const std::string ask = as_text(message('k')) + as_text(message('R'));
    // Both enable raw monitoring; the 44-byte version answer confirms it took effect.
    reader.to_send = ask;
    sleeper.to_send = ask;
    ASSERT_TRUE(serve_until({&reader, &sleeper}, [&] {
        return reader.received.size() == 44 && sleeper.received.size() == 44;
    }));
    reader.received.clear();
    // From here on the sleeper takes nothing from its socket, so the station's data to it piles
    // up.
    sleeper.reads = false;

    ax25::FrameHeader h;
    ASSERT_EQ(ax25::parse_path("CQ", h), 0);
    h.source = call("G4BBB");
    h.control = ax25::kUI;
    h.pid = ax25::kPidNoLayer3;
    const auto frame = ax25::build_raw_frame(h, std::vector<std::uint8_t>(200, 'x'), 0).bytes;
    // Each raw monitor message is the header, one leading byte and the frame.
    const std::size_t one_message = ax25::kAgwHeaderSize + 1 + frame.size();
    std::size_t sent = 0;
    ASSERT_TRUE(serve_until({&reader}, [&] {
        // Until the sleeper's socket buffers are full and his backlog passes the limit.
        for (int i = 0; i < 200 && server->clients() == 2; ++i) {
            gateway.frame_seen(0, frame, false);
            ++sent;
        }
        // Done once the sleeper is gone and the reader holds every message sent, so none was lost
        // to the other client's drop.
        return server->clients() == 1 && reader.received.size() == sent * one_message;
    }));
    // More than the limit's worth was sent before the drop, because the socket buffers took some
    // first.
    EXPECT_GT(sent, 16384u / one_message);
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().find("does not read; dropped"), std::string::npos);
    // A frame after the drop still reaches the remaining reader.
    gateway.frame_seen(0, frame, false);
    ASSERT_TRUE(
        serve_until({&reader}, [&] { return reader.received.size() == (sent + 1) * one_message; }));
}

}  // namespace
}  // namespace korvax::net
