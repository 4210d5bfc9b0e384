/*
 * Runs the telnet server on a loopback port inside a scheduler, with callers as tasks of the same
 * scheduler. It checks text and binary sessions, the login timeout, the session limit and the
 * address refusal. The fixture's start builds the runtime, scheduler and server, stores one
 * password, and supplies a service that greets the caller and echoes bytes until Q. run then adds
 * the caller task and runs until every task ends. Caller never blocks: it drains its socket
 * without waiting and yields between reads, so the server's tasks keep running.
 */
#include "net/telnet_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "runtime/scheduler.h"
#include "temp_dir.h"

namespace korvax::net {
namespace {

// A caller's end of the connection, driven from a task of the same scheduler: every wait
// yields, and ends on what arrives or on the connection's end.
class Caller {
  public:
    // The socket is watched only so that the caller's waits end when data comes. The callback does
    // nothing, since take does the reading.
    Caller(platform::Runtime& runtime, std::uint16_t port) : runtime_(runtime) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        runtime_.watch(fd_, POLLIN, [](int, short) {});
    }
    ~Caller() {
        runtime_.unwatch(fd_);
        ::close(fd_);
    }
    bool connected() const { return connected_; }
    void send(const std::string& bytes) {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // Reads until `text` has come (true) or the station closed the connection (false).
    bool wait_for(const std::string& text) {
        for (;;) {
            if (received.find(text) != std::string::npos) return true;
            if (closed) return false;
            take();
            // Checking again after take avoids waiting for an event that has already been
            // consumed, which could hang the test.
            if (received.find(text) == std::string::npos && !closed) wait_for_event();
        }
    }
    // Reads until the station closes the connection.
    void wait_for_close() {
        while (!closed) {
            take();
            if (!closed) wait_for_event();
        }
    }
    std::string received;
    bool closed = false;

  private:
    void take() {
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got > 0) {
                received.append(buffer, static_cast<std::size_t>(got));
                continue;
            }
            // A zero return means the station closed the connection. Any error other than
            // no-data-yet counts as a close too, and the socket leaves the runtime's watch.
            if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                closed = true;
                runtime_.unwatch(fd_);
            }
            return;
        }
    }
    platform::Runtime& runtime_;
    int fd_ = -1;
    bool connected_ = false;
};

std::string bytes(std::initializer_list<int> list) {
    std::string out;
    for (int b : list) out.push_back(static_cast<char>(b));
    return out;
}

class TelnetServerTest : public ::testing::Test {
  protected:
    // Each test calls start once, with the clock it wants. The password is stored before the
    // server opens, so the first connection can already log in.
    void start(platform::Clock& clock, int max_sessions = 10) {
        runtime_ = std::make_unique<platform::Runtime>(clock);
        scheduler_ = std::make_unique<Scheduler>(*runtime_);
        std::string error;
        ASSERT_TRUE(passwords_.set("G4ABC", "secret99", error)) << error;
        TelnetSettings settings;
        settings.max_sessions = max_sessions;
        TelnetServices services;
        services.log = [this](const std::string& text) { log_.push_back(text); };
        // The service echoes what the caller sends until he sends "Q".
        services.serve = [this](node::ServiceLink& link, const std::string& call, bool binary) {
            served_.push_back(call + (binary ? " binary" : " text"));
            // The greeting holds a lone CR, an IAC byte and a CR LF, so the tests see how each is
            // encoded in text and binary sessions.
            link.write("Hello " + call + "\r" + bytes({255, 0, '\r', '\n'}));
            std::string got;
            while (link.connected()) {
                const int byte = link.read();
                // A negative value means no byte is waiting, so the service yields until the link
                // has more or closes.
                if (byte < 0) {
                    wait_for_event();
                    continue;
                }
                if (byte == 'Q') break;
                link.write(std::string(1, static_cast<char>(byte)));
            }
        };
        server_ = std::make_unique<TelnetServer>(*runtime_, settings, passwords_, services);
        ASSERT_TRUE(server_->open(error)) << error;
    }
    // Runs `body` as a task with the server's tasks until all have ended.
    void run(std::function<void()> body) {
        scheduler_->createthread(
            [&] {
                body();
                // Closing the server after the body lets its own tasks end, so the scheduler's run
                // can return.
                server_->close();
            },
            std::make_unique<GData>(), "caller");
        scheduler_->run();
    }
    std::uint16_t port() const { return server_->port(); }

    test_support::TempDir dir_;
    PasswordFile passwords_{dir_.file("telnet.pwd"), HashCost::least()};
    std::unique_ptr<platform::Runtime> runtime_;
    std::unique_ptr<Scheduler> scheduler_;
    std::unique_ptr<TelnetServer> server_;
    std::vector<std::string> log_;
    std::vector<std::string> served_;
};

TEST_F(TelnetServerTest, TextSessionNegotiatesEchoAndEscapesIac) {
    platform::SystemClock clock;
    start(clock);
    run([&] {
        Caller caller(*runtime_, port());
        ASSERT_TRUE(caller.wait_for("Callsign : "));
        caller.send("g4abc\r\n");
        // The password prompt is followed by the codec's hidden-input request, the same bytes the
        // codec tests expect.
        ASSERT_TRUE(caller.wait_for("Password : " + bytes({255, 251, 1})));
        caller.send("secret99\r\n");
        // After the password, the codec withdraws the hidden-input request.
        ASSERT_TRUE(caller.wait_for(bytes({255, 252, 1})));
        // In a text session, the greeting's lone CR becomes CR LF and its IAC byte is doubled,
        // while its CR LF passes as is.
        ASSERT_TRUE(caller.wait_for("Hello G4ABC\r\n" + bytes({255, 255, 0, '\r', '\n'})));
        // The doubled IAC and the CR NUL decode to one 0xFF byte and a CR. The echo then encodes
        // these again as a doubled IAC and CR LF.
        caller.send(bytes({'x', 255, 255, '\r', 0, 'Q'}));
        caller.wait_for_close();
        EXPECT_NE(caller.received.find(bytes({'x', 255, 255, '\r', '\n'})), std::string::npos);
        EXPECT_EQ(caller.received.find("secret99"), std::string::npos);
    });
    EXPECT_EQ(served_, std::vector<std::string>{"G4ABC text"});
    for (const std::string& line : log_) EXPECT_EQ(line.find("secret99"), std::string::npos);
}

// A partner mailbox's session: after ".CALL" and the password, every byte value goes both ways
// as it is, with no telnet command anywhere in the stream.
TEST_F(TelnetServerTest, BinarySessionIsByteForByte) {
    platform::SystemClock clock;
    start(clock);
    std::string all;
    for (int b = 0; b < 256; ++b)
        if (b != 'Q') all.push_back(static_cast<char>(b));
    all += bytes({255, 253, 1, '\r', '\n', '\r', 0});
    run([&] {
        Caller caller(*runtime_, port());
        // Sent at once, before any prompt, as a forwarding partner does.
        caller.send(".G4ABC\rsecret99\r" + all + "Q");
        caller.wait_for_close();
        // The prompts still go out although the caller answered early, and the password line ends
        // in a plain CR. From the greeting on, every byte passes unchanged, with no telnet command
        // added.
        const std::string expected =
            "Callsign : Password : \rHello G4ABC\r" + bytes({255, 0, '\r', '\n'}) + all;
        EXPECT_EQ(caller.received, expected);
    });
    EXPECT_EQ(served_, std::vector<std::string>{"G4ABC binary"});
}

TEST_F(TelnetServerTest, SilentCallerIsClosedAfterAMinuteOfSimulatedTime) {
    platform::ManualClock clock{1000};
    start(clock);
    run([&] {
        Caller caller(*runtime_, port());
        ASSERT_TRUE(caller.wait_for("Callsign : "));
        caller.send("G4A");
        caller.wait_for_close();
        EXPECT_NE(caller.received.find("Login timed out"), std::string::npos);
        // With the manual clock, the timeout passes in simulated time. The close must come no
        // sooner than login_ms after the start and less than a second later.
        EXPECT_GE(clock.now_ms(), 1000 + TelnetSettings{}.login_ms);
        EXPECT_LT(clock.now_ms(), 1000 + TelnetSettings{}.login_ms + 1000);
    });
    EXPECT_TRUE(served_.empty());
    EXPECT_EQ(server_->sessions(), 0);
}

TEST_F(TelnetServerTest, SessionLimitGetsAClearLine) {
    platform::SystemClock clock;
    start(clock, 1);
    run([&] {
        Caller first(*runtime_, port());
        ASSERT_TRUE(first.wait_for("Callsign : "));
        Caller second(*runtime_, port());
        second.wait_for_close();
        EXPECT_EQ(second.received, "Sorry, all 1 TCP sessions are in use, try later\r\n");
        // The slot is free again once the first caller has gone.
        first.send("G4ABC\rsecret99\rQ");
        // The session count may lag behind the socket close, so the test waits for it to reach
        // zero before connecting again.
        first.wait_for_close();
        while (server_->sessions() != 0) wait_for_event();
        Caller third(*runtime_, port());
        EXPECT_TRUE(third.wait_for("Callsign : "));
    });
}

TEST_F(TelnetServerTest, WrongLoginsEndTheConnectionThenTheAddressIsRefused) {
    platform::ManualClock clock{1000};
    start(clock);
    run([&] {
        // Three connections of three wrong logins, then one more: the tenth failure.
        for (int connection = 0; connection < 3; ++connection) {
            Caller caller(*runtime_, port());
            // Two wrong passwords and an unknown call make three failures, which end the
            // connection. Three such connections give nine failures against the address.
            caller.send("G4ABC\rwrong1\rG4ABC\rwrong2\rG0XYZ\rsecret99\r");
            caller.wait_for_close();
            EXPECT_NE(caller.received.find(std::string(kTooManyLogins)), std::string::npos);
        }
        {
            Caller caller(*runtime_, port());
            // The tenth failure starts the refusal and ends the connection after this single
            // attempt.
            caller.send("G4ABC\rwrong1\r");
            caller.wait_for_close();
        }
        {
            // Even the right password is refused from there now.
            Caller caller(*runtime_, port());
            caller.send("G4ABC\rsecret99\r");
            caller.wait_for_close();
            EXPECT_EQ(caller.received, "Too many failed logins from your address, try later\r\n");
        }
        // Ten minutes later the address may try again.
        clock.advance_by(AddressGuard::kRefusalMs);
        Caller caller(*runtime_, port());
        caller.send("G4ABC\rsecret99\rQ");
        caller.wait_for_close();
        EXPECT_NE(caller.received.find("Hello G4ABC"), std::string::npos);
    });
    int refusals = 0;
    for (const std::string& line : log_)
        refusals += line.find("refused for 10 minutes") != std::string::npos;
    // The refusal is logged once, not again for the connection it turned away.
    EXPECT_EQ(refusals, 1);
}

}  // namespace
}  // namespace korvax::net
