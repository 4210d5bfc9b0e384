/*
 * Builds the station's port table from its devices and moves frames between devices and the link
 * layer. add_device appends new ports to the shared ports vector and records their indices on the
 * device. poll_pass first lets every device fill its ports' receive queues, then hands at most one
 * frame per port to the link layer's received and monitor lists. transmit routes a raw frame
 * through its port's device. The optional frame_tap and port_timers callbacks are run only when
 * set.
 */
#include "ports/drivers.h"

#include "platform/activity.h"

namespace korvax::ax25 {

int PortDrivers::add_device(std::unique_ptr<Device> device, int count, const Port& preset) {
    // The table size before adding is the first new index: with 3 ports already there and count 2,
    // the new ports are 3 and 4 and 3 is returned.
    const int first = static_cast<int>(ports_.size());
    const int device_index = static_cast<int>(devices_.size());
    for (int kiss_port = 0; kiss_port < count; ++kiss_port) {
        Port port;
        port.device = device_index;
        port.kiss_port = kiss_port;
        port.btext = preset.btext;
        port.beacon_interval = preset.beacon_interval;
        port.beacon_due = preset.beacon_due;
        port.node_id_due = preset.node_id_due;
        const int number = static_cast<int>(ports_.size());
        // The digipeater name uses the port's global number modulo 16, so port 17 gets DIGI-1.
        text_to_field(port.mydigi, "DIGI-" + std::to_string(number % 16));
        device->ports().push_back(number);
        ports_.push_back(std::move(port));
    }
    devices_.push_back(std::move(device));
    return first;
}

void PortDrivers::poll_pass(LinkLayer& link) {
    for (auto& device : devices_) device->poll(ports_);
    for (std::size_t index = 0; index < ports_.size(); ++index) {
        Port& port = ports_[index];
        if (const std::vector<std::uint8_t>* oldest = port.receive_queue.oldest()) {
            std::span<const std::uint8_t> frame(*oldest);
            // Frames shorter than 3 bytes never reach the lists, but they are still taken off the
            // queue below.
            if (frame.size() >= 3) {
                if (devices_[static_cast<std::size_t>(port.device)]->frames_carry_command_byte())
                    frame = frame.subspan(1);
                const auto number = static_cast<std::int32_t>(index);
                link.received_list().add(number, frame);
                link.monitor_list().add(number, frame);
                if (frame_tap) frame_tap(number, frame, false);
            }
            // The span points into the queued frame, so the frame is dropped only after the span's
            // last use.
            port.receive_queue.drop_oldest();
            platform::note_activity();
        }
        if (port_timers) port_timers(static_cast<int>(index));
    }
}

void PortDrivers::transmit(const RawFrame& frame, HandoverList& monitor) {
    // A frame whose port number is outside the table is ignored without a word.
    if (frame.port < 0 || static_cast<std::size_t>(frame.port) >= ports_.size()) return;
    Port& port = ports_[static_cast<std::size_t>(frame.port)];
    Device& device = *devices_[static_cast<std::size_t>(port.device)];
    device.transmit(port, frame.bytes);
    // A looped-back frame reaches the monitor when it is received.
    if (device.type() != DeviceType::kLoopback) {
        // The true marks the frame as sent, not heard.
        monitor.add(frame.port, frame.bytes, true);
        if (frame_tap) frame_tap(frame.port, frame.bytes, true);
    }
    platform::note_activity();
}

void PortDrivers::send_init_strings() {
    for (auto& device : devices_) device->send_init_string();
}

void PortDrivers::close_all() {
    for (auto& device : devices_) device->close();
}

}  // namespace korvax::ax25
