/*
 * Tests the client side of the AGW engine protocol. A message is a fixed-size header carrying the
 * port index at byte 0, the kind at byte 4 and the data length at bytes 28 to 31, low byte first,
 * followed by the data. AgwReader assembles messages from a byte source that may deliver a few
 * bytes at a time, and refuses lengths above kAgwMaxDataLength. AgwDevice connects over TCP to an
 * in-test engine and asks for raw frames with a 'k' message at every connect. It passes on only
 * 'K' messages for its own engine port, with their leading byte removed, and sends frames as 'K'
 * messages. It retries the connection on a fixed interval and bounds how long a send may wait.
 */
#include "ports/agw.h"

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

// Builds a whole message as the engine would send it: the encoded header, then the data.
Bytes message(std::uint8_t port, std::uint8_t kind, const Bytes& data) {
    const auto header = encode_agw_header(port, kind, static_cast<std::uint32_t>(data.size()));
    Bytes bytes(header.begin(), header.end());
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
}

TEST(AgwHeader, FieldsSitWhereTheEngineLooksForThem) {
    struct Case {
        std::uint8_t port;
        std::uint8_t kind;
        std::uint32_t length;
    };
    // The third length uses a different value in each of its four bytes, so any byte written in
    // the wrong place shows.
    for (const Case& c : {Case{0, 'k', 0}, Case{1, 'K', 18}, Case{3, 'K', 0x12345678}}) {
        SCOPED_TRACE(c.length);
        const auto bytes = encode_agw_header(c.port, c.kind, c.length);
        Bytes expected(kAgwHeaderSize, 0);
        expected[0] = c.port;
        expected[4] = c.kind;
        expected[28] = static_cast<std::uint8_t>(c.length);
        expected[29] = static_cast<std::uint8_t>(c.length >> 8);
        expected[30] = static_cast<std::uint8_t>(c.length >> 16);
        expected[31] = static_cast<std::uint8_t>(c.length >> 24);
        EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), expected);
    }
    // What the engine fills in around the fields the station reads does not disturb them.
    std::array<std::uint8_t, kAgwHeaderSize> received;
    received.fill(0xEE);
    received[0] = 2;
    received[4] = 'K';
    received[28] = 0x05;
    received[29] = 0x01;
    received[30] = 0x00;
    received[31] = 0x00;
    const AgwHeader header = decode_agw_header(received);
    EXPECT_EQ(header.port, 2);
    EXPECT_EQ(header.kind, 'K');
    // 0x05 in byte 28 and 0x01 in byte 29 make 0x105, that is 261.
    EXPECT_EQ(header.data_length, 0x105u);
}

// Bytes released to the reader a few at a time, as a socket would.
class TrickleSource final : public AgwByteSource {
  public:
    // Serves bytes only up to released_. Bytes before taken_ have already been read.
    explicit TrickleSource(Bytes bytes) : bytes_(std::move(bytes)) {}
    // Clamped to the stream's size, so releasing more than remains releases the rest.
    void release(std::size_t n) { released_ = std::min(bytes_.size(), released_ + n); }
    std::size_t bytes_waiting() override { return released_ - taken_; }
    // Takes nothing unless all n bytes are available, so a short read leaves the source as it was.
    bool read_exactly(std::uint8_t* buffer, std::size_t n) override {
        if (n > bytes_waiting()) return false;
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(taken_), n, buffer);
        taken_ += n;
        return true;
    }

  private:
    Bytes bytes_;
    std::size_t released_ = 0;
    std::size_t taken_ = 0;
};

TEST(AgwReader, MessagesComeOutWholeOnlyWhenTheirLastByteHasArrived) {
    const Bytes first = message(0, 'K', {0x00, 1, 2, 3});
    const Bytes second = message(1, 'k', {});
    Bytes stream = first;
    stream.insert(stream.end(), second.begin(), second.end());
    TrickleSource source(stream);
    AgwReader reader;
    std::vector<std::size_t> completed_at;
    // One byte arrives per step. The first message is a header plus 4 data bytes and completes on
    // its last byte. The second has no data and completes on the byte that finishes its header.
    for (std::size_t arrived = 1; arrived <= stream.size(); ++arrived) {
        source.release(1);
        if (reader.next(source) == AgwReader::Result::kMessage) {
            completed_at.push_back(arrived);
            if (completed_at.size() == 1) {
                EXPECT_EQ(reader.header().kind, 'K');
                EXPECT_EQ(Bytes(reader.data().begin(), reader.data().end()),
                          (Bytes{0x00, 1, 2, 3}));
            } else {
                EXPECT_EQ(reader.header().kind, 'k');
                EXPECT_TRUE(reader.data().empty());
            }
        }
        // A header is pending only once the first header is complete and its data is not. The
        // second message's header and data complete on the same byte, so it is never pending.
        EXPECT_EQ(reader.header_pending(), arrived >= kAgwHeaderSize && arrived < first.size());
    }
    EXPECT_EQ(completed_at, (std::vector<std::size_t>{first.size(), stream.size()}));
}

// Only the header is released: the length is refused on the header alone, before any data is
// waited for.
TEST(AgwReader, AnAbsurdLengthIsRefusedWithoutWaitingForIt) {
    const auto header = encode_agw_header(0, 'K', kAgwMaxDataLength + 1);
    TrickleSource oversized(Bytes(header.begin(), header.end()));
    oversized.release(kAgwHeaderSize);
    AgwReader reader;
    EXPECT_EQ(reader.next(oversized), AgwReader::Result::kOversized);
    // After the refusal no header is left waiting, so the reader does not wait for data that would
    // never be accepted.
    EXPECT_FALSE(reader.header_pending());
}

// The station's side of an engine conversation: the device connected to an in-test engine that
// serves AGWPE port 2 (index 1), one AX.25 port on it.
class AgwDeviceTest : public ::testing::Test {
  protected:
    static constexpr int kAgwPort = 2;
    // AGW port numbers start at 1 and the header's port field at 0, so port 2 is index 1.
    static constexpr std::uint8_t kIndex = kAgwPort - 1;

    // One station port, numbered 0, is served by the device.
    AgwDeviceTest() : ports_(1) {
        device_ = std::make_unique<AgwDevice>(0, "127.0.0.1", engine_.port(), kAgwPort, &clock_);
        device_->ports().push_back(0);
    }

    // Opening connects to the engine, which must first receive the 'k' message with no data for
    // the device's engine port.
    void open_and_take_request() {
        ASSERT_EQ(device_->open(), 0);
        ASSERT_TRUE(engine_.accept());
        ASSERT_EQ(engine_.receive(kAgwHeaderSize), message(kIndex, 'k', {}));
    }

    // Passes until the port has received `frames` frames, at most a bounded number.
    void poll_until_received(std::size_t frames) {
        // Stops as soon as enough frames are queued, and gives up after 500 polls. It sleeps only
        // while still waiting.
        for (int i = 0; i < 500 && ports_[0].receive_queue.chunk_count() < frames; ++i) {
            device_->poll(ports_);
            if (ports_[0].receive_queue.chunk_count() < frames) ::usleep(1000);
        }
    }

    // Returns the oldest received frame and drops it from the queue. An empty result means nothing
    // was queued.
    Bytes take_received() {
        const auto* frame = ports_[0].receive_queue.oldest();
        if (frame == nullptr) return {};
        Bytes bytes = *frame;
        ports_[0].receive_queue.drop_oldest();
        return bytes;
    }

    platform::ManualClock clock_{1000};
    TcpTestServer engine_;
    std::vector<Port> ports_;
    std::unique_ptr<AgwDevice> device_;
};

TEST_F(AgwDeviceTest, NameTypeAndNoCommandByteOnReceivedFrames) {
    EXPECT_EQ(device_->name(), "AGW 2");
    EXPECT_EQ(device_->type(), DeviceType::kAgw);
    EXPECT_FALSE(device_->frames_carry_command_byte());
}

TEST_F(AgwDeviceTest, OnlyRawFramesOfItsOwnEnginePortReachThePort) {
    open_and_take_request();
    const Bytes frame{0x96, 0x88, 0x40, 0x40, 0x40, 0x40, 0x60, 0x03, 0xF0, 'h', 'i'};
    // The byte before the frame is the engine port index times 16, here 16.
    Bytes with_command{static_cast<std::uint8_t>(kIndex * 16)};
    with_command.insert(with_command.end(), frame.begin(), frame.end());
    // Of the three messages only the last has both the right engine port and the 'K' kind.
    Bytes stream = message(kIndex + 1, 'K', with_command);  // another engine port
    const Bytes other_kind = message(kIndex, 'T', {1, 2, 3, 4, 5, 6});
    stream.insert(stream.end(), other_kind.begin(), other_kind.end());
    const Bytes wanted = message(kIndex, 'K', with_command);
    stream.insert(stream.end(), wanted.begin(), wanted.end());
    engine_.send(stream);

    poll_until_received(1);
    EXPECT_EQ(take_received(), frame);
    EXPECT_EQ(ports_[0].rx_count, 1u);
    // The byte counters count the frame without its leading byte: 11 bytes.
    EXPECT_EQ(device_->counters().rx_bytes, frame.size());
    EXPECT_EQ(device_->counters().max_frame, frame.size());
    // The messages for another port and of another kind have already been consumed, so a further
    // poll delivers nothing.
    device_->poll(ports_);
    EXPECT_EQ(ports_[0].receive_queue.chunk_count(), 0u);
}

TEST_F(AgwDeviceTest, AMessageSplitAcrossPassesIsDeliveredWholeInTheLaterOne) {
    open_and_take_request();
    const Bytes whole = message(kIndex, 'K', {0x10, 'a', 'b', 'c', 'd'});
    // Only the header is sent at first, so the data must be waited for across passes.
    engine_.send(Bytes(whole.begin(), whole.begin() + kAgwHeaderSize));
    for (int i = 0; i < 20; ++i) {
        device_->poll(ports_);
        ::usleep(1000);
    }
    // Twenty passes with the data missing deliver nothing and do not drop the connection.
    EXPECT_EQ(ports_[0].receive_queue.chunk_count(), 0u);
    EXPECT_TRUE(device_->connected());

    engine_.send(Bytes(whole.begin() + kAgwHeaderSize, whole.end()));
    poll_until_received(1);
    // The message's first byte, 0x10, is removed, leaving the four data bytes.
    EXPECT_EQ(take_received(), (Bytes{'a', 'b', 'c', 'd'}));
}

TEST_F(AgwDeviceTest, ASentFrameGoesOutAsOneRawFrameMessage) {
    open_and_take_request();
    const Bytes frame{0x82, 0xA0, 0xA4, 0xA6, 0x40, 0x40, 0xE0, 0x03, 0xF0, 0xC0, 0xDB};
    // The frame is counted and queued, and only the next poll writes it.
    device_->transmit(ports_[0], frame);
    EXPECT_EQ(ports_[0].tx_count, 1u);
    device_->poll(ports_);

    Bytes expected(kAgwHeaderSize, 0);
    expected[0] = kIndex;
    expected[4] = 'K';
    // The length covers the frame plus the one leading byte: 12, which fits in byte 28 alone.
    expected[28] = static_cast<std::uint8_t>(frame.size() + 1);
    expected.push_back(kIndex * 16);
    expected.insert(expected.end(), frame.begin(), frame.end());
    // Header, one leading byte, then the 11 frame bytes: frame.size() + 37 bytes in all.
    EXPECT_EQ(engine_.receive(frame.size() + 37), expected);
    EXPECT_EQ(device_->transmit_queue().chunk_count(), 0u);
    // The byte counter counts the frame's bytes and not the header or leading byte.
    EXPECT_EQ(device_->counters().tx_bytes, frame.size());
}

TEST_F(AgwDeviceTest, AFrameTheSocketWillNotTakeIsDroppedAfterTheBoundWithoutStallingAPass) {
    open_and_take_request();
    // The engine reads nothing, so the kernel's buffers fill up.
    const Bytes big(60 * 1024, 0x55);
    // 60 KiB frames are sent until one cannot be written and stays queued. The loop gives up after
    // 400 tries.
    for (int i = 0; i < 400 && device_->transmit_queue().chunk_count() == 0; ++i) {
        device_->transmit(ports_[0], big);
        device_->poll(ports_);
    }
    ASSERT_EQ(device_->transmit_queue().chunk_count(), 1u) << "the socket never filled up";
    const std::uint32_t sent_bytes = device_->counters().tx_bytes;

    // One millisecond short of kSendTimeoutMs the frame is still kept.
    clock_.advance_by(AgwDevice::kSendTimeoutMs - 1);
    device_->poll(ports_);
    EXPECT_EQ(device_->transmit_queue().chunk_count(), 1u);
    clock_.advance_by(1);
    // At kSendTimeoutMs the frame is dropped from the queue, and the connection stays up.
    device_->poll(ports_);
    EXPECT_EQ(device_->transmit_queue().chunk_count(), 0u);
    EXPECT_EQ(device_->counters().tx_bytes, sent_bytes + big.size());
    EXPECT_TRUE(device_->connected());
}

TEST_F(AgwDeviceTest, AnEngineNotListeningAtOpenIsTriedAgainEveryInterval) {
    engine_.stop_listening();
    // open still succeeds with the engine not listening, and leaves the device unconnected with no
    // descriptor.
    EXPECT_EQ(device_->open(), 0);
    EXPECT_FALSE(device_->connected());
    EXPECT_EQ(device_->descriptor(), -1);

    engine_.restart_listening();
    // One millisecond before the interval no attempt is made, so the engine has nothing to accept.
    clock_.advance_by(AgwDevice::kReconnectIntervalMs - 1);
    device_->poll(ports_);
    EXPECT_FALSE(engine_.accept(50));
    clock_.advance_by(1);
    // Polls until the connection completes, at most 200 times.
    for (int i = 0; i < 200 && !device_->connected(); ++i) device_->poll(ports_);
    ASSERT_TRUE(device_->connected());
    ASSERT_TRUE(engine_.accept());
    EXPECT_EQ(engine_.receive(kAgwHeaderSize), message(kIndex, 'k', {}));
}

TEST_F(AgwDeviceTest, AnAbsurdLengthDropsTheConnection) {
    open_and_take_request();
    // A length far above kAgwMaxDataLength.
    const auto header = encode_agw_header(kIndex, 'K', 0x7FFFFFFF);
    engine_.send(Bytes(header.begin(), header.end()));
    // Polls until the device notices and drops the connection, at most 200 times with 1 ms sleeps.
    for (int i = 0; i < 200 && device_->connected(); ++i) {
        device_->poll(ports_);
        ::usleep(1000);
    }
    EXPECT_FALSE(device_->connected());
}

TEST_F(AgwDeviceTest, AnEngineThatGoesAwayIsReachedAgainAndAskedForFramesAgain) {
    open_and_take_request();
    engine_.drop_connection();
    // The closed socket is detected by polling, not at once.
    for (int i = 0; i < 200 && device_->connected(); ++i) {
        device_->poll(ports_);
        ::usleep(1000);
    }
    ASSERT_FALSE(device_->connected());

    // Frames sent meanwhile are lost, not kept for an engine that may never come back.
    device_->transmit(ports_[0], Bytes(20, 0x41));
    device_->poll(ports_);
    EXPECT_EQ(device_->transmit_queue().chunk_count(), 0u);

    // The same reconnect interval applies after a lost connection as after a failed open.
    clock_.advance_by(AgwDevice::kReconnectIntervalMs - 1);
    device_->poll(ports_);
    EXPECT_FALSE(engine_.accept(50));
    clock_.advance_by(1);
    for (int i = 0; i < 200 && !device_->connected(); ++i) device_->poll(ports_);
    ASSERT_TRUE(device_->connected());
    ASSERT_TRUE(engine_.accept());
    // The 'k' request is sent again on the new connection, without which no frames would be
    // received.
    EXPECT_EQ(engine_.receive(kAgwHeaderSize), message(kIndex, 'k', {}));

    engine_.send(message(kIndex, 'K', {0x10, 'o', 'k'}));
    poll_until_received(1);
    EXPECT_EQ(take_received(), (Bytes{'o', 'k'}));
}

}  // namespace
}  // namespace korvax::ax25
