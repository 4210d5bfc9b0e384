/*
 * Tests KissTcpDevice against a TcpTestServer that plays the TNC, with a ManualClock deciding when
 * reconnects are due. The fixture gives the device two ports, with KISS numbers 0 and 1. Tests
 * open the device and have the server accept, then poll repeatedly with short sleeps until frames
 * reach a port's receive queue or the link is seen as lost. Polling is needed because received
 * bytes only become frames inside poll, and queued transmit frames only reach the socket there.
 */
#include "ports/kiss_tcp.h"

#include <unistd.h>

#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "tcp_test_server.h"

namespace korvax::ax25 {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test_support::TcpTestServer;

// A software TNC in the test with two KISS ports behind one connection.
class KissTcpDeviceTest : public ::testing::Test {
  protected:
    // ports_ holds the Port objects that device_->ports() refers to by index, so {0, 1} places
    // both entries of ports_ behind this one device.
    KissTcpDeviceTest() : ports_(2) {
        device_ = std::make_unique<KissTcpDevice>(0, "127.0.0.1", tnc_.port(), &clock_);
        ports_[1].kiss_port = 1;
        device_->ports() = {0, 1};
    }

    // ASSERT_* inside a void helper only ends the helper, so a failed open or accept does not stop
    // the calling test by itself.
    void open_and_accept() {
        ASSERT_EQ(device_->open(), 0);
        ASSERT_TRUE(tnc_.accept());
        ASSERT_TRUE(device_->connected());
    }

    // Bounded at 500 passes of about 1 ms each; on timeout it returns quietly and the caller's
    // next EXPECT reports the failure.
    void poll_until_received(Port& port, std::size_t frames) {
        for (int i = 0; i < 500 && port.receive_queue.chunk_count() < frames; ++i) {
            device_->poll(ports_);
            if (port.receive_queue.chunk_count() < frames) ::usleep(1000);
        }
    }

    // Loss is only noticed inside poll, so the loop polls and sleeps until connected() turns
    // false, for at most about half a second.
    void poll_until_lost() {
        for (int i = 0; i < 500 && device_->connected(); ++i) {
            device_->poll(ports_);
            ::usleep(1000);
        }
    }

    // Copies the oldest frame before dropping it from the queue; with nothing queued it returns an
    // empty vector, so the caller's comparison fails instead of dereferencing null.
    static Bytes take(Port& port) {
        const auto* frame = port.receive_queue.oldest();
        if (frame == nullptr) return {};
        Bytes bytes = *frame;
        port.receive_queue.drop_oldest();
        return bytes;
    }

    // Members are destroyed in reverse order, so device_ goes before clock_ and tnc_, which it
    // points to or is connected to.
    platform::ManualClock clock_{1000};
    TcpTestServer tnc_;
    std::vector<Port> ports_;
    std::unique_ptr<KissTcpDevice> device_;
};

TEST_F(KissTcpDeviceTest, NameTypeAndCommandByteOnReceivedFrames) {
    EXPECT_EQ(device_->name(), "TCP 127.0.0.1:" + std::to_string(tnc_.port()));
    EXPECT_EQ(device_->type(), DeviceType::kKissTcp);
    EXPECT_TRUE(device_->frames_carry_command_byte());
}

TEST_F(KissTcpDeviceTest, ReceivedFramesReachTheirKissPortOneAPass) {
    open_and_accept();
    // An empty frame, a frame for port 0 with both escapes, one for port 1, in one burst.
    tnc_.send({0xC0, 0xC0, 0x00, 'a', 0xDB, 0xDC, 0xDB, 0xDD, 'b', 0xC0, 0x10, 'x', 'y', 0xC0});
    // Trace: the leading C0 C0 is an empty frame and is skipped; DB DC becomes C0 and DB DD
    // becomes DB. Command byte 0x10 has 1 in its high nibble, so 'x' 'y' goes to KISS port 1.
    poll_until_received(ports_[0], 1);
    EXPECT_EQ(take(ports_[0]), (Bytes{0x00, 'a', 0xC0, 0xDB, 'b'}));
    // The poll that delivered the first frame must not also deliver the second, although both
    // arrived in one read.
    EXPECT_EQ(ports_[1].receive_queue.chunk_count(), 0u) << "two frames in one pass";

    // No new bytes arrive here, so this poll can only deliver the frame already held back from the
    // burst.
    device_->poll(ports_);
    EXPECT_EQ(take(ports_[1]), (Bytes{0x10, 'x', 'y'}));
    EXPECT_EQ(ports_[0].rx_count, 1u);
    EXPECT_EQ(ports_[1].rx_count, 1u);
    // rx_bytes counts decoded frame bytes, command bytes included: 5 + 3 = 8. The raw burst was 14
    // bytes.
    EXPECT_EQ(device_->counters().rx_bytes, 8u);
}

TEST_F(KissTcpDeviceTest, FrameSplitAcrossSegmentsIsDeliveredWhenItEnds) {
    open_and_accept();
    tnc_.send({0xC0, 0x00, 'p', 'a'});
    for (int i = 0; i < 20; ++i) {
        device_->poll(ports_);
        ::usleep(1000);
    }
    // Twenty polls without a closing FEND must not produce a frame; the partial bytes are kept for
    // the next segment.
    EXPECT_EQ(ports_[0].receive_queue.chunk_count(), 0u);
    tnc_.send({'r', 't', 0xC0});
    poll_until_received(ports_[0], 1);
    EXPECT_EQ(take(ports_[0]), (Bytes{0x00, 'p', 'a', 'r', 't'}));
}

TEST_F(KissTcpDeviceTest, SentFramesAndParametersAreFramedForTheirKissPort) {
    open_and_accept();
    device_->transmit(ports_[1], Bytes{'a', 0xC0, 'b', 0xDB});
    device_->send_kiss_parameter(ports_[0], kKissTxDelay, 30);
    // tx_count rises when the frame is queued, before any poll has written it out.
    EXPECT_EQ(ports_[1].tx_count, 1u);
    EXPECT_EQ(ports_[0].tx_count, 1u);
    for (int i = 0; i < 10 && device_->transmit_queue().chunk_count() > 0; ++i)
        device_->poll(ports_);

    // Port 1 gives command byte 0x10, and C0 and DB in the data are escaped. The TXDELAY parameter
    // on port 0 becomes C0 01 30 C0.
    const Bytes expected{0xC0, 0x10, 'a', 0xDB, 0xDC, 'b', 0xDB, 0xDD, 0xC0, 0xC0, 0x01, 30, 0xC0};
    EXPECT_EQ(tnc_.receive(expected.size()), expected);
    // tx_bytes counts framed wire bytes, here all 13.
    EXPECT_EQ(device_->counters().tx_bytes, expected.size());
}

TEST_F(KissTcpDeviceTest, ATncThatGoesAwayIsPickedUpAgainLater) {
    open_and_accept();
    tnc_.drop_connection();
    poll_until_lost();
    ASSERT_FALSE(device_->connected());

    device_->transmit(ports_[0], Bytes{'l', 'o', 's', 't'});
    device_->poll(ports_);
    // A frame queued while disconnected is removed from the transmit queue by the next poll rather
    // than kept for later.
    EXPECT_EQ(device_->transmit_queue().chunk_count(), 0u);

    clock_.advance_by(KissTcpDevice::kReconnectIntervalMs - 1);
    device_->poll(ports_);
    // One millisecond short of kReconnectIntervalMs, no connection attempt may reach the server
    // within 50 ms.
    EXPECT_FALSE(tnc_.accept(50));
    clock_.advance_by(1);
    // connected() may turn true before accept() returns, because the handshake completes in the
    // listen backlog.
    for (int i = 0; i < 200 && !device_->connected(); ++i) device_->poll(ports_);
    ASSERT_TRUE(device_->connected());
    ASSERT_TRUE(tnc_.accept());

    tnc_.send({0xC0, 0x00, 'u', 'p', 0xC0});
    poll_until_received(ports_[0], 1);
    EXPECT_EQ(take(ports_[0]), (Bytes{0x00, 'u', 'p'}));
    device_->transmit(ports_[0], Bytes{'o', 'k'});
    device_->poll(ports_);
    EXPECT_EQ(tnc_.receive(5), (Bytes{0xC0, 0x00, 'o', 'k', 0xC0}));
}

// A station started before its software TNC runs on and finds the TNC once it is there; only a
// host that cannot exist keeps the device from opening.
TEST_F(KissTcpDeviceTest, OpensBeforeTheTncListensAndConnectsWhenItDoes) {
    // With nothing listening, open still returns 0 and leaves the device disconnected until a
    // later poll reconnects.
    tnc_.stop_listening();
    ASSERT_EQ(device_->open(), 0);
    EXPECT_FALSE(device_->connected());

    tnc_.restart_listening();
    clock_.advance_by(KissTcpDevice::kReconnectIntervalMs);
    for (int i = 0; i < 200 && !device_->connected(); ++i) device_->poll(ports_);
    EXPECT_TRUE(device_->connected());
    EXPECT_TRUE(tnc_.accept());

    KissTcpDevice nowhere(1, "no-such-host.invalid", 8001, &clock_);
    EXPECT_EQ(nowhere.open(), -1);
}

}  // namespace
}  // namespace korvax::ax25
