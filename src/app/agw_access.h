// The AGW server in the running station: its channels after the station's own, the link layer's
// hooks that hand it incoming connects and every frame heard and sent, and its pass after each
// engine pass.
#pragma once

#include <memory>

#include "app/startup.h"
#include "app/station_monitor.h"
#include "net/agw_server.h"
#include "platform/runtime.h"

namespace korvax {

class AgwAccess {
  public:
    AgwAccess(platform::Runtime& runtime, ax25::PacketEngine& engine, StationMonitor& monitor);
    // Nothing when [Servers] AgwPort is 0; a listener that cannot open is logged and stays off.
    void start();
    void pass();

  private:
    platform::Runtime& runtime_;
    ax25::PacketEngine& engine_;
    StationMonitor& monitor_;
    std::unique_ptr<net::AgwGateway> gateway_;
    std::unique_ptr<net::AgwServer> server_;
};

}  // namespace korvax
