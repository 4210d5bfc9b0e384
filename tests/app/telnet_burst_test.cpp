// A burst of 200 TCP connections at a real korvax while a radio caller uses its mailbox: wrong
// passwords, connections that never log in, and logged-in callers who read nothing. The limits
// hold (no more than MaxSessions at once, three attempts a connection, the address refused after
// ten failures and logged once, the silent ones closed at the login deadline), the radio caller
// is served throughout, and the station's descriptors and memory come back to where they were.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/ini_keys.h"
#include "station_process.h"
#include "tcp_caller.h"
#include "temp_dir.h"

namespace korvax {
namespace {

using test_support::Cable;
using test_support::Connection;
using test_support::free_port;
using test_support::IgnoreSigpipe;
using test_support::open_connection;
using test_support::Station;
using test_support::TempDir;

constexpr auto kAnswerWait = std::chrono::seconds(30);
constexpr int kConnections = 200;
constexpr int kSlowReaders = 4;
constexpr int kHalfOpen = 4;
constexpr int kWave = 25;

int open_descriptors(pid_t pid) {
    int count = 0;
    std::error_code error;
    for (auto it =
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
        ++count;
    return count;
}

long resident_kilobytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

class TelnetBurstTest : public ::testing::Test {
  protected:
    IgnoreSigpipe sigpipe_ignored;
    TempDir dir;
    Station a{"a", "G1AAA"};  // the radio caller
    Station b{"b", "G2BBB"};  // the station under test: mailbox on the air and over TCP
    Cable cable{a, b, {.answer_wait = kAnswerWait, .step_ms = 20, .screen_tail = 3000}};
    std::uint16_t port = 0;

    void SetUp() override {
        b.mailbox_channels = 1;
        a.run_for_seconds = b.run_for_seconds = 300;
        ASSERT_NO_FATAL_FAILURE(a.configure(dir));
        ASSERT_NO_FATAL_FAILURE(b.configure(dir));
        port = free_port();
        const std::string ini = b.home + "/korvax.ini";
        ASSERT_TRUE(write_key(ini, "Telnet", "Port", std::to_string(port)));
        ASSERT_TRUE(write_key(ini, "Telnet", "MaxSessions", "10"));
        ASSERT_TRUE(write_key(ini, "Telnet", "LoginSeconds", "3"));
        const std::string command =
            std::string(KORVAX_PROGRAM) + " --home " + b.home + " --set-password G4ABC 2>/dev/null";
        std::FILE* shell = ::popen(command.c_str(), "w");
        ASSERT_NE(shell, nullptr);
        std::fputs("secret99\n", shell);
        ASSERT_EQ(::pclose(shell), 0);
        ASSERT_NO_FATAL_FAILURE(a.start());
        ASSERT_NO_FATAL_FAILURE(b.start());
        ASSERT_TRUE(cable.await(a, a.banners, "1 port(s) on 1 device(s)"));
        ASSERT_TRUE(cable.await(b, b.banners, "1 port(s) on 1 device(s)"));
        ASSERT_TRUE(cable.await(b, b.banners, "Telnet: listening on 127.0.0.1 port"));
        a.line_open = b.line_open = true;
    }

    ::testing::AssertionResult await(Station& station, std::string_view text) {
        return cable.await(station, station.screen, text);
    }

    // Steps the connections and the cable until `done`, or fails after the answer wait.
    ::testing::AssertionResult run_until(std::vector<Connection>& connections,
                                         const std::function<bool()>& done, const char* what) {
        const auto give_up = std::chrono::steady_clock::now() + kAnswerWait;
        while (!done()) {
            if (std::chrono::steady_clock::now() > give_up)
                return ::testing::AssertionFailure() << "never: " << what << "\n"
                                                     << cable.transcript();
            for (Connection& connection : connections) connection.step();
            cable.pump(5);
        }
        return ::testing::AssertionSuccess();
    }
};

TEST_F(TelnetBurstTest, LimitsHoldAndTheRadioCallerIsServed) {
    // The radio caller logs in to B's mailbox.
    a.type("c G2BBB-1\n");
    ASSERT_TRUE(await(a, "*** CONNECTED to G2BBB-1"));
    ASSERT_TRUE(await(a, "please tell me your name >"));
    a.type("Alan\n");
    ASSERT_TRUE(await(a, "\r>\r"));

    // One TCP caller first, so that what a login allocates once is counted in the baseline.
    std::vector<Connection> warm;
    warm.push_back(open_connection(port, "G4ABC\r\nsecret99\r\nBob\r\nB\r\n"));
    ASSERT_TRUE(run_until(
        warm, [&] { return warm[0].closed; }, "the first TCP caller left"));
    EXPECT_NE(warm[0].received.find("Welcome G4ABC"), std::string::npos) << warm[0].received;
    warm[0].close();
    ASSERT_TRUE(run_until(
        warm, [&] { return open_descriptors(b.pid) > 0; }, "the station is there"));
    const int descriptors_before = open_descriptors(b.pid);
    const long memory_before = resident_kilobytes(b.pid);

    std::vector<Connection> burst;
    std::string help_requests;
    for (int i = 0; i < 300; ++i) help_requests += "H\r";
    // In waves: each wave opens at once, more than there are free sessions; the next follows
    // once the station has closed the last one's callers, so that the wrong ones get their
    // attempts and the address is refused before the burst ends.
    burst.reserve(kConnections);
    auto settled = [&] {
        for (int i = kSlowReaders + kHalfOpen; i < static_cast<int>(burst.size()); ++i)
            if (!burst[static_cast<std::size_t>(i)].closed) return false;
        return true;
    };
    for (int i = 0; i < kConnections; ++i) {
        if (i < kSlowReaders) {
            burst.push_back(open_connection(port, "G4ABC\rsecret99\r" + help_requests));
            burst.back().reads = false;
        } else if (i < kSlowReaders + kHalfOpen) {
            burst.push_back(open_connection(port, ""));
        } else {
            burst.push_back(open_connection(
                port, "G4ABC\rwrong-1\rG4ABC\rwrong-2\rG4ABC\rwrong-3\rG4ABC\rsecret99\r"));
        }
        if ((i + 1) % kWave == 0) {
            ASSERT_TRUE(run_until(burst, settled, "a wave closed"));
        }
    }
    // While the burst goes on, the radio caller is answered.
    a.type("H\n");
    ASSERT_TRUE(run_until(
        burst, [&] { return a.screen.text.find("\r>\r", a.screen.seen) != std::string::npos; },
        "the radio caller's prompt during the burst"));
    a.screen.seen = a.screen.text.size();

    // Every caller who is not reading is closed in the end: the wrong ones at once or at the
    // third attempt, the silent ones at the login deadline.
    ASSERT_TRUE(run_until(
        burst,
        [&] {
            for (int i = kSlowReaders; i < kConnections; ++i)
                if (!burst[static_cast<std::size_t>(i)].closed) return false;
            return true;
        },
        "every connection but the slow readers closed"));
    int full = 0;
    int refused = 0;
    int three_wrong = 0;
    for (int i = kSlowReaders; i < kConnections; ++i) {
        const std::string& text = burst[static_cast<std::size_t>(i)].received;
        full += text.find("Sorry, all 10 TCP sessions are in use") != std::string::npos;
        refused += text.find("Too many failed logins from your address") != std::string::npos;
        three_wrong += text.find("Too many wrong logins") != std::string::npos;
        EXPECT_EQ(text.find("Welcome"), std::string::npos) << "let in after a refusal: " << i;
        if (i < kSlowReaders + kHalfOpen) {
            // Cut at the login deadline, or when the address was refused.
            EXPECT_TRUE(text.find("Login timed out") != std::string::npos ||
                        text.find("Too many failed logins") != std::string::npos)
                << text;
        }
    }
    EXPECT_GT(full, 0);
    EXPECT_GT(refused, 0);
    // Ten failures refuse the address: no connection gets to make many more.
    EXPECT_LE(three_wrong, 4);

    // The radio caller is still served, with the slow readers stuck.
    a.type("H\n");
    ASSERT_TRUE(await(a, "\r>\r"));

    // The slow readers go; the station's descriptors and memory come back.
    for (Connection& connection : burst) connection.close();
    ASSERT_TRUE(run_until(
        burst, [&] { return open_descriptors(b.pid) <= descriptors_before; },
        "the station's descriptors back to where they were"));
    EXPECT_LT(resident_kilobytes(b.pid), memory_before + 16 * 1024)
        << "before: " << memory_before << " kB";

    std::ifstream log(b.home + "/tnc.log");
    const std::string logged{std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>()};
    std::size_t refusals = 0;
    for (std::size_t at = 0; (at = logged.find("refused for 10 minutes", at)) != std::string::npos;
         ++at)
        ++refusals;
    EXPECT_EQ(refusals, 1u);
    EXPECT_EQ(logged.find("secret99"), std::string::npos);
    EXPECT_EQ(logged.find("wrong-1"), std::string::npos);

    a.type("B\n");
    ASSERT_TRUE(await(a, "*** DISCONNECTED"));
}

}  // namespace
}  // namespace korvax
