/*
 * Tests ClientListener over loopback TCP against clients that are plain blocking sockets. The
 * fixture builds a listener whose handlers record accepted ids, received bytes per id, closed ids
 * and log lines, then turns the runtime's poll loop until a condition holds. The cases cover
 * traffic in each direction per client, refusal past max_clients, dropping a client that stops
 * reading once its queue passes queue_max, and a bind address that is not IPv4.
 */
#include "net/client_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace korvax::net {
namespace {

// A client's end, a plain blocking socket; the test turns the station's runtime by hand.
class TestClient {
  public:
    // The receive buffer is set before connect so that it already applies to the connection.
    explicit TestClient(std::uint16_t port, int receive_buffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receive_buffer > 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~TestClient() { close(); }
    // Setting fd_ to -1 makes a second close, such as the destructor after an explicit close, do
    // nothing.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool connected() const { return connected_; }
    void send(const std::string& bytes) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error rather than SIGPIPE, and
        // the whole string must go in one call.
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // What has arrived so far; `closed` tells that the station ended the connection.
    std::string take() {
        char buffer[65536];
        std::string got;
        for (;;) {
            // Reads without blocking until nothing is left; 0 means the station closed the
            // connection, and any error other than EAGAIN/EWOULDBLOCK is treated the same way.
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                got.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) closed = true;
            return got;
        }
    }
    bool closed = false;

  private:
    int fd_ = -1;
    bool connected_ = false;
};

class ClientListenerTest : public ::testing::Test {
  protected:
    void start(int max_clients, std::size_t queue_max) {
        ListenerSettings settings;
        settings.name = "TEST";
        settings.max_clients = max_clients;
        settings.queue_max = queue_max;
        ClientListener::Handlers handlers;
        // Ids are recorded in the order the listener reports openings, which the tests take as the
        // order the clients connected.
        handlers.opened = [this](ClientListener::ClientId id, const std::string&) {
            ids.push_back(id);
        };
        handlers.received = [this](ClientListener::ClientId id,
                                   std::span<const std::uint8_t> bytes) {
            // Bytes are appended per client, since one send may arrive in several pieces.
            received[id].append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        };
        handlers.closed = [this](ClientListener::ClientId id) { closed.push_back(id); };
        handlers.log = [this](const std::string& line) { log.push_back(line); };
        listener = std::make_unique<ClientListener>(runtime, settings, handlers);
        std::string error;
        ASSERT_TRUE(listener->open(error)) << error;
    }
    // Turns the runtime until `done`; every turn waits in poll() for the sockets, and the
    // bound only ends a test whose condition never comes.
    bool turn_until(const std::function<bool()>& done) {
        // At most 2000 turns of up to 5 ms of polling each.
        for (int turn = 0; turn < 2000; ++turn) {
            if (done()) return true;
            runtime.wake_at(clock.now_ms() + 5);
            runtime.wait_for_events(true);
        }
        return done();
    }
    // A view into the string's own storage, valid only while that string lives.
    static std::span<const std::uint8_t> bytes_of(const std::string& text) {
        return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
    }
    bool logged(const std::string& part) const {
        for (const std::string& line : log)
            if (line.find(part) != std::string::npos) return true;
        return false;
    }

    platform::SystemClock clock;
    platform::Runtime runtime{clock};
    std::unique_ptr<ClientListener> listener;
    std::vector<ClientListener::ClientId> ids;
    std::map<ClientListener::ClientId, std::string> received;
    std::vector<ClientListener::ClientId> closed;
    std::vector<std::string> log;
};

TEST_F(ClientListenerTest, ClientsSendAndReceiveEachOnItsOwn) {
    start(16, 4096);
    TestClient first(listener->port());
    TestClient second(listener->port());
    ASSERT_TRUE(turn_until([&] { return ids.size() == 2; }));
    first.send("from the first");
    second.send("from the second");
    ASSERT_TRUE(turn_until([&] {
        return received[ids[0]] == "from the first" && received[ids[1]] == "from the second";
    }));
    // The second argument is the one client left out.
    listener->send_all(bytes_of("to all but the first"), ids[0]);
    listener->send(ids[0], bytes_of("to the first"));
    std::string first_got, second_got;
    ASSERT_TRUE(turn_until([&] {
        first_got += first.take();
        second_got += second.take();
        return first_got == "to the first" && second_got == "to all but the first";
    }));
    // One leaving is noticed and told; the other stays.
    first.close();
    ASSERT_TRUE(turn_until([&] { return closed.size() == 1; }));
    EXPECT_EQ(closed[0], ids[0]);
    EXPECT_EQ(listener->clients(), 1u);
    // send() returns false for an id that has already closed.
    EXPECT_FALSE(listener->send(ids[0], bytes_of("gone")));
}

TEST_F(ClientListenerTest, ClientsPastTheBoundAreRefused) {
    start(2, 4096);
    TestClient first(listener->port()), second(listener->port()), third(listener->port());
    // The listener logs the refusal and then closes the third connection, which take() sees as end
    // of stream.
    ASSERT_TRUE(turn_until([&] { return logged("refused"); }));
    ASSERT_TRUE(turn_until([&] {
        third.take();
        return third.closed;
    }));
    EXPECT_EQ(listener->clients(), 2u);
    EXPECT_TRUE(logged("all 2 client places are taken"));
}

TEST_F(ClientListenerTest, ClientThatNeverReadsIsDroppedAndTheOthersGoOn) {
    start(16, 64 * 1024);
    TestClient reader(listener->port());
    // A small receive buffer makes the sleeper's socket fill quickly.
    TestClient sleeper(listener->port(), 4096);
    ASSERT_TRUE(turn_until([&] { return ids.size() == 2; }));
    const std::string block(1000, 'x');
    std::size_t sent = 0;
    std::string got;
    // The sleeper's socket buffers fill first, then its queue in the station; past the queue's
    // bound it is dropped, while the reader keeps getting everything.
    while (listener->clients() == 2 && sent < 100'000'000) {
        listener->send_all(bytes_of(block));
        sent += block.size();
        // The queue for the sleeper never grows past queue_max before it is dropped.
        EXPECT_LE(listener->queued(ids[1]), 64u * 1024);
        runtime.wait_for_events(false);
        got += reader.take();
    }
    ASSERT_EQ(listener->clients(), 1u);
    EXPECT_TRUE(logged("dropped: it has not read"));
    // Only the sleeper is closed; the reader keeps its connection.
    EXPECT_EQ(closed, std::vector<ClientListener::ClientId>{ids[1]});
    ASSERT_TRUE(turn_until([&] {
        got += reader.take();
        return got.size() == sent;
    }));
    EXPECT_EQ(got, std::string(sent, 'x'));
}

TEST_F(ClientListenerTest, BadBindAddressIsTold) {
    ListenerSettings settings;
    settings.name = "KISS";
    // A host name rather than an IPv4 literal, so open() fails with the message below.
    settings.bind = "localhost.example";
    ClientListener bad(runtime, settings, {});
    std::string error;
    EXPECT_FALSE(bad.open(error));
    EXPECT_EQ(error, "KISS: Bind localhost.example is no IPv4 address");
}

}  // namespace
}  // namespace korvax::net
