#include "platform/tcp_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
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

    // A name is looked up aside; the connect fails when the answer (no such host) comes in.
    state = client.connect("no-such-host.invalid", 8000);
    if (state == 1) {
        while (client.looking_up()) client.wait_writable(1000);  // ends by the lookup's deadline
    }
    EXPECT_FALSE(client.connecting());
    EXPECT_TRUE(client.host_not_found());
    EXPECT_EQ(client.descriptor(), -1);
}

// Name lookups that tests stand in for the name server. They run in the lookup's child, so a
// mark they leave in this process's memory shows that the lookup ran here instead.
bool g_lookup_ran_here = false;

int answering_lookup(const char* host, const char*, const addrinfo* hints, addrinfo** found) {
    g_lookup_ran_here = true;
    if (std::string_view(host) != "station.test") return EAI_NONAME;
    addrinfo numeric = *hints;
    numeric.ai_flags |= AI_NUMERICHOST;
    return ::getaddrinfo("127.0.0.1", nullptr, &numeric, found);
}

int silent_lookup(const char*, const char*, const addrinfo*, addrinfo**) {
    g_lookup_ran_here = true;
    for (;;) ::pause();  // a name server that never answers
}

struct NameLookupStandIn {
    explicit NameLookupStandIn(NameLookup lookup) {
        g_lookup_ran_here = false;
        set_name_lookup(lookup);
    }
    ~NameLookupStandIn() { set_name_lookup(nullptr); }
};

// Whether the process still exists (a child not yet reaped still does, as a zombie).
bool process_exists(pid_t pid) {
    return ::kill(pid, 0) == 0;
}

TEST(TcpClient, NamesAreLookedUpAsideAndTheirAnswerDecidesTheConnect) {
    NameLookupStandIn stand_in(answering_lookup);
    TcpTestServer server;
    TcpClient client;
    ASSERT_EQ(client.connect("station.test", server.port()), 1);
    EXPECT_TRUE(client.looking_up());
    EXPECT_TRUE(client.connecting());
    EXPECT_FALSE(client.connected());
    EXPECT_GE(client.watch_descriptor(), 0);
    EXPECT_TRUE(::fcntl(client.watch_descriptor(), F_GETFD) & FD_CLOEXEC);
    ASSERT_TRUE(client.wait_writable(2000));
    EXPECT_TRUE(client.connected());
    EXPECT_EQ(client.watch_descriptor(), client.descriptor());
    ASSERT_TRUE(server.accept());
    ASSERT_EQ(client.send_all(std::vector<std::uint8_t>{'h', 'i'}), 0);
    EXPECT_EQ(server.receive(2), (std::vector<std::uint8_t>{'h', 'i'}));

    ASSERT_EQ(client.connect("nowhere.test", server.port()), 1);
    EXPECT_FALSE(client.wait_writable(2000));
    EXPECT_FALSE(client.connecting());
    EXPECT_TRUE(client.host_not_found());
    EXPECT_FALSE(client.lookup_timed_out());
    EXPECT_EQ(client.watch_descriptor(), -1);
    EXPECT_FALSE(g_lookup_ran_here);
}

// A name server that never answers must not hold the station: the connect returns at once,
// other connections are served meanwhile, the lookup's pipe does not wake poll(), and at the
// deadline (on the client's clock) the lookup is given up and its child killed and reaped.
TEST(TcpClient, ANameServerThatNeverAnswersHoldsNothingAndIsGivenUpAtItsDeadline) {
    NameLookupStandIn stand_in(silent_lookup);
    TcpTestServer server;
    ManualClock clock(1000);
    TcpClient client(&clock);
    TcpClient other;
    connect_to(other, server.port());  // held open across the fork
    ASSERT_TRUE(server.accept());

    ASSERT_EQ(client.connect("silent.test", server.port()), 1);
    const pid_t child = client.lookup_pid();
    ASSERT_GT(child, 0);
    // The child holds none of the station's sockets: a connection the station closes must end.
    const std::string child_fds = "/proc/" + std::to_string(child) + "/fd";
    const auto holds_a_socket = [&] {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(child_fds, error)) {
            const auto target = std::filesystem::read_symlink(entry.path(), error);
            if (target.string().starts_with("socket:")) return true;
        }
        return false;
    };
    for (int i = 0; i < 2000 && holds_a_socket(); ++i) ::usleep(1000);
    EXPECT_FALSE(holds_a_socket());

    server.send({1, 2, 3});
    std::uint8_t buffer[8];
    long got = 0;
    for (int i = 0; i < 2000 && got == 0; ++i) {
        got = other.read_available(buffer, sizeof buffer);
        if (got == 0) ::usleep(1000);
    }
    EXPECT_EQ(got, 3);
    ASSERT_EQ(other.send_all(std::vector<std::uint8_t>{4}), 0);
    EXPECT_EQ(server.receive(1), (std::vector<std::uint8_t>{4}));

    pollfd pending{client.watch_descriptor(), POLLIN, 0};
    EXPECT_EQ(::poll(&pending, 1, 0), 0);
    clock.advance_by(TcpClient::kLookupDeadlineMs - 1);
    EXPECT_FALSE(client.wait_writable(0));
    EXPECT_TRUE(client.looking_up());
    EXPECT_TRUE(process_exists(child));

    clock.advance_by(1);
    EXPECT_FALSE(client.wait_writable(0));
    EXPECT_FALSE(client.connecting());
    EXPECT_TRUE(client.lookup_timed_out());
    EXPECT_FALSE(client.host_not_found());
    EXPECT_EQ(client.last_error(), ETIMEDOUT);
    EXPECT_EQ(client.watch_descriptor(), -1);
    EXPECT_EQ(client.lookup_pid(), -1);
    // Later calls collect the killed child without waiting for it.
    for (int i = 0; i < 2000 && process_exists(child); ++i) {
        ::usleep(1000);
        client.close();
    }
    EXPECT_FALSE(process_exists(child));

    // A client dropped in the middle of a lookup stops its child too.
    ASSERT_EQ(client.connect("silent.test", server.port()), 1);
    const pid_t second = client.lookup_pid();
    client.close();
    EXPECT_FALSE(client.connecting());
    for (int i = 0; i < 2000 && process_exists(second); ++i) {
        ::usleep(1000);
        TcpClient().close();
    }
    EXPECT_FALSE(process_exists(second));
    EXPECT_FALSE(g_lookup_ran_here);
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
