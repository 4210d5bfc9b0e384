// The real korvax with its devices' far ends played by the test: a KISS TNC on a
// pseudo-terminal, a KISS TNC on TCP and an AGWPE engine, each carrying a station on the air.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "ax25/frame.h"
#include "kiss_test_support.h"
#include "platform/spawn.h"
#include "ports/agw.h"
#include "process_wait.h"
#include "pty.h"
#include "runtime/ini_keys.h"
#include "tcp_test_server.h"
#include "temp_dir.h"
#include "test_calls.h"

namespace korvax::ax25 {
namespace {

using test_support::Bytes;
using test_support::Pty;
using test_support::TcpTestServer;
using test_support::TempDir;
using test_support::wait_for_exit;
using testing::call;
using testing::kiss_encode;
using testing::KissFrames;

// A frame from G8XYZ, the station the test plays.
Bytes raw_frame(std::uint8_t control, const char* to, const std::string& data = "") {
    FrameHeader header;
    header.destination = call(to);
    header.source = call("G8XYZ");
    header.control = control;
    header.command_response = kCommand;
    header.pid = kPidNoLayer3;
    header.data_length = static_cast<std::int32_t>(data.size());
    return build_raw_frame(
               header, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()),
               0)
        .bytes;
}

// The far end of one device: frames go in, the frames the station sent come out.
struct Peer {
    std::function<void(const Bytes& frame)> send;
    // Reads for up to `wait_ms` or until `count` frames came.
    std::function<std::vector<FrameRecord>(std::size_t count, int wait_ms)> receive;
};

// SABM, the connect text, an I frame each way and the DISC, with the station's terminal
// channel (MyCall) at the other end.
void converse(Peer& peer) {
    // The answers wait for the response delay (RESPTIME 10: about a second).
    peer.send(raw_frame(kSABM | kPollFinal, "N0CALL"));
    const std::vector<FrameRecord> answer = peer.receive(2, 5000);
    ASSERT_EQ(answer.size(), 2u);
    EXPECT_EQ(answer[0].header.control, kUA | kPollFinal);
    EXPECT_EQ(answer[1].header.control, kPollFinal);  // I frame, N(S) 0, N(R) 0, poll
    EXPECT_EQ(std::string(answer[1].data.begin(), answer[1].data.end()),
              "[KORVAX-2.00-BFHM$]\rIf I don't reply soon, please reconnect to my PMS at MAIL\r"
              "or my VodadIraz at NODE\r>\r");

    // Our I frame 0, acknowledging theirs, with the poll bit: answered with RR final, N(R) 1.
    peer.send(raw_frame(static_cast<std::uint8_t>((1 << 5) | kPollFinal), "N0CALL", "hello\r"));
    const std::vector<FrameRecord> ack = peer.receive(1, 5000);
    ASSERT_EQ(ack.size(), 1u);
    EXPECT_EQ(ack[0].header.control, kRR | kPollFinal | (1 << 5));

    peer.send(raw_frame(kDISC | kPollFinal, "N0CALL"));
    const std::vector<FrameRecord> ua = peer.receive(1, 5000);
    ASSERT_EQ(ua.size(), 1u);
    EXPECT_EQ(ua[0].header.control, kUA | kPollFinal);
}

class StationProcessTest : public ::testing::Test {
  protected:
    TempDir dir;
    std::string station = dir.home() + "station";
    pid_t korvax = -1;

    void SetUp() override {
        const pid_t init =
            platform::start_program(std::string(KORVAX_PROGRAM) + " --init " + station);
        ASSERT_EQ(wait_for_exit(init, std::chrono::seconds(10)), 0);
    }
    void set(const char* section, const char* key, const std::string& value) {
        ASSERT_TRUE(write_key(station + "/korvax.ini", section, key, value));
    }
    void start() {
        korvax = platform::start_program("/bin/sh -c \"exec " + std::string(KORVAX_PROGRAM) +
                                         " --home " + station + " --headless > " +
                                         dir.file("out.txt") + " 2>&1\"");
        for (int i = 0; i < 500 && dir.read("out.txt").find("Ctrl-C") == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // SIGTERM ends the station in order.
    void stop() {
        kill(korvax, SIGTERM);
        EXPECT_EQ(wait_for_exit(korvax, std::chrono::seconds(10)), 0);
        EXPECT_NE(dir.read("out.txt").find("KORVAX stopped."), std::string::npos);
    }
};

TEST_F(StationProcessTest, KissTncOnAPseudoTerminal) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    for (auto [key, value] : {std::pair{"Type", "K"},
                              {"ComPort", "1"},
                              {"Number", "1"},
                              {"BaudRate", "9600"},
                              {"WordLength", "8"},
                              {"Parity", "N"},
                              {"StopBits", "1"},
                              {"Reset", "Y"}})
        set("Port1", key, value);
    set("Port1", "Device", pty.slave_path());
    start();
    ASSERT_NE(dir.read("out.txt").find("1 port(s) on 1 device(s)"), std::string::npos)
        << dir.read("out.txt");
    KissFrames frames;
    Peer peer{[&](const Bytes& frame) { pty.write(kiss_encode(frame)); },
              [&](std::size_t count, int wait_ms) {
                  return frames.take(count, wait_ms, [&] { return pty.read(1, 50); });
              }};
    converse(peer);
    stop();
    // Reset=Y takes the TNC out of KISS mode as the station closes the line.
    const Bytes last = pty.read(3, 1000);
    EXPECT_EQ(last, (Bytes{0xC0, 0xFF, 0xC0}));
}

TEST_F(StationProcessTest, KissTncOnTcp) {
    TcpTestServer tnc;
    for (auto [key, value] :
         {std::pair{"Type", "T"}, {"ComPort", "0"}, {"Number", "1"}, {"Host", "127.0.0.1"}})
        set("Port1", key, value);
    set("Port1", "Port", std::to_string(tnc.port()));
    start();
    ASSERT_TRUE(tnc.accept(5000));
    KissFrames frames;
    Peer peer{[&](const Bytes& frame) { tnc.send(kiss_encode(frame)); },
              [&](std::size_t count, int wait_ms) {
                  return frames.take(count, wait_ms, [&] { return tnc.receive(1, 50); });
              }};
    converse(peer);
    stop();
}

TEST_F(StationProcessTest, AgwpeEngine) {
    TcpTestServer agw;
    for (auto [key, value] :
         {std::pair{"Type", "A"}, {"ComPort", "0"}, {"Number", "1"}, {"Addr", "1"}})
        set("Port1", key, value);
    set("AGW", "Port", std::to_string(agw.port()));
    start();
    ASSERT_TRUE(agw.accept(5000));
    EXPECT_EQ(agw.receive(kAgwHeaderSize)[4], kAgwAskRawFrames);
    Peer peer{
        [&](const Bytes& frame) {
            const auto header =
                encode_agw_header(0, kAgwRawFrame, static_cast<std::uint32_t>(frame.size() + 1));
            Bytes message(header.begin(), header.end());
            message.push_back(0x00);
            message.insert(message.end(), frame.begin(), frame.end());
            agw.send(message);
        },
        [&](std::size_t count, int wait_ms) {
            std::vector<FrameRecord> frames;
            while (frames.size() < count) {
                const Bytes header = agw.receive(kAgwHeaderSize, wait_ms);
                if (header.size() != kAgwHeaderSize) break;
                const AgwHeader decoded = decode_agw_header(
                    std::span<const std::uint8_t, kAgwHeaderSize>(header.data(), kAgwHeaderSize));
                EXPECT_EQ(decoded.kind, kAgwRawFrame);
                const Bytes data = agw.receive(decoded.data_length, wait_ms);
                if (data.size() < 2) break;
                if (auto parsed = parse_raw_frame(std::span(data).subspan(1)))
                    frames.push_back(std::move(*parsed));
            }
            return frames;
        }};
    converse(peer);
    stop();
}

}  // namespace
}  // namespace korvax::ax25
