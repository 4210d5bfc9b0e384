// src/app: the program's top: main(), the station's configuration and start-up, the
// console's menus, commands and task screens. It may use every folder below it.
//
// Start-up of the packet engine from the configuration: devices opened in order with their
// ports, then the channel table and the node pairs.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/config.h"
#include "ax25/link.h"
#include "platform/clock.h"
#include "ports/device.h"
#include "ports/drivers.h"
#include "tnc/tnc.h"

namespace korvax::ax25 {

struct PacketEngine {
    explicit PacketEngine(const platform::Clock& clock, StationConfig station_config)
        : config(std::move(station_config)),
          drivers(ports),
          link(clock, ports, config.calls),
          tnc(link, drivers, clock, config.bst) {
        tnc.install();
    }

    StationConfig config;
    std::vector<Port> ports;
    PortDrivers drivers;
    LinkLayer link;
    Tnc tnc;
    int first_radio_port = -1;
    // The first line of each report of a device that did not open ("Cannot Open KISS Port on
    // /dev/ttyS1"): the device stays out until the station starts again.
    std::vector<std::string> unopened_devices;
};

// The device a configuration section describes, not yet opened; null for an unknown type.
std::unique_ptr<Device> make_device(const DeviceSection& section, int index,
                                    const StationConfig& config, const platform::Clock* clock);
// What the sysop is told when a device cannot be opened.
std::string open_failure_message(const DeviceSection& section, const Device* device);

// Opens every configured device and creates its ports; a device that cannot be opened is
// reported and left out. Then sends the Init strings and creates the channels, terminal
// channels on the first radio port.
void start_packet_engine(PacketEngine& engine, const platform::Clock& clock,
                         const std::function<void(const std::string&)>& report,
                         const std::string& home);

// Says each device that did not open on the first terminal channel's screen, where the sysop
// looks once the console has covered what start-up printed.
void report_unopened_devices(PacketEngine& engine);

}  // namespace korvax::ax25
