// What an idle station costs: 40 tasks that poll for work the way the service loops do, with
// the 55 ms tick and the one-second timer running, for KORVAX_IDLE_SECONDS (default 30) seconds.
// Reports the CPU share of one core and the resident memory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/clock.h"
#include "platform/runtime.h"
#include "runtime/scheduler.h"

namespace {

using namespace korvax;

// Reads the VmRSS line of /proc/self/status and returns the number after the prefix, in the kB the
// kernel reports; strtol skips the spaces before it. Returns -1 when the file has no such line.
long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// Sums user and system time of the whole process, so work on any thread counts. Microseconds are
// added before dividing: 1 s 600000 us plus 0 s 500000 us gives 1 + 1.1 = 2.1 s.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void BM_IdleStation(benchmark::State& state) {
    const int task_count = static_cast<int>(state.range(0));
    const char* env = std::getenv("KORVAX_IDLE_SECONDS");
    const long seconds = env ? std::strtol(env, nullptr, 10) : 30;
    for (auto _ : state) {
        platform::SystemClock clock;
        platform::Runtime runtime(clock);
        Scheduler scheduler(runtime);
        const long resident_before = resident_kib();
        long ticks = 0;
        long resident_with_tasks = 0;
        // Timer 1 fires every 55 ms, giving about 545 ticks in a 30-second run.
        runtime.set_timer(0, 1, 55, [&](platform::WindowHandle, std::uint32_t) { ++ticks; });
        long elapsed = 0;
        // Memory is read at the first second, once the tasks have started. The quit is posted when
        // the count reaches `seconds`.
        runtime.set_timer(0, 2, 1000, [&](platform::WindowHandle, std::uint32_t) {
            if (++elapsed == 1) resident_with_tasks = resident_kib();
            if (elapsed == seconds) runtime.post_quit(0);
        });
        for (int i = 0; i < task_count; ++i)
            scheduler.createthread(
                [] {
                    while (!quit_requested()) wait_for_event();
                },
                nullptr, "idle", 6144);
        // Only scheduler.run() is timed, so building the runtime and the tasks is left out of both
        // CPU and wall time.
        const double cpu_before = cpu_seconds();
        const std::uint64_t start = clock.now_ms();
        scheduler.run();
        const double wall = static_cast<double>(clock.now_ms() - start) / 1000.0;
        const double cpu = cpu_seconds() - cpu_before;
        // Share of one core: 0.3 s of CPU over 30 s of wall time gives 1 percent.
        state.counters["cpu_percent"] = 100.0 * cpu / wall;
        state.counters["rss_kib"] = static_cast<double>(resident_with_tasks);
        // Growth from the reading taken before the timers and tasks existed.
        state.counters["rss_added_kib"] =
            static_cast<double>(resident_with_tasks - resident_before);
        state.counters["ticks"] = static_cast<double>(ticks);
        state.counters["sleeps"] = static_cast<double>(runtime.sleeps());
    }
}

BENCHMARK(BM_IdleStation)->Arg(40)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
