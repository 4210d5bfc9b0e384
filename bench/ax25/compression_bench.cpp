// The I-frame coder on typical mailbox traffic: about 64 KiB of headers, listings, prompts and
// bulletin text, cut into 256-byte frames and coded one frame at a time as a link does.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ax25/compression.h"

namespace {

using namespace korvax::ax25;

using Bytes = std::vector<std::uint8_t>;

// Sixty-four KiB splits into exactly 256 frames of kFrameBytes, so the last frame is full length
// like the rest.
constexpr std::size_t kSampleBytes = 64 * 1024;
constexpr std::size_t kFrameBytes = 256;

// Pools the Picker draws from. Each draw consumes one value of the engine, so reordering or
// resizing these arrays changes the whole generated text.
const char* const kCalls[] = {"G4ABC", "G8XYZ", "M0KRV", "G0TDJ", "2E0PQR", "GW4FRX", "G7LMN"};
const char* const kBbs[] = {"GB7XYZ", "GB7CIP", "GB7WOD", "GB7BEDS"};
const char* const kTowns[] = {"Dursley", "Bedford", "Selsey", "Ashby"};
const char* const kRegions[] = {".#23.GBR.EURO", ".#45.GBR.EURO", ".#11.GBR.EURO"};
const char* const kTo[] = {"ALL", "KEPS", "DX", "RSGB", "PACKET", "SALE"};
const char* const kFlood[] = {"WW", "GBR", "EU", "WW"};
const char* const kSubjects[] = {"Weekly net reminder",        "AMSAT keps for this week",
                                 "For sale: 2m rig and PSU",   "Contest results",
                                 "Node outage at the weekend", "Antenna help wanted",
                                 "HF conditions this week",    "Club meeting Thursday"};
const char* const kSentences[] = {
    "The club net will be held on Thursday evening at eight o'clock on the usual frequency.",
    "Please check in with your callsign, name and location when the controller asks.",
    "Conditions on the higher bands have been good this week with openings to North America.",
    "The node on the hill will be off the air on Saturday while the mast is repaired.",
    "Anyone who can lend a hand with the antenna work should contact the secretary.",
    "Thanks to everyone who took part in the contest, the results are listed below.",
    "New members are always welcome and there is no charge for the first year.",
    "The mailbox will forward bulletins to the neighbouring stations every hour.",
    "If you have any questions about packet radio please leave a message for the sysop.",
    "The repeater keeper asks that users leave a short pause between overs.",
    "Signal reports on the beacon would be appreciated from stations further afield.",
    "A full list of the equipment for sale is available from the address below."};

// Deterministic on every platform: the raw mt19937 sequence is fixed by the standard.
class Picker {
  public:
    // The engine is seeded with the given value, so the same start always yields the same sequence
    // of picks.
    explicit Picker(std::uint32_t start) : engine_(start) {}
    // Returns a value in 0 to n-1 by taking the raw engine output modulo n. n must be nonzero.
    std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(engine_() % n); }
    // N is deduced from the array's own extent, so the index from below(N) always falls inside the
    // array.
    template <typename T, std::size_t N>
    const T& from(const T (&items)[N]) {
        return items[below(static_cast<std::uint32_t>(N))];
    }

  private:
    std::mt19937 engine_;
};

// snprintf writes at most 159 characters plus the terminator into line. The string is then built
// from the length it reports, so every caller's output has to fit that buffer.
std::string format(const char* pattern, auto... args) {
    char line[160];
    const int length = std::snprintf(line, sizeof line, pattern, args...);
    return std::string(line, static_cast<std::size_t>(length));
}

std::string mailbox_text() {
    // A fixed seed makes the sample, and so the ratio counters, identical on every run.
    Picker pick(20121226);
    std::string text;
    // Message numbers grow by 1 to 5 per block (see the end of the loop), so listing and header
    // numbers stay near each other and repeat as real traffic does.
    unsigned number = 12345;
    // Whole blocks are appended, so the text usually overshoots. The resize after the loop cuts it
    // to exactly kSampleBytes, possibly mid-line.
    while (text.size() < kSampleBytes) {
        const char* bbs = pick.from(kBbs);
        // Lines end in a bare carriage return, matching the rest of the sample.
        text += format("de %s>\r", bbs);
        // A listing of the latest messages.
        const unsigned listed = 3 + pick.below(6);
        // Between 3 and 8 lines, numbered from the current message number upward. One line in
        // three is marked P, the rest B. The size runs from 200 to 4199, and the two %02u fields
        // take 1 to 12 and 10 to 28.
        for (unsigned i = 0; i < listed; ++i) {
            text += format("%-5u %c   %4u %-6s @%-6s %-6s %02u%02u %s\r", number + i,
                           pick.below(3) == 0 ? 'P' : 'B', 200 + pick.below(4000), pick.from(kTo),
                           pick.from(kFlood), pick.from(kCalls), 1 + pick.below(12),
                           10 + pick.below(19), pick.from(kSubjects));
        }
        text += format("de %s>\r", bbs);
        // One message read in full, with its forwarding headers.
        const unsigned hops = 1 + pick.below(3);
        // Between 1 and 3 R: lines. Each has the fixed R:2612 prefix, two digits from 10 to 25, an
        // hour 0 to 23 and minute 0 to 59. They also carry a number within 899 above the current
        // one, and end with the current number and the prompting mailbox.
        for (unsigned i = 0; i < hops; ++i) {
            text += format("R:2612%02u/%02u%02uZ @:%s%s #:%u [%s] $:%u_%s\r", 10 + pick.below(16),
                           pick.below(24), pick.below(60), pick.from(kBbs), pick.from(kRegions),
                           number + pick.below(900), pick.from(kTowns), number, bbs);
        }
        text += format("From: %s\rTo: %s @ %s\rSubject: %s\r\r", pick.from(kCalls), pick.from(kTo),
                       pick.from(kFlood), pick.from(kSubjects));
        // Between 1 and 3 paragraphs of 2 to 5 sentences each.
        const unsigned paragraphs = 1 + pick.below(3);
        for (unsigned p = 0; p < paragraphs; ++p) {
            const unsigned sentences = 2 + pick.below(4);
            for (unsigned s = 0; s < sentences; ++s) {
                text += pick.from(kSentences);
                // Sentences in a paragraph are joined by a space, and the last one ends the
                // paragraph with two carriage returns. With three sentences the separators are "
                // ", " ", "\r\r".
                text += s + 1 < sentences ? " " : "\r\r";
            }
        }
        text += format("73 de %s\r", pick.from(kCalls));
        number += 1 + pick.below(5);
    }
    text.resize(kSampleBytes);
    return text;
}

// Results computed once for the whole sample. frames and coded are parallel: coded[i] is the
// coder's output for frames[i].
struct Sample {
    std::vector<Bytes> frames;
    // Kept even when longer than the plain frame, so the decode benchmark always decodes every
    // frame.
    std::vector<Bytes> coded;
    std::size_t input_bytes = 0;
    std::size_t sent_bytes = 0;  // a frame goes coded only when that is shorter
    // Number of frames whose coded form came out strictly shorter than the plain frame.
    std::size_t sent_coded = 0;
    // Goes false if any frame fails to decode or decodes to different bytes. Both benchmarks
    // refuse to run in that case.
    bool round_trips = true;
};

// Built on first call from a function-local static, before either benchmark's timed loop, so
// generating, coding and checking the sample is never timed.
const Sample& sample() {
    static const Sample built = [] {
        Sample s;
        const std::string text = mailbox_text();
        for (std::size_t at = 0; at < text.size(); at += kFrameBytes) {
            // The min keeps a final partial frame in range if the sample size ever stops being a
            // multiple of kFrameBytes.
            const std::size_t length = std::min(kFrameBytes, text.size() - at);
            s.frames.emplace_back(text.begin() + static_cast<std::ptrdiff_t>(at),
                                  text.begin() + static_cast<std::ptrdiff_t>(at + length));
        }
        for (const Bytes& frame : s.frames) {
            Bytes coded = compress_frame_data(frame);
            const auto decoded = decompress_frame_data(coded);
            // A missing result or any byte difference marks the whole sample as failing.
            if (!decoded || *decoded != frame) s.round_trips = false;
            s.input_bytes += frame.size();
            // Equal length counts as plain, because coding gains nothing there.
            if (coded.size() < frame.size()) {
                s.sent_bytes += coded.size();
                ++s.sent_coded;
            } else {
                s.sent_bytes += frame.size();
            }
            s.coded.push_back(std::move(coded));
        }
        return s;
    }();
    return built;
}

void report(benchmark::State& state, const Sample& s) {
    // Bytes sent over bytes offered. For example, 39,322 sent for 65,536 gives 0.6.
    state.counters["ratio"] =
        static_cast<double>(s.sent_bytes) / static_cast<double>(s.input_bytes);
    // Percentage of frames sent coded: 64 of the 256 frames would give 25.
    state.counters["pct_compressed"] =
        100.0 * static_cast<double>(s.sent_coded) / static_cast<double>(s.frames.size());
}

// Every frame of the sample coded once per iteration.
void BM_CompressFrames(benchmark::State& state) {
    const Sample& s = sample();
    // Timing a coder whose output does not decode would be meaningless, so the benchmark stops
    // before its loop.
    if (!s.round_trips) {
        state.SkipWithError("a frame did not survive coding and decoding");
        return;
    }
    for (auto _ : state) {
        for (const Bytes& frame : s.frames) {
            // DoNotOptimize on the data pointer keeps the coder's work from being discarded as
            // unused.
            Bytes coded = compress_frame_data(frame);
            benchmark::DoNotOptimize(coded.data());
        }
    }
    // Counts plain input bytes, so the throughput figure compares directly with the decode
    // benchmark.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(s.input_bytes));
    report(state, s);
}

// Every coded frame of the sample decoded once per iteration.
void BM_DecompressFrames(benchmark::State& state) {
    const Sample& s = sample();
    if (!s.round_trips) {
        state.SkipWithError("a frame did not survive coding and decoding");
        return;
    }
    // Summed from the decoded sizes. Since every frame round-trips, it equals iterations times
    // input_bytes.
    std::size_t output_bytes = 0;
    for (auto _ : state) {
        for (const Bytes& coded : s.coded) {
            auto decoded = decompress_frame_data(coded);
            benchmark::DoNotOptimize(decoded);
            // The dereference relies on round_trips having shown that every coded frame decodes.
            output_bytes += decoded->size();
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(output_bytes));
    report(state, s);
}

BENCHMARK(BM_CompressFrames);
BENCHMARK(BM_DecompressFrames);

}  // namespace
