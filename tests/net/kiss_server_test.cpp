#include "net/kiss_server.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ax25/frame.h"
#include "platform/clock.h"
#include "test_client.h"

namespace korvax::net {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A UI frame whose data holds both KISS special bytes, so that escaping is exercised.
Bytes ui_frame(const std::string& from, const std::string& text) {
    ax25::FrameHeader header;
    EXPECT_EQ(ax25::parse_path("APRS", header), 0);
    EXPECT_EQ(ax25::text_to_field(header.source, from), 0);
    header.control = ax25::kUI;
    header.pid = ax25::kPidNoLayer3;
    header.command_response = ax25::kCommand;
    std::string data = text + "\xC0\xDB";
    header.data_length = static_cast<std::int32_t>(data.size());
    return ax25::build_raw_frame(
               header, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()),
               0)
        .bytes;
}

std::string on_line(int kiss_port, const Bytes& frame) {
    const Bytes line = ax25::kiss_line_bytes(ax25::kiss_data_frame(kiss_port, frame));
    return {line.begin(), line.end()};
}

class KissServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        KissServer::Station station;
        station.port_count = 2;
        station.transmit = [this](int port, std::span<const std::uint8_t> frame) {
            if (!station_takes) return false;
            sent.emplace_back(port, Bytes(frame.begin(), frame.end()));
            return true;
        };
        station.log = [this](const std::string& line) { log.push_back(line); };
        ListenerSettings settings;
        settings.name = "KISS";
        server = std::make_unique<KissServer>(runtime, settings, station);
        std::string error;
        ASSERT_TRUE(server->open(error)) << error;
    }
    void TearDown() override { server.reset(); }
    bool turn_until(const std::function<bool()>& done) {
        for (int turn = 0; turn < 2000; ++turn) {
            if (done()) return true;
            runtime.wake_at(clock.now_ms() + 5);
            runtime.wait_for_events(true);
        }
        return done();
    }
    // Gives the server a chance to read what was sent so far (a split that TCP joins again
    // still passes: the test never depends on it).
    void turn_once() {
        runtime.wake_at(clock.now_ms() + 20);
        runtime.wait_for_events(true);
    }
    // Turns until every client has its place in the server.
    void accept(std::size_t count) {
        ASSERT_TRUE(turn_until([&] { return server->clients() == count; }));
    }
    // Reads what `client` gets until it has `expected`, and checks that no more came.
    void expect_receives(TestClient& client, const std::string& expected) {
        std::string got;
        EXPECT_TRUE(turn_until([&] {
            got += client.take();
            return got.size() >= expected.size();
        }));
        EXPECT_EQ(got, expected);
    }
    std::size_t logged(const std::string& part) const {
        std::size_t count = 0;
        for (const std::string& line : log)
            if (line.find(part) != std::string::npos) ++count;
        return count;
    }

    platform::SystemClock clock;
    platform::Runtime runtime{clock};
    bool station_takes = true;
    std::vector<std::pair<int, Bytes>> sent;
    std::vector<std::string> log;
    std::unique_ptr<KissServer> server;
};

TEST_F(KissServerTest, ClientFrameGoesOnItsPortAndToTheOtherClientsOnly) {
    TestClient a(server->port()), b(server->port());
    accept(2);
    const Bytes frame = ui_frame("G4ABC", "hello");
    // Cut in two writes: the server must put the frame together.
    const std::string line = on_line(1, frame);
    a.send(line.substr(0, 7));
    turn_once();
    a.send(line.substr(7));
    ASSERT_TRUE(turn_until([&] { return sent.size() == 1; }));
    EXPECT_EQ(sent[0], (std::pair<int, Bytes>{1, frame}));
    expect_receives(b, line);
    // The station's transmit path shows the frame leaving: its sender does not get it back and
    // the other client does not get it twice. A frame heard goes to both.
    server->frame_on_air(1, frame, true);
    const Bytes heard = ui_frame("G8XYZ", "heard");
    server->frame_on_air(0, heard, false);
    expect_receives(a, on_line(0, heard));
    expect_receives(b, on_line(0, heard));
    // The station's own frames go to every client.
    const Bytes own = ui_frame("N0CALL", "beacon");
    server->frame_on_air(1, own, true);
    expect_receives(a, on_line(1, own));
    expect_receives(b, on_line(1, own));
}

TEST_F(KissServerTest, FramesTheStationCannotSendAreDroppedAndCounted) {
    TestClient a(server->port()), b(server->port());
    accept(2);
    const Bytes frame = ui_frame("G4ABC", "x");
    struct Case {
        std::string line;
        std::uint64_t KissServerCounters::*counter;
    } cases[] = {
        {on_line(5, frame), &KissServerCounters::unknown_port},
        {on_line(0, Bytes{0x82, 0xA0, 0xA4}), &KissServerCounters::not_ax25},
        {"\xC0\x01\x20\xC0", &KissServerCounters::parameters},  // TXDELAY
        {"\xC0\x16\x01\xC0", &KissServerCounters::parameters},  // SETHW on port 1
        {"\xC0\xFF\xC0", &KissServerCounters::parameters},      // leave KISS
    };
    for (const Case& c : cases) {
        const std::uint64_t before = server->counters().*c.counter;
        a.send(c.line);
        ASSERT_TRUE(turn_until([&] { return server->counters().*c.counter == before + 1; }))
            << testing::PrintToString(c.line);
    }
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(b.take(), "");
    // Each is told once, however often it comes.
    EXPECT_EQ(logged("parameter frames from a client are ignored"), 1u);
    EXPECT_EQ(logged("frame for port 5 dropped"), 1u);
    a.send(on_line(7, frame));
    ASSERT_TRUE(turn_until([&] { return server->counters().unknown_port == 2; }));
    EXPECT_EQ(logged("dropped: the station has 2 ports"), 1u);
}

TEST_F(KissServerTest, ClientLeavingMidFrameLeavesNoTrace) {
    const Bytes frame = ui_frame("G4ABC", "whole");
    {
        TestClient quitter(server->port());
        accept(1);
        const std::string line = on_line(0, frame);
        quitter.send(line.substr(0, line.size() / 2));
        turn_once();
    }
    ASSERT_TRUE(turn_until([&] { return server->clients() == 0; }));
    // A new client's first bytes start a frame of their own, not the rest of the old one.
    TestClient next(server->port());
    accept(1);
    next.send(on_line(0, frame));
    ASSERT_TRUE(turn_until([&] { return sent.size() == 1; }));
    EXPECT_EQ(sent[0].second, frame);
    EXPECT_EQ(logged("left"), 1u);
}

TEST_F(KissServerTest, FramesWaitWhileChannelAccessIsBusyWithinABound) {
    TestClient a(server->port());
    accept(1);
    station_takes = false;
    std::string burst;
    for (std::size_t i = 0; i < KissServer::kPendingMax + 3; ++i)
        burst += on_line(0, ui_frame("G4ABC", std::to_string(i)));
    a.send(burst);
    ASSERT_TRUE(turn_until([&] { return server->counters().queue_full == 3; }));
    EXPECT_EQ(server->pending(), KissServer::kPendingMax);
    station_takes = true;
    EXPECT_TRUE(server->pump());
    ASSERT_EQ(sent.size(), KissServer::kPendingMax);
    // In the order sent.
    EXPECT_EQ(sent.front().second, ui_frame("G4ABC", "0"));
    EXPECT_EQ(sent.back().second, ui_frame("G4ABC", std::to_string(KissServer::kPendingMax - 1)));
}

}  // namespace
}  // namespace korvax::net
