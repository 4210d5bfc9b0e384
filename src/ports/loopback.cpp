/*
 * Implements the two devices without a line: the loopback puts each frame straight onto the same
 * port's receive queue and counts it both ways, while the BayCom device only queues frames for
 * transmission.
 */
#include "ports/loopback.h"

#include <algorithm>
#include <string>

#include "platform/activity.h"

namespace korvax::ax25 {

void LoopbackDevice::transmit(Port& port, std::span<const std::uint8_t> frame) {
    // An empty frame is dropped uncounted.
    if (frame.empty()) return;
    const auto length = static_cast<std::uint32_t>(frame.size());
    port.receive_queue.append(frame);
    ++port.tx_count;
    ++port.rx_count;
    counters_.tx_bytes += length;
    counters_.rx_bytes += length;
    counters_.max_frame = std::max(counters_.max_frame, length);
    platform::note_activity();
}

BaycomDevice::BaycomDevice(int index, int com_port)
    : Device(index, DeviceType::kBaycom, "COM" + std::to_string(com_port)) {}

void BaycomDevice::transmit(Port& port, std::span<const std::uint8_t> frame) {
    transmit_queue_.append(frame);
    ++port.tx_count;
}

}  // namespace korvax::ax25
