/*
 * Tests that LoopbackDevice hands a transmitted frame back to the same port on the next poll, with
 * no command byte. Both tx and rx counters rise, and the transmit queue ends empty. BaycomDevice
 * is also checked: it refuses to open.
 */
#include "ports/loopback.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace korvax::ax25 {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(LoopbackTest, FrameSentComesBackOnTheSamePortWithTheCounters) {
    std::vector<Port> ports(2);
    LoopbackDevice device(0);
    device.ports() = {0, 1};
    ASSERT_EQ(device.open(), 0);
    EXPECT_EQ(device.name(), "LOOPBACK");
    EXPECT_FALSE(device.frames_carry_command_byte());

    const Bytes frame = {0x82, 0xA0, 0x40, 0x03, 0xF0, 'h', 'i'};
    device.transmit(ports[1], frame);
    // The frame returns only during poll, and only to the port it was sent on; port 0 stays empty.
    device.poll(ports);
    ASSERT_NE(ports[1].receive_queue.oldest(), nullptr);
    EXPECT_EQ(*ports[1].receive_queue.oldest(), frame);
    EXPECT_EQ(ports[1].tx_count, 1u);
    EXPECT_EQ(ports[1].rx_count, 1u);
    EXPECT_EQ(ports[0].receive_queue.chunk_count(), 0u);
    EXPECT_EQ(device.counters().tx_bytes, frame.size());
    EXPECT_EQ(device.counters().rx_bytes, frame.size());
    EXPECT_EQ(device.transmit_queue().chunk_count(), 0u);
}

TEST(BaycomTest, NeverOpens) {
    // The second constructor argument appears in the name, so 2 gives "COM2".
    BaycomDevice device(0, 2);
    EXPECT_EQ(device.type(), DeviceType::kBaycom);
    EXPECT_EQ(device.name(), "COM2");
    EXPECT_EQ(device.open(), -1);
}

}  // namespace
}  // namespace korvax::ax25
