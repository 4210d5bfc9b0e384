// A TCP client of the station's servers, a plain socket the test reads without waiting.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace korvax::net {

// A plain loopback client with no runtime: nothing here waits, and take returns whatever has
// arrived, possibly nothing.
class TestClient {
  public:
    explicit TestClient(std::uint16_t port, int receive_buffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The receive buffer is set before connect, because the size in force then shapes the TCP
        // window the station sees.
        if (receive_buffer > 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~TestClient() { close(); }
    // Setting fd_ to -1 makes a second close, including the destructor's, do nothing.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool connected() const { return connected_; }
    void send(const std::string& bytes) {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // What has arrived so far; `closed` tells that the station ended the connection.
    std::string take() {
        char buffer[65536];
        std::string got;
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                got.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            // A zero read means the station closed the connection; any error other than
            // no-data-yet counts as closed too.
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) closed = true;
            return got;
        }
    }
    bool closed = false;

  private:
    int fd_ = -1;
    bool connected_ = false;
};

}  // namespace korvax::net
