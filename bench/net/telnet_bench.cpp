// The cost of the TCP path. A 10,000-message listing (about 70 bytes a line, as the mailbox's L
// gives it) encoded for ten telnet callers at once, and a caller's typing decoded; the
// formatting of the listing itself is measured by mail_commands_bench. Then the station idling
// with ten logged-in TCP callers who send nothing, against idling with none: each wait is one
// poll() until the next timer, so the CPU per wait must not grow with the idle sessions.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "net/telnet_codec.h"
#include "net/telnet_server.h"
#include "platform/clock.h"
#include "platform/runtime.h"

namespace {

using namespace korvax;

std::string listing() {
    std::string text;
    for (int n = 10000; n >= 1; --n) {
        char line[96];
        std::snprintf(line, sizeof line,
                      "%-5d P  %6d G4ABC  @GB7XYZ M0XYZ  0712 Message number %d\r", n, 180, n);
        text += line;
    }
    return text;
}

void BM_TenListingsEncoded(benchmark::State& state) {
    const std::string text = listing();
    std::vector<net::TelnetCodec> callers(10);
    std::string wire;
    for (auto _ : state) {
        for (net::TelnetCodec& codec : callers) {
            wire.clear();
            codec.encode(text, wire);
            benchmark::DoNotOptimize(wire.data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 10 *
                            static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_TenListingsEncoded)->Unit(benchmark::kMillisecond);

void BM_TypingDecoded(benchmark::State& state) {
    std::string typed;
    for (int i = 0; i < 1000; ++i) typed += "R 1234\r\n";
    for (auto _ : state) {
        net::TelnetCodec codec;
        std::string data;
        std::string replies;
        codec.receive(typed, data, replies);
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(typed.size()));
}
BENCHMARK(BM_TypingDecoded);

// One wait of the runtime for a timer 2 ms away, with `sessions` idle TCP callers watched.
void BM_IdleWait(benchmark::State& state) {
    platform::SystemClock clock;
    platform::Runtime runtime(clock);
    std::vector<int> far_ends;
    std::vector<std::unique_ptr<net::TcpServiceLink>> links;
    for (int i = 0; i < state.range(0); ++i) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
            state.SkipWithError("no socket pair");
            return;
        }
        links.push_back(std::make_unique<net::TcpServiceLink>(runtime, pair[0]));
        far_ends.push_back(pair[1]);
    }
    std::int64_t woken_early = 0;
    for (auto _ : state) {
        runtime.wake_at(clock.now_ms() + 2);
        woken_early += runtime.wait_for_events(true) ? 1 : 0;
    }
    state.counters["woken_by_idle_sessions"] = static_cast<double>(woken_early);
    links.clear();
    for (int fd : far_ends) ::close(fd);
}
BENCHMARK(BM_IdleWait)->Arg(0)->Arg(10)->Unit(benchmark::kMillisecond);

}  // namespace
