/*
 * Tests the KISS codec without any device I/O. KissDecoder is fed byte pieces in turn, and
 * KissEncoder is driven by ready and write callbacks that may refuse, until a frame is complete.
 * Further tests cover a full round trip, caret escapes in init strings, parameter frame layout,
 * and routing by deliver_kiss_frame to the device's port with the matching KISS number.
 */
#include "ports/kiss.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace korvax::ax25 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Feeds every piece in turn, as a driver would: again and again until each piece is used up.
std::vector<Bytes> decode(KissDecoder& decoder, const std::vector<Bytes>& pieces) {
    // Each feed returns at most one frame and reports through consumed how far it got, so the rest
    // of a piece is fed again until it is used up.
    std::vector<Bytes> frames;
    for (const Bytes& piece : pieces) {
        std::span<const std::uint8_t> rest(piece);
        while (!rest.empty()) {
            std::size_t consumed = 0;
            auto frame = decoder.feed(rest, consumed);
            // A feed that consumes nothing would make this loop spin forever, so it is reported
            // and the piece is abandoned.
            EXPECT_GT(consumed, 0u);
            if (consumed == 0) break;
            rest = rest.subspan(consumed);
            if (frame) frames.push_back(std::move(*frame));
        }
    }
    return frames;
}

Bytes repeated(std::size_t n, std::uint8_t byte) {
    return Bytes(n, byte);
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// --- receive ---

struct DecodeCase {
    // pieces are fed in order to one decoder, so decoder state carries across piece boundaries;
    // frames is everything expected out, in order.
    const char* name;
    std::vector<Bytes> pieces;
    std::vector<Bytes> frames;
};

// gtest calls PrintTo to show a case in failure output, so only the case name is printed, not the
// byte vectors.
void PrintTo(const DecodeCase& c, std::ostream* os) {
    *os << c.name;
}

class KissDecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(KissDecodeTest, GivesTheFramesOfTheByteStream) {
    KissDecoder decoder;
    EXPECT_EQ(decode(decoder, GetParam().pieces), GetParam().frames);
}

// Limits shown by these cases: 512 decoded bytes are kept and 513 are dropped. The limit counts
// decoded bytes, not wire bytes: 511 plus two escaped bytes makes 513, although 515 bytes are on
// the wire. Bytes before the first FEND, including a stray DB, are discarded. An escape followed
// by anything other than DC or DD drops the frame up to the next FEND.
INSTANTIATE_TEST_SUITE_P(
    Streams, KissDecodeTest,
    ::testing::Values(
        DecodeCase{"EmptyFrameIgnored",
                   {{0xC0, 0xC0, 0x00, 0x82, 0xA0, 0x40, 0xC0}},
                   {{0x00, 0x82, 0xA0, 0x40}}},
        DecodeCase{"NoiseBeforeTheFirstFendIgnored",
                   {{0x00, 0x41, 0xDB, 0xC0, 0x00, 0x05, 0xC0}},
                   {{0x00, 0x05}}},
        DecodeCase{"FramesSharingOneFend",
                   {{0xC0, 0x00, 0x01, 0xC0, 0x10, 0x02, 0xC0}},
                   {{0x00, 0x01}, {0x10, 0x02}}},
        DecodeCase{"EscapesDecoded",
                   {{0xC0, 0x00, 0xDB, 0xDC, 0x41, 0xDB, 0xDD, 0xC0}},
                   {{0x00, 0xC0, 0x41, 0xDB}}},
        DecodeCase{"SplitAcrossFeedsEvenInsideAnEscape",
                   {{0xC0, 0x00}, {0x01, 0xDB}, {0xDC}, {0x02}, {0xC0}},
                   {{0x00, 0x01, 0xC0, 0x02}}},
        DecodeCase{"BadEscapeAbandonsUntilTheNextFend",
                   {{0xC0, 0x00, 0x41, 0xDB, 0x41, 0x42, 0x43, 0xC0, 0x00, 0x99, 0xC0}},
                   {{0x00, 0x99}}},
        DecodeCase{"LongestFrameKept",
                   {concat({{0xC0}, repeated(512, 0x01), {0xC0}})},
                   {repeated(512, 0x01)}},
        DecodeCase{"OverlongFrameAbandonedAndTheNextDecoded",
                   {concat({{0xC0}, repeated(513, 0x01), {0xC0, 0x00, 0x07, 0xC0}})},
                   {{0x00, 0x07}}},
        DecodeCase{
            "OverlongByItsLastEscapeAbandoned",
            {concat(
                {{0xC0}, repeated(511, 0x01), {0xDB, 0xDC, 0xDB, 0xDD, 0xC0}, {0x00, 0x08, 0xC0}})},
            {{0x00, 0x08}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KissDecoderTest, StopsRightAfterOneFrameAndTakesAtMostOnePassOfBytes) {
    KissDecoder decoder;
    const Bytes two = {0xC0, 0x00, 0x01, 0xC0, 0x00, 0x02, 0xC0};
    std::size_t consumed = 0;
    auto frame = decoder.feed(two, consumed);
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, (Bytes{0x00, 0x01}));
    // Four bytes: the opening FEND, two data bytes and the closing FEND. Nothing past the frame is
    // taken.
    EXPECT_EQ(consumed, 4u);
    frame = decoder.feed(std::span(two).subspan(consumed), consumed);
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, (Bytes{0x00, 0x02}));
    // The second feed starts at the shared FEND, which now opens the next frame, and takes 00 02
    // C0.
    EXPECT_EQ(consumed, 3u);

    const Bytes noise = repeated(600, 0x55);
    EXPECT_FALSE(decoder.feed(noise, consumed));
    // Six hundred bytes with no FEND yield no frame, and a single call consumes exactly
    // kKissMaxFrame of them.
    EXPECT_EQ(consumed, kKissMaxFrame);
}

// --- send ---

// Runs the sender until the frame is complete; each call's output is kept apart.
struct SendRun {
    // Each entry is one send call's output, so tests can check how output is split over calls;
    // all() joins them in order.
    std::vector<Bytes> calls;
    Bytes all() const {
        Bytes bytes;
        for (const Bytes& call : calls) bytes.insert(bytes.end(), call.begin(), call.end());
        return bytes;
    }
};

// writes lives outside the call loop, so every refuse_write_every-th write is refused, counted
// across calls; a refused byte is not recorded and must be offered again later. The 10000-call cap
// turns an encoder that never finishes into a test failure.
SendRun send_whole(KissEncoder& encoder, const Bytes& frame, const KissEncoder::Ready& ready,
                   int refuse_write_every = 0) {
    SendRun run;
    int writes = 0;
    for (int call = 0; call < 10000; ++call) {
        Bytes out;
        const bool complete = encoder.send(frame, ready, [&](std::uint8_t byte) {
            if (refuse_write_every != 0 && ++writes % refuse_write_every == 0) return false;
            out.push_back(byte);
            return true;
        });
        run.calls.push_back(out);
        if (complete) return run;
    }
    ADD_FAILURE() << "the frame never completed";
    return run;
}

TEST(KissEncoderTest, EscapesFendAndFescBetweenFends) {
    KissEncoder encoder;
    const SendRun run = send_whole(encoder, {0x00, 0xC0, 0x41, 0xDB}, [] { return true; });
    ASSERT_EQ(run.calls.size(), 1u);
    EXPECT_EQ(run.all(), (Bytes{0xC0, 0x00, 0xDB, 0xDC, 0x41, 0xDB, 0xDD, 0xC0}));
    // After the closing FEND the encoder is idle, so the next send starts a new frame.
    EXPECT_FALSE(encoder.in_progress());
}

TEST(KissEncoderTest, BoundedStepsAndStallsGiveTheSameBytes) {
    // All escapes: 1 + 2 * 300 + 1 = 602 steps, more than one call's worth.
    Bytes frame = repeated(300, 0xC0);
    // frame[7] becomes DB, which is still escaped, and frame[8] becomes 0x00, which is not. That
    // gives 1 + 2*299 + 1 + 1 = 601 bytes.
    frame[7] = 0xDB;
    frame[8] = 0x00;
    KissEncoder plain;
    const SendRun reference = send_whole(plain, frame, [] { return true; });
    ASSERT_EQ(reference.calls.size(), 2u);
    // A full first call emits exactly kKissStepsPerPass bytes, and the rest follows in a second
    // call.
    EXPECT_EQ(reference.calls[0].size(), kKissStepsPerPass);
    ASSERT_EQ(reference.all().size(), 602u - 1u);  // frame[8] needs no escape

    struct Stall {
        int refuse_ready_every;
        int refuse_write_every;
    };
    // Each stall pattern refuses ready or write at different points, and the joined output must
    // match the reference. A refusal therefore must neither lose nor repeat a byte.
    for (const Stall stall : {Stall{2, 0}, Stall{3, 0}, Stall{0, 2}, Stall{5, 7}}) {
        SCOPED_TRACE(testing::Message() << "ready " << stall.refuse_ready_every << " write "
                                        << stall.refuse_write_every);
        KissEncoder encoder;
        int asked = 0;
        const SendRun run = send_whole(
            encoder, frame,
            [&] {
                // With refuse_ready_every at 0 the line is always ready; otherwise every n-th
                // question is answered no.
                return stall.refuse_ready_every == 0 || ++asked % stall.refuse_ready_every != 0;
            },
            stall.refuse_write_every);
        EXPECT_EQ(run.all(), reference.all());
    }
}

TEST(KissEncoderTest, OpeningFendGoesOutWithoutAskingTheLine) {
    KissEncoder encoder;
    int asked = 0;
    const Bytes frame = {0x00, 0x01};
    Bytes out;
    const auto write = [&](std::uint8_t byte) {
        out.push_back(byte);
        return true;
    };
    EXPECT_FALSE(encoder.send(
        frame, [&] { return ++asked, false; }, write));
    EXPECT_EQ(out, Bytes{0xC0});
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(encoder.in_progress());
    // The next frame after a completed one starts with its own FEND again.
    EXPECT_TRUE(encoder.send(
        frame, [] { return true; }, write));
    EXPECT_TRUE(encoder.send(
        frame, [] { return true; }, write));
    EXPECT_EQ(out, (Bytes{0xC0, 0x00, 0x01, 0xC0, 0xC0, 0x00, 0x01, 0xC0}));
}

TEST(KissRoundTripTest, DecodingWhatWasSentGivesTheFrameBack) {
    Bytes frame;
    // i*37 wraps to a spread of byte values, and the four bytes appended after it bring in FEND,
    // FESC, TFEND and TFESC. The 404 decoded bytes stay under the 512 limit, while the encoder
    // needs more than one call.
    for (int i = 0; i < 400; ++i) frame.push_back(static_cast<std::uint8_t>(i * 37));
    frame.insert(frame.end(), {0xC0, 0xDB, 0xDC, 0xDD});
    KissEncoder encoder;
    const Bytes sent = send_whole(encoder, frame, [] { return true; }).all();
    KissDecoder decoder;
    EXPECT_EQ(decode(decoder, {sent}), std::vector<Bytes>{frame});
}

// --- Init string and parameter frames ---

TEST(KissInitTest, CaretEscapes) {
    struct Case {
        const char* init;
        std::string bytes;
    };
    // A caret before C or M gives a control code (0x03, 0x0D). Before '@', '[' or a lowercase
    // letter it gives just that character, "^^" gives one caret, and a trailing caret is dropped.
    for (const Case& c : {Case{"^CAB^M", std::string("\x03"
                                                     "AB\x0D")},
                          Case{"^", ""}, Case{"a^b", "ab"}, Case{"^^", "^"}, Case{"", ""},
                          Case{"KISS ON^M^", "KISS ON\r"}, Case{"^@^[", "@["}}) {
        EXPECT_EQ(kiss_init_bytes(c.init), c.bytes) << '"' << c.init << '"';
    }
}

// Port 15 with command low nibble 6 gives 0xF6; port 1 with soft DCD gives 0x17.
TEST(KissParameterTest, PortInHighNibbleCommandInLow) {
    EXPECT_EQ(kiss_parameter_frame(0, kKissTxDelay, 20), (Bytes{0x01, 20}));
    EXPECT_EQ(kiss_parameter_frame(1, kKissSoftDcd, 1), (Bytes{0x17, 1}));
    EXPECT_EQ(kiss_parameter_frame(15, kKissSetHardware, 255), (Bytes{0xF6, 0xFF}));
    // Only the low nibble of the command has room.
    EXPECT_EQ(kiss_parameter_frame(2, 0x13, 4), (Bytes{0x23, 4}));
}

// --- delivery ---

class NullDevice : public Device {
  public:
    // A Device whose open, poll and transmit do nothing, so the test exercises only
    // deliver_kiss_frame and the counters.
    explicit NullDevice(int index) : Device(index, DeviceType::kKiss, "COM1") {}
    int open() override { return 0; }
    void poll(std::vector<Port>&) override {}
    void transmit(Port&, std::span<const std::uint8_t>) override {}
};

TEST(KissDeliveryTest, FrameGoesToThisDevicesPortOfItsKissNumber) {
    // Ports 0 and 1 belong to another device, with the same KISS numbers as this device's.
    std::vector<Port> ports(4);
    for (int i = 0; i < 4; ++i) {
        // Ports 0 and 1 belong to device 0, and ports 2 and 3 to device 1; kiss_port alternates 0
        // and 1.
        ports[i].device = i / 2;
        ports[i].kiss_port = i % 2;
    }
    NullDevice device(1);
    device.ports() = {2, 3};

    const Bytes frame = {0x10, 0x82, 0xA0, 0x40};
    // The high nibble 1 of 0x10 picks KISS port 1, but only among device 1's own ports, so
    // ports[3] gets the frame, not ports[1].
    deliver_kiss_frame(device, ports, frame);
    ASSERT_NE(ports[3].receive_queue.oldest(), nullptr);
    EXPECT_EQ(*ports[3].receive_queue.oldest(), frame);
    EXPECT_EQ(ports[3].rx_count, 1u);
    for (int other : {0, 1, 2}) EXPECT_EQ(ports[other].receive_queue.chunk_count(), 0u) << other;

    // KISS port 2 does not exist here: the frame is dropped, but the device did receive it.
    deliver_kiss_frame(device, ports, Bytes{0x20, 1, 2, 3, 4, 5});
    std::size_t queued = 0;
    for (const Port& port : ports) queued += port.receive_queue.chunk_count();
    EXPECT_EQ(queued, 1u);
    // The dropped six-byte frame still counts: rx_bytes is 4 + 6 = 10 and max_frame is 6.
    EXPECT_EQ(device.counters().rx_bytes, 10u);
    EXPECT_EQ(device.counters().max_frame, 6u);
}

}  // namespace
}  // namespace korvax::ax25
