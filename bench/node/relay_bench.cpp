// Data through the node against the same data over one direct link, on simulated 9600 bit/s
// radio channels with MAXFRME 7 and RESPTIME 0 on every link. Direct: the sender and the
// receiver share one channel. Through the node: the sender is on the node's port 0, the
// receiver on its port 1, each on a channel of its own; the node relays every byte from its
// uplink to its downlink. Counters: sim_kbytes_per_s is the throughput in simulated time (the
// figure to compare); the benchmark's own time is the real CPU the whole simulation took, both
// stations' link layers included.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "node/node.h"
#include "node/sim_network.h"

namespace {

using namespace korvax;
using namespace korvax::node::test;

constexpr std::size_t kBytes = 64 * 1024;

struct World {
    platform::ManualClock clock{1000, 1796652300};
    platform::Runtime runtime{clock};
    Scheduler scheduler{runtime};
    Medium air0{clock, 9600};
    Medium air1{clock, 9600};
};

// The payload: numbered lines, so that a byte lost or doubled would show.
std::string payload() {
    std::string text;
    for (int line = 0; text.size() < kBytes; ++line)
        text += "line " + std::to_string(line) + " of the relay benchmark, some text to fill\r";
    text.resize(kBytes);
    return text;
}

// Runs one transfer; returns the simulated milliseconds from the first byte sent to the last
// byte received, or 0 when it did not complete.
std::uint64_t transfer(bool through_node) {
    World world;
    const StationSetup sender_setup{.my_call = "N0SND", .maxframe = 7, .resptime = 0};
    const StationSetup receiver_setup{.my_call = "N0RCV", .maxframe = 7, .resptime = 0};
    const StationSetup node_setup{.my_call = "N0STN",
                                  .my_node = "N0NODE",
                                  .terminals = 0,
                                  .node_pairs = 1,
                                  .maxframe = 7,
                                  .resptime = 0};
    SimStation sender(world.clock, {&world.air0}, sender_setup);
    SimStation receiver(world.clock, {through_node ? &world.air1 : &world.air0}, receiver_setup);
    std::unique_ptr<SimStation> node_station;
    std::unique_ptr<node::Node> node;
    std::vector<SimStation*> stations{&sender, &receiver};
    if (through_node) {
        node_station = std::make_unique<SimStation>(
            world.clock, std::vector<Medium*>{&world.air0, &world.air1}, node_setup);
        node =
            std::make_unique<node::Node>(node_station->tnc, "/nonexistent/", node::NodeServices{});
        stations.push_back(node_station.get());
        world.scheduler.createthread([&] { node->run_pair(0); }, std::make_unique<GData>(), "node",
                                     6144);
    }
    for (SimStation* station : stations)
        world.scheduler.createthread([station] { station->run_engine(); },
                                     std::make_unique<GData>(), "engine", 6144);

    std::uint64_t elapsed = 0;
    const std::string data = payload();
    world.scheduler.createthread(
        [&] {
            auto received = [&] { return receiver.received[0]; };
            if (through_node) {
                sender.connect("N0NODE");
                if (!wait_until(
                        [&] { return sender.received[0].find("Sorry") != std::string::npos; }))
                    return world.scheduler.set_quit();
                sender.type("c 1 N0RCV\r");
                if (!wait_until([&] {
                        return sender.received[0].find("CONNECTED to N0RCV") != std::string::npos;
                    }))
                    return world.scheduler.set_quit();
            } else {
                sender.connect("N0RCV");
                if (!wait_until([&] { return sender.connected(); }))
                    return world.scheduler.set_quit();
            }
            // The receiver's connect notice comes first; the data follow it.
            if (!wait_until([&] { return received().find("CONNECTED") != std::string::npos; }))
                return world.scheduler.set_quit();
            const std::size_t before = receiver.received[0].size();
            const std::uint64_t start = world.clock.now_ms();
            sender.type(data);
            if (wait_until([&] { return receiver.received[0].size() >= before + kBytes; },
                           3'600'000) &&
                receiver.received[0].compare(before, kBytes, data) == 0)
                elapsed = world.clock.now_ms() - start;
            world.scheduler.set_quit();
        },
        std::make_unique<GData>(), "script", 6144);
    world.scheduler.run();
    return elapsed;
}

void report(benchmark::State& state, bool through_node) {
    std::uint64_t sim_ms = 0;
    for (auto _ : state) {
        sim_ms = transfer(through_node);
        if (sim_ms == 0) {
            state.SkipWithError("the transfer did not complete");
            return;
        }
    }
    state.counters["sim_kbytes_per_s"] =
        static_cast<double>(kBytes) / static_cast<double>(sim_ms);  // bytes per ms = kB/s
    state.counters["sim_seconds"] = static_cast<double>(sim_ms) / 1000.0;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(kBytes));
}

void BM_DirectLink(benchmark::State& state) {
    report(state, false);
}
BENCHMARK(BM_DirectLink)->Unit(benchmark::kMillisecond);

void BM_ThroughTheNode(benchmark::State& state) {
    report(state, true);
}
BENCHMARK(BM_ThroughTheNode)->Unit(benchmark::kMillisecond);

}  // namespace
