// A 100 KB file by YAPP against the same 100 KB typed plainly into the same link, on a
// simulated 9600 bit/s radio channel with MAXFRAME 7 and RESPTIME 0 on both stations. The YAPP
// sender is a terminal channel, the receiver a service session, as when the sysop sends with
// F5 to a mailbox. Counters: sim_kbytes_per_s, the throughput in simulated time, and, on the
// YAPP run, share_of_plain: YAPP's throughput as a share of the plain link's (goal 0.90 or
// more). The benchmark's own time is the real CPU of the whole simulation.
#include <benchmark/benchmark.h>

#include <string>

#include "yapp/yapp_over_air.h"

namespace {

using namespace korvax;
using namespace korvax::yapp::test;

constexpr std::size_t kBytes = 100 * 1024;

std::string payload() {
    std::string data(kBytes, '\0');
    for (std::size_t i = 0; i < kBytes; ++i) data[i] = static_cast<char>((i * 31 + i / 997) & 0xff);
    return data;
}

void report(benchmark::State& state, bool plain) {
    const std::string data = payload();
    OverAirResult result;
    for (auto _ : state) {
        result = over_air(data, plain);
        if (!result.completed || result.received != data) {
            state.SkipWithError("the transfer did not complete byte for byte");
            return;
        }
    }
    state.counters["sim_kbytes_per_s"] =
        static_cast<double>(kBytes) / static_cast<double>(result.ms);  // bytes per ms = kB/s
    state.counters["sim_seconds"] = static_cast<double>(result.ms) / 1000.0;
    if (!plain) {
        const OverAirResult baseline = over_air(data, true);
        if (baseline.completed)
            state.counters["share_of_plain"] =
                static_cast<double>(baseline.ms) / static_cast<double>(result.ms);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(kBytes));
}

void BM_PlainLink(benchmark::State& state) {
    report(state, true);
}
BENCHMARK(BM_PlainLink)->Unit(benchmark::kMillisecond);

void BM_Yapp(benchmark::State& state) {
    report(state, false);
}
BENCHMARK(BM_Yapp)->Unit(benchmark::kMillisecond);

}  // namespace
