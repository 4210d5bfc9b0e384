// The real korvax with a KISS TNC on a pseudo-terminal: the test plays a station on the air.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>

#include "ax25/agw.h"
#include "ax25/frame.h"
#include "ax25/kiss.h"
#include "ax25/test_calls.h"
#include "frame/ini_keys.h"
#include "platform/spawn.h"
#include "pty.h"
#include "tcp_test_server.h"
#include "temp_dir.h"

namespace korvax::ax25 {
namespace {

using test_support::Bytes;
using test_support::Pty;
using test_support::TcpTestServer;
using test_support::TempDir;
using testing::call;

// Polls the child every 20 ms without blocking; past the limit it kills and reaps the child. It
// returns the exit status of a normal exit, and -1 after a timeout or a signal.
int wait_for_exit(pid_t pid, std::chrono::seconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > give_up) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Builds a command frame from G8XYZ to `to` with no layer 3 PID, in raw form with no KISS framing.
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

Bytes kiss_frame(std::uint8_t control, const char* to, const std::string& data = "") {
    // FEND and then command byte 0x00 make a KISS data frame for TNC port 0.
    Bytes kiss = {kFend, 0x00};
    for (std::uint8_t byte : raw_frame(control, to, data)) {
        // FEND and FESC inside the frame are escaped as FESC TFEND and FESC TFESC, so a FEND only
        // ever marks a frame boundary.
        if (byte == kFend) {
            kiss.insert(kiss.end(), {kFesc, kTfend});
        } else if (byte == kFesc) {
            kiss.insert(kiss.end(), {kFesc, kTfesc});
        } else {
            kiss.push_back(byte);
        }
    }
    kiss.push_back(kFend);
    return kiss;
}

// The frames the station sent, as the TNC received them.
std::vector<FrameRecord> frames_sent(const Bytes& line) {
    std::vector<FrameRecord> frames;
    KissDecoder decoder;
    std::size_t offset = 0;
    while (offset < line.size()) {
        std::size_t consumed = 0;
        auto frame = decoder.feed(std::span(line).subspan(offset), consumed);
        offset += consumed;
        // The first decoded byte is the KISS command byte and is skipped; a frame holding only
        // that byte carries nothing.
        if (frame && frame->size() > 1) {
            auto parsed = parse_raw_frame(std::span(*frame).subspan(1));
            if (parsed) frames.push_back(std::move(*parsed));
        }
        // If the decoder consumes nothing, the loop would otherwise stay on the same offset
        // forever.
        if (consumed == 0) break;
    }
    return frames;
}

std::vector<std::uint8_t> controls_sent(const Bytes& line) {
    std::vector<std::uint8_t> controls;
    for (const FrameRecord& frame : frames_sent(line)) controls.push_back(frame.header.control);
    return controls;
}

TEST(StationProcessTest, KissPeerOnAPtyConnectsExchangesDataAndDisconnects) {
    TempDir dir;
    Pty pty;
    ASSERT_TRUE(pty.ok());
    const std::string station = dir.home() + "station";
    // --init must succeed before the ini file under the station directory is edited.
    const pid_t init = platform::start_program(std::string(KORVAX_PROGRAM) + " --init " + station);
    ASSERT_EQ(wait_for_exit(init, std::chrono::seconds(10)), 0);
    const std::string ini = station + "/korvax.ini";
    // Port 1 becomes a type K serial port at 9600 baud 8N1, and Device then points it at the pty's
    // slave side, whose master side the test holds.
    for (auto [key, value] : {std::pair{"Type", "K"},
                              {"ComPort", "1"},
                              {"Number", "1"},
                              {"BaudRate", "9600"},
                              {"WordLength", "8"},
                              {"Parity", "N"},
                              {"StopBits", "1"}})
        ASSERT_TRUE(write_key(ini, "Port1", key, value));
    ASSERT_TRUE(write_key(ini, "Port1", "Device", pty.slave_path()));

    // The shell sends stdout and stderr to out.txt, and exec makes the returned pid that of korvax
    // itself, so the later SIGTERM reaches it.
    const pid_t korvax =
        platform::start_program("/bin/sh -c \"exec " + std::string(KORVAX_PROGRAM) + " --home " +
                                station + " --headless > " + dir.file("out.txt") + " 2>&1\"");
    // Waits up to 500 × 20 ms, which is 10 s, for the Ctrl-C hint in the output, taken as the sign
    // that the station is running.
    for (int i = 0; i < 500 && dir.read("out.txt").find("Ctrl-C") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_NE(dir.read("out.txt").find("1 port(s) on 1 device(s)"), std::string::npos)
        << dir.read("out.txt");

    // A connect to MyCall reaches a terminal channel: UA, then the connect text as I frame 0.
    // Both wait for the response delay (RESPTIME 10: about a second).
    const auto sabm_sent = std::chrono::steady_clock::now();
    pty.write(kiss_frame(kSABM | kPollFinal, "N0CALL"));
    const std::vector<FrameRecord> answer = frames_sent(pty.read(400, 3000));
    ::testing::Test::RecordProperty(
        "sabm_to_answer_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now() - sabm_sent)
                                                  .count()));
    ASSERT_EQ(answer.size(), 2u);
    EXPECT_EQ(answer[0].header.control, kUA | kPollFinal);
    EXPECT_EQ(answer[1].header.control, kPollFinal);  // I frame, N(S) 0, N(R) 0, poll
    const std::string text(answer[1].data.begin(), answer[1].data.end());
    EXPECT_EQ(text,
              "[KORVAX-2.00-BFHM$]\rIf I don't reply soon, please reconnect to my PMS at MAIL\r"
              "or my VodadIraz at NODE\r>\r");

    // Our I frame 0, acknowledging theirs, with the poll bit: answered with RR final, N(R) 1.
    pty.write(kiss_frame(static_cast<std::uint8_t>((1 << 5) | kPollFinal), "N0CALL", "hello\r"));
    EXPECT_EQ(controls_sent(pty.read(18, 5000)),
              (std::vector<std::uint8_t>{static_cast<std::uint8_t>(kRR | kPollFinal | (1 << 5))}));

    // DISC with poll ends the link and is answered with UA, final set.
    pty.write(kiss_frame(kDISC | kPollFinal, "N0CALL"));
    EXPECT_EQ(controls_sent(pty.read(18, 5000)), (std::vector<std::uint8_t>{kUA | kPollFinal}));

    // SIGTERM must give a clean shutdown: exit status 0 and the stop message.
    kill(korvax, SIGTERM);
    EXPECT_EQ(wait_for_exit(korvax, std::chrono::seconds(10)), 0);
    EXPECT_NE(dir.read("out.txt").find("KORVAX stopped."), std::string::npos);
}

// A station with a KISS TNC on TCP and an AGWPE engine, both played by the test.
TEST(StationProcessTest, KissTcpAndAgwPeersConnectToTheMailbox) {
    TempDir dir;
    TcpTestServer tnc;
    TcpTestServer agw;
    const std::string station = dir.home() + "station";
    const pid_t init = platform::start_program(std::string(KORVAX_PROGRAM) + " --init " + station);
    ASSERT_EQ(wait_for_exit(init, std::chrono::seconds(10)), 0);
    const std::string ini = station + "/korvax.ini";
    // There are two ports: port 1 is KISS over TCP (type T) to the test's TNC server, and port 2
    // is type A, whose engine is the second server.
    ASSERT_TRUE(write_key(ini, "Ports", "NumPorts", "2"));
    for (auto [key, value] :
         {std::pair{"Type", "T"}, {"ComPort", "0"}, {"Number", "1"}, {"Host", "127.0.0.1"}})
        ASSERT_TRUE(write_key(ini, "Port1", key, value));
    ASSERT_TRUE(write_key(ini, "Port1", "Port", std::to_string(tnc.port())));
    for (auto [key, value] :
         {std::pair{"Type", "A"}, {"ComPort", "0"}, {"Number", "1"}, {"Addr", "1"}})
        ASSERT_TRUE(write_key(ini, "Port2", key, value));
    ASSERT_TRUE(write_key(ini, "AGW", "Port", std::to_string(agw.port())));

    const pid_t korvax =
        platform::start_program("/bin/sh -c \"exec " + std::string(KORVAX_PROGRAM) + " --home " +
                                station + " --headless > " + dir.file("out.txt") + " 2>&1\"");
    // korvax connects out to both servers, and each connection must be accepted within 5 s.
    ASSERT_TRUE(tnc.accept(5000));
    ASSERT_TRUE(agw.accept(5000));
    // Byte 4 of an AGWPE header is the message kind, and korvax's first message asks for raw
    // frames.
    EXPECT_EQ(agw.receive(kAgwHeaderSize)[4], kAgwAskRawFrames);

    // KISS over TCP.
    tnc.send(kiss_frame(kSABM | kPollFinal, "N0CALL-1"));
    // The SABM to N0CALL-1 on the TCP KISS port is acknowledged with UA, final set.
    EXPECT_EQ(controls_sent(tnc.receive(18, 5000)), (std::vector<std::uint8_t>{kUA | kPollFinal}));

    // AGWPE: a "K" message carries a command byte and the frame.
    const Bytes sabm = raw_frame(kSABM | kPollFinal, "MAIL");
    const auto header =
        encode_agw_header(0, kAgwRawFrame, static_cast<std::uint32_t>(sabm.size() + 1));
    Bytes message(header.begin(), header.end());
    message.push_back(0x00);
    message.insert(message.end(), sabm.begin(), sabm.end());
    agw.send(message);
    // A UA with two 7-byte address fields and one control byte is 15 bytes, so the whole answer is
    // the header, its command byte and those 15 bytes.
    const Bytes answer = agw.receive(kAgwHeaderSize + 1 + 15, 5000);
    ASSERT_EQ(answer.size(), kAgwHeaderSize + 16);
    EXPECT_EQ(answer[4], kAgwRawFrame);
    auto ua = parse_raw_frame(std::span(answer).subspan(kAgwHeaderSize + 1));
    ASSERT_TRUE(ua);
    EXPECT_EQ(ua->header.control, kUA | kPollFinal);
    // The UA comes from MAIL, the call the SABM was addressed to.
    EXPECT_EQ(field_to_text(ua->header.source), "MAIL");

    kill(korvax, SIGTERM);
    EXPECT_EQ(wait_for_exit(korvax, std::chrono::seconds(10)), 0);
    // The start-up line counts both ports, each on a device of its own.
    EXPECT_NE(dir.read("out.txt").find("2 port(s) on 2 device(s)"), std::string::npos)
        << dir.read("out.txt");
}

}  // namespace
}  // namespace korvax::ax25
