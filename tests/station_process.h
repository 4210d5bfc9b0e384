// Real stations run by a test. Each korvax has its terminal channel on pipes and a KISS TNC on
// a pseudo-terminal of its own; the test is the cable between two such TNC lines (it passes
// every byte across and reads the frames on the way) and the keyboard and screen of both
// operators.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ax25/frame.h"
#include "kiss_test_support.h"
#include "platform/spawn.h"
#include "process_wait.h"
#include "pty.h"
#include "runtime/ini_keys.h"
#include "temp_dir.h"

extern char** environ;

namespace korvax::test_support {

// Control characters shown as escapes, so that a failure message can be read.
inline std::string visible(std::string_view text) {
    std::string out;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\r') {
            out += "\\r\n";
        } else if (byte < 0x20 || byte >= 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02X", byte);
            out += escape;
        } else {
            out += c;
        }
    }
    return out;
}

// A non-blocking descriptor that is full is given a second to make room.
inline bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd room{fd, POLLOUT, 0};
            if (::poll(&room, 1, 1000) <= 0) return false;
            continue;
        }
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// A station's calls, made from its own call and the first letter of its name, so that two
// stations in one test never share one: the mailbox has the call with -1, the node with -7.
inline void write_station_calls(const std::string& ini, const std::string& name,
                                const std::string& call) {
    const std::string letter(1, name[0]);
    const std::pair<const char*, std::string> calls[] = {
        {"MyBBS", call},
        {"MyCall", call},
        {"MyAlias", "HOME" + letter},
        {"MyPMS", call + "-1"},
        {"MyPMSAlias", "MAIL" + letter},
        {"MyNode", call + "-7"},
        {"MyNodeAlias", "NODE" + letter},
    };
    for (const auto& [key, value] : calls) ASSERT_TRUE(write_key(ini, "Calls", key, value));
}

// One radio port on one TNC; the terminal channel comes after the mailbox and node channels.
inline void write_ports(const std::string& ini, int mailbox_channels, int node_pairs) {
    for (auto [key, value] : {std::pair{"NumPorts", "1"}, {"NumTNC", "1"}})
        ASSERT_TRUE(write_key(ini, "Ports", key, value));
    ASSERT_TRUE(write_key(ini, "Ports", "NumNode", std::to_string(node_pairs)));
    ASSERT_TRUE(write_key(ini, "Ports", "NumPMS", std::to_string(mailbox_channels)));
}

// Port 1: a KISS TNC on the serial line `device`.
inline void write_kiss_port(const std::string& ini, const std::string& device) {
    for (auto [key, value] : {std::pair{"Type", "K"},
                              {"ComPort", "1"},
                              {"Number", "1"},
                              {"BaudRate", "9600"},
                              {"WordLength", "8"},
                              {"Parity", "N"},
                              {"StopBits", "1"}})
        ASSERT_TRUE(write_key(ini, "Port1", key, value));
    ASSERT_TRUE(write_key(ini, "Port1", "Device", device));
}

// Where a station's text is read and how far the test has looked at it.
struct Screen {
    int fd = -1;
    std::string text;
    std::size_t seen = 0;  // end of the last text awaited

    // Takes what is there to read; the end of the output, or an error, closes it.
    void read_ready() {
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EAGAIN) {
            close();
        }
    }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// One korvax with its terminal channel on pipes and its TNC on a pseudo-terminal. It can be
// started again on the same directory and line once its program has gone.
struct Station {
    Station(const char* name, const char* call) : name(name), call(call) {}
    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;
    ~Station() {
        close_keyboard();
        screen.close();
        banners.close();
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            wait_for_exit(pid, std::chrono::seconds(5));
        }
    }

    const char* name;
    const char* call;
    int mailbox_channels = 0;  // NumPMS; the terminal channel comes after them
    int node_pairs = 0;        // NumNode
    int run_for_seconds = 60;  // a station the test loses ends by itself
    std::vector<std::string> extra_arguments;  // after the usual ones, e.g. --script NAME
    std::string home;
    Pty line;
    pid_t pid = -1;
    int keyboard = -1;
    Screen screen;           // standard output: what the channel receives
    Screen banners;          // standard error
    bool line_open = false;  // the cable passes bytes to and from the line
    // While set, the cable reads nothing of what the station sends: it stays in the line, as
    // with a TNC that takes no more. Bytes for the station still reach it.
    bool line_held = false;
    // Frames of this station for which it answers true never reach the other line, as on a
    // lossy channel. The cable then passes the frames one by one instead of the bytes.
    std::function<bool(const ax25::FrameRecord&)> lose;
    ax25::testing::KissFrames decoder;
    std::vector<ax25::FrameRecord> sent;  // the frames it put on the line, in order

    // A station of its own in `dir`/`name`, its sysop the station's own call.
    void configure(const TempDir& dir) {
        home = dir.home() + name;
        const pid_t init = platform::start_program(std::string(KORVAX_PROGRAM) + " --init " + home);
        ASSERT_EQ(wait_for_exit(init, std::chrono::seconds(10)), 0);
        const std::string ini = home + "/korvax.ini";
        ASSERT_NO_FATAL_FAILURE(write_station_calls(ini, name, call));
        ASSERT_TRUE(write_key(ini, "PMS", "Sysop", call));
        ASSERT_NO_FATAL_FAILURE(write_ports(ini, mailbox_channels, node_pairs));
        ASSERT_TRUE(write_key(ini, "TNC", "Paclen", "128"));
        ASSERT_TRUE(line.ok());
        ASSERT_NO_FATAL_FAILURE(write_kiss_port(ini, line.slave_path()));
    }

    // Each start shows a fresh screen.
    void start() {
        std::array<int, 2> input{}, output{}, errors{};
        ASSERT_EQ(::pipe2(input.data(), O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(output.data(), O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(errors.data(), O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, errors[1], STDERR_FILENO);
        // The test ignores SIGPIPE; the station starts as any program would.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
        std::string program = KORVAX_PROGRAM;
        std::vector<std::string> words = {program,
                                          "--home",
                                          home,
                                          "--headless",
                                          "--stdio-channel",
                                          std::to_string(mailbox_channels + 1),
                                          "--run-for",
                                          std::to_string(run_for_seconds)};
        words.insert(words.end(), extra_arguments.begin(), extra_arguments.end());
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        const int failed =
            posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(input[0]);
        ::close(output[1]);
        ::close(errors[1]);
        keyboard = input[1];
        screen = Screen{};
        screen.fd = output[0];
        banners = Screen{};
        banners.fd = errors[0];
        ::fcntl(screen.fd, F_SETFL, O_NONBLOCK);
        ::fcntl(banners.fd, F_SETFL, O_NONBLOCK);
        ASSERT_EQ(failed, 0) << "cannot start " << program;
    }

    // A line feed counts as the carriage return that ends a line.
    void type(std::string_view text) const { ASSERT_TRUE(write_all(keyboard, text)) << name; }

    void close_keyboard() {
        if (keyboard >= 0) ::close(keyboard);
        keyboard = -1;
    }

    // Its screen (the last `tail` characters of it, if given), its standard error and how many
    // frames it sent, for a failure message.
    std::string transcript(std::size_t tail = std::string::npos) const {
        const bool cut = screen.text.size() > tail;
        const std::string shown = cut ? screen.text.substr(screen.text.size() - tail) : screen.text;
        std::string out;
        out.append("--- station ").append(name).append(cut ? " screen (end):\n" : " screen:\n");
        out.append(visible(shown)).append("\n--- station ").append(name);
        out.append(" standard error:\n").append(banners.text);
        out.append("--- frames it sent: ").append(std::to_string(sent.size())).append("\n");
        return out;
    }
};

// A test that writes to a station must not die with it: SIGPIPE is ignored while this lives.
class IgnoreSigpipe {
  public:
    IgnoreSigpipe() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, &previous_);
    }
    ~IgnoreSigpipe() { sigaction(SIGPIPE, &previous_, nullptr); }
    IgnoreSigpipe(const IgnoreSigpipe&) = delete;
    IgnoreSigpipe& operator=(const IgnoreSigpipe&) = delete;

  private:
    struct sigaction previous_ {};
};

// The cable between two stations' TNC lines, and the test's eyes on their screens. A line
// takes part while its station's `line_open` is set.
class Cable {
  public:
    struct Timing {
        std::chrono::seconds answer_wait;  // the longest an awaited text may take
        int step_ms;                       // how long each look waits for something to move
        std::size_t screen_tail = std::string::npos;  // how much of a screen a failure shows
    };

    Cable(Station& a, Station& b, Timing timing) : a_(a), b_(b), timing_(timing) {}

    // Moves whatever is ready: each station's screen and banners into the test, and each line's
    // bytes to the other station's line, noting the frames.
    void pump(int wait_ms) {
        std::vector<pollfd> ready;
        std::vector<std::function<void()>> actions;
        auto watch_screen = [&](Screen& screen) {
            if (screen.fd < 0) return;
            ready.push_back({screen.fd, POLLIN, 0});
            actions.push_back([&screen] { screen.read_ready(); });
        };
        auto watch_line = [&](Station& from, Station& to) {
            if (!from.line_open || from.line_held) return;
            ready.push_back({from.line.master(), POLLIN, 0});
            actions.push_back([&from, &to] {
                std::uint8_t buffer[4096];
                const ssize_t n = ::read(from.line.master(), buffer, sizeof buffer);
                if (n <= 0) {
                    if (n == 0 || errno != EAGAIN) from.line_open = false;
                    return;
                }
                const std::span<const std::uint8_t> bytes(buffer, static_cast<std::size_t>(n));
                if (to.line_open && !from.lose)
                    write_all(
                        to.line.master(),
                        std::string_view(reinterpret_cast<const char*>(buffer), bytes.size()));
                for (ax25::FrameRecord& frame : from.decoder.feed(bytes)) {
                    if (to.line_open && from.lose && !from.lose(frame)) {
                        const ax25::RawFrame raw = ax25::build_raw_frame(
                            frame.header, std::span<const std::uint8_t>(frame.data), 0);
                        const ax25::testing::KissBytes kiss = ax25::testing::kiss_encode(raw.bytes);
                        write_all(to.line.master(),
                                  std::string_view(reinterpret_cast<const char*>(kiss.data()),
                                                   kiss.size()));
                    }
                    from.sent.push_back(std::move(frame));
                }
            });
        };
        for (Station* station : {&a_, &b_}) {
            watch_screen(station->screen);
            watch_screen(station->banners);
        }
        watch_line(a_, b_);
        watch_line(b_, a_);
        if (::poll(ready.data(), ready.size(), wait_ms) <= 0) return;
        for (std::size_t i = 0; i < ready.size(); ++i)
            if (ready[i].revents != 0) actions[i]();
    }

    // Sets up and starts both stations, and joins their lines once both have opened them (and
    // made them raw): a line not yet open would echo what it is sent.
    void start_both(const TempDir& dir) {
        ASSERT_NO_FATAL_FAILURE(a_.configure(dir));
        ASSERT_NO_FATAL_FAILURE(b_.configure(dir));
        ASSERT_NO_FATAL_FAILURE(a_.start());
        ASSERT_NO_FATAL_FAILURE(b_.start());
        ASSERT_TRUE(await(a_, a_.banners, "1 port(s) on 1 device(s)"));
        ASSERT_TRUE(await(b_, b_.banners, "1 port(s) on 1 device(s)"));
        a_.line_open = b_.line_open = true;
    }

    // Waits until the text appears on the screen after the last text awaited there.
    ::testing::AssertionResult await(const Station& station, Screen& screen,
                                     std::string_view text) {
        const auto give_up = std::chrono::steady_clock::now() + timing_.answer_wait;
        for (;;) {
            const std::size_t at = screen.text.find(text, screen.seen);
            if (at != std::string::npos) {
                screen.seen = at + text.size();
                return ::testing::AssertionSuccess();
            }
            if (std::chrono::steady_clock::now() > give_up)
                return ::testing::AssertionFailure()
                       << "station " << station.name << " never showed \"" << visible(text)
                       << "\"\n"
                       << transcript();
            pump(timing_.step_ms);
        }
    }

    std::string transcript() const {
        return a_.transcript(timing_.screen_tail) + b_.transcript(timing_.screen_tail);
    }

  private:
    Station& a_;
    Station& b_;
    Timing timing_;
};

}  // namespace korvax::test_support
