// The terminal's receive path over 1 MB of received text, against bare screen output of the
// same bytes. Each run is a scheduler of two tasks: a link task that puts the text into the
// channel's receive ring as fast as the ring takes it, and the consumer: either the terminal
// channel (split screen, in front, capturing to a file with F1 as the sysop would), or a bare
// task that only does output_character into a window of the received window's size. Both take
// the ring's bytes in passes of at most 1 KB and yield between passes, so the link task, the
// task switches and the ring cost both the same; a third consumer that only drains the ring
// shows what that shared part costs on its own.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include "ax25/channel.h"
#include "console/key_decoder.h"
#include "console/screen.h"
#include "console/text_window.h"
#include "platform/activity.h"
#include "platform/clock.h"
#include "platform/runtime.h"
#include "runtime/scheduler.h"
#include "temp_dir.h"
#include "terminal/terminal_channel.h"

namespace {

using namespace korvax;

constexpr std::size_t kTextBytes = 1 << 20;
constexpr int kRows = 25;
constexpr int kTncSize = 11;
constexpr int kPassBytes = 1024;  // what the terminal takes in one pass

// Lines of 20 to 79 characters of words, one in twenty of 81 to 200 (a wrapped paragraph, a
// long header), each ending in CR.
const std::string& received_text() {
    static const std::string text = [] {
        static constexpr const char* kWords[] = {
            "the",     "station", "packet", "net",    "bulletin", "message", "for",    "all",
            "G4ABC",   "GB7XYZ",  "de",     "via",    "WIDE2-2",  "73",      "please", "check",
            "mailbox", "weather", "report", "today,", "Msg#",     "1234",    "B$",     "@WW",
            "KEPS",    "AMSAT",   "node",   "link",   "is",       "up.",     "and",    "QSL"};
        std::mt19937 random(2026);
        std::string all;
        all.reserve(kTextBytes + 256);
        while (all.size() < kTextBytes) {
            const std::size_t length =
                random() % 20 == 0 ? 81 + random() % 120 : 20 + random() % 60;
            std::string line;
            while (line.size() < length) {
                if (!line.empty()) line += ' ';
                line += kWords[random() % std::size(kWords)];
            }
            line.resize(length);
            all += line;
            all += '\r';
        }
        all.resize(kTextBytes);
        all.back() = '\r';
        return all;
    }();
    return text;
}

// The time this thread has run, in the kernel too (the capture's writes): the machine is shared,
// and wall time would charge the consumers for other programs' turns.
double thread_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void show_terminal(GData*, Task& task) {
    GData& data = *task.data;
    if (data.background_window != nullptr) show_window(*data.background_window, 1, 1);
    if (data.main_window != nullptr) show_window(*data.main_window, 1, 1);
    if (data.input_window != nullptr)
        show_window(*data.input_window, screen().rows() - data.input_window->height + 1, 1);
}

enum class Consumer { terminal_capture, terminal, bare_output, drain };

// One scheduler run: the consumer task, and the link task that first lets the terminal start
// (and, with capture, opens the capture file through F1), then times the hand-over of the whole
// text. Returns the seconds of processor time from the first byte put to the ring found empty,
// or a negative value when the run went wrong (`error` says why).
double run_once(Consumer consumer, std::string& error) {
    test_support::TempDir dir;
    screen() = Screen{};
    screen().set_rows(kRows);
    apply_colour_preset(colours());

    platform::ManualClock clock{1000, 1700000000};
    platform::Runtime runtime{clock};
    ax25::Channel channel;
    channel.number = 1;
    terminal::TerminalSettings settings;
    settings.home = dir.home();
    settings.tnc_size = kTncSize;
    settings.last_channel = 0;
    terminal::TerminalServices services;
    TData* tdata = nullptr;

    SchedulerHooks hooks;
    hooks.channel_of = [&channel](const GData&) { return reinterpret_cast<Channel*>(&channel); };
    hooks.bring_to_front = show_terminal;
    Scheduler scheduler(runtime, std::move(hooks));

    auto data = std::make_unique<GData>();
    data->kind = TaskKind::kTerminal;
    data->channel = 1;
    switch (consumer) {
        case Consumer::terminal_capture:
        case Consumer::terminal:
            scheduler.createthread([&] { terminal::run_terminal_channel(settings, services); },
                                   std::move(data), " Terminal Driver Port 1", 6144);
            break;
        case Consumer::bare_output:
        case Consumer::drain:
            scheduler.createthread(
                [&] {
                    screen().current_attribute = colour(kColourTncText);
                    TextWindowPtr window = create_window(kTncSize, kScreenColumns);
                    screen().current_attribute = 7;
                    set_window_cursor(*window, kTncSize, 1);
                    show_window(*window, 1, 1);
                    const bool output = consumer == Consumer::bare_output;
                    while (!quit_requested()) {
                        int taken = 0;
                        for (; taken < kPassBytes; ++taken) {
                            int byte = channel.receive_ring.get();
                            if (byte < 0) break;
                            if (!output) continue;
                            if (byte == '\r') byte = '\n';
                            output_character(*window, static_cast<std::uint8_t>(byte),
                                             colour(kColourTncText), false);
                        }
                        if (taken != 0)
                            yieldtask();
                        else
                            wait_for_event();
                    }
                    destroy_window(window);
                },
                std::move(data), " Bare Output", 6144);
            break;
    }

    double seconds = -1;
    scheduler.createthread(
        [&] {
            Task* consumer_task = scheduler.head();
            showtask(nullptr, consumer_task);
            consumer_task->foreground = true;
            const auto settle = [] {
                for (int i = 0; i < 40; ++i) {
                    platform::note_activity();
                    yieldtask();
                }
            };
            const auto key = [&](std::int32_t code) {
                scheduler.putkey(code);
                settle();
            };
            settle();
            channel.send_ring.reset();
            if (consumer == Consumer::terminal || consumer == Consumer::terminal_capture)
                tdata = consumer_task->data->tdata;
            if (consumer == Consumer::terminal_capture) {
                key(key::f(1));
                for (char c : std::string("cap.txt\r")) key(static_cast<unsigned char>(c));
                if (tdata == nullptr || !tdata->capture_on) error = "capture did not start";
            }

            const std::string& text = received_text();
            const double start = thread_seconds();
            channel.receive_ring.put(text);
            while (channel.receive_ring.has_data()) yieldtask();
            seconds = thread_seconds() - start;

            if (consumer == Consumer::terminal_capture) key(key::f(1));
            scheduler.set_quit();
        },
        std::make_unique<GData>(), "", 6144);
    scheduler.run();

    if (error.empty() && consumer == Consumer::terminal_capture) {
        // Every CR became CR LF, and the closing Ctrl-Z.
        const std::uintmax_t lines = static_cast<std::uintmax_t>(
            std::count(received_text().begin(), received_text().end(), '\r'));
        const std::uintmax_t expected = kTextBytes + lines + 1;
        std::error_code ignored;
        const std::uintmax_t size = std::filesystem::file_size(dir.file("cap.txt"), ignored);
        if (size != expected)
            error = "capture file of " + std::to_string(size) + " bytes, expected " +
                    std::to_string(expected);
    }
    screen() = Screen{};
    return error.empty() ? seconds : -1;
}

void measure(benchmark::State& state, Consumer consumer) {
    for (auto _ : state) {
        std::string error;
        const double seconds = run_once(consumer, error);
        if (seconds < 0) {
            state.SkipWithError(error.c_str());
            return;
        }
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTextBytes));
}

void BM_ReceiveBareOutput(benchmark::State& state) {
    measure(state, Consumer::bare_output);
}
BENCHMARK(BM_ReceiveBareOutput)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ReceiveTerminalCapture(benchmark::State& state) {
    measure(state, Consumer::terminal_capture);
}
BENCHMARK(BM_ReceiveTerminalCapture)->UseManualTime()->Unit(benchmark::kMillisecond);

// Without capture: what the file writes cost is the difference to the one above.
void BM_ReceiveTerminal(benchmark::State& state) {
    measure(state, Consumer::terminal);
}
BENCHMARK(BM_ReceiveTerminal)->UseManualTime()->Unit(benchmark::kMillisecond);

// The link task, the ring and the task switches alone: the part both consumers share.
void BM_ReceiveDrainOnly(benchmark::State& state) {
    measure(state, Consumer::drain);
}
BENCHMARK(BM_ReceiveDrainOnly)->UseManualTime()->Unit(benchmark::kMillisecond);

// Both in turn in every iteration, so that a busy machine weighs on both alike: the terminal
// with capture on against bare output, and their ratio (the goal is at most 1.5).
void BM_ReceiveTerminalCaptureOverBare(benchmark::State& state) {
    double bare = 0, terminal = 0;
    for (auto _ : state) {
        std::string error;
        const double b = run_once(Consumer::bare_output, error);
        const double t = b < 0 ? -1 : run_once(Consumer::terminal_capture, error);
        if (b < 0 || t < 0) {
            state.SkipWithError(error.c_str());
            return;
        }
        bare += b;
        terminal += t;
        state.SetIterationTime(b + t);
    }
    const double mebibytes = static_cast<double>(state.iterations()) * kTextBytes / 1048576.0;
    state.counters["bare_MiBps"] = mebibytes / bare;
    state.counters["terminal_MiBps"] = mebibytes / terminal;
    state.counters["ratio"] = terminal / bare;
}
BENCHMARK(BM_ReceiveTerminalCaptureOverBare)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
