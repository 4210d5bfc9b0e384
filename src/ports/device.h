// src/ports: the device interface and its drivers (KISS serial and TCP, AGWPE, loopback) with
// the drivers' pass. Moves frames between the devices and src/ax25's ports.
//
// A device: one connection through which frames leave and enter the station (a KISS TNC on a
// serial line or a TCP socket, an AGWPE packet engine over TCP, the loopback). A device carries
// one or more AX.25 ports; everything above the drivers speaks only of ports.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ax25/buffers.h"
#include "ax25/port.h"

namespace korvax::ax25 {

enum class DeviceType : std::uint8_t {
    kLoopback = 0,
    kKiss = 1,
    kBaycom = 2,
    kAgw = 3,
    kKissTcp = 4,
};

// The name of a device type as the port display shows it.
inline const char* device_type_name(DeviceType type) {
    switch (type) {
        case DeviceType::kLoopback:
            return "LOOPBACK";
        case DeviceType::kKiss:
            return "KISS";
        case DeviceType::kBaycom:
            return "BAYCOM";
        case DeviceType::kAgw:
            return "AGW";
        case DeviceType::kKissTcp:
            return "KISSTCP";
    }
    return "";
}

struct DeviceCounters {
    std::uint32_t tx_bytes = 0;
    std::uint32_t rx_bytes = 0;
    std::uint32_t max_frame = 0;  // largest frame received
};

class Device {
  public:
    Device(int index, DeviceType type, std::string name)
        : index_(index), type_(type), name_(std::move(name)) {}
    virtual ~Device() = default;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    int index() const { return index_; }
    DeviceType type() const { return type_; }
    const std::string& name() const { return name_; }
    DeviceCounters& counters() { return counters_; }
    ByteChunkQueue& transmit_queue() { return transmit_queue_; }
    // Indexes into the port table of this device's ports, by KISS port number.
    std::vector<int>& ports() { return ports_; }

    // 0 when open, -1 when the device cannot be used.
    virtual int open() = 0;
    // Why the last open() failed, where the device can say more than its name: what it tried
    // to open and the system's reason. Empty otherwise.
    const std::string& open_failure() const { return open_failure_; }
    virtual void close() {}
    // One pass of the driver: take what input is waiting (whole frames go into the receive
    // queue of the port they belong to, KISS command byte included where the device has one),
    // then move the oldest queued frame on. Never blocks.
    virtual void poll(std::vector<Port>& ports) = 0;
    // Queues a raw frame for sending on one of this device's ports.
    virtual void transmit(Port& port, std::span<const std::uint8_t> frame) = 0;
    // True when frames from this device carry a KISS command byte in front.
    virtual bool frames_carry_command_byte() const { return false; }
    // A descriptor to watch for input, -1 when there is none; the runtime wakes the engine
    // when it is readable.
    virtual int descriptor() const { return -1; }
    // True while output waits for the descriptor to take more: the engine is then woken when it
    // becomes writable too, and sleeps until then.
    virtual bool waiting_to_write() const { return false; }
    // Milliseconds after which the device wants another pass though its descriptor may say
    // nothing (a line held by CTS is looked at again then); -1 when it needs none.
    virtual int next_pass_in_ms() const { return -1; }
    virtual void send_init_string() {}
    virtual void send_kiss_parameter(Port& /*port*/, int /*command*/, int /*value*/) {}

  protected:
    int index_;
    DeviceType type_;
    std::string name_;
    DeviceCounters counters_;
    ByteChunkQueue transmit_queue_;
    std::vector<int> ports_;
    std::string open_failure_;
};

}  // namespace korvax::ax25
