// The station's radio ports served to other packet programs ([Servers]): the KISS-over-TCP
// server wired to the port drivers and to channel access.
#pragma once

#include <memory>

#include "app/startup.h"
#include "net/kiss_server.h"
#include "platform/runtime.h"

namespace korvax {

class RadioSharing {
  public:
    RadioSharing(platform::Runtime& runtime, ax25::PacketEngine& engine);
    ~RadioSharing();
    RadioSharing(const RadioSharing&) = delete;
    RadioSharing& operator=(const RadioSharing&) = delete;

    // Opens the servers [Servers] asks for; one whose port cannot be had is reported and the
    // station runs on without it.
    void start();
    // Hands what clients sent to channel access; run on every engine pass.
    void each_pass();
    net::KissServer* kiss() { return kiss_.get(); }

  private:
    platform::Runtime& runtime_;
    ax25::PacketEngine& engine_;
    std::unique_ptr<net::KissServer> kiss_;
};

}  // namespace korvax
