/*
 * Checks the fixed-size datagram form of window messages and the public windows a Runtime exposes
 * as Unix datagram sockets in its run directory. post_window_message sends an encoded record to a
 * window's socket. The fixture's deliver() then lets the runtime wait for events and pump, so the
 * record reaches the window procedure, which appends it to `received`. Further cases cover a
 * socket left by a dead station, two runtimes sharing one directory, paths too long for a socket
 * address, and junk datagrams.
 */
#include "platform/window_message.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "platform/runtime.h"
#include "temp_dir.h"

namespace korvax::platform {
namespace {

using test_support::TempDir;

// The window handle is not part of the datagram: the decoder is given it, 9 here. Each bad input
// (empty, one byte short, one byte over, or a changed first byte) is rejected.
TEST(WindowMessageWireTest, RoundTripsAndRejectsMalformedDatagrams) {
    const std::string good = encode_window_message(WM_USER, 0, -2);
    ASSERT_EQ(good.size(), kWindowMessageWireSize);
    auto decoded = decode_window_message(good, 9);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->window, 9u);
    EXPECT_EQ(decoded->message, WM_USER);
    EXPECT_EQ(decoded->wparam, 0u);
    EXPECT_EQ(decoded->lparam, -2);

    std::string wrong_magic = good;
    wrong_magic[0] = 'X';
    for (const std::string& bad : {std::string(), good.substr(0, 23), good + "x", wrong_magic})
        EXPECT_FALSE(decode_window_message(bad, 9));
}

class PublicWindowTest : public ::testing::Test {
  protected:
    TempDir dir;
    SystemClock clock;
    Runtime runtime{clock};
    std::vector<WindowMessage> received;

    // The true argument makes the window public, so it gets a socket in the run directory that
    // other processes can post to.
    WindowHandle public_window() {
        return runtime.create_window(
            [this](WindowHandle window, std::uint32_t message, std::uint64_t wparam,
                   std::int64_t lparam) {
                received.push_back(WindowMessage{window, message, wparam, lparam});
                return std::int64_t{0};
            },
            0, true);
    }
    // Waiting first lets the runtime take in datagrams already sent to its sockets, so the pump
    // that follows can dispatch them.
    void deliver() {
        runtime.wait_for_events(false);
        runtime.pump();
    }
};

// Public handles are nonzero and at most kLastPublicHandle, and post_window_message returns 0 once
// the datagram is sent.
TEST_F(PublicWindowTest, PostedMessageReachesTheWindowProcedure) {
    runtime.set_run_directory(dir.home() + "run");
    const WindowHandle window = public_window();
    ASSERT_NE(window, 0u);
    EXPECT_LE(window, kLastPublicHandle);
    EXPECT_EQ(post_window_message(runtime.run_directory(), window, WM_USER, 5, 77), 0);
    deliver();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].window, window);
    EXPECT_EQ(received[0].wparam, 5u);
    EXPECT_EQ(received[0].lparam, 77);
}

// Posting fails with -1 for a destroyed window, for handle 0 and for a run directory that does not
// exist, and none of the attempts reaches the procedure.
TEST_F(PublicWindowTest, PostingToAWindowThatIsGoneFailsQuietly) {
    runtime.set_run_directory(dir.home() + "run");
    const WindowHandle window = public_window();
    runtime.destroy_window(window);
    EXPECT_EQ(post_window_message(runtime.run_directory(), window, WM_USER, 0, 0), -1);
    EXPECT_EQ(post_window_message(runtime.run_directory(), 0, WM_USER, 0, 0), -1);
    EXPECT_EQ(post_window_message(dir.home() + "nowhere/", 1, WM_USER, 0, 0), -1);
    deliver();
    EXPECT_TRUE(received.empty());
}

TEST_F(PublicWindowTest, SocketLeftByAStationThatDiedIsTakenOver) {
    runtime.set_run_directory(dir.home() + "run");
    std::filesystem::create_directory(dir.home() + "run");
    // A bound socket closed without unlinking its name: what a killed station leaves.
    sockaddr_un address{};
    socklen_t length = 0;
    int directory_fd = -1;
    ASSERT_TRUE(socket_address_in(runtime.run_directory(), window_socket_name(1), address, length,
                                  directory_fd));
    // Binding and then closing leaves the socket's file in place. The new window must still take
    // handle 1 and receive on it.
    const int stale = socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), length), 0);
    close(stale);

    const WindowHandle window = public_window();
    EXPECT_EQ(window, 1u);
    EXPECT_EQ(post_window_message(runtime.run_directory(), window, WM_USER, 1, 0), 0);
    deliver();
    EXPECT_EQ(received.size(), 1u);
}

// Two runtimes share one run directory; the second window has an empty procedure, and the two
// public handles must still differ.
TEST_F(PublicWindowTest, WindowsOfTwoStationsInOneFolderGetDistinctHandles) {
    runtime.set_run_directory(dir.home() + "run");
    Runtime other(clock);
    other.set_run_directory(dir.home() + "run");
    const WindowHandle first = public_window();
    const WindowHandle second = other.create_window({}, 0, true);
    EXPECT_NE(first, 0u);
    EXPECT_NE(second, 0u);
    EXPECT_NE(first, second);
}

TEST_F(PublicWindowTest, DeepStationDirectoryStillWorks) {
    // The run directory path grows past 200 characters, longer than a sockaddr_un path can hold on
    // Linux, yet posting still works. Destroying the window removes its socket, leaving the run
    // directory empty.
    std::string deep = dir.home();
    while (deep.size() < 200) deep += "a-rather-long-folder-name/";
    std::filesystem::create_directories(deep);
    runtime.set_run_directory(deep + "run");
    const WindowHandle window = public_window();
    ASSERT_NE(window, 0u);
    EXPECT_EQ(post_window_message(runtime.run_directory(), window, WM_USER, 3, 0), 0);
    deliver();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].wparam, 3u);
    runtime.destroy_window(window);
    EXPECT_TRUE(std::filesystem::is_empty(deep + "run"));
}

TEST_F(PublicWindowTest, StrayDatagramsAreIgnored) {
    runtime.set_run_directory(dir.home() + "run");
    const WindowHandle window = public_window();
    sockaddr_un address{};
    socklen_t length = 0;
    int directory_fd = -1;
    ASSERT_TRUE(socket_address_in(runtime.run_directory(), window_socket_name(window), address,
                                  length, directory_fd));
    const int sock = socket(AF_UNIX, SOCK_DGRAM, 0);
    const std::string junk(300, 'K');
    // Datagrams of 0, 23, 25 and 300 bytes are sent straight to the window's socket. None reaches
    // the procedure, and the proper message posted after them still does.
    for (std::size_t size : {std::size_t{0}, std::size_t{23}, std::size_t{25}, junk.size()})
        sendto(sock, junk.data(), size, 0, reinterpret_cast<sockaddr*>(&address), length);
    close(sock);
    EXPECT_EQ(post_window_message(runtime.run_directory(), window, WM_USER, 8, 0), 0);
    deliver();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].wparam, 8u);
}

}  // namespace
}  // namespace korvax::platform
