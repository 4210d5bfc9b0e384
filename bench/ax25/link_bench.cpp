// The link layer's throughput: frames through parse and dispatch, and bulk data between two
// engines joined in memory (no radio, no timers waited for in real time).
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "ax25/link.h"

namespace {

using namespace korvax;
using namespace korvax::ax25;

// Starts from a zeroed field and fills it from the text.
CallsignField call(const char* text) {
    CallsignField field{};
    text_to_field(field, text);
    return field;
}

// One engine with a single port (index 0). Every frame it transmits is captured in sent instead of
// going to a radio.
struct Station {
    std::vector<Port> ports = std::vector<Port>(1);
    LinkLayer link;
    std::vector<RawFrame> sent;

    Station(const platform::Clock& clock, const char* my_call)
        : link(clock, ports, StationCalls{call(my_call), {}, {}, {}, {}, {}}) {
        link.create_channels(0, 1, 256, "");
        // The hook captures this, so a Station must not be copied or moved once built.
        link.hooks().transmit = [this](const RawFrame& frame) { sent.push_back(frame); };
        Channel& channel = terminal();
        channel.params.maxframe = 7;
        channel.params.paclen = 256;
        channel.params.resptime = 0;
        channel.params.cmsg = false;
    }
    // Channel 1 is the one the benchmarks connect and send on.
    Channel& terminal() { return link.channel(1); }
};

// In-sequence I frames of 200 bytes to a connected link, the receive ring emptied after each.
void BM_ParseAndDispatch(benchmark::State& state) {
    platform::ManualClock clock(0);
    Station station(clock, "G4AAA");
    Channel& channel = station.terminal();
    parse_path("G8XYZ", channel.link_template);
    channel.link_template.source = call("G4AAA");
    channel.state = kConnected;
    std::vector<std::vector<std::uint8_t>> frames;
    const std::vector<std::uint8_t> data(200, 'x');
    // Eight frames carrying N(S) 0 to 7 in bits 1 to 3 of the control field, with N(R) 0, cover
    // one full cycle of receive sequence numbers.
    for (int ns = 0; ns < 8; ++ns) {
        FrameHeader header;
        header.source = call("G8XYZ");
        header.destination = call("G4AAA");
        header.command_response = kCommand;
        header.pid = kPidNoLayer3;
        header.control = static_cast<std::uint8_t>(ns * 2);
        header.data_length = static_cast<std::int32_t>(data.size());
        frames.push_back(build_raw_frame(header, data, 0).bytes);
    }
    std::size_t next = 0;
    for (auto _ : state) {
        station.link.dispatch(0, frames[next]);
        // Masking with 7 wraps after frame 7 back to 0, matching the modulo-8 sequence the
        // receiver expects next.
        next = (next + 1) & 7;
        // Emptying the ring after each frame keeps it from filling. Otherwise the frames would
        // stop being taken.
        channel.receive_ring.reset();
    }
    // If every frame was accepted in order, V(R) ends where next does. For example, 1000
    // iterations leave both at 0, since 1000 mod 8 is 0.
    if (channel.vr != static_cast<int>(next)) state.SkipWithError("frames were not taken");
    state.SetItemsProcessed(state.iterations());
}

// 256 KB from one engine to the other; the measured time is the CPU of both engines.
void BM_BulkTransfer(benchmark::State& state) {
    // The argument is a loss percentage: 10 becomes a 0.10 chance of dropping each frame.
    const double loss = static_cast<double>(state.range(0)) / 100.0;
    constexpr std::size_t kBytes = 256 * 1024;
    const std::string payload(kBytes, 'p');
    // Clock, stations and connect request are rebuilt every iteration, so the timed work includes
    // link setup.
    for (auto _ : state) {
        platform::ManualClock clock(0);
        Station a(clock, "G4AAA");
        Station b(clock, "G4BBB");
        // A fixed seed makes the same frames drop on every run.
        std::mt19937 random(7);
        std::uniform_real_distribution<double> chance(0, 1);
        parse_path("G4BBB", a.terminal().link_template);
        a.link.choose_source(a.terminal());
        a.terminal().link_template.pid = kPidNoLayer3;
        a.link.connect_request(a.terminal());
        std::size_t fed = 0, received = 0;
        auto carry = [&](Station& from, Station& to) {
            // Each captured frame is delivered to the other engine on port 0 unless the draw falls
            // below the loss chance. The sender's list is cleared either way.
            for (RawFrame& frame : from.sent)
                if (chance(random) >= loss) to.link.received_list().add(0, frame.bytes);
            from.sent.clear();
        };
        // The ten-million-tick cap ends a transfer that stalls.
        for (int tick = 0; tick < 10000000 && received < kBytes; ++tick) {
            // Data is offered in 1024-byte chunks only while connected, and only until the engine
            // reports its queue full.
            while (a.terminal().state == kConnected && fed < kBytes &&
                   !a.link.queue_full(a.terminal())) {
                const std::size_t n = std::min<std::size_t>(1024, kBytes - fed);
                a.link.send_data(
                    a.terminal(),
                    std::span(reinterpret_cast<const std::uint8_t*>(payload.data() + fed), n));
                fed += n;
            }
            // Both engines run before any frames are exchanged, so a frame sent in one tick is
            // received in the next.
            a.link.engine_pass();
            b.link.engine_pass();
            carry(a, b);
            carry(b, a);
            while (b.terminal().receive_ring.get() >= 0) ++received;
            // Advancing the manual clock one tick lets the engines' timers expire without waiting
            // in real time. Received bytes are counted one at a time until the ring reports empty.
            clock.advance_by(platform::kTickMs);
        }
        if (received < kBytes) state.SkipWithError("transfer did not finish");
    }
    // Counts the payload size per iteration, so retransmissions under loss show up as lower
    // throughput.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBytes));
}

BENCHMARK(BM_ParseAndDispatch);
BENCHMARK(BM_BulkTransfer)->Arg(0)->Arg(10)->Unit(benchmark::kMillisecond);

}  // namespace
