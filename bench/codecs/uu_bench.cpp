// The UU coder on a megabyte of random bytes: in memory, line by line, which is the coder's own
// cost, and through the files, which is what the sysop waits for.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/uu.h"

namespace {

using namespace korvax::codecs;

// One MiB, that is 1,048,576 bytes.
constexpr std::size_t kInputBytes = 1 << 20;

// Generated once from seed 1 and shared by every benchmark, so all of them code the same bytes.
const std::vector<std::uint8_t>& input() {
    static const std::vector<std::uint8_t> bytes = [] {
        std::vector<std::uint8_t> b(kInputBytes);
        std::mt19937 generator(1);
        for (auto& byte : b) byte = static_cast<std::uint8_t>(generator());
        return b;
    }();
    return bytes;
}

// The output is a begin line, one encoded line per kUuLineBytes of input, then a blank-character
// line and an end line, all ending in CR LF.
std::string encode_in_memory(std::span<const std::uint8_t> bytes) {
    std::string text = "begin 750 bench.bin\r\n";
    // Reserves 63 characters per 45 input bytes plus 64. For 1,048,576 bytes that is 23,301 × 63 +
    // 64 = 1,468,027.
    text.reserve(bytes.size() / 45 * 63 + 64);
    for (std::size_t at = 0; at < bytes.size(); at += kUuLineBytes) {
        // The min makes the last line shorter when the input does not fill it.
        text += uu_encode_line(bytes.subspan(at, std::min(kUuLineBytes, bytes.size() - at)));
        text += "\r\n";
    }
    text += " \r\nend\r\n";
    return text;
}

// Stands in for the file system so decoding runs with no disk. Any name opens the same text, and
// the decoded bytes go to output.
class MemoryFiles : public UuDecodeFiles {
  public:
    explicit MemoryFiles(std::string_view text) : text_(text) {}
    std::vector<std::uint8_t> output;

    // Every call returns a fresh source over the whole text, so each decode reads from the start.
    std::unique_ptr<UuByteSource> open(const std::string&) override {
        return std::make_unique<Source>(text_);
    }
    bool create(const std::string&) override {
        // Cleared on create, so output holds only the latest decode and can be compared whole with
        // the input.
        output.clear();
        return true;
    }
    bool write(std::span<const std::uint8_t> bytes) override {
        output.insert(output.end(), bytes.begin(), bytes.end());
        return true;
    }

  private:
    struct Source : UuByteSource {
        explicit Source(std::string_view t) : text(t) {}
        std::size_t read(char* buffer, std::size_t size) override {
            // Copies at most size bytes and drops them from the view. Once the text is used up it
            // returns 0.
            const std::size_t n = std::min(size, text.size());
            std::copy_n(text.data(), n, buffer);
            text.remove_prefix(n);
            return n;
        }
        std::string_view text;
    };
    // Only a view: the string passed in has to outlive this object.
    std::string_view text_;
};

void BM_UuEncodeMemory(benchmark::State& state) {
    for (auto _ : state) {
        std::string text = encode_in_memory(input());
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kInputBytes));
}

void BM_UuDecodeMemory(benchmark::State& state) {
    // Encoded once, outside the timed loop.
    const std::string text = encode_in_memory(input());
    MemoryFiles files(text);
    UuListener quiet;
    for (auto _ : state) {
        const UuDecodeResult result = uu_decode("bench", files, quiet);
        benchmark::DoNotOptimize(files.output.data());
        // Each iteration checks the status and compares the full megabyte, so that comparison is
        // part of the time.
        if (result.status != UuStatus::ok || files.output != input()) {
            state.SkipWithError("the megabyte did not come back");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kInputBytes));
}

// Through the disk, in the sections of the station's default size.
struct Scratch {
    Scratch() {
        // mkdtemp replaces the XXXXXX in place with a unique name.
        std::string pattern = (std::filesystem::temp_directory_path() / "uu-bench-XXXXXX").string();
        // On failure dir stays empty, and the destructor then removes nothing.
        if (::mkdtemp(pattern.data())) dir = pattern;
    }
    ~Scratch() {
        std::error_code ignored;
        // The error_code overload reports failures there instead of throwing, and they are
        // ignored.
        if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
    }
    std::string dir;
};

void BM_UuEncodeFile(benchmark::State& state) {
    Scratch scratch;
    const std::string source = scratch.dir + "/bench.bin";
    std::FILE* f = std::fopen(source.c_str(), "wb");
    if (!f || std::fwrite(input().data(), 1, input().size(), f) != input().size()) {
        if (f) std::fclose(f);
        state.SkipWithError("cannot write the input");
        return;
    }
    std::fclose(f);
    UuListener quiet;
    for (auto _ : state) {
        // Each iteration writes the sections again under the same out prefix in the scratch
        // directory.
        if (uu_encode_file(source, scratch.dir + "/out", kUuDefaultSectionSize, quiet) !=
            UuStatus::ok) {
            state.SkipWithError("encoding failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kInputBytes));
}

void BM_UuDecodeFile(benchmark::State& state) {
    Scratch scratch;
    const std::string source = scratch.dir + "/bench.bin";
    std::FILE* f = std::fopen(source.c_str(), "wb");
    if (!f || std::fwrite(input().data(), 1, input().size(), f) != input().size()) {
        if (f) std::fclose(f);
        state.SkipWithError("cannot write the input");
        return;
    }
    std::fclose(f);
    UuListener quiet;
    std::filesystem::create_directory(scratch.dir + "/out");
    // Encoded once before timing. The decoding loop then starts from enc.u01, the first section.
    if (uu_encode_file(source, scratch.dir + "/enc", kUuDefaultSectionSize, quiet) !=
        UuStatus::ok) {
        state.SkipWithError("encoding failed");
        return;
    }
    for (auto _ : state) {
        // Every iteration decodes into the same out directory.
        if (uu_decode_file(scratch.dir + "/enc.u01", scratch.dir + "/out", quiet).status !=
            UuStatus::ok) {
            state.SkipWithError("decoding failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kInputBytes));
}

BENCHMARK(BM_UuEncodeMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UuDecodeMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UuEncodeFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UuDecodeFile)->Unit(benchmark::kMillisecond);

}  // namespace
