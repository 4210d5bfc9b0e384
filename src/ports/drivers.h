// The devices of the station and the ports on them: the poll pass that moves frames between
// devices and the link layer, and the transmit path from a link's output list to a device.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "ports/device.h"
#include "ax25/link.h"

namespace korvax::ax25 {

class PortDrivers {
  public:
    explicit PortDrivers(std::vector<Port>& ports) : ports_(ports) {}

    // Takes an opened device and creates `count` ports on it, numbered after the existing
    // ones; returns the index of the first new port.
    int add_device(std::unique_ptr<Device> device, int count, const Port& preset);
    std::vector<std::unique_ptr<Device>>& devices() { return devices_; }
    Device& device_of(int port) {
        return *devices_[static_cast<std::size_t>(ports_[static_cast<std::size_t>(port)].device)];
    }

    // Every device's driver pass, then at most one received frame per port onto the link
    // layer's received list and the monitor list.
    void poll_pass(LinkLayer& link);
    // The transmit path of one raw frame: the loopback hands it straight back to its port;
    // other devices queue it, and the monitor sees it as sent.
    void transmit(const RawFrame& frame, HandoverList& monitor);
    void send_init_strings();
    void close_all();

    // Sees every frame heard on a port and every frame sent on one (loopback devices hand
    // theirs back as heard): the servers that share the ports with other programs listen here.
    std::function<void(int port, std::span<const std::uint8_t> frame, bool sent)> frame_tap;
    // Run after each port's frame hand-over: beacons and node identification.
    std::function<void(int port)> port_timers;

  private:
    std::vector<Port>& ports_;
    std::vector<std::unique_ptr<Device>> devices_;
};

}  // namespace korvax::ax25
