// A device that takes frames and never hears any: for targets that drive a station's link
// layer directly.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ports/device.h"

namespace korvax::test_support {

class SilentDevice : public ax25::Device {
  public:
    SilentDevice() : Device(0, ax25::DeviceType::kKiss, "COM1") {}
    int open() override { return 0; }
    void poll(std::vector<ax25::Port>&) override {}
    void transmit(ax25::Port&, std::span<const std::uint8_t>) override {}
};

}  // namespace korvax::test_support
