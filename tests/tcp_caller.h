// The far end of a TCP connection to a station under test, driven without blocking: the test
// steps it while it pumps whatever else it watches.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace korvax::test_support {

// A port nobody listens on now: the kernel hands out a free one, which the station then takes.
inline std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

struct Connection {
    int fd = -1;
    std::string to_send;
    std::string received;
    bool closed = false;
    bool reads = true;  // a slow reader reads nothing until the test lets him go

    // Moves what can move now, never blocking.
    void step() {
        if (fd < 0 || closed) return;
        if (!to_send.empty()) {
            const ssize_t sent =
                ::send(fd, to_send.data(), to_send.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0) to_send.erase(0, static_cast<std::size_t>(sent));
        }
        if (!reads) return;
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got > 0) {
                received.append(buffer, static_cast<std::size_t>(got));
                continue;
            }
            if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINPROGRESS &&
                             errno != ENOTCONN))
                closed = true;
            return;
        }
    }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

inline Connection open_connection(std::uint16_t port, std::string to_send) {
    Connection connection;
    connection.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(connection.fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    connection.to_send = std::move(to_send);
    return connection;
}

}  // namespace korvax::test_support
