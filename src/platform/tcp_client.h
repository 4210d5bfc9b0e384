// A TCP connection to a program on this machine or the network (a packet engine, a software TNC)
// that never blocks the station's single thread: connecting, reading and writing all return at
// once, and the only waits are the bounded ones the caller asks for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace korvax::platform {

class TcpClient {
  public:
    TcpClient() = default;
    ~TcpClient();
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;

    // Starts a connection to host (a dotted address is used as it is, anything else is looked up)
    // and port, dropping any connection held before. 0: connected; 1: under way, finished by
    // wait_writable; -1: failed (unknown host, refused, no socket), and the client is closed.
    int connect(const std::string& host, std::uint16_t port);

    // Waits up to timeout_ms (0: just looks) until the socket takes output. A connect under way
    // is finished here: when it failed the client is closed and the answer is false. Output
    // still kept from an earlier short write is flushed first and counts as "not writable" until
    // it is all gone.
    bool wait_writable(int timeout_ms);

    bool connected() const { return fd_ >= 0 && !connecting_; }
    bool connecting() const { return fd_ >= 0 && connecting_; }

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

  private:
    long take(std::uint8_t* buffer, std::size_t n, int flags);
    void fail(int error);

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
