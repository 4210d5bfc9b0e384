// The real korvax with a KISS TNC on a pseudo-terminal: the test plays a station on the air.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>

#include "ax25/frame.h"
#include "ax25/kiss.h"
#include "ax25/test_calls.h"
#include "frame/ini_keys.h"
#include "platform/spawn.h"
#include "pty.h"
#include "temp_dir.h"

namespace korvax::ax25 {
namespace {

using test_support::Bytes;
using test_support::Pty;
using test_support::TempDir;
using testing::call;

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

Bytes kiss_frame(std::uint8_t control, const char* to) {
    FrameHeader header;
    header.destination = call(to);
    header.source = call("G8XYZ");
    header.control = control;
    header.command_response = kCommand;
    const RawFrame raw = build_raw_frame(header, {}, 0);
    Bytes kiss = {kFend, 0x00};
    for (std::uint8_t byte : raw.bytes) {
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

// Control bytes of the frames the station sent, as the TNC received them.
std::vector<std::uint8_t> controls_sent(const Bytes& line) {
    std::vector<std::uint8_t> controls;
    KissDecoder decoder;
    std::size_t offset = 0;
    while (offset < line.size()) {
        std::size_t consumed = 0;
        auto frame = decoder.feed(std::span(line).subspan(offset), consumed);
        offset += consumed;
        if (frame && frame->size() > 1) {
            auto parsed = parse_raw_frame(std::span(*frame).subspan(1));
            if (parsed) controls.push_back(parsed->header.control);
        }
        if (consumed == 0) break;
    }
    return controls;
}

TEST(StationProcessTest, KissPeerOnAPtyConnectsToTheMailboxAndDisconnects) {
    TempDir dir;
    Pty pty;
    ASSERT_TRUE(pty.ok());
    const std::string station = dir.home() + "station";
    const pid_t init = platform::start_program(std::string(KORVAX_PROGRAM) + " --init " + station);
    ASSERT_EQ(wait_for_exit(init, std::chrono::seconds(10)), 0);
    const std::string ini = station + "/korvax.ini";
    for (auto [key, value] : {std::pair{"Type", "K"},
                              {"ComPort", "1"},
                              {"Number", "1"},
                              {"BaudRate", "9600"},
                              {"WordLength", "8"},
                              {"Parity", "N"},
                              {"StopBits", "1"}})
        ASSERT_TRUE(write_key(ini, "Port1", key, value));
    ASSERT_TRUE(write_key(ini, "Port1", "Device", pty.slave_path()));

    const pid_t korvax =
        platform::start_program("/bin/sh -c \"exec " + std::string(KORVAX_PROGRAM) + " --home " +
                                station + " --headless > " + dir.file("out.txt") + " 2>&1\"");
    for (int i = 0; i < 500 && dir.read("out.txt").find("Ctrl-C") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_NE(dir.read("out.txt").find("1 port(s) on 1 device(s)"), std::string::npos)
        << dir.read("out.txt");

    // A UA on the line: FEND, command byte, 15 frame bytes, FEND. It waits for the response
    // delay (RESPTIME 10: about a second).
    constexpr std::size_t kUaOnTheLine = 18;
    const auto sabm_sent = std::chrono::steady_clock::now();
    pty.write(kiss_frame(kSABM | kPollFinal, "N0CALL-1"));
    EXPECT_EQ(controls_sent(pty.read(kUaOnTheLine, 5000)),
              (std::vector<std::uint8_t>{kUA | kPollFinal}));
    ::testing::Test::RecordProperty(
        "sabm_to_ua_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - sabm_sent)
                                              .count()));
    pty.write(kiss_frame(kDISC | kPollFinal, "N0CALL-1"));
    EXPECT_EQ(controls_sent(pty.read(kUaOnTheLine, 5000)),
              (std::vector<std::uint8_t>{kUA | kPollFinal}));

    kill(korvax, SIGTERM);
    EXPECT_EQ(wait_for_exit(korvax, std::chrono::seconds(10)), 0);
    EXPECT_NE(dir.read("out.txt").find("KORVAX stopped."), std::string::npos);
}

}  // namespace
}  // namespace korvax::ax25
