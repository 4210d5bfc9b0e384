// The monitor's text for a busy channel's mix: 10,000 frames, a tenth of them compressed I
// frames, the rest plain I frames, UI beacons and supervisory frames, a third through
// digipeaters, with the time stamp on as most stations run it.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "ax25/callsign.h"
#include "ax25/compression.h"
#include "ax25/frame.h"
#include "monitor/heard_lists.h"
#include "monitor/monitor_text.h"

namespace {

using namespace korvax;

using Bytes = std::vector<std::uint8_t>;

// Each iteration monitors all 10,000 frames, and the item counts are per frame.
constexpr int kFrames = 10'000;

const char* const kCalls[] = {"G4ABC", "G8XYZ-1", "M0KRV", "GB7XYZ", "2E0PQR-7", "GW4FRX"};
const char* const kDigis[] = {"RELAY", "WIDE2-2", "GB7NOD", "SEDGE-3"};
const char* const kLines[] = {"The club net will be held on Thursday evening at eight o'clock.\r",
                              "Please check in with your callsign, name and location when asked.\r",
                              "GB7XYZ BBS, 12 messages for you. Type H for help.\r",
                              "Msg# TSLD   Size To     @ BBS    From   Date/Time Subject\r",
                              "1234 B$   2310 KEPS   @ WW     G4ABC  1212/0930 AMSAT keps\r",
                              "de G4ABC>\r"};

std::vector<Bytes> mixed_frames() {
    // A fixed seed makes the same mix of calls, paths and text on every run.
    std::mt19937 random(4242);
    std::vector<Bytes> frames;
    frames.reserve(kFrames);
    for (int n = 0; n < kFrames; ++n) {
        ax25::FrameHeader header;
        ax25::text_to_field(header.source, kCalls[random() % 6]);
        ax25::text_to_field(header.destination, kCalls[random() % 6]);
        if (n % 3 == 0) {
            // Every third frame gets one or two digipeaters. Only the first has bit 0x80 set in
            // repeated, and the second is left at 0.
            header.digipeater_count = 1 + static_cast<int>(random() % 2);
            for (int d = 0; d < header.digipeater_count; ++d) {
                ax25::text_to_field(header.digipeaters[d], kDigis[random() % 4]);
                header.repeated[d] = d == 0 ? 0x80 : 0;
            }
        }
        // Odd frames are commands and even ones responses.
        header.command_response = n % 2 ? ax25::kCommand : ax25::kResponse;
        Bytes data;
        std::string text;
        for (int lines = 1 + static_cast<int>(random() % 3); lines > 0; --lines) {
            text += kLines[random() % 6];
        }
        data.assign(text.begin(), text.end());
        if (n % 10 == 0) {
            // n % 10 == 0 gives one frame in ten, which is compressed. The low three bits of n
            // become N(S) in bits 1 to 3, and n & 0xE0 supplies the top three bits. For n = 40 the
            // control is 0x20.
            header.control = static_cast<std::uint8_t>((n & 7) << 1 | (n & 0xE0));
            header.pid = ax25::kPidCompressed;
            data = ax25::compress_frame_data(data);
        } else if (n % 10 < 5) {
            header.control = static_cast<std::uint8_t>((n & 7) << 1 | (n & 0xE0));
            header.pid = ax25::kPidNoLayer3;
        } else if (n % 10 < 7) {
            // UI beacons for n % 10 of 5 or 6.
            header.control = ax25::kUI;
            header.pid = ax25::kPidNoLayer3;
        } else {
            // The remaining three in ten are RR frames with the poll/final bit set and bits 5 to 7
            // taken from n. Their data is dropped, so they carry no information field.
            header.control = static_cast<std::uint8_t>(ax25::kRR | (n & 0xE0) | ax25::kPollFinal);
            data.clear();
        }
        header.data_length = static_cast<std::int32_t>(data.size());
        frames.push_back(ax25::build_raw_frame(header, data, 0).bytes);
    }
    return frames;
}

void BM_MonitorMixedFrames(benchmark::State& state) {
    const std::vector<Bytes> frames = mixed_frames();
    const monitor::MonitorSwitches switches{.time_stamp = true, .show_binary = false};
    // A fixed time, so the time stamps, and the text length they add, are the same on every run.
    const std::time_t now = 1797141448;
    std::size_t characters = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const auto frame = monitor::monitor_frame(
                frames[i], static_cast<int>(i % 4), monitor::FrameDirection::kHeard, switches, now);
            // Frames for which monitor_frame returns nothing add nothing here, but they still
            // count in the chars_per_frame divisor.
            if (frame) characters += frame->header_line.size() + frame->data_lines.size();
            benchmark::DoNotOptimize(frame);
        }
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
    // Averaged over every frame monitored across all iterations.
    state.counters["chars_per_frame"] =
        static_cast<double>(characters) / static_cast<double>(state.iterations() * kFrames);
}
BENCHMARK(BM_MonitorMixedFrames)->Unit(benchmark::kMillisecond);

// What the monitor task does with each frame: its text, then the heard lists, the node list, the
// conversations and the mail check.
void BM_MonitorAndHeardListsMixedFrames(benchmark::State& state) {
    const std::vector<Bytes> frames = mixed_frames();
    const monitor::MonitorSwitches switches{.time_stamp = true, .show_binary = false};
    // Built once outside the loop, so later iterations run against lists already filled by earlier
    // passes.
    monitor::HeardLists heard(4);
    heard.set_settings({"G4ABC", "GB7HOM"});
    const std::time_t now = 1797141448;
    for (auto _ : state) {
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const int port = static_cast<int>(i % 4);
            const auto frame = monitor::monitor_frame(
                frames[i], port, monitor::FrameDirection::kHeard, switches, now);
            // Only frames that produced monitor text are passed on, each with the same port used
            // for its text.
            if (frame) heard.note_frame(frame->record, port, now, monitor::FrameOrigin::kReceived);
            benchmark::DoNotOptimize(frame);
        }
        // Draining the mail events each iteration keeps them from piling up across iterations.
        while (heard.take_mail_event()) {
        }
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_MonitorAndHeardListsMixedFrames)->Unit(benchmark::kMillisecond);

}  // namespace
