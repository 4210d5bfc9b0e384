// What forwarding's look-ups cost in a large base: COLLECT over the whole index, the duplicate
// identifier check a received proposal makes (worst case: an identifier the base does not hold,
// so every record is compared), and the answering side's list of messages for a partner, in
// bases of 10,000 and 100,000 index records.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "laid_down_base.h"
#include "platform/clock.h"
#include "pms/forwarding.h"
#include "pms/message_store.h"
#include "temp_dir.h"

namespace {

using namespace korvax::pms;

constexpr std::time_t kDecember7 = 1796652300;

// A base laid down directly: one record in a hundred goes to GB7XYZ and has its message file.
class Base {
  public:
    explicit Base(std::uint32_t records) : clock_(0, kDecember7) {
        const auto ours = [](std::uint32_t n) { return n % 100 == 0; };
        bench::lay_down_messages(
            dir_, records,
            [&](std::uint32_t n) {
                return ours(n) ? "G4ABC @ GB7XYZ.#45.GBR.EU" : "M0AAA @ GB7AAA.#12.GBR.EU";
            },
            [&](std::uint32_t n) { return ours(n) ? "Body\r\n\x1A" : ""; });
        bench::lay_down_counters(dir_, 0, records);
        dir_.write("pms/pms.usr", "");
        StoreConfig config;
        config.home = dir_.home();
        config.sysop = "N0CALL";
        store_ = std::make_unique<MessageStore>(config, clock_);
        store_->open();
    }
    MessageStore& store() { return *store_; }

  private:
    korvax::test_support::TempDir dir_;
    korvax::platform::ManualClock clock_;
    std::unique_ptr<MessageStore> store_;
};

Base& base(std::uint32_t records) {
    static Base ten(10000);
    static Base hundred(100000);
    return records == 10000 ? ten : hundred;
}

void BM_Collect(benchmark::State& state) {
    MessageStore& store = base(static_cast<std::uint32_t>(state.range(0))).store();
    for (auto _ : state) {
        ForwardContext context(store);
        benchmark::DoNotOptimize(collect(context, "GB7XYZ,WW"));
    }
}
BENCHMARK(BM_Collect)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_DuplicateIdentifierMissing(benchmark::State& state) {
    MessageStore& store = base(static_cast<std::uint32_t>(state.range(0))).store();
    for (auto _ : state) benchmark::DoNotOptimize(has_bid(store, "12345_GB7ZZZ", true));
}
BENCHMARK(BM_DuplicateIdentifierMissing)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_MessagesForPartner(benchmark::State& state) {
    MessageStore& store = base(static_cast<std::uint32_t>(state.range(0))).store();
    for (auto _ : state)
        benchmark::DoNotOptimize(messages_for_partner(store, "GB7XYZ", {"WW"}, true));
}
BENCHMARK(BM_MessagesForPartner)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
