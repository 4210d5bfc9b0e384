// A terminal channel's TCP connection (the TNC's TELNET command): the bytes of the channel's
// link go over TCP, under the telnet byte rules unless the connection is raw.
//
// The telnet rules kept here are the few a mailbox partner needs: the byte 0xFF (IAC) is doubled
// on the way out and undoubled on the way in, so that compressed forwarding data cross intact;
// the peer's option requests are all refused (DO -> WONT, WILL -> DONT), its other commands and
// subnegotiations dropped. Line ends are left as they are: a compressed block may hold CR LF or
// CR NUL as data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ax25/channel.h"
#include "platform/tcp_client.h"
#include "platform/telnet_iac.h"

namespace korvax::ax25 {

inline constexpr std::uint8_t kTelnetIac = platform::telnet::kIac;

// Reads the peer's telnet stream a chunk at a time; a command cut between chunks is finished
// by the next one.
class TelnetDecoder {
  public:
    // Appends the data bytes of `in` to `data`, and the answers owed to the peer to `replies`.
    void feed(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& data,
              std::vector<std::uint8_t>& replies);

  private:
    platform::telnet::IacReader reader_;
};

// The bytes with every IAC doubled.
std::vector<std::uint8_t> telnet_escape(std::span<const std::uint8_t> bytes);

class TelnetStream : public ChannelStream {
  public:
    // Starts the connect at once (a host name is looked up without holding the station; the
    // clock times that lookup); `raw` leaves out the telnet rules.
    TelnetStream(std::string host, std::uint16_t port, bool raw,
                 const platform::Clock* clock = nullptr);

    Progress progress() override;
    bool send(std::span<const std::uint8_t> bytes) override;
    std::size_t output_pending() const override { return client_.output_pending(); }
    std::size_t receive(std::uint8_t* out, std::size_t room) override;
    std::string peer_text() const override;
    std::string failure_text() const override;
    int descriptor() const override { return client_.watch_descriptor(); }

  private:
    std::string host_;
    std::uint16_t port_;
    bool raw_;
    platform::TcpClient client_;
    TelnetDecoder decoder_;
    bool opened_ = false;
    bool ended_ = false;
    int error_ = 0;
    bool host_not_found_ = false;
    bool lookup_timed_out_ = false;
    std::vector<std::uint8_t> data_;
    std::vector<std::uint8_t> replies_;
};

}  // namespace korvax::ax25
