/*
 * Accepts TCP callers and gives each one a scheduler task. That task runs the password login over
 * a TcpServiceLink, then passes the link to the station's serve callback. TcpServiceLink keeps
 * socket bytes in raw_in_ and decodes them through the telnet codec into data_in_ only once the
 * previous decoded batch is used up. Encoded output waits in out_ until on_ready or send_raw
 * pushes it out without blocking. The runtime watch is renewed after each buffer change, so
 * reading pauses at kInputMax and POLLOUT is asked for only while output waits. sessions_ counts a
 * task from just before it is created until its serve() returns.
 */
#include "net/telnet_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/tcp_listener.h"
#include "pms/session_io.h"
#include "runtime/scheduler.h"

namespace korvax::net {

// Registers the socket at once with POLLIN only, since nothing is queued to send yet.
TcpServiceLink::TcpServiceLink(platform::Runtime& runtime, int fd) : runtime_(runtime), fd_(fd) {
    update_watch();
}

TcpServiceLink::~TcpServiceLink() {
    close();
}

// Setting fd_ to -1 makes a second call, such as the one from the destructor, do nothing; the
// watch is removed before the descriptor is closed so the runtime never polls a closed descriptor.
void TcpServiceLink::close() {
    if (fd_ < 0) return;
    runtime_.unwatch(fd_);
    ::close(fd_);
    fd_ = -1;
    platform::note_activity();
}

// Each call replaces the previous watch with the events the current buffers need; the callback
// captures this, and close() removes it by unwatching.
void TcpServiceLink::update_watch() {
    if (fd_ < 0) return;
    short events = 0;
    // A full input buffer stops reading: the caller waits in his own TCP window, not in ours.
    if (!peer_gone_ && raw_in_.size() - raw_used_ < kInputMax) events |= POLLIN;
    // POLLOUT is asked for only while bytes wait, since a writable socket would otherwise report
    // ready on every poll.
    if (!out_.empty()) events |= POLLOUT;
    runtime_.watch(fd_, events, [this](int, short revents) { on_ready(revents); });
}

// Reads at most 4096 bytes per event; a recv of 0 is the caller's orderly shutdown, and any error
// other than EAGAIN, EWOULDBLOCK or EINTR counts the same.
void TcpServiceLink::on_ready(short revents) {
    if ((revents & POLLIN) != 0) {
        char buffer[4096];
        const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
        if (got > 0) {
            // Once every raw byte has been consumed the buffer starts over empty, so it does not
            // keep growing over a long session.
            if (raw_used_ == raw_in_.size()) {
                raw_in_.clear();
                raw_used_ = 0;
            }
            raw_in_.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            peer_gone_ = true;
        }
    } else if ((revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        peer_gone_ = true;
    }
    if ((revents & POLLOUT) != 0) flush();
    if (peer_gone_ && (revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        // Nothing more can come or go: the descriptor would report this for ever.
        out_.clear();
        close();
        return;
    }
    // A disconnect asked for while output was still queued completes here once the last byte has
    // gone.
    if (closing_ && out_.empty()) {
        close();
        return;
    }
    update_watch();
}

// Sends as much as the socket takes; a partial send leaves the rest in out_, and EAGAIN leaves it
// for the next POLLOUT. MSG_NOSIGNAL turns a write to a closed socket into an error instead of
// SIGPIPE.
void TcpServiceLink::flush() {
    while (fd_ >= 0 && !out_.empty()) {
        const ssize_t sent = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            out_.erase(0, static_cast<std::size_t>(sent));
            platform::note_activity();
            continue;
        }
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (sent < 0 && errno == EINTR) continue;
        // The caller is gone; what was meant for him goes nowhere.
        out_.clear();
        peer_gone_ = true;
        break;
    }
}

// Taking a byte may bring the unread amount under kInputMax, so the watch is renewed to let POLLIN
// back in.
int TcpServiceLink::read_raw() {
    if (raw_used_ >= raw_in_.size()) return -1;
    const auto byte = static_cast<std::uint8_t>(raw_in_[raw_used_++]);
    if (fd_ >= 0 && !peer_gone_) update_watch();
    return byte;
}

// Decodes only when the previous decoded batch is used up and raw bytes wait, and then decodes all
// of them at once under the codec mode in force. It is const so that peek() can use it, hence the
// mutable buffers; option answers collect in replies_ until read() sends them.
void TcpServiceLink::decode_waiting() const {
    if (data_used_ < data_in_.size() || raw_used_ >= raw_in_.size()) return;
    data_in_.clear();
    data_used_ = 0;
    const std::string_view waiting(raw_in_.data() + raw_used_, raw_in_.size() - raw_used_);
    codec_.receive(waiting, data_in_, replies_);
    raw_used_ = raw_in_.size();
    // Set through drop_line_end_after_cr when the login ended on a CR in a binary session; only
    // the first non-empty batch is checked.
    if (skip_line_end_ && !data_in_.empty()) {
        // Only the LF of a CR LF: a NUL may be the first byte of the partner's data.
        if (data_in_[0] == '\n') data_used_ = 1;
        skip_line_end_ = false;
    }
}

// Sends option answers gathered by this call or an earlier peek() first; -1 means no decoded byte
// waits now, not necessarily that the link is down.
int TcpServiceLink::read() {
    if (!connected()) return -1;
    decode_waiting();
    if (!replies_.empty()) {
        send_raw(replies_);
        replies_.clear();
    }
    update_watch();
    if (data_used_ >= data_in_.size()) return -1;
    return static_cast<std::uint8_t>(data_in_[data_used_++]);
}

int TcpServiceLink::peek() const {
    if (!connected()) return -1;
    decode_waiting();
    if (data_used_ >= data_in_.size()) return -1;
    return static_cast<std::uint8_t>(data_in_[data_used_]);
}

// Dropped once the peer is gone; an earlier disconnect request completes here if this send empties
// the queue.
void TcpServiceLink::send_raw(std::string_view bytes) {
    if (fd_ < 0 || peer_gone_) return;
    out_.append(bytes);
    flush();
    if (closing_ && out_.empty()) {
        close();
        return;
    }
    update_watch();
}

// Text is cut into pieces of at most kOutputMax before encoding, e.g. 40000 bytes as 16384, 16384
// and 7232. Encoding can lengthen a piece, so out_ may pass kOutputMax, and the next piece then
// waits.
void TcpServiceLink::write(std::string_view text) {
    while (!text.empty() && connected()) {
        // Waits for the caller to take what went before; one who takes nothing for the whole
        // deadline is given up, as a radio link is.
        if (out_.size() >= kOutputMax) {
            const std::uint64_t until = runtime_.clock().now_ms() + kWriteWaitMs;
            while (connected() && out_.size() >= kOutputMax) {
                if (runtime_.clock().now_ms() >= until || quit_requested()) {
                    give_up();
                    return;
                }
                // Sleeps until the deadline or a socket event, whichever comes first, then checks
                // again.
                runtime_.wake_at(until);
                wait_for_event();
            }
            if (!connected()) return;
        }
        const std::size_t part = std::min(text.size(), kOutputMax);
        std::string encoded;
        codec_.encode(text.substr(0, part), encoded);
        text.remove_prefix(part);
        send_raw(encoded);
    }
}

// closing_ makes connected() false at once, so writers stop; the socket itself closes when out_
// empties, or right away if nothing waits or the peer is gone.
void TcpServiceLink::request_disconnect() {
    if (fd_ < 0) return;
    closing_ = true;
    if (out_.empty() || peer_gone_) close();
}

// Drops undecoded and decoded input alike; the codec's own state is left as it is.
void TcpServiceLink::discard_input() {
    raw_in_.clear();
    raw_used_ = 0;
    data_in_.clear();
    data_used_ = 0;
    update_watch();
}

// Returns 0 rather than wrapping when encoding has pushed out_ past kOutputMax.
std::size_t TcpServiceLink::room() const {
    return out_.size() >= kOutputMax ? 0 : kOutputMax - out_.size();
}

TelnetServer::TelnetServer(platform::Runtime& runtime, TelnetSettings settings,
                           PasswordFile& passwords, TelnetServices services)
    : runtime_(runtime),
      settings_(std::move(settings)),
      passwords_(passwords),
      services_(std::move(services)) {}

TelnetServer::~TelnetServer() {
    close();
}

// Any earlier listener is closed first, so a second open replaces it; accept_waiting then runs
// whenever the listening socket is readable.
bool TelnetServer::open(std::string& error) {
    close();
    std::string reason;
    const int fd =
        platform::open_tcp_listener(settings_.bind, settings_.port, 64, reason, bound_port_);
    if (fd < 0) {
        error = std::string("Telnet: ") + reason;
        return false;
    }
    listen_fd_ = fd;
    runtime_.watch(fd, POLLIN, [this](int, short) { accept_waiting(); });
    return true;
}

void TelnetServer::close() {
    if (listen_fd_ < 0) return;
    runtime_.unwatch(listen_fd_);
    ::close(listen_fd_);
    listen_fd_ = -1;
}

namespace {

// A last word to a caller who is not let in; a full socket loses it, which is no harm.
void say_and_close(int fd, std::string_view text) {
    [[maybe_unused]] const ssize_t sent =
        ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(fd);
}

}  // namespace

// Accepts connections until accept fails. A caller is turned away with a line when his address is
// refused, when max_sessions tasks already run, or when the task cannot be created; with no active
// scheduler the socket is only closed.
void TelnetServer::accept_waiting() {
    for (;;) {
        std::string address;
        std::uint16_t port = 0;
        const int fd = platform::accept_tcp_client(listen_fd_, address, port);
        if (fd < 0) return;
        const std::uint64_t now = runtime_.clock().now_ms();
        if (guard_.refused(address, now)) {
            say_and_close(fd, kAddressRefused);
            continue;
        }
        if (sessions_ >= settings_.max_sessions) {
            say_and_close(fd, "Sorry, all " + std::to_string(settings_.max_sessions) +
                                  " TCP sessions are in use, try later\r\n");
            continue;
        }
        Scheduler* scheduler = Scheduler::active();
        if (scheduler == nullptr) {
            ::close(fd);
            continue;
        }
        // Counted before the task starts, so later connections in this same loop see the new
        // total.
        ++sessions_;
        if (scheduler->createthread([this, fd, address] { serve(fd, address); },
                                    std::make_unique<GData>(), "") == 0) {
            --sessions_;
            say_and_close(fd, "Sorry, the station is out of memory\r\n");
        }
    }
}

// Logs only when guard_.failed reports that this failure got the address refused, so one refusal
// gives one log line; the password never enters the text.
bool TelnetServer::check_login(const std::string& address, const std::string& call,
                               const std::string& password) {
    if (passwords_.verify(call, password)) return true;
    if (guard_.failed(address, runtime_.clock().now_ms()) && services_.log)
        services_.log("Telnet: " + address + " refused for 10 minutes after " +
                      std::to_string(AddressGuard::kFailures) + " failed logins");
    return false;
}

void TelnetServer::serve(int fd, const std::string& address) {
    // Gives back the session counted in accept_waiting on every way out of serve().
    struct Count {
        int& sessions;
        ~Count() { --sessions; }
    } count{sessions_};
    TcpServiceLink link(runtime_, fd);
    LoginDialogue login([&](const std::string& call, const std::string& password) {
        return check_login(address, call, password);
    });
    const std::uint64_t deadline = runtime_.clock().now_ms() + settings_.login_ms;
    bool hidden = false;
    for (;;) {
        std::string say = login.take_output();
        if (!say.empty()) link.write(say);
        if (login.finished()) break;
        if (!link.connected() || quit_requested()) return;
        // Failures on other connections from there have had the address refused.
        if (guard_.refused(address, runtime_.clock().now_ms())) {
            link.write(std::string("\r") + std::string(kAddressRefused));
            link.request_disconnect();
            return;
        }
        if (hidden != login.hides_input()) {
            hidden = login.hides_input();
            // A partner mailbox in a binary session gets no telnet bytes at all.
            if (login.binary()) link.codec().set_raw();
            std::string request;
            link.codec().set_hidden_input(hidden, request);
            link.send_raw(request);
        }
        if (runtime_.clock().now_ms() >= deadline) {
            link.write("\rLogin timed out\r");
            link.request_disconnect();
            return;
        }
        bool moved = false;
        // Bytes are taken raw and decoded one at a time so the login stops at the exact byte where
        // it finishes, and whatever follows stays in the raw buffer for the service. The loop also
        // stops when hiding changes, so the echo request goes out before the next byte is read.
        for (int raw; !login.finished() && (raw = link.read_raw()) >= 0;) {
            moved = true;
            std::string data;
            std::string replies;
            char byte = static_cast<char>(raw);
            link.codec().receive(std::string_view(&byte, 1), data, replies);
            link.send_raw(replies);
            for (const char c : data) login.feed(static_cast<std::uint8_t>(c));
            if (login.hides_input() != hidden) break;
        }
        // With nothing read, the task sleeps until an event or the login deadline.
        if (!moved) {
            runtime_.wake_at(deadline);
            wait_for_event();
        }
    }
    if (login.state() != LoginDialogue::State::LoggedIn) {
        if (services_.log)
            services_.log("Telnet: " + address + " failed " + std::to_string(login.failures()) +
                          " logins, disconnected");
        link.request_disconnect();
        return;
    }
    // Set before any leftover byte is decoded, since decode_waiting reads what the login left
    // under the codec mode set here.
    if (login.binary()) link.codec().set_raw();
    std::string request;
    link.codec().set_hidden_input(false, request);
    link.send_raw(request);
    // In a text session the codec already folds CR LF; in a binary one nothing else does.
    if (login.binary() && login.after_cr()) link.drop_line_end_after_cr();
    if (services_.log)
        services_.log("Telnet: " + login.call() + " logged in from " + address +
                      (login.binary() ? " (binary)" : ""));
    if (services_.serve) services_.serve(link, login.call(), login.binary());
    // What the service said last still goes, within the bound a radio link's drain has.
    link.request_disconnect();
    // Gives the last output at most 10 seconds; when serve() returns, the link's destructor closes
    // the socket whatever remains.
    pms::SessionIo::wait_until([&] { return link.down(); }, 10'000);
}

}  // namespace korvax::net
