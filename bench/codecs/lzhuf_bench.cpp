// LZHUF on what forwarding carries: 100 KB of English-like mail text (headers, routing lines,
// sentences, signatures) made in-process from a fixed starting value, so runs and machines compare.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "codecs/lzhuf.h"

namespace {

using namespace korvax::codecs;
using Bytes = std::vector<std::uint8_t>;

// 100 KiB, that is 102,400 bytes.
constexpr std::size_t kTextBytes = 100 * 1024;

const char* const kCalls[] = {"G4ABC", "G8XYZ", "M0KRV", "G0TDJ", "2E0PQR", "GW4FRX", "PA3DEF"};
const char* const kBbs[] = {"GB7XYZ", "GB7CIP", "GB7WOD", "PI8HGL", "F6ABJ"};
const char* const kWords[] = {
    "the",     "station", "will", "be",       "on",      "air",        "this",    "evening",
    "with",    "a",       "new",  "antenna",  "and",     "we",         "hope",    "to",
    "work",    "some",    "dx",   "stations", "from",    "north",      "america", "if",
    "bands",   "are",     "open", "please",   "send",    "reports",    "of",      "signal",
    "heard",   "at",      "your", "location", "club",    "meeting",    "is",      "thursday",
    "night",   "in",      "hall", "bring",    "old",     "equipment",  "for",     "sale",
    "packet",  "radio",   "node", "mailbox",  "forward", "bulletins",  "every",   "hour",
    "weather", "has",     "been", "poor",     "but",     "conditions", "improve", "soon"};

std::string mail_text() {
    // The fixed seed makes the text, and so the ratio counter, the same on every run and machine.
    std::mt19937 engine(20240501);
    // The element count comes from sizeof, so pick works only on real arrays, never on pointers.
    const auto pick = [&](auto& items) {
        return items[engine() % (sizeof items / sizeof items[0])];
    };
    std::string text;
    unsigned number = 40000;
    while (text.size() < kTextBytes) {
        const std::string bbs = pick(kBbs);
        text += "R:240501/" + std::to_string(1000 + engine() % 1300) + "Z @:" + bbs +
                ".#23.GBR.EURO #:" + std::to_string(number++) + "\r\n";
        text += "From: " + std::string(pick(kCalls)) + "\r\nTo: ALL@WW\r\n\r\n";
        // Between 3 and 10 sentences per message, each of 6 to 17 words.
        const unsigned sentences = 3 + engine() % 8;
        for (unsigned s = 0; s < sentences; ++s) {
            const unsigned words = 6 + engine() % 12;
            std::string sentence;
            for (unsigned w = 0; w < words; ++w) {
                if (w > 0) sentence += ' ';
                sentence += pick(kWords);
            }
            // Every word in kWords begins with a lowercase letter, so this maps it to its
            // uppercase form, for example 't' to 'T'.
            sentence[0] = static_cast<char>(sentence[0] - 'a' + 'A');
            text += sentence + ".\r\n";
        }
        // Each message ends with the sign-off line and a 0x1A byte.
        text += "73 de " + std::string(pick(kCalls)) + "\r\n\x1A";
    }
    // The last message is usually cut partway through to hit kTextBytes exactly.
    text.resize(kTextBytes);
    return text;
}

// Built once on first use and shared by both benchmarks and the ratio counter.
const Bytes& text() {
    static const Bytes bytes = [] {
        const std::string t = mail_text();
        return Bytes(t.begin(), t.end());
    }();
    return bytes;
}

void report_ratio(benchmark::State& state, const Bytes& stream) {
    // Compressed size over original: values below 1 mean the stream is smaller than the text.
    state.counters["ratio"] =
        static_cast<double>(stream.size()) / static_cast<double>(text().size());
}

void BM_LzhufCompress(benchmark::State& state) {
    Bytes stream;
    for (auto _ : state) {
        // stream keeps the last result so the ratio can be reported after the loop.
        stream = *lzhuf_compress(text());
        benchmark::DoNotOptimize(stream.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
    report_ratio(state, stream);
}

void BM_LzhufDecompress(benchmark::State& state) {
    // Compressed once, outside the timed loop. Only decompression is measured.
    const Bytes stream = *lzhuf_compress(text());
    Bytes back;
    for (auto _ : state) {
        // The status check and the full comparison with the original run inside the timed loop on
        // every iteration, so their cost is part of the figure.
        if (lzhuf_decompress(stream, back, text().size()) != LzhufStatus::ok || back != text()) {
            state.SkipWithError("the text did not come back");
            return;
        }
        benchmark::DoNotOptimize(back.data());
    }
    // Throughput is counted in uncompressed bytes for both directions.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
    report_ratio(state, stream);
}

BENCHMARK(BM_LzhufCompress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LzhufDecompress)->Unit(benchmark::kMillisecond);

}  // namespace
