// Two real stations on one channel. Each korvax has a KISS TNC on its own pseudo-terminal and its
// terminal channel on standard input and output; the test is the cable between the two TNCs
// (it passes every byte across and reads the frames on the way) and the keyboard and screen of
// both operators.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ax25/compression.h"
#include "ax25/frame.h"
#include "kiss_test_support.h"
#include "platform/spawn.h"
#include "process_wait.h"
#include "pty.h"
#include "runtime/ini_keys.h"
#include "temp_dir.h"

extern char** environ;

namespace korvax::ax25 {
namespace {

using test_support::Pty;
using test_support::TempDir;
using test_support::wait_for_exit;
using testing::KissFrames;

// Every answer comes well within this, even in a sanitizer build; a received frame is answered
// after the response delay (RESPTIME 10: about a second).
constexpr auto kAnswerWait = std::chrono::seconds(10);

// Control characters shown as escapes, so that a failure message can be read.
std::string visible(std::string_view text) {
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

bool write_all(int fd, std::string_view bytes) {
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

// Where a station's text is read and how far the test has looked at it.
struct Screen {
    int fd = -1;
    std::string text;
    std::size_t seen = 0;  // end of the last text awaited
};

// One korvax with its terminal channel (channel 1) on pipes and its TNC on a pseudo-terminal.
struct Station {
    Station(const char* name, const char* call) : name(name), call(call) {}

    const char* name;
    const char* call;
    int mailbox_channels = 0;  // NumPMS; the terminal channel comes after them
    int node_pairs = 0;        // NumNode
    std::string home;
    Pty line;
    pid_t pid = -1;
    int keyboard = -1;
    Screen screen;   // standard output: what the channel receives
    Screen banners;  // standard error
    bool line_open = false;
    KissFrames decoder;
    std::vector<FrameRecord> sent;  // the frames it put on the line, in order

    void configure(const TempDir& dir) {
        home = dir.home() + name;
        const pid_t init = platform::start_program(std::string(KORVAX_PROGRAM) + " --init " + home);
        ASSERT_EQ(wait_for_exit(init, std::chrono::seconds(10)), 0);
        const std::string ini = home + "/korvax.ini";
        const std::string own = call;
        const std::string letter(1, name[0]);
        const std::pair<const char*, std::string> calls[] = {
            {"MyBBS", own},
            {"MyCall", own},
            {"MyAlias", "HOME" + letter},
            {"MyPMS", own + "-1"},
            {"MyPMSAlias", "MAIL" + letter},
            {"MyNode", own + "-7"},
            {"MyNodeAlias", "NODE" + letter},
        };
        for (const auto& [key, value] : calls) ASSERT_TRUE(write_key(ini, "Calls", key, value));
        ASSERT_TRUE(write_key(ini, "PMS", "Sysop", own));
        for (auto [key, value] : {std::pair{"NumPorts", "1"}, {"NumTNC", "1"}})
            ASSERT_TRUE(write_key(ini, "Ports", key, value));
        ASSERT_TRUE(write_key(ini, "Ports", "NumNode", std::to_string(node_pairs)));
        ASSERT_TRUE(write_key(ini, "Ports", "NumPMS", std::to_string(mailbox_channels)));
        ASSERT_TRUE(write_key(ini, "TNC", "Paclen", "128"));
        ASSERT_TRUE(line.ok());
        for (auto [key, value] : {std::pair{"Type", "K"},
                                  {"ComPort", "1"},
                                  {"Number", "1"},
                                  {"BaudRate", "9600"},
                                  {"WordLength", "8"},
                                  {"Parity", "N"},
                                  {"StopBits", "1"}})
            ASSERT_TRUE(write_key(ini, "Port1", key, value));
        ASSERT_TRUE(write_key(ini, "Port1", "Device", line.slave_path()));
    }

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
                                          "60"};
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
        screen.fd = output[0];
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

    ~Station() {
        close_keyboard();
        for (int fd : {screen.fd, banners.fd})
            if (fd >= 0) ::close(fd);
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            wait_for_exit(pid, std::chrono::seconds(5));
        }
    }
};

// The data of the I frames in the order of their send numbers, expanded where compressed; a
// frame sent again is taken once.
std::string data_stream(const std::vector<FrameRecord>& frames) {
    std::string stream;
    int next = 0;
    for (const FrameRecord& frame : frames) {
        if (!is_i_frame(frame.header.control) || send_sequence(frame.header.control) != next)
            continue;
        next = (next + 1) & 7;
        std::vector<std::uint8_t> data = frame.data;
        if (frame.header.pid == kPidCompressed) data = decompress_frame_data(frame.data).value();
        stream.append(data.begin(), data.end());
    }
    return stream;
}

const FrameRecord* i_frame_carrying(const std::vector<FrameRecord>& frames, std::string_view text) {
    for (const FrameRecord& frame : frames) {
        if (!is_i_frame(frame.header.control)) continue;
        std::vector<std::uint8_t> data = frame.data;
        if (frame.header.pid == kPidCompressed)
            data = decompress_frame_data(frame.data).value_or(std::vector<std::uint8_t>{});
        if (std::string_view(reinterpret_cast<const char*>(data.data()), data.size()) == text)
            return &frame;
    }
    return nullptr;
}

class TwoStationsTest : public ::testing::Test {
  protected:
    TempDir dir;
    Station a{"a", "G1AAA"};
    Station b{"b", "G2BBB"};
    struct sigaction previous_pipe_action {};

    void SetUp() override {
        b.mailbox_channels = 1;
        b.node_pairs = 1;
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, &previous_pipe_action);
        ASSERT_NO_FATAL_FAILURE(a.configure(dir));
        ASSERT_NO_FATAL_FAILURE(b.configure(dir));
        ASSERT_NO_FATAL_FAILURE(a.start());
        ASSERT_NO_FATAL_FAILURE(b.start());
        // The lines join only once both stations have opened theirs (and made them raw).
        ASSERT_TRUE(await(a, a.banners, "1 port(s) on 1 device(s)"));
        ASSERT_TRUE(await(b, b.banners, "1 port(s) on 1 device(s)"));
        a.line_open = b.line_open = true;
    }
    void TearDown() override { sigaction(SIGPIPE, &previous_pipe_action, nullptr); }

    // Moves whatever is ready: each station's screen and banners into the test, and each line's
    // bytes to the other station's line, noting the frames.
    void pump(int wait_ms) {
        std::vector<pollfd> ready;
        std::vector<std::function<void()>> actions;
        auto watch_screen = [&](Screen& screen) {
            if (screen.fd < 0) return;
            ready.push_back({screen.fd, POLLIN, 0});
            actions.push_back([&screen] {
                char buffer[4096];
                const ssize_t n = ::read(screen.fd, buffer, sizeof buffer);
                if (n > 0) {
                    screen.text.append(buffer, static_cast<std::size_t>(n));
                } else if (n == 0 || errno != EAGAIN) {
                    ::close(screen.fd);
                    screen.fd = -1;
                }
            });
        };
        auto watch_line = [&](Station& from, Station& to) {
            if (!from.line_open) return;
            ready.push_back({from.line.master(), POLLIN, 0});
            actions.push_back([&from, &to] {
                std::uint8_t buffer[4096];
                const ssize_t n = ::read(from.line.master(), buffer, sizeof buffer);
                if (n <= 0) {
                    if (n == 0 || errno != EAGAIN) from.line_open = false;
                    return;
                }
                const std::span<const std::uint8_t> bytes(buffer, static_cast<std::size_t>(n));
                if (to.line_open)
                    write_all(
                        to.line.master(),
                        std::string_view(reinterpret_cast<const char*>(buffer), bytes.size()));
                for (FrameRecord& frame : from.decoder.feed(bytes))
                    from.sent.push_back(std::move(frame));
            });
        };
        for (Station* station : {&a, &b}) {
            watch_screen(station->screen);
            watch_screen(station->banners);
        }
        watch_line(a, b);
        watch_line(b, a);
        if (::poll(ready.data(), ready.size(), wait_ms) <= 0) return;
        for (std::size_t i = 0; i < ready.size(); ++i)
            if (ready[i].revents != 0) actions[i]();
    }

    // Waits until the text appears on the screen after the last text awaited there.
    ::testing::AssertionResult await(Station& station, Screen& screen, std::string_view text) {
        const auto give_up = std::chrono::steady_clock::now() + kAnswerWait;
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
            pump(50);
        }
    }
    ::testing::AssertionResult await(Station& station, std::string_view text) {
        return await(station, station.screen, text);
    }

    std::string transcript() const {
        std::string out;
        for (const Station* station : {&a, &b}) {
            out += std::string("--- station ") + station->name + " screen:\n" +
                   visible(station->screen.text) + "\n--- station " + station->name +
                   " standard error:\n" + station->banners.text +
                   "--- frames it sent: " + std::to_string(station->sent.size()) + "\n";
        }
        return out;
    }

    // SIGTERM ends a station in order; what it still writes is read to the end.
    void stop(Station& station) {
        ASSERT_EQ(::kill(station.pid, SIGTERM), 0);
        EXPECT_EQ(wait_for_exit(station.pid, std::chrono::seconds(10)), 0) << transcript();
        station.pid = -1;
        station.line_open = false;
        const auto give_up = std::chrono::steady_clock::now() + kAnswerWait;
        while ((station.screen.fd >= 0 || station.banners.fd >= 0) &&
               std::chrono::steady_clock::now() < give_up)
            pump(100);
    }
};

TEST_F(TwoStationsTest, ConnectTalkCompressGoTransparentAndDisconnect) {
    const std::string ctrl_c(1, '\x03');  // COMMAND
    // Connect: B's terminal channel takes the call (CONOK is on), both go to converse mode.
    a.type("c G2BBB\n");
    ASSERT_TRUE(await(a, "\r*** CONNECTED to G2BBB\r"));
    ASSERT_TRUE(await(b, "\r*** CONNECTED to G1AAA\r"));
    ASSERT_FALSE(a.sent.empty());
    EXPECT_EQ(frame_kind(a.sent.front().header.control), kSABM);
    EXPECT_EQ(field_to_text(a.sent.front().header.source), "G1AAA");
    EXPECT_EQ(field_to_text(a.sent.front().header.destination), "G2BBB");
    ASSERT_FALSE(b.sent.empty());
    EXPECT_EQ(frame_kind(b.sent.front().header.control), kUA);

    // Converse: a line goes out as it ends.
    a.type("hello from A\n");
    ASSERT_TRUE(await(b, "hello from A\r"));
    b.type("hello from B\n");
    ASSERT_TRUE(await(a, "hello from B\r"));

    // Compression: A turns it on, B follows as the first compressed frame arrives.
    const std::string long_a(100, 'a');
    std::string long_b;
    while (long_b.size() < 100) long_b += "abc";
    a.type(ctrl_c);
    ASSERT_TRUE(await(a, "cmd:"));
    a.type("COMPRESS ON\n");
    ASSERT_TRUE(await(a, "COMPRESS was OFF\r"));
    a.type("k\n" + long_a + "\n");
    ASSERT_TRUE(await(b, long_a + "\r"));
    const FrameRecord* packed = i_frame_carrying(a.sent, long_a + "\r");
    ASSERT_NE(packed, nullptr) << transcript();
    EXPECT_EQ(packed->header.pid, kPidCompressed);
    EXPECT_LT(packed->data.size(), long_a.size());

    b.type(ctrl_c + "COMPRESS\n");
    ASSERT_TRUE(await(b, "COMPRESS ON\r"));
    b.type("k\n" + long_b + "\n");
    ASSERT_TRUE(await(a, long_b + "\r"));
    packed = i_frame_carrying(b.sent, long_b + "\r");
    ASSERT_NE(packed, nullptr) << transcript();
    EXPECT_EQ(packed->header.pid, kPidCompressed);

    // Transparent mode: a single Ctrl-C is data; three at the start of a packet are the way
    // back to command mode and never leave the station.
    a.type(ctrl_c);
    ASSERT_TRUE(await(a, "cmd:"));
    a.type("trans\nx\x03y\n");
    ASSERT_TRUE(await(b, "x\x03y\r"));
    a.type(ctrl_c + ctrl_c + ctrl_c);
    ASSERT_TRUE(await(a, "cmd:"));

    // Disconnect from command mode; both ends see the link end.
    a.type("d\n");
    ASSERT_TRUE(await(a, "\r*** DISCONNECTED\r"));
    ASSERT_TRUE(await(b, "\r*** DISCONNECTED\r"));
    ASSERT_FALSE(a.sent.empty());
    EXPECT_EQ(frame_kind(a.sent.back().header.control), kDISC);
    EXPECT_EQ(frame_kind(b.sent.back().header.control), kUA);

    stop(a);
    stop(b);

    // All A put into I frames is what was typed in converse and transparent mode, once each.
    EXPECT_EQ(visible(data_stream(a.sent)), visible("hello from A\r" + long_a + "\r" + "x\x03y\r"));
    const std::string from_b = data_stream(b.sent);
    EXPECT_TRUE(from_b.ends_with("hello from B\r" + long_b + "\r")) << visible(from_b);
    // Only the Ctrl-C sent as data reached B's screen.
    EXPECT_EQ(std::count(b.screen.text.begin(), b.screen.text.end(), '\x03'), 1) << transcript();
    for (const Station* station : {&a, &b}) {
        // Lines typed together with CONVERS or TRANS went over the link, none to the
        // command interpreter.
        EXPECT_EQ(station->screen.text.find("?EH"), std::string::npos) << transcript();
        // Standard output carries the channel alone.
        EXPECT_EQ(station->screen.text.find("KORVAX stopped"), std::string::npos)
            << station->name << "\n"
            << transcript();
        EXPECT_NE(station->banners.text.find("KORVAX stopped."), std::string::npos)
            << station->name << "\n"
            << transcript();
    }
}

// A caller on the air logs on to the other station's mailbox (MyPMS, its call with -1): the
// system identifier, the greeting, the name question asked again for a name too short, the
// prompt, and B logs off and ends the link.
TEST_F(TwoStationsTest, ACallerLogsOnToTheMailboxAndLogsOffWithB) {
    a.type("c G2BBB-1\n");
    ASSERT_TRUE(await(a, "\r*** CONNECTED to G2BBB-1\r"));
    ASSERT_TRUE(await(a, "[KORVAX-2.00-BFHM$]\r\r"));
    ASSERT_TRUE(await(a, "\rWelcome G1AAA to KORVAX\r"));
    ASSERT_TRUE(await(a, "\rYou are a new user so please tell me your name >\r"));
    a.type("Al\n");
    ASSERT_TRUE(await(a, "\rYou are a new user so please tell me your name >\r"));
    a.type("Alan\n");
    ASSERT_TRUE(await(a, "\r>\r"));
    a.type("B\n");
    ASSERT_TRUE(await(a, "\r*** DISCONNECTED\r"));
    stop(a);
    stop(b);
    const std::string log = dir.read("b/pms/pms.log");
    EXPECT_NE(log.find("G1AAA - Logon by G1AAA (Alan)\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("G1AAA - Logged off\r\n"), std::string::npos) << log;
    // One user of 75 bytes, not the sysop: the sysop's call is G2BBB.
    const std::string users = dir.read("b/pms/pms.usr");
    ASSERT_EQ(users.size(), 75u);
    EXPECT_EQ(users.substr(0, 6), std::string("G1AAA\0", 6));
    EXPECT_EQ(users[49] & 1, 0);
}

// The node of the real program: its greeting from the sample station, the users list, the
// conference and back, the mailbox and back, and the farewell.
TEST_F(TwoStationsTest, ACallerUsesTheNodeTheConferenceAndTheMailboxBehindIt) {
    a.type("resptime 0\nc G2BBB-7\n");
    ASSERT_TRUE(await(a, "\r*** CONNECTED to G2BBB-7\r"));
    ASSERT_TRUE(await(a, "Welcome to the KORVAX node.\r"));
    a.type("u\n");
    ASSERT_TRUE(await(a, "Channel 0 : (0):G1AAA     on Node\r"));
    a.type("conf\n");
    ASSERT_TRUE(await(a, "Welcome to the conference."));
    a.type("/who\n");
    ASSERT_TRUE(await(a, "User G1AAA  on channel 0\r"));
    a.type("/bye\n");
    ASSERT_TRUE(await(a, "Returned to node\r"));
    a.type("pms\n");
    ASSERT_TRUE(await(a, "\rYou are a new user so please tell me your name >\r"));
    a.type("Alan\n");
    ASSERT_TRUE(await(a, "\r>\r"));
    a.type("B\n");  // leaves the mailbox, not the node
    ASSERT_TRUE(await(a, "Returned to node\r"));
    a.type("b\n");
    ASSERT_TRUE(await(a, "73, thanks for calling.\r"));
    ASSERT_TRUE(await(a, "\r*** DISCONNECTED\r"));
    stop(a);
    stop(b);
    const std::string log = dir.read("b/pms/pms.log");
    EXPECT_NE(log.find("G1AAA - Logon by G1AAA (Alan)\r\n"), std::string::npos) << log;
}

// Over the air, a caller sends the sysop a message, finds it in the list, reads it and kills
// it; the message file is on the mailbox's disk with its routing line.
TEST_F(TwoStationsTest, ACallerSendsListsReadsAndKillsAMessage) {
    a.type("resptime 0\nc G2BBB-1\n");
    ASSERT_TRUE(await(a, "\rYou are a new user so please tell me your name >\r"));
    a.type("Alan\n");
    ASSERT_TRUE(await(a, "\r>\r"));
    a.type("S G2BBB\n");
    ASSERT_TRUE(await(a, "Subject:"));
    a.type("Sked on Sunday\n");
    ASSERT_TRUE(await(a, "\rEnter Text - Ctrl Z or /ex to end\r"));
    a.type("Hello, 14.230 at 10 UTC?\n73 Alan\n/ex\n");
    ASSERT_TRUE(await(a, "\rMessage 1 saved\r"));
    a.type("L\n");
    ASSERT_TRUE(await(a, "Sked on Sunday\r"));
    a.type("R 1\n");
    ASSERT_TRUE(await(a, "Subject : Sked on Sunday\r"));
    ASSERT_TRUE(await(a, "Hello, 14.230 at 10 UTC?\r73 Alan\r"));
    a.type("K 1\n");
    ASSERT_TRUE(await(a, "\rMessage 1 killed\r"));
    a.type("B\n");
    ASSERT_TRUE(await(a, "\r*** DISCONNECTED\r"));
    stop(a);
    stop(b);
    const std::string message = dir.read("b/pms/mail/msg00001.txt");
    EXPECT_EQ(message.rfind("R:", 0), 0u) << visible(message);
    EXPECT_NE(message.find("\r\nHello, 14.230 at 10 UTC?\r\n73 Alan\r\n\x1a"), std::string::npos)
        << visible(message);
}

}  // namespace
}  // namespace korvax::ax25
