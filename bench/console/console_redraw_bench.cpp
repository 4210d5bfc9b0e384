// What the terminal console sends: a clock tick, the one change an idle station makes every
// second, against a full repaint of a busy screen, drawn by the curses console on
// xterm-256color through a pseudo-terminal. Besides the time per draw it reports the bytes per
// draw that reach the terminal, which is what a slow link to the terminal pays.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "console/console.h"

namespace {

using namespace korvax;

// The far side of the terminal: counts every byte the console sends.
class CountingTerminal {
  public:
    CountingTerminal() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
        winsize size{};
        size.ws_col = 80;
        size.ws_row = 30;
        ::ioctl(master_, TIOCSWINSZ, &size);
        slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
        reader_ = std::thread([this] {
            char buffer[8192];
            while (!stop_) {
                pollfd ready{master_, POLLIN, 0};
                if (::poll(&ready, 1, 5) <= 0) continue;
                const ssize_t n = ::read(master_, buffer, sizeof buffer);
                if (n > 0) bytes_ += static_cast<std::size_t>(n);
            }
        });
    }
    ~CountingTerminal() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        if (slave_ >= 0) ::close(slave_);
        if (master_ >= 0) ::close(master_);
    }
    int slave() const { return slave_; }
    // The count once the terminal has been quiet for a moment (the pseudo-terminal hands the
    // bytes over asynchronously).
    std::size_t settled_bytes() {
        std::size_t seen = bytes_;
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            if (bytes_ == seen) return seen;
            seen = bytes_;
        }
    }

  private:
    int master_ = -1;
    int slave_ = -1;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> bytes_{0};
};

ConsoleChrome station_chrome() {
    ConsoleChrome chrome;
    chrome.menus = {"File", "General", "Windows", "Stats", "Help"};
    chrome.tabs = {{"PMS", "G4ABC-3", false}, {"TNC", "", true}, {"MON", "", false}};
    chrome.upper_panels = {{"Connected To: G4ABC", 0},
                           {"TX:01", 7},
                           {"ACK:02", 8},
                           {"RET:03", 8},
                           {"\x0E ON", 6},
                           {"", 6},
                           {"Spool: OFF  ", 14},
                           {"Printer: OFF", 14}};
    chrome.lower_panels = {{"", 0}, {"", 5}, {"", 4}, {"INS", 4}, {"12:00:00", 9}};
    return chrome;
}

// Text in many colours in every cell, the cursor in the input window.
void fill(Screen& screen) {
    for (int row = 0; row < screen.rows(); ++row)
        for (int column = 0; column < kScreenColumns; ++column)
            screen.set(row, column, static_cast<std::uint8_t>('A' + (row + column) % 26),
                       static_cast<std::uint8_t>(1 + (row * 7 + column) % 0x7F));
    screen.move_cursor(20, 10);
}

template <typename Change>
void measure(benchmark::State& state, Change change) {
    CountingTerminal terminal;
    auto console = make_curses_console(terminal.slave(), terminal.slave(), "xterm-256color");
    if (!console) {
        state.SkipWithError("the curses console cannot drive a pseudo-terminal here");
        return;
    }
    Screen screen;
    fill(screen);
    ConsoleChrome chrome = station_chrome();
    console->draw(screen, chrome);
    screen.take_changes();
    const std::size_t before = terminal.settled_bytes();
    long tick = 0;
    for (auto _ : state) {
        change(*console, chrome, ++tick);
        console->draw(screen, chrome);
    }
    const std::size_t sent = terminal.settled_bytes() - before;
    state.counters["bytes_per_draw"] =
        static_cast<double>(sent) / static_cast<double>(state.iterations());
    console->shutdown();
}

void BM_ClockTick(benchmark::State& state) {
    measure(state, [](Console&, ConsoleChrome& chrome, long tick) {
        char clock[16];
        std::snprintf(clock, sizeof clock, "%02ld:%02ld:%02ld", tick / 3600 % 24, tick / 60 % 60,
                      tick % 60);
        chrome.lower_panels.back().text = clock;
    });
}
BENCHMARK(BM_ClockTick);

void BM_FullRepaint(benchmark::State& state) {
    measure(state, [](Console& console, ConsoleChrome&, long) { console.invalidate(); });
}
BENCHMARK(BM_FullRepaint);

}  // namespace
