/*
 * Opens and accepts IPv4 TCP sockets for the station's servers. open_tcp_listener parses the bind
 * address, makes a non-blocking, close-on-exec socket, binds and listens, then reads back the port
 * the kernel gave it. accept_tcp_client takes waiting connections from that descriptor one at a
 * time. Failures come back as -1, and the listener also gives a text reason.
 */
#include "platform/tcp_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korvax::platform {

int open_tcp_listener(const std::string& bind, int port, int backlog, std::string& reason,
                      std::uint16_t& bound_port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // inet_pton returns 1 only for valid dotted IPv4 text, so bad text (0) and a failed call (-1)
    // both stop here. No socket exists yet, so there is nothing to close.
    if (::inet_pton(AF_INET, bind.c_str(), &address.sin_addr) != 1) {
        reason = "Bind " + bind + " is no IPv4 address";
        return -1;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        reason = std::string("no socket: ") + std::strerror(errno);
        return -1;
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // listen runs only after bind has succeeded, so the errno in the message comes from whichever
    // of the two failed.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, backlog) != 0) {
        reason = "cannot listen on " + bind + " port " + std::to_string(port) + ": " +
                 std::strerror(errno);
        ::close(fd);
        return -1;
    }
    // Reading the address back gives the port the kernel picked when port 0 was asked for, for
    // example 40123. Otherwise it is the port asked for.
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    bound_port = ntohs(address.sin_port);
    return fd;
}

int accept_tcp_client(int listen_fd, std::string& host, std::uint16_t& port) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return -1;
    // The "?" text remains only if inet_ntop fails to write the peer's address.
    char text[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    host = text;
    port = ntohs(peer.sin_port);
    return fd;
}

}  // namespace korvax::platform
