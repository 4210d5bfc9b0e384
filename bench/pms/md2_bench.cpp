// MD2 over a megabyte, in the pieces a file is read in. The digest is slow by design (18 passes
// over a 48-byte state for every 16 bytes), so this is what hashing a large file costs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "pms/md2.h"

namespace {

constexpr std::size_t kInputBytes = 1 << 20;

void BM_Md2Megabyte(benchmark::State& state) {
    const auto piece = static_cast<std::size_t>(state.range(0));
    std::vector<std::uint8_t> input(kInputBytes);
    std::mt19937 generator(1);
    for (auto& byte : input) byte = static_cast<std::uint8_t>(generator());
    const std::span<const std::uint8_t> all(input);
    for (auto _ : state) {
        korvax::pms::Md2 md;
        for (std::size_t at = 0; at < all.size(); at += piece)
            md.update(all.subspan(at, std::min(piece, all.size() - at)));
        benchmark::DoNotOptimize(md.finish());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(kInputBytes));
}
BENCHMARK(BM_Md2Megabyte)->Arg(kInputBytes)->Arg(4096)->Arg(7)->Unit(benchmark::kMillisecond);

}  // namespace
