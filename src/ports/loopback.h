// Devices without a line: the loopback, whose frames come straight back as received, and the
// BayCom modem, which this station knows by name only.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ports/device.h"
#include "ax25/port.h"

namespace korvax::ax25 {

class LoopbackDevice : public Device {
  public:
    explicit LoopbackDevice(int index) : Device(index, DeviceType::kLoopback, "LOOPBACK") {}

    int open() override { return 0; }
    void poll(std::vector<Port>& /*ports*/) override {}
    void transmit(Port& port, std::span<const std::uint8_t> frame) override;
};

// Accepted in the configuration so that a station file written for a BayCom modem still loads,
// but there is no driver for the modem: opening always fails and the device is dropped.
class BaycomDevice : public Device {
  public:
    BaycomDevice(int index, int com_port);

    int open() override { return -1; }
    void poll(std::vector<Port>& /*ports*/) override {}
    void transmit(Port& port, std::span<const std::uint8_t> frame) override;
};

}  // namespace korvax::ax25
