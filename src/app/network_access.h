// Callers over TCP ([Telnet]): the listener wired to the station's mailbox, and the shell's
// way of setting a caller's password.
#pragma once

#include <memory>
#include <string>

#include "app/config.h"
#include "app/mailbox_station.h"
#include "net/password_file.h"
#include "pms/session.h"
#include "net/telnet_server.h"
#include "platform/runtime.h"

namespace korvax {

// Where the password hashes of the TCP callers are kept.
std::string network_password_path(const std::string& home);

// `korvax --set-password CALL`: reads the password from standard input (twice, without echo,
// when that is a terminal) and stores its hash. The exit code of the program.
int set_password_from_shell(const std::string& home, const std::string& call);

class NetworkAccess {
  public:
    NetworkAccess(platform::Runtime& runtime, const ax25::StationConfig& config,
                  const std::string& home, MailboxStation& mailbox);
    // Opens the listener when [Telnet] has a port; a port that cannot be had is reported and
    // the station runs on without it.
    void start();
    net::TelnetServer* server() { return server_.get(); }

  private:
    // PASSWORD at the mailbox prompt, for a caller over TCP only: over the air it would be
    // typed in clear for every listener.
    bool change_password(pms::Session& session);

    platform::Runtime& runtime_;
    const ax25::StationConfig& config_;
    MailboxStation& mailbox_;
    net::PasswordFile passwords_;
    std::unique_ptr<net::TelnetServer> server_;
};

}  // namespace korvax
