/*
 * Tests PortDrivers, which numbers ports across all devices, moves received frames from the
 * devices' port queues into the link layer's received and monitor lists, and sends link frames to
 * the device of their port. ScriptedDevice feeds frames into port queues when polled and records
 * what it is asked to send. The fixture adds a device with one port and no command byte, then a
 * device with two ports whose frames carry a KISS command byte. The last test connects the link
 * layer's transmit hook and port timers to the drivers so that a beacon goes out on a poll pass.
 */
#include "ports/drivers.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

namespace korvax::ax25 {
namespace {

// A device whose input is scripted by the test and whose output is recorded.
class ScriptedDevice : public Device {
  public:
    ScriptedDevice(int index, bool command_byte)
        : Device(index, DeviceType::kKiss, "SCRIPT"), command_byte_(command_byte) {}
    int open() override { return 0; }
    // Queues the scripted frames on their ports when polled, and clears them so each frame arrives
    // only once.
    void poll(std::vector<Port>& ports) override {
        ++polls;
        for (auto& [port, frame] : arriving)
            ports[static_cast<std::size_t>(port)].receive_queue.append(frame);
        arriving.clear();
    }
    // Records the frame and counts it on the port, as a real device would.
    void transmit(Port& port, std::span<const std::uint8_t> frame) override {
        sent.emplace_back(frame.begin(), frame.end());
        ++port.tx_count;
    }
    bool frames_carry_command_byte() const override { return command_byte_; }

    std::vector<std::pair<int, std::vector<std::uint8_t>>> arriving;
    std::vector<std::vector<std::uint8_t>> sent;
    int polls = 0;

  private:
    bool command_byte_;
};

class DriversTest : public ::testing::Test {
  protected:
    platform::ManualClock clock{0};
    std::vector<Port> ports;
    LinkLayer link{clock, ports, StationCalls{}};
    PortDrivers drivers{ports};
    ScriptedDevice* kiss = nullptr;
    ScriptedDevice* plain = nullptr;

    void SetUp() override {
        auto first = std::make_unique<ScriptedDevice>(0, false);
        plain = first.get();
        // add_device returns the device's index and appends as many ports as asked for, each a
        // copy of the given Port.
        EXPECT_EQ(drivers.add_device(std::move(first), 1, Port{}), 0);
        auto second = std::make_unique<ScriptedDevice>(1, true);
        kiss = second.get();
        EXPECT_EQ(drivers.add_device(std::move(second), 2, Port{}), 1);
    }
};

// Station port numbers run across devices: port 0 belongs to the first device, ports 1 and 2 to
// the second, whose KISS numbers restart at 0.
TEST_F(DriversTest, PortsAreNumberedAcrossDevicesWithKissNumbersPerDevice) {
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_EQ(ports[0].device, 0);
    EXPECT_EQ(ports[1].device, 1);
    EXPECT_EQ(ports[2].device, 1);
    EXPECT_EQ(ports[1].kiss_port, 0);
    EXPECT_EQ(ports[2].kiss_port, 1);
    EXPECT_EQ(kiss->ports(), (std::vector<int>{1, 2}));
    // Port 2 gets "DIGI-2" as its digipeater call.
    EXPECT_EQ(field_to_text(ports[2].mydigi), "DIGI-2");
}

TEST_F(DriversTest, EachPassHandsOverOneFramePerPortWithoutTheKissCommandByte) {
    // Three frames wait on port 0. Port 2's frame and port 1's two-byte frame each start with a
    // KISS command byte.
    plain->arriving = {{0, {1, 2, 3}}, {0, {4, 5, 6}}, {0, {7, 8}}};
    kiss->arriving = {{2, {0x10, 9, 9, 9}}, {1, {0x00, 1}}};
    // One pass takes at most one frame per port: port 0's first frame and port 2's frame without
    // its 0x10 byte.
    drivers.poll_pass(link);
    ASSERT_EQ(link.received_list().count(), 2u);
    EXPECT_EQ(link.received_list().entry(0).port, 0);
    EXPECT_EQ(std::vector<std::uint8_t>(link.received_list().entry(0).frame().begin(),
                                        link.received_list().entry(0).frame().end()),
              (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(link.received_list().entry(1).port, 2);
    EXPECT_EQ(std::vector<std::uint8_t>(link.received_list().entry(1).frame().begin(),
                                        link.received_list().entry(1).frame().end()),
              (std::vector<std::uint8_t>{9, 9, 9}));
    ASSERT_EQ(link.monitor_list().count(), 2u);
    // Received frames are also monitored, marked as not sent.
    EXPECT_FALSE(link.monitor_list().entry(0).sent);
    EXPECT_FALSE(link.monitor_list().entry(1).sent);
    link.received_list().clear();
    drivers.poll_pass(link);
    // Port 0's second frame; port 1's two-byte frame is too short and dropped.
    ASSERT_EQ(link.received_list().count(), 1u);
    EXPECT_EQ(link.received_list().entry(0).frame()[0], 4);
    EXPECT_EQ(ports[1].receive_queue.chunk_count(), 0u);
}

TEST_F(DriversTest, TransmitGoesToTheDeviceOfThePortAndToTheMonitor) {
    RawFrame frame;
    frame.port = 2;
    frame.bytes = {1, 2, 3, 4};
    // The frame goes to port 2's device, the KISS one, and is counted on that port.
    drivers.transmit(frame, link.monitor_list());
    EXPECT_EQ(kiss->sent.size(), 1u);
    EXPECT_EQ(plain->sent.size(), 0u);
    EXPECT_EQ(ports[2].tx_count, 1u);
    ASSERT_EQ(link.monitor_list().count(), 1u);
    EXPECT_TRUE(link.monitor_list().entry(0).sent);
    // A frame for a port that does not exist reaches no device and no monitor entry.
    frame.port = 7;  // no such port
    drivers.transmit(frame, link.monitor_list());
    EXPECT_EQ(link.monitor_list().count(), 1u);
}

TEST_F(DriversTest, ThePollPassSendsDueBeaconsWhichTheMonitorSeesAsSent) {
    text_to_field(link.station_calls().my_call, "G4AAA");
    link.create_channels(0, 0, 256, "");
    // Frames the link layer sends go through the drivers, and so to the device and the monitor.
    link.hooks().transmit = [this](const RawFrame& frame) {
        drivers.transmit(frame, link.monitor_list());
    };
    // The poll pass runs each port's timers through this callback, which is how the beacon timer
    // is reached.
    drivers.port_timers = [this](int port) { link.run_port_timers(port); };
    ports[2].btext = "beacon";
    ports[2].beacon_interval = 1;
    link.start_port_timers();
    // Advances the clock by 1080 ticks, enough for the beacon on port 2 to be due.
    clock.advance_by(1080 * platform::kTickMs);
    drivers.poll_pass(link);
    link.engine_pass();
    // Only the device of port 2 sends, and the monitor records the frame as sent on port 2.
    ASSERT_EQ(kiss->sent.size(), 1u);
    EXPECT_TRUE(plain->sent.empty());
    ASSERT_EQ(link.monitor_list().count(), 1u);
    EXPECT_TRUE(link.monitor_list().entry(0).sent);
    EXPECT_EQ(link.monitor_list().entry(0).port, 2);
    // The monitored frame parses as AX.25, and its data is the beacon text.
    const std::optional<FrameRecord> beacon = parse_raw_frame(link.monitor_list().entry(0).frame());
    ASSERT_TRUE(beacon);
    EXPECT_EQ(std::string(beacon->data.begin(), beacon->data.end()), "beacon");
}

}  // namespace
}  // namespace korvax::ax25
