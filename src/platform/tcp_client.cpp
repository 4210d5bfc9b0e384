#include "platform/tcp_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "platform/activity.h"

namespace korvax::platform {

namespace {

// A descriptor that is not connected yet, set up as every station socket must be: never blocking,
// not inherited by the programs the station starts, and without Nagle's delay (frames are small
// and a link waits for their answers).
int open_socket(int family) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return -1;
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

short poll_events(int fd, short events, int timeout_ms) {
    pollfd entry{fd, events, 0};
    int ready;
    do {
        ready = ::poll(&entry, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    return ready > 0 ? entry.revents : 0;
}

}  // namespace

TcpClient::~TcpClient() {
    close();
}

void TcpClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    connecting_ = false;
    backlog_.clear();
}

void TcpClient::fail(int error) {
    last_error_ = error;
    close();
}

int TcpClient::connect(const std::string& host, std::uint16_t port) {
    close();
    last_error_ = 0;
    host_not_found_ = false;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // A dotted address must not wait on a name server.
    in_addr numeric{};
    if (::inet_pton(AF_INET, host.c_str(), &numeric) == 1) hints.ai_flags |= AI_NUMERICHOST;
    const std::string service = std::to_string(port);
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
        last_error_ = EHOSTUNREACH;
        host_not_found_ = true;
        return -1;
    }
    int answer = -1;
    for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
        const int fd = open_socket(address->ai_family);
        if (fd < 0) {
            last_error_ = errno;
            continue;
        }
        if (::connect(fd, address->ai_addr, address->ai_addrlen) == 0) {
            answer = 0;
        } else if (errno == EINPROGRESS) {
            answer = 1;
        } else {
            last_error_ = errno;
            ::close(fd);
            continue;
        }
        fd_ = fd;
        connecting_ = answer == 1;
        break;
    }
    ::freeaddrinfo(found);
    if (answer == 0) note_activity();
    return answer;
}

bool TcpClient::wait_writable(int timeout_ms) {
    if (fd_ < 0) return false;
    if (!backlog_.empty()) {
        if (flush() < 0 || !backlog_.empty()) return false;
    }
    const short revents = poll_events(fd_, POLLOUT, timeout_ms);
    if (connecting_) {
        if (revents == 0) return false;
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) < 0) error = errno;
        if (error != 0) {
            fail(error);
            return false;
        }
        connecting_ = false;
        note_activity();
        return true;
    }
    if (revents & (POLLERR | POLLNVAL)) return false;
    return (revents & POLLOUT) != 0;
}

std::size_t TcpClient::bytes_waiting() const {
    if (!connected()) return 0;
    int count = 0;
    if (::ioctl(fd_, FIONREAD, &count) < 0 || count < 0) return 0;
    return static_cast<std::size_t>(count);
}

bool TcpClient::peer_closed() const {
    if (fd_ < 0) return true;
    if (connecting_) return false;
    const short revents = poll_events(fd_, POLLRDHUP, 0);
    return (revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

long TcpClient::take(std::uint8_t* buffer, std::size_t n, int flags) {
    if (!connected()) return -1;
    if (n == 0) return 0;
    for (;;) {
        const ssize_t got = ::recv(fd_, buffer, n, flags | MSG_DONTWAIT);
        if (got > 0) {
            note_activity();
            return static_cast<long>(got);
        }
        if (got == 0) {
            fail(ECONNRESET);  // the peer ended the stream
            return -1;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        fail(errno);
        return -1;
    }
}

long TcpClient::peek(std::uint8_t* buffer, std::size_t n) {
    return take(buffer, n, MSG_PEEK);
}

long TcpClient::read_available(std::uint8_t* buffer, std::size_t n) {
    return take(buffer, n, 0);
}

int TcpClient::flush() {
    if (!connected()) return backlog_.empty() ? 0 : -1;
    std::size_t done = 0;
    while (done < backlog_.size()) {
        const ssize_t sent = ::send(fd_, backlog_.data() + done, backlog_.size() - done,
                                    MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            done += static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        fail(sent < 0 ? errno : EPIPE);
        return -1;
    }
    if (done > 0) note_activity();
    backlog_.erase(backlog_.begin(), backlog_.begin() + static_cast<std::ptrdiff_t>(done));
    return 0;
}

int TcpClient::send_all(std::span<const std::uint8_t> bytes) {
    if (!connected()) {
        if (last_error_ == 0) last_error_ = ENOTCONN;
        return -1;
    }
    backlog_.insert(backlog_.end(), bytes.begin(), bytes.end());
    return flush();
}

// --- redialer ---

Redialer::Redialer(std::string host, std::uint16_t port, std::uint64_t interval_ms,
                   const Clock* clock)
    : host_(std::move(host)), port_(port), interval_ms_(interval_ms), clock_(clock) {}

std::uint64_t Redialer::now_ms() const {
    if (clock_ != nullptr) return clock_->now_ms();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

int Redialer::open(int wait_ms) {
    last_attempt_ms_ = now_ms();
    int state = client_.connect(host_, port_);
    if (state == 1 && client_.wait_writable(wait_ms)) state = 0;
    if (state == 0) return 0;
    client_.close();
    return -1;
}

bool Redialer::redial() {
    if (client_.connected()) return false;
    const std::uint64_t now = now_ms();
    if (client_.connecting()) {
        if (client_.wait_writable(0)) return true;
        // An attempt that neither succeeds nor fails (a host that does not answer) is given up
        // when the next one is due.
        if (client_.connecting() && now - last_attempt_ms_ >= interval_ms_) client_.close();
        return false;
    }
    if (now - last_attempt_ms_ < interval_ms_) return false;
    last_attempt_ms_ = now;
    return client_.connect(host_, port_) == 0;
}

void Redialer::lost() {
    client_.close();
    last_attempt_ms_ = now_ms();
}

}  // namespace korvax::platform
