// src/net: the station reached over TCP. Callers telnet in, log in with a password, and land in
// the same mailbox and node a radio caller reaches; partner mailboxes log in the same way and
// forward in a binary session. Built on the node's service links and the mailbox below it.
//
// The telnet byte rules of one connection, both ways. Coming in: IAC IAC is a data byte 0xFF,
// option requests are answered (only ECHO, SUPPRESS-GO-AHEAD and TRANSMIT-BINARY are accepted;
// everything else is refused once and never argued about), subnegotiations are skipped, and in
// text mode CR LF and CR NUL become one CR. Going out: 0xFF is doubled and, in text mode, a CR
// goes as CR LF. A binary session (chosen at the login) has none of this: bytes pass as they are.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/telnet_iac.h"

namespace korvax::net {

inline constexpr std::uint8_t kIac = platform::telnet::kIac;
inline constexpr std::uint8_t kDont = platform::telnet::kDont;
inline constexpr std::uint8_t kDo = platform::telnet::kDo;
inline constexpr std::uint8_t kWont = platform::telnet::kWont;
inline constexpr std::uint8_t kWill = platform::telnet::kWill;
inline constexpr std::uint8_t kSb = platform::telnet::kSb;
inline constexpr std::uint8_t kSe = platform::telnet::kSe;
inline constexpr std::uint8_t kOptionBinary = 0;
inline constexpr std::uint8_t kOptionEcho = 1;
inline constexpr std::uint8_t kOptionSuppressGoAhead = 3;

class TelnetCodec {
  public:
    // Everything passes unchanged from now on (a partner mailbox's binary session).
    void set_raw() { raw_ = true; }
    bool raw() const { return raw_; }
    // Line ends pass as they are from now on, both ways, while 0xFF stays doubled: a partner
    // that logged in as a telnet client (FBB calling out) and now sends compressed forwarding.
    void set_binary_lines() { binary_lines_ = true; }

    // Takes bytes from the socket: the caller's data is appended to `data`, the answers to his
    // option requests to `replies` (to be sent as they are).
    void receive(std::string_view bytes, std::string& data, std::string& replies);

    // Appends text for the caller to `out`, encoded for the wire.
    // A service's CR LF goes as one CR LF, not two line ends.
    void encode(std::string_view text, std::string& out);

    // Asks the client to stop echoing what is typed (we say we echo, and echo nothing), or
    // gives the echo back to it. Appends the request to `out` when it changes anything.
    void set_hidden_input(bool hidden, std::string& out);

    // The far end sends raw bytes (TRANSMIT-BINARY agreed): no line-end conversion on input.
    bool binary_input() const { return raw_ || binary_lines_ || their_binary_; }
    bool binary_output() const { return raw_ || binary_lines_ || our_binary_; }

  private:
    void option(std::uint8_t verb, std::uint8_t code, std::string& replies);

    bool raw_ = false;
    bool binary_lines_ = false;
    platform::telnet::IacReader reader_;
    bool after_cr_ = false;
    bool our_echo_ = false;
    bool our_sga_ = false;
    bool our_binary_ = false;
    bool their_binary_ = false;
    bool their_sga_ = false;
    bool sent_cr_ = false;
};

}  // namespace korvax::net
