// The far end of a station TCP connection inside a test: a listener on an ephemeral port of
// 127.0.0.1 that takes one connection at a time. Every wait is bounded, so a test that goes wrong
// fails instead of hanging.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace korvax::test_support {

class TcpTestServer {
  public:
    TcpTestServer() { listen_on(0); }
    ~TcpTestServer() {
        drop_connection();
        stop_listening();
    }
    TcpTestServer(const TcpTestServer&) = delete;
    TcpTestServer& operator=(const TcpTestServer&) = delete;

    std::uint16_t port() const { return port_; }

    // True when a connection was taken within timeout_ms; it replaces any held before.
    bool accept(int timeout_ms = 2000) {
        if (!readable(listener_, timeout_ms)) return false;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return false;
        drop_connection();
        connection_ = fd;
        return true;
    }
    bool connected() const { return connection_ >= 0; }

    void send(const std::vector<std::uint8_t>& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t sent =
                ::send(connection_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (sent <= 0) throw std::runtime_error("test server: send failed");
            done += static_cast<std::size_t>(sent);
        }
    }

    // Exactly n bytes, or fewer when they do not all come within timeout_ms.
    std::vector<std::uint8_t> receive(std::size_t n, int timeout_ms = 2000) {
        std::vector<std::uint8_t> bytes;
        while (bytes.size() < n && readable(connection_, timeout_ms)) {
            std::uint8_t buffer[4096];
            const std::size_t want = std::min(sizeof buffer, n - bytes.size());
            const ssize_t got = ::recv(connection_, buffer, want, 0);
            if (got <= 0) break;
            bytes.insert(bytes.end(), buffer, buffer + got);
        }
        return bytes;
    }
    // Whatever arrives within timeout_ms.
    std::vector<std::uint8_t> receive_all(int timeout_ms = 100) {
        std::vector<std::uint8_t> bytes;
        std::uint8_t buffer[4096];
        while (readable(connection_, timeout_ms)) {
            const ssize_t got = ::recv(connection_, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            bytes.insert(bytes.end(), buffer, buffer + got);
        }
        return bytes;
    }

    // Hangs up on the station's side of the connection; the listener stays.
    void drop_connection() {
        if (connection_ >= 0) ::close(connection_);
        connection_ = -1;
    }
    // No listener afterwards: connects to port() are refused.
    void stop_listening() {
        if (listener_ >= 0) ::close(listener_);
        listener_ = -1;
    }
    // Listens again on the same port, as a restarted engine would.
    void restart_listening() {
        stop_listening();
        listen_on(port_);
    }

  private:
    static bool readable(int fd, int timeout_ms) {
        if (fd < 0) return false;
        pollfd entry{fd, POLLIN, 0};
        return ::poll(&entry, 1, timeout_ms) > 0;
    }

    void listen_on(std::uint16_t port) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 4) != 0)
            throw std::runtime_error("test server: cannot listen");
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }

    int listener_ = -1;
    int connection_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace korvax::test_support
