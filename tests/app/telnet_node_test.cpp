// A real korvax with [Telnet] Service=node: callers log in over TCP and land in the node as
// radio callers to it do. One whom RadioUsers names connects onward over the air to a second
// station's mailbox (the two joined by a cable between their KISS lines); another is told the
// radio is not his and sends no frame.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "ax25/callsign.h"
#include "runtime/ini_keys.h"
#include "station_process.h"
#include "tcp_caller.h"
#include "temp_dir.h"

namespace korvax {
namespace {

using test_support::Cable;
using test_support::Connection;
using test_support::Station;
using test_support::TempDir;

constexpr auto kAnswerWait = std::chrono::seconds(20);

class TelnetNodeTest : public ::testing::Test {
  protected:
    test_support::IgnoreSigpipe sigpipe_ignored;
    TempDir dir;
    Station a{"a", "G1AAA"};  // the node, reached over TCP
    Station b{"b", "G2BBB"};  // a mailbox reached over the air
    Cable cable{a, b, {.answer_wait = kAnswerWait, .step_ms = 20}};
    std::uint16_t port = 0;

    void SetUp() override {
        a.node_pairs = 2;
        a.mailbox_channels = 1;
        b.mailbox_channels = 1;
        ASSERT_NO_FATAL_FAILURE(a.configure(dir));
        ASSERT_NO_FATAL_FAILURE(b.configure(dir));
        port = test_support::free_port();
        const std::string ini = a.home + "/korvax.ini";
        for (const auto& [key, value] :
             {std::pair<const char*, std::string>{"Port", std::to_string(port)},
              {"Service", "node"},
              {"RadioUsers", "g4abc, G9ZZZ"}})
            ASSERT_TRUE(write_key(ini, "Telnet", key, value));
        for (const char* call : {"G4ABC", "G5XYZ"}) ASSERT_EQ(set_password(call, "secret99"), 0);
        ASSERT_NO_FATAL_FAILURE(a.start());
        ASSERT_NO_FATAL_FAILURE(b.start());
        ASSERT_TRUE(cable.await(a, a.banners, "1 port(s) on 1 device(s)"));
        ASSERT_TRUE(cable.await(b, b.banners, "1 port(s) on 1 device(s)"));
        ASSERT_TRUE(cable.await(a, a.banners, "Telnet: listening"));
        a.line_open = b.line_open = true;
    }

    int set_password(const std::string& call, const std::string& password) {
        const std::string command = std::string(KORVAX_PROGRAM) + " --home " + a.home +
                                    " --set-password " + call + " 2>/dev/null";
        std::FILE* shell = ::popen(command.c_str(), "w");
        if (shell == nullptr) return -1;
        std::fputs((password + "\n").c_str(), shell);
        const int status = ::pclose(shell);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Steps the caller and the cable until `done`, or fails after the answer wait.
    ::testing::AssertionResult until(Connection& caller, const std::function<bool()>& done,
                                     const std::string& what) {
        const auto give_up = std::chrono::steady_clock::now() + kAnswerWait;
        while (!done()) {
            if (std::chrono::steady_clock::now() > give_up)
                return ::testing::AssertionFailure()
                       << "never: " << test_support::visible(what)
                       << "\nreceived: " << test_support::visible(caller.received) << "\n"
                       << cable.transcript();
            caller.step();
            cable.pump(cable_step_ms);
        }
        return ::testing::AssertionSuccess();
    }
    // Waits for `text` after what was awaited before on that caller's connection.
    ::testing::AssertionResult await(Connection& caller, std::size_t& seen,
                                     const std::string& text) {
        std::size_t at = std::string::npos;
        auto result = until(
            caller, [&] { return (at = caller.received.find(text, seen)) != std::string::npos; },
            text);
        if (result) seen = at + text.size();
        return result;
    }
    // Logs in and waits for the node's greeting.
    ::testing::AssertionResult log_in(Connection& caller, std::size_t& seen,
                                      const std::string& call) {
        if (auto result = await(caller, seen, "Callsign : "); !result) return result;
        caller.to_send += call + "\r";
        if (auto result = await(caller, seen, "Password : "); !result) return result;
        caller.to_send += "secret99\r";
        return await(caller, seen, "Type ? for the commands");
    }

    static constexpr int cable_step_ms = 20;
};

TEST_F(TelnetNodeTest, ACallerOverTcpUsesTheNodeAndGoesOnAirOnlyWithLeave) {
    // Lines in the station's own CR ends: the telnet codec sends them as CR LF.
    Connection allowed = test_support::open_connection(port, "");
    std::size_t allowed_seen = 0;
    ASSERT_TRUE(log_in(allowed, allowed_seen, "G4ABC"));
    allowed.to_send += "?\r";
    ASSERT_TRUE(await(allowed, allowed_seen, "Node commands"));

    Connection refused = test_support::open_connection(port, "");
    std::size_t refused_seen = 0;
    ASSERT_TRUE(log_in(refused, refused_seen, "G5XYZ"));
    refused.to_send += "u\r";
    ASSERT_TRUE(await(refused, refused_seen, "Channel 0 : (T):G4ABC     on Node"));
    ASSERT_TRUE(await(refused, refused_seen, "Channel 1 : (T):G5XYZ     on Node"));

    const std::size_t frames_before = a.sent.size();
    refused.to_send += "c G2BBB-1\r";
    ASSERT_TRUE(await(refused, refused_seen,
                      "Sorry, connects to the radio are not open to you over the network"));
    refused.to_send += "c\r";
    ASSERT_TRUE(await(refused, refused_seen, "Link state is: DISCONNECTED"));
    EXPECT_EQ(a.sent.size(), frames_before) << cable.transcript();

    // The station's own mailbox through the node knows him as a TCP caller: his password is
    // his to change there.
    allowed.to_send += "bbs\r";
    ASSERT_TRUE(await(allowed, allowed_seen, "please tell me your name >"));
    allowed.to_send += "Alan\r";
    ASSERT_TRUE(await(allowed, allowed_seen, "active messages"));
    ASSERT_TRUE(await(allowed, allowed_seen, ">\r\n"));
    allowed.to_send += "PASSWORD\r";
    ASSERT_TRUE(await(allowed, allowed_seen, "Old password : "));
    allowed.to_send += "wrong\r";
    ASSERT_TRUE(await(allowed, allowed_seen, "Wrong password, not changed"));
    allowed.to_send += "B\r";
    ASSERT_TRUE(await(allowed, allowed_seen, "Returned to node"));

    // Onward to B's mailbox in his own name, a round there, and back to the node.
    allowed.to_send += "c G2BBB-1\r";
    ASSERT_TRUE(await(allowed, allowed_seen, "*** CONNECTED to G2BBB-1"));
    ASSERT_TRUE(await(allowed, allowed_seen, "please tell me your name >"));
    allowed.to_send += "Bob\r";
    ASSERT_TRUE(await(allowed, allowed_seen, ">"));
    refused.to_send += "u\r";
    ASSERT_TRUE(await(refused, refused_seen, "Channel 0 : (T):G4ABC     to (0):G2BBB-1"));
    allowed.to_send += "B\r";
    ASSERT_TRUE(await(allowed, allowed_seen, "*** DISCONNECTED"));
    ASSERT_TRUE(await(allowed, allowed_seen, "Returned to node"));
    bool g4abc_on_air = false;
    for (const ax25::FrameRecord& frame : a.sent) {
        const std::string source = ax25::field_to_text(frame.header.source);
        EXPECT_NE(source.rfind("G5XYZ", 0), 0u) << "a frame in the refused caller's name";
        g4abc_on_air = g4abc_on_air || source.rfind("G4ABC-", 0) == 0;
    }
    EXPECT_TRUE(g4abc_on_air);

    for (Connection* caller : {&allowed, &refused}) {
        caller->to_send += "b\r";
        ASSERT_TRUE(until(
            *caller, [&] { return caller->closed; }, "the end of the visit"));
        caller->close();
    }
}

}  // namespace
}  // namespace korvax
