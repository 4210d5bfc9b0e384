/*
 * A non-blocking TCP client and a redialer built on it. connect answers numeric addresses at once;
 * for a name it forks a child that runs the lookup and writes fixed-size address records to a
 * pipe, which advance_lookup later reads, stamping in the port and trying each address in turn.
 * Once connected, take reads without blocking and send_all queues bytes in backlog_, which flush
 * drains as far as the socket allows. Redialer owns one TcpClient and starts a new attempt when
 * interval_ms has passed since the last. A given Clock replaces the steady clock for the lookup
 * deadline and redial intervals.
 */
#include "platform/tcp_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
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

// When set through set_name_lookup, the lookup child calls this instead of getaddrinfo.
NameLookup g_name_lookup = nullptr;

// Lookup children killed but not yet gone: collected on later calls, never waited for.
std::vector<pid_t>& unreaped_children() {
    // Pids of lookup children sent SIGKILL by end_lookup.
    static std::vector<pid_t> children;
    return children;
}

void reap_lookup_children() {
    std::erase_if(unreaped_children(), [](pid_t pid) {
        const pid_t done = ::waitpid(pid, nullptr, WNOHANG);
        // An entry goes once it is reaped, or when ECHILD says it is no longer this process's
        // child; the rest wait for a later call.
        return done == pid || (done < 0 && errno == ECHILD);
    });
}

// One address as the lookup's child hands it over the pipe.
struct AddressRecord {
    int family;
    int socktype;
    int protocol;
    socklen_t length;
    sockaddr_storage address;
};

// The whole answer fits in one pipe write (at most PIPE_BUF), which the kernel neither splits
// nor makes the child wait for.
constexpr std::size_t kMaxAddresses = 4096 / sizeof(AddressRecord);

std::uint64_t steady_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// The lookup's child: holds none of the station's descriptors (a connection the station closes
// must not stay open in here), writes the addresses found, nothing when there are none.
[[noreturn]] void run_lookup_child(int answer_fd, const std::string& host) {
    // Keeps descriptors 0 to 2 and the pipe's write end and closes the rest; with answer_fd at 3
    // the first range would be empty, hence the test.
    if (answer_fd > 3) ::close_range(3, static_cast<unsigned>(answer_fd) - 1, 0);
    ::close_range(static_cast<unsigned>(answer_fd) + 1, UINT_MAX, 0);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    const NameLookup lookup = g_name_lookup != nullptr ? g_name_lookup : ::getaddrinfo;
    std::vector<AddressRecord> records;
    if (lookup(host.c_str(), nullptr, &hints, &found) == 0) {
        for (const addrinfo* entry = found; entry != nullptr && records.size() < kMaxAddresses;
             entry = entry->ai_next) {
            // Entries with no address, or one larger than sockaddr_storage, are skipped, and at
            // most kMaxAddresses are kept.
            if (entry->ai_addr == nullptr || entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
            AddressRecord record{};
            record.family = entry->ai_family;
            record.socktype = entry->ai_socktype;
            record.protocol = entry->ai_protocol;
            record.length = entry->ai_addrlen;
            std::memcpy(&record.address, entry->ai_addr, entry->ai_addrlen);
            records.push_back(record);
        }
    }
    // A failed lookup or one with no usable address writes nothing, so the parent reads end of
    // file with an empty answer.
    if (!records.empty()) {
        [[maybe_unused]] const ssize_t written =
            ::write(answer_fd, records.data(), records.size() * sizeof(AddressRecord));
    }
    ::_exit(0);
}

// True for literal IPv4 or IPv6 text, which connect resolves in-process instead of forking a
// lookup.
bool numeric_address(const std::string& host) {
    in_addr v4{};
    in6_addr v6{};
    return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// Retries after EINTR with the full timeout again; 0 on time-out or poll error.
short poll_events(int fd, short events, int timeout_ms) {
    pollfd entry{fd, events, 0};
    int ready;
    do {
        ready = ::poll(&entry, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    return ready > 0 ? entry.revents : 0;
}

}  // namespace

void set_name_lookup(NameLookup lookup) {
    g_name_lookup = lookup;
}

TcpClient::~TcpClient() {
    close();
}

std::uint64_t TcpClient::now_ms() const {
    return clock_ != nullptr ? clock_->now_ms() : steady_ms();
}

// With no lookup running, lookup_fd_ and lookup_pid_ are -1 and this only clears the answer and
// reaps earlier children.
void TcpClient::end_lookup() {
    if (lookup_fd_ >= 0) ::close(lookup_fd_);
    lookup_fd_ = -1;
    if (lookup_pid_ > 0) {
        // A child that has written its answer is gone or about to be; one still asking a name
        // server is stopped. Either way nobody waits for it here.
        ::kill(lookup_pid_, SIGKILL);
        // kill returns before the child is gone, so its pid is kept to be reaped by a later call.
        unreaped_children().push_back(lookup_pid_);
    }
    lookup_pid_ = -1;
    lookup_answer_.clear();
    reap_lookup_children();
}

void TcpClient::close() {
    end_lookup();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    connecting_ = false;
    // Bytes queued but not sent are dropped with the connection.
    backlog_.clear();
}

// last_error_ is set before close, which leaves it alone, so the reason survives the closing.
void TcpClient::fail(int error) {
    last_error_ = error;
    close();
}

// Returns 0 when connected at once, 1 while a lookup or a connect is under way, -1 on failure with
// last_error_ set.
int TcpClient::connect(const std::string& host, std::uint16_t port) {
    close();
    last_error_ = 0;
    host_not_found_ = false;
    lookup_timed_out_ = false;
    port_ = port;
    // A name goes to a child process; the 1 returned means the caller must drive the lookup
    // through wait_writable.
    if (!numeric_address(host)) return start_lookup(host);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICHOST;  // answered here, no name server asked
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
        last_error_ = EHOSTUNREACH;
        host_not_found_ = true;
        return -1;
    }
    const int answer = connect_to(found);
    ::freeaddrinfo(found);
    return answer;
}

int TcpClient::start_lookup(const std::string& host) {
    int answer_pipe[2];
    // O_NONBLOCK lets advance_lookup read without waiting; O_CLOEXEC keeps the pipe out of
    // programs the station starts.
    if (::pipe2(answer_pipe, O_CLOEXEC | O_NONBLOCK) < 0) {
        last_error_ = errno;
        return -1;
    }
    const pid_t pid = ::fork();
    // run_lookup_child ends in _exit and never returns here.
    if (pid == 0) run_lookup_child(answer_pipe[1], host);
    ::close(answer_pipe[1]);
    if (pid < 0) {
        last_error_ = errno;
        ::close(answer_pipe[0]);
        return -1;
    }
    lookup_fd_ = answer_pipe[0];
    lookup_pid_ = pid;
    lookup_deadline_ms_ = now_ms() + kLookupDeadlineMs;
    return 1;
}

// Reads all that is waiting; end of file means the answer is complete, while EAGAIN means the
// child is still working and the deadline is checked.
void TcpClient::advance_lookup() {
    if (!looking_up()) return;
    bool complete = false;
    for (;;) {
        std::uint8_t buffer[512];
        const ssize_t got = ::read(lookup_fd_, buffer, sizeof buffer);
        if (got > 0) {
            lookup_answer_.insert(lookup_answer_.end(), buffer, buffer + got);
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        // EAGAIN leaves complete false.
        complete = got == 0;  // the child has finished (or died): its answer is all there is
        break;
    }
    if (!complete) {
        if (now_ms() < lookup_deadline_ms_) return;
        end_lookup();
        last_error_ = ETIMEDOUT;
        lookup_timed_out_ = true;
        note_activity();
        return;
    }
    // Integer division drops a trailing partial record; 300 bytes with 144-byte records would give
    // 2.
    std::vector<AddressRecord> records(lookup_answer_.size() / sizeof(AddressRecord));
    // No address at all ("host not found") leaves nothing to copy: memcpy may not see null.
    if (!records.empty())
        std::memcpy(records.data(), lookup_answer_.data(), records.size() * sizeof(AddressRecord));
    // Called only after the copy above, since it clears lookup_answer_.
    end_lookup();
    note_activity();
    // ai_addr and ai_next point into records and chain, both local and alive through the
    // connect_to call below.
    std::vector<addrinfo> chain(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        AddressRecord& record = records[i];
        if (record.length > sizeof record.address) record.length = sizeof record.address;
        // The child looked up no service, so the port is stamped in here; other families keep
        // theirs and connect_to skips them.
        if (record.family == AF_INET)
            reinterpret_cast<sockaddr_in*>(&record.address)->sin_port = htons(port_);
        else if (record.family == AF_INET6)
            reinterpret_cast<sockaddr_in6*>(&record.address)->sin6_port = htons(port_);
        chain[i].ai_family = record.family;
        chain[i].ai_socktype = record.socktype;
        chain[i].ai_protocol = record.protocol;
        chain[i].ai_addrlen = record.length;
        chain[i].ai_addr = reinterpret_cast<sockaddr*>(&record.address);
        chain[i].ai_next = i + 1 < records.size() ? &chain[i + 1] : nullptr;
    }
    if (chain.empty()) {
        last_error_ = EHOSTUNREACH;
        host_not_found_ = true;
        return;
    }
    // The result is not returned; callers see it through the connection state and last_error_.
    connect_to(chain.data());
}

// Tries the addresses in order and keeps the first that connects at once (0) or is in progress
// (1); each failure records errno and moves on, and -1 means none was kept.
int TcpClient::connect_to(const addrinfo* addresses) {
    int answer = -1;
    for (const addrinfo* address = addresses; address != nullptr; address = address->ai_next) {
        if (address->ai_family != AF_INET && address->ai_family != AF_INET6) continue;
        const int fd = open_socket(address->ai_family);
        if (fd < 0) {
            last_error_ = errno;
            continue;
        }
        // A non-blocking connect normally reports EINPROGRESS, though it may also complete at
        // once.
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
    if (answer == 0) note_activity();
    return answer;
}

bool TcpClient::wait_writable(int timeout_ms) {
    if (looking_up()) {
        const std::uint64_t started = steady_ms();
        advance_lookup();
        // The answer may come in before the child has gone: the lookup ends at end of file.
        for (int left = timeout_ms; looking_up() && left > 0;
             left = timeout_ms - static_cast<int>(steady_ms() - started)) {
            poll_events(lookup_fd_, POLLIN, left);
            advance_lookup();
        }
        // Still looking up after the time allowed, or the lookup ended without a socket (host not
        // found, every address failed).
        if (looking_up() || fd_ < 0) return false;
        if (timeout_ms > 0)
            timeout_ms = std::max<int>(0, timeout_ms - static_cast<int>(steady_ms() - started));
    }
    if (fd_ < 0) return false;
    if (!backlog_.empty()) {
        // Queued bytes must drain first; while some remain the line does not count as writable.
        if (flush() < 0 || !backlog_.empty()) return false;
    }
    const short revents = poll_events(fd_, POLLOUT, timeout_ms);
    if (connecting_) {
        // Still connecting at time-out: the attempt stays open for a later call.
        if (revents == 0) return false;
        int error = 0;
        socklen_t length = sizeof error;
        // After POLLOUT, SO_ERROR holds the outcome of the non-blocking connect.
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
    // 0 also when the ioctl fails, so callers cannot tell that from an empty queue.
    if (::ioctl(fd_, FIONREAD, &count) < 0 || count < 0) return 0;
    return static_cast<std::size_t>(count);
}

bool TcpClient::peer_closed() const {
    if (fd_ < 0) return true;
    if (connecting_) return false;
    // A zero-timeout poll for hang-up only; data waiting to be read does not count.
    const short revents = poll_events(fd_, POLLRDHUP, 0);
    return (revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

long TcpClient::take(std::uint8_t* buffer, std::size_t n, int flags) {
    if (!connected()) return -1;
    // Checked before recv, whose 0 for a zero-length read would be taken for the peer ending the
    // stream.
    if (n == 0) return 0;
    for (;;) {
        const ssize_t got = ::recv(fd_, buffer, n, flags | MSG_DONTWAIT);
        if (got > 0) {
            note_activity();
            return static_cast<long>(got);
        }
        if (got == 0) {
            // The connection is closed here, so later calls return -1 at once.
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
    // MSG_PEEK leaves the bytes queued, so the next read returns them again.
    return take(buffer, n, MSG_PEEK);
}

long TcpClient::read_available(std::uint8_t* buffer, std::size_t n) {
    return take(buffer, n, 0);
}

int TcpClient::flush() {
    // Not connected: an empty backlog is nothing to do, a non-empty one cannot be delivered.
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
        // The kernel's buffer is full; what is left stays queued for the next flush.
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // A send returning 0 is treated as EPIPE.
        fail(sent < 0 ? errno : EPIPE);
        return -1;
    }
    if (done > 0) note_activity();
    // Only the sent prefix is removed: with 1000 bytes queued and 600 sent, 400 remain.
    backlog_.erase(backlog_.begin(), backlog_.begin() + static_cast<std::ptrdiff_t>(done));
    return 0;
}

int TcpClient::send_all(std::span<const std::uint8_t> bytes) {
    if (!connected()) {
        // An earlier reason, such as one left by fail, is kept.
        if (last_error_ == 0) last_error_ = ENOTCONN;
        return -1;
    }
    // Queued first, so bytes the kernel does not take now stay in backlog_; 0 is returned even
    // when some remain.
    backlog_.insert(backlog_.end(), bytes.begin(), bytes.end());
    return flush();
}

// --- redialer ---

Redialer::Redialer(std::string host, std::uint16_t port, std::uint64_t interval_ms,
                   const Clock* clock)
    : host_(std::move(host)),
      port_(port),
      interval_ms_(interval_ms),
      clock_(clock),
      client_(clock) {}

std::uint64_t Redialer::now_ms() const {
    return clock_ != nullptr ? clock_->now_ms() : steady_ms();
}

// One attempt, waiting up to wait_ms for it; on failure the client is closed so redial starts
// afresh, and last_attempt_ms_ makes redial wait a full interval first.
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
        // Polls without waiting: true only when the pending attempt completes on this call.
        if (client_.wait_writable(0)) return true;
        // An attempt that neither succeeds nor fails (a host that does not answer) is given up
        // when the next one is due.
        if (client_.connecting() && now - last_attempt_ms_ >= interval_ms_) client_.close();
        return false;
    }
    if (now - last_attempt_ms_ < interval_ms_) return false;
    last_attempt_ms_ = now;
    // Anything but an immediate connection returns false here.
    return client_.connect(host_, port_) == 0;
}

// The loss counts as an attempt, so the next redial waits a full interval.
void Redialer::lost() {
    client_.close();
    last_attempt_ms_ = now_ms();
}

}  // namespace korvax::platform
