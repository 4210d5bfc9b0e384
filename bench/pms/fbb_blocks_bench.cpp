// One FBB batch on the wire: five stored messages of 10 KB each compressed and framed into
// blocks (the sending side), and the same bytes parsed and decoded again (the receiving side).
// The texts are mail-like and made in-process from a fixed starting value, so runs compare.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "pms/fbb_blocks.h"

namespace {

using namespace korvax::pms;
using Bytes = std::vector<std::uint8_t>;

// Each of the five messages is exactly this long, its Ctrl-Z included: 10 * 1024 = 10240 bytes.
constexpr std::size_t kMessages = 5;
constexpr std::size_t kMessageBytes = 10 * 1024;

const char* const kWords[] = {
    "the",     "station", "will", "be",      "on",      "air",        "this",    "evening",
    "with",    "a",       "new",  "antenna", "and",     "we",         "hope",    "to",
    "work",    "some",    "dx",   "from",    "north",   "if",         "bands",   "are",
    "open",    "please",  "send", "reports", "of",      "signal",     "heard",   "at",
    "packet",  "radio",   "node", "mailbox", "forward", "bulletins",  "every",   "hour",
    "weather", "has",     "been", "poor",    "but",     "conditions", "improve", "soon"};

// A stored message: routing line, header, sentences in CR LF lines, Ctrl-Z at the end.
Bytes message(std::mt19937& engine, unsigned number) {
    std::string text = "R:261212/1321Z @:GB7KRV.#23.GBR.EU #:" + std::to_string(number) +
                       " [Testville] $:" + std::to_string(number) + "_GB7KRV\r\n\r\n" +
                       "From: M0KRV@GB7KRV.#23.GBR.EU\r\nTo  : ALL@WW\r\n\r\n";
    // The last line may overrun the length, so the text is cut to 10239 bytes below, and the
    // Ctrl-Z makes 10240.
    while (text.size() < kMessageBytes - 1) {
        std::string line;
        // Words are added until the line reaches at least 60 characters, so one line ends a word
        // past that, before its ".\r\n".
        while (line.size() < 60) {
            if (!line.empty()) line += ' ';
            // The sizeof ratio gives the 48 entries of kWords, so every word index stays in range.
            line += kWords[engine() % (sizeof kWords / sizeof kWords[0])];
        }
        text += line + ".\r\n";
    }
    text.resize(kMessageBytes - 1);
    text += '\x1A';
    return Bytes(text.begin(), text.end());
}

const std::vector<Bytes>& batch() {
    // The static is built on the first call, so the sending side and the receiver's check both use
    // the same five texts, and the fixed seed makes them the same on every run.
    static const std::vector<Bytes> messages = [] {
        std::mt19937 engine(20261212);
        std::vector<Bytes> out;
        for (unsigned i = 0; i < kMessages; ++i) out.push_back(message(engine, 100 + i));
        return out;
    }();
    return messages;
}

Bytes send_batch() {
    Bytes wire;
    for (const Bytes& text : batch()) {
        // Each message is compressed and framed on its own, and the framed messages are joined
        // with nothing between them.
        const auto image = fbb_compress_message(text);
        const Bytes framed = fbb_frame_message("Club news", *image);
        wire.insert(wire.end(), framed.begin(), framed.end());
    }
    return wire;
}

void BM_FbbSendBatch(benchmark::State& state) {
    Bytes wire;
    for (auto _ : state) {
        wire = send_batch();
        benchmark::DoNotOptimize(wire.data());
    }
    // This counts the 5 * 10240 = 51200 uncompressed bytes per iteration, not the wire bytes, so
    // the send and receive rates compare.
    state.SetBytesProcessed(
        static_cast<std::int64_t>(state.iterations() * kMessages * kMessageBytes));
    state.counters["wire_bytes"] = static_cast<double>(wire.size());
}

void BM_FbbReceiveBatch(benchmark::State& state) {
    // The wire is built once, before the timing, so only the parsing and decoding are measured.
    const Bytes wire = send_batch();
    // Links deliver the stream in frame-sized pieces.
    constexpr std::size_t kChunk = 236;
    for (auto _ : state) {
        // `at` runs over the whole wire, and each message gets a fresh parser. The parser's return
        // value is added to `at`, so any bytes of a chunk it does not take are fed to the next
        // message's parser.
        std::size_t at = 0;
        for (std::size_t m = 0; m < kMessages; ++m) {
            FbbBlockParser parser;
            while (parser.status() == FbbBlockParser::Status::need_more && at < wire.size())
                at += parser.feed(std::span(wire).subspan(at, std::min(kChunk, wire.size() - at)));
            Bytes text;
            // Each message must come back byte for byte and in order, or the benchmark stops.
            if (parser.status() != FbbBlockParser::Status::done ||
                fbb_decompress_message(parser.image(), text) != FbbDecodeStatus::ok ||
                text != batch()[m]) {
                state.SkipWithError("the batch did not come back");
                return;
            }
            benchmark::DoNotOptimize(text.data());
        }
    }
    state.SetBytesProcessed(
        static_cast<std::int64_t>(state.iterations() * kMessages * kMessageBytes));
}

BENCHMARK(BM_FbbSendBatch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FbbReceiveBatch)->Unit(benchmark::kMillisecond);

}  // namespace
