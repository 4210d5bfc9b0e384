#include "platform/tcp_client.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "tcp_test_server.h"

namespace korvax::platform {
namespace {

using test_support::TcpTestServer;

// Connects, finishing a connect that is still under way.
void connect_to(TcpClient& client, std::uint16_t port) {
    const int state = client.connect("127.0.0.1", port);
    ASSERT_NE(state, -1) << "errno " << client.last_error();
    if (state == 1) {
        ASSERT_TRUE(client.wait_writable(2000));
    }
    ASSERT_TRUE(client.connected());
}

TEST(TcpClient, SocketNeverBlocksIsNotInheritedAndSendsWithoutDelay) {
    TcpTestServer server;
    TcpClient client;
    connect_to(client, server.port());
    const int fd = client.descriptor();
    EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    int nodelay = 0;
    socklen_t length = sizeof nodelay;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &length), 0);
    EXPECT_NE(nodelay, 0);
}

TEST(TcpClient, RefusedAndUnknownHostsFailAndLeaveNothingOpen) {
    std::uint16_t unused_port;
    {
        TcpTestServer server;
        unused_port = server.port();
    }
    TcpClient client;
    int state = client.connect("127.0.0.1", unused_port);
    if (state == 1) {
        EXPECT_FALSE(client.wait_writable(2000));
    }
    EXPECT_FALSE(client.connected());
    EXPECT_EQ(client.descriptor(), -1);
    EXPECT_EQ(client.last_error(), ECONNREFUSED);
    EXPECT_FALSE(client.host_not_found());

    EXPECT_EQ(client.connect("no-such-host.invalid", 8000), -1);
    EXPECT_TRUE(client.host_not_found());
    EXPECT_EQ(client.descriptor(), -1);
}

TEST(TcpClient, PeekLeavesBytesThatReadTakes) {
    TcpTestServer server;
    TcpClient client;
    connect_to(client, server.port());
    ASSERT_TRUE(server.accept());
    std::uint8_t buffer[16];
    EXPECT_EQ(client.read_available(buffer, sizeof buffer), 0);  // nothing yet, no waiting

    server.send({1, 2, 3, 4, 5});
    for (int i = 0; i < 200 && client.bytes_waiting() < 5; ++i) ::usleep(1000);
    EXPECT_EQ(client.bytes_waiting(), 5u);
    ASSERT_EQ(client.peek(buffer, 3), 3);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + 3), (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(client.bytes_waiting(), 5u);
    ASSERT_EQ(client.read_available(buffer, sizeof buffer), 5);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + 5),
              (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(client.bytes_waiting(), 0u);
}

TEST(TcpClient, PeerHangingUpIsSeenAfterItsLastBytes) {
    TcpTestServer server;
    TcpClient client;
    connect_to(client, server.port());
    ASSERT_TRUE(server.accept());
    server.send({7, 8});
    server.drop_connection();
    for (int i = 0; i < 200 && !client.peer_closed(); ++i) ::usleep(1000);
    EXPECT_TRUE(client.peer_closed());
    EXPECT_TRUE(client.connected());  // the last bytes can still be read
    std::uint8_t buffer[4];
    ASSERT_EQ(client.read_available(buffer, sizeof buffer), 2);
    EXPECT_EQ(client.read_available(buffer, sizeof buffer), -1);
    EXPECT_FALSE(client.connected());
    EXPECT_EQ(client.descriptor(), -1);
}

TEST(TcpClient, SendingToAPeerThatHasGoneReportsTheLoss) {
    TcpTestServer server;
    TcpClient client;
    connect_to(client, server.port());
    ASSERT_TRUE(server.accept());
    server.drop_connection();
    const std::vector<std::uint8_t> bytes(1000, 0x55);
    int result = 0;
    // The first send may still be taken; the reset that answers it fails a later one.
    for (int i = 0; i < 200 && result == 0; ++i) {
        result = client.send_all(bytes);
        ::usleep(1000);
    }
    EXPECT_EQ(result, -1);
    EXPECT_FALSE(client.connected());
}

// A peer that reads slowly must still get every byte, in order, and the station must not wait
// for it: what the kernel does not take is kept and goes out later.
TEST(TcpClient, OutputTheKernelCannotTakeIsKeptAndArrivesWhole) {
    TcpTestServer server;
    TcpClient client;
    connect_to(client, server.port());
    ASSERT_TRUE(server.accept());
    std::vector<std::uint8_t> sent;
    for (int round = 0; round < 400 && client.output_pending() == 0; ++round) {
        std::vector<std::uint8_t> chunk(64 * 1024);
        for (std::size_t i = 0; i < chunk.size(); ++i)
            chunk[i] = static_cast<std::uint8_t>(sent.size() + i);
        ASSERT_EQ(client.send_all(chunk), 0);
        sent.insert(sent.end(), chunk.begin(), chunk.end());
    }
    ASSERT_GT(client.output_pending(), 0u) << "the kernel took everything";
    EXPECT_FALSE(client.wait_writable(0));

    std::vector<std::uint8_t> received;
    while (received.size() < sent.size()) {
        const auto got = server.receive(sent.size() - received.size(), 100);
        received.insert(received.end(), got.begin(), got.end());
        ASSERT_EQ(client.flush(), 0);
        if (got.empty() && client.output_pending() == 0) break;
    }
    EXPECT_EQ(client.output_pending(), 0u);
    ASSERT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent);
}

TEST(Redialer, TriesAgainAnIntervalAfterTheLoss) {
    TcpTestServer server;
    ManualClock clock(1000);
    Redialer line("127.0.0.1", server.port(), 5000, &clock);
    ASSERT_EQ(line.open(1000), 0);
    ASSERT_TRUE(server.accept());

    line.lost();
    EXPECT_FALSE(line.client().connected());
    clock.advance_by(4999);
    EXPECT_FALSE(line.redial());
    EXPECT_FALSE(server.accept(50));
    clock.advance_by(1);
    bool up = line.redial();
    for (int i = 0; i < 100 && !up && line.client().connecting(); ++i) up = line.redial();
    EXPECT_TRUE(up);
    EXPECT_TRUE(line.client().connected());
    EXPECT_FALSE(line.redial());  // only the pass that brought it up says so
    EXPECT_TRUE(server.accept());
}

TEST(Redialer, FirstConnectToNobodyFails) {
    std::uint16_t unused_port;
    {
        TcpTestServer server;
        unused_port = server.port();
    }
    Redialer line("127.0.0.1", unused_port, 5000);
    EXPECT_EQ(line.open(1000), -1);
    EXPECT_FALSE(line.client().connected());
}

}  // namespace
}  // namespace korvax::platform
