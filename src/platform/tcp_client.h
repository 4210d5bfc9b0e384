// A TCP connection to a program on this machine or the network (a packet engine, a software TNC)
// that never blocks the station's single thread: connecting, reading and writing all return at
// once, and the only waits are the bounded ones the caller asks for.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/clock.h"

struct addrinfo;

namespace korvax::platform {

// How a name is turned into addresses, getaddrinfo's way. The lookup runs in a child process,
// so whatever this does (a name server that never answers) cannot hold the station; tests stand
// in their own. nullptr puts getaddrinfo back.
using NameLookup = int (*)(const char* host, const char* service, const addrinfo* hints,
                           addrinfo** found);
void set_name_lookup(NameLookup lookup);

class TcpClient {
  public:
    // A name lookup that has not answered by then is given up (and its child killed).
    static constexpr std::uint64_t kLookupDeadlineMs = 10'000;

    // Without a clock the system's steady clock times the lookup.
    explicit TcpClient(const Clock* clock = nullptr) : clock_(clock) {}
    ~TcpClient();
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;

    // Starts a connection to host and port, dropping any connection held before. A numeric
    // address is used at once; a name is looked up by a child process, and the connect goes on
    // when its answer comes (see wait_writable). 0: connected; 1: under way, finished by
    // wait_writable; -1: failed (refused, no socket), and the client is closed.
    int connect(const std::string& host, std::uint16_t port);

    // Waits up to timeout_ms (0: just looks) until the socket takes output. A connect under way
    // (its name lookup included) is finished here: when it failed the client is closed and the
    // answer is false. Output still kept from an earlier short write is flushed first and counts
    // as "not writable" until it is all gone.
    bool wait_writable(int timeout_ms);

    bool connected() const { return fd_ >= 0 && !connecting_; }
    bool connecting() const { return (fd_ >= 0 && connecting_) || looking_up(); }
    bool looking_up() const { return lookup_fd_ >= 0; }
    // What to poll while the connect is under way or the connection is up: the lookup's pipe
    // (ready when its answer is in) or the socket; -1 when closed.
    int watch_descriptor() const { return looking_up() ? lookup_fd_ : fd_; }
    // The child doing the lookup, -1 when none.
    pid_t lookup_pid() const { return lookup_pid_; }

    // Bytes that a read takes now without blocking; 0 when none or not connected.
    std::size_t bytes_waiting() const;
    // True once the peer has closed its side or the connection broke: what is already waiting
    // may still be read, but nothing more will come.
    bool peer_closed() const;

    // Copy (peek) or take (read) up to n waiting bytes. The count, 0 when nothing is waiting, or
    // -1 when the connection is gone (end of stream, reset), in which case the client is closed.
    long peek(std::uint8_t* buffer, std::size_t n);
    long read_available(std::uint8_t* buffer, std::size_t n);

    // Sends the whole buffer. What the kernel does not take at once is kept and written ahead of
    // anything sent later (by flush, wait_writable or the next send_all), so a message is never
    // cut short on the stream; callers that must not pile up output check output_pending()
    // first. 0 when handed over (sent or kept), -1 when the connection is gone (the client is
    // closed and the bytes lost).
    int send_all(std::span<const std::uint8_t> bytes);
    // Writes what is kept; 0 (all or part written, or nothing to do) or -1 (connection gone).
    int flush();
    std::size_t output_pending() const { return backlog_.size(); }

    void close();
    int descriptor() const { return fd_; }
    // errno of the last failure, 0 when there was none.
    int last_error() const { return last_error_; }
    // The last connect failed because the host name could not be looked up.
    bool host_not_found() const { return host_not_found_; }
    // The last connect failed because the name lookup found no answer by its deadline.
    bool lookup_timed_out() const { return lookup_timed_out_; }

  private:
    long take(std::uint8_t* buffer, std::size_t n, int flags);
    void fail(int error);
    int start_lookup(const std::string& host);
    // Takes what the lookup's child wrote; once it is all in, starts the connect.
    void advance_lookup();
    void end_lookup();
    int connect_to(const addrinfo* addresses);
    std::uint64_t now_ms() const;

    const Clock* clock_ = nullptr;
    int lookup_fd_ = -1;
    pid_t lookup_pid_ = -1;
    std::uint64_t lookup_deadline_ms_ = 0;
    std::uint16_t port_ = 0;
    std::vector<std::uint8_t> lookup_answer_;
    bool lookup_timed_out_ = false;
    int fd_ = -1;
    bool connecting_ = false;
    int last_error_ = 0;
    bool host_not_found_ = false;
    std::vector<std::uint8_t> backlog_;
};

// A connection that a device keeps up for the whole run: the first connect may wait a little (at
// start-up, where the station reports a device it cannot open), and after the peer has gone the
// connection is tried again on later passes, at most once an interval and never waiting, so that
// the station runs on meanwhile.
class Redialer {
  public:
    // Without a clock the system's steady clock times the attempts.
    Redialer(std::string host, std::uint16_t port, std::uint64_t interval_ms,
             const Clock* clock = nullptr);

    // The first connect, waiting at most wait_ms for one that does not finish at once. 0 when
    // connected; -1 otherwise, the failure in client().
    int open(int wait_ms);
    // Called on every pass while the connection is wanted. True exactly when a connection has
    // just come up again, so that the caller can greet the peer anew.
    bool redial();
    // The peer has gone: drops the connection; the next attempt comes an interval later.
    void lost();
    void close() { client_.close(); }

    TcpClient& client() { return client_; }
    const TcpClient& client() const { return client_; }
    const std::string& host() const { return host_; }
    std::uint16_t port() const { return port_; }
    std::uint64_t now_ms() const;

  private:
    std::string host_;
    std::uint16_t port_;
    std::uint64_t interval_ms_;
    const Clock* clock_;
    TcpClient client_;
    std::uint64_t last_attempt_ms_ = 0;
};

}  // namespace korvax::platform
