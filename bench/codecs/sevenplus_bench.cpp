// The 7PLUS coder on a 1 MiB random file in the largest parts (34 of 31,744 bytes): encoding
// into memory as PULDOC does, encoding to part files as the menu does, and decoding the part
// files (timed by the clock on the wall, the file system included); also the repair of one
// damaged line, which the decoder runs for every bad line.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/sevenplus.h"
#include "codecs/sevenplus_lines.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace korvax::codecs;

constexpr std::size_t kFileBytes = 1 << 20;

class Quiet : public SevenPlusReporter {
  public:
    void message(std::string_view) override {}
};

std::vector<std::uint8_t> sample() {
    std::mt19937 random(1);
    std::vector<std::uint8_t> bytes(kFileBytes);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    return bytes;
}

void BM_EncodeIntoMemory(benchmark::State& state) {
    const auto bytes = sample();
    Quiet quiet;
    for (auto _ : state) {
        auto encoded = encode_7plus_parts(bytes, "sample.bin", {}, quiet);
        benchmark::DoNotOptimize(encoded);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_EncodeIntoMemory)->Unit(benchmark::kMillisecond);

void BM_EncodeToFiles(benchmark::State& state) {
    const auto bytes = sample();
    korvax::test_support::TempDir scratch;
    std::ofstream(scratch.path() / "sample.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    Quiet quiet;
    for (auto _ : state) {
        if (encode_7plus(scratch.path() / "sample.bin", scratch.path(), {}, quiet) !=
            SevenPlusStatus::kOk) {
            state.SkipWithError("encoding failed");
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_EncodeToFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecodeFromFiles(benchmark::State& state) {
    const auto bytes = sample();
    korvax::test_support::TempDir scratch;
    Quiet quiet;
    for (const auto& part : encode_7plus_parts(bytes, "sample.bin", {}, quiet).parts) {
        std::ofstream(scratch.path() / part.file_name, std::ios::binary) << part.text;
    }
    const fs::path out = scratch.path() / "out";
    fs::create_directory(out);
    for (auto _ : state) {
        if (decode_7plus(scratch.path() / "sample.p01", out, quiet) != SevenPlusStatus::kOk) {
            state.SkipWithError("decoding failed");
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_DecodeFromFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

// The worst place for a lost character is the first: every position is tried before it.
void BM_RepairLostFirstCharacter(benchmark::State& state) {
    const auto bytes = sample();
    const std::string line =
        sevenplus::encode_code_line(std::span<const std::uint8_t, sevenplus::kBytesPerLine>(
                                        bytes.data(), sevenplus::kBytesPerLine),
                                    7);
    const std::string damaged = line.substr(1);
    for (auto _ : state) {
        auto repaired = sevenplus::repair_line(damaged, sevenplus::LineKind::kCode);
        if (!repaired || *repaired != line) state.SkipWithError("repair failed");
        benchmark::DoNotOptimize(repaired);
    }
}
BENCHMARK(BM_RepairLostFirstCharacter)->Unit(benchmark::kMicrosecond);

}  // namespace
