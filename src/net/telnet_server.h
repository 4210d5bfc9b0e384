// The TCP listener of [Telnet]: each caller it accepts gets a task of his own that runs the
// login and then hands him, as a service link known by his callsign, to the service the
// station plugs in (the mailbox or the node), exactly as a radio caller is handed over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>

#include "net/login.h"
#include "net/password_file.h"
#include "net/telnet_codec.h"
#include "node/service_link.h"
#include "platform/runtime.h"

namespace korvax::net {

struct TelnetSettings {
    std::string bind = "127.0.0.1";
    std::uint16_t port = 0;  // 0: no listener
    int max_sessions = 10;
    // A caller not logged in by then is closed.
    std::uint64_t login_ms = 60'000;
};

struct TelnetServices {
    // Runs the service for a logged-in caller and returns when he leaves it.
    std::function<void(node::ServiceLink& link, const std::string& call, bool binary)> serve;
    // A line for the station's log (never a password: none is ever passed here).
    std::function<void(const std::string& text)> log;
};

// One TCP caller's socket as a service link: telnet-decoded bytes in, encoded text out, and
// the socket's state as the link's. Reads and writes never block the thread.
class TcpServiceLink final : public node::ServiceLink {
  public:
    static constexpr std::size_t kInputMax = 65536;
    static constexpr std::size_t kOutputMax = 16384;
    static constexpr std::uint64_t kWriteWaitMs = node::ChannelLink::kWriteWaitMs;

    TcpServiceLink(platform::Runtime& runtime, int fd);
    ~TcpServiceLink() override;
    TcpServiceLink(const TcpServiceLink&) = delete;
    TcpServiceLink& operator=(const TcpServiceLink&) = delete;

    bool connected() const override { return fd_ >= 0 && !closing_ && !peer_gone_; }
    bool down() const override { return fd_ < 0; }
    int read() override;
    int peek() const override;
    void write(std::string_view text) override;
    bool output_drained() const override { return out_.empty(); }
    void request_disconnect() override;
    void discard_input() override;
    std::size_t room() const override;
    void begin_binary_transfer() override { codec_.set_binary_lines(); }

    TelnetCodec& codec() { return codec_; }
    // The next byte as it came from the socket, before any telnet decoding (the login reads
    // this way, so that a binary session starts at the right byte); -1 when none waits.
    int read_raw();
    // Bytes for the wire as they are (telnet answers).
    void send_raw(std::string_view bytes);
    void drop_line_end_after_cr() { skip_line_end_ = true; }
    void close();

  private:
    void decode_waiting() const;
    void on_ready(short revents);
    void flush();
    void update_watch();

    platform::Runtime& runtime_;
    int fd_;
    mutable TelnetCodec codec_;
    mutable std::string raw_in_;
    mutable std::size_t raw_used_ = 0;
    mutable std::string data_in_;
    mutable std::size_t data_used_ = 0;
    mutable std::string replies_;
    std::string out_;
    bool closing_ = false;
    bool peer_gone_ = false;
    mutable bool skip_line_end_ = false;
};

class TelnetServer {
  public:
    TelnetServer(platform::Runtime& runtime, TelnetSettings settings, PasswordFile& passwords,
                 TelnetServices services);
    ~TelnetServer();
    TelnetServer(const TelnetServer&) = delete;
    TelnetServer& operator=(const TelnetServer&) = delete;

    // Listens on the configured address and port; false with `error` set when it cannot.
    bool open(std::string& error);
    void close();
    std::uint16_t port() const { return bound_port_; }
    int sessions() const { return sessions_; }

  private:
    void accept_waiting();
    void serve(int fd, const std::string& address);
    bool check_login(const std::string& address, const std::string& call,
                     const std::string& password);

    platform::Runtime& runtime_;
    TelnetSettings settings_;
    PasswordFile& passwords_;
    TelnetServices services_;
    AddressGuard guard_;
    int listen_fd_ = -1;
    std::uint16_t bound_port_ = 0;
    int sessions_ = 0;
};

}  // namespace korvax::net
