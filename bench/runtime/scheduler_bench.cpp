// Cost of a task switch: the bare register switch and swapcontext side by side, then a full
// yieldtask (message pump included) between busy tasks.
#include <benchmark/benchmark.h>

#include <memory>

#include "runtime/scheduler.h"
#include "platform/context.h"
#include "platform/task_stack.h"

namespace {

using namespace korvax;

struct PingPong {
    platform::ExecutionContext main_context;
    platform::ExecutionContext task_context;
    std::unique_ptr<platform::TaskStack> stack = platform::TaskStack::allocate(kTaskStackSize);
    bool use_ucontext = false;

    void to_task() {
        if (use_ucontext)
            platform::ucontext_backend::switch_context(main_context, task_context);
        else
            platform::switch_context(main_context, task_context);
    }
    void to_main() {
        if (use_ucontext)
            platform::ucontext_backend::switch_context(task_context, main_context);
        else
            platform::switch_context(task_context, main_context);
    }
    static void task_entry(void* argument) {
        auto* self = static_cast<PingPong*>(argument);
        for (;;) self->to_main();
    }
};

// One iteration is a switch to the other context and one back.
void switch_pairs(benchmark::State& state, bool use_ucontext) {
    PingPong pair;
    pair.use_ucontext = use_ucontext;
    if (use_ucontext)
        platform::ucontext_backend::make_context(pair.task_context, pair.stack->base(),
                                                 pair.stack->size(), &PingPong::task_entry, &pair);
    else
        platform::make_context(pair.task_context, pair.stack->base(), pair.stack->size(),
                               &PingPong::task_entry, &pair);
    for (auto _ : state) pair.to_task();
    state.SetItemsProcessed(state.iterations() * 2);
    state.counters["ns_per_switch"] =
        benchmark::Counter(static_cast<double>(state.iterations() * 2),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_BareRegisterSwitch(benchmark::State& state) {
    switch_pairs(state, false);
}
void BM_BareSwapcontext(benchmark::State& state) {
    switch_pairs(state, true);
}

// yieldtask among `tasks` busy tasks; one iteration is a yield of the measured task, that is a
// whole round: one switch per task, one pump per yield, the round's end once.
void BM_Yieldtask(benchmark::State& state) {
    const auto tasks = static_cast<int>(state.range(0));
    platform::SystemClock clock;
    platform::Runtime runtime(clock);
    Scheduler scheduler(runtime);
    bool done = false;
    scheduler.createthread(
        [&] {
            for (auto _ : state) {
                platform::note_activity();
                yieldtask();
            }
            done = true;
        },
        nullptr, "measured", 6144);
    for (int i = 1; i < tasks; ++i)
        scheduler.createthread(
            [&] {
                while (!done) {
                    platform::note_activity();
                    yieldtask();
                }
            },
            nullptr, "busy", 6144);
    scheduler.run();
    state.SetItemsProcessed(state.iterations() * tasks);
    state.counters["ns_per_switch"] =
        benchmark::Counter(static_cast<double>(state.iterations() * tasks),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_BareRegisterSwitch);
BENCHMARK(BM_BareSwapcontext);
BENCHMARK(BM_Yieldtask)->Arg(2)->Arg(40);

}  // namespace
