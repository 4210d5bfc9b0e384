// The real korvax with a terminal channel on standard input and output: behind a pipe that
// nobody reads, and on a terminal, where it behaves like a TNC's serial line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ax25/frame.h"
#include "kiss_test_support.h"
#include "platform/spawn.h"
#include "process_wait.h"
#include "pty.h"
#include "runtime/ini_keys.h"
#include "temp_dir.h"
#include "test_calls.h"

extern char** environ;

namespace korvax::ax25 {
namespace {

using test_support::Bytes;
using test_support::Pty;
using test_support::TempDir;
using test_support::wait_for_exit;
using testing::call;
using testing::kiss_encode;
using testing::KissFrames;

constexpr auto kWait = std::chrono::seconds(10);

// Polls `done` every 20 ms until it holds or the wait is over.
template <typename Condition>
bool eventually(Condition done) {
    const auto give_up = std::chrono::steady_clock::now() + kWait;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Writes what the descriptor takes now; the rest is dropped.
void type(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Reads what is waiting, for at most a moment.
std::string read_waiting(int fd) {
    std::string text;
    pollfd ready{fd, POLLIN, 0};
    while (::poll(&ready, 1, 50) > 0 && (ready.revents & POLLIN) != 0) {
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// A station whose KISS TNC is a pseudo-terminal the test plays, with channel 3 (the first
// terminal channel after the two mailbox channels) on standard input and output.
class StdioChannelProcessTest : public ::testing::Test {
  protected:
    TempDir dir;
    std::string station = dir.home() + "station";
    Pty tnc;
    pid_t korvax = -1;

    void SetUp() override {
        const pid_t init =
            platform::start_program(std::string(KORVAX_PROGRAM) + " --init " + station);
        ASSERT_EQ(wait_for_exit(init, kWait), 0);
        ASSERT_TRUE(tnc.ok());
        for (auto [key, value] : {std::pair{"Type", "K"},
                                  {"ComPort", "1"},
                                  {"Number", "1"},
                                  {"BaudRate", "9600"},
                                  {"WordLength", "8"},
                                  {"Parity", "N"},
                                  {"StopBits", "1"}})
            ASSERT_TRUE(write_key(station + "/korvax.ini", "Port1", key, value));
        ASSERT_TRUE(write_key(station + "/korvax.ini", "Port1", "Device", tnc.slave_path()));
    }
    void TearDown() override {
        if (korvax > 0) {
            ::kill(korvax, SIGKILL);
            wait_for_exit(korvax, kWait);
        }
    }
    // Standard input and output are `input` and `output`; standard error goes to a file. With
    // `terminal`, the program gets a session of its own whose controlling terminal is
    // `terminal_path`, opened as its standard input and output.
    void start(int input, int output, const std::string& terminal_path = "") {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        if (terminal_path.empty()) {
            posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
            posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
        } else {
            posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
            posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, terminal_path.c_str(), O_RDWR,
                                             0);
            posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDOUT_FILENO);
        }
        const std::string errors = dir.file("errors.txt");
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::string program = KORVAX_PROGRAM;
        std::vector<std::string> words = {program, "--home", station, "--stdio-channel", "3"};
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        ASSERT_EQ(
            posix_spawn(&korvax, program.c_str(), &actions, &attributes, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ASSERT_TRUE(eventually([&] { return errors_text().find("port(s)") != std::string::npos; }))
            << errors_text();
    }
    std::string errors_text() const { return dir.read("errors.txt"); }
    // The station ends in order and says so.
    void expect_stopped() {
        EXPECT_EQ(wait_for_exit(korvax, kWait), 0);
        korvax = -1;
        EXPECT_NE(errors_text().find("KORVAX stopped."), std::string::npos) << errors_text();
    }
};

// A SABM to the mailbox's call: the link layer answers it with UA.
Bytes sabm_to_mailbox() {
    FrameHeader header;
    header.destination = call("N0CALL-1");
    header.source = call("G8XYZ");
    header.control = kSABM | kPollFinal;
    header.command_response = kCommand;
    return build_raw_frame(header, {}, 0).bytes;
}

// Nobody reads standard output: the channel waits for its reader, the station does not. The
// other channels are still served, the text that waited is all there once it is read, and
// SIGTERM ends the station in order.
TEST_F(StdioChannelProcessTest, OutputNobodyReadsHoldsOnlyItsChannel) {
    std::array<int, 2> input{}, output{};
    ASSERT_EQ(::pipe2(input.data(), O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(output.data(), O_CLOEXEC), 0);
    ::fcntl(output[0], F_SETPIPE_SZ, 4096);
    ::fcntl(input[1], F_SETFL, O_NONBLOCK);
    start(input[0], output[1]);
    ::close(input[0]);
    ::close(output[1]);

    // Each line is echoed and answered with the call: far more than the pipe holds.
    constexpr int kLines = 400;
    std::string lines;
    for (int i = 0; i < kLines; ++i) lines += "MYCALL\n";
    type(input[1], lines);
    // A write that does not fit whole leaves the last bytes of the pipe unused.
    constexpr int kNearlyFull = 3072;
    int queued = 0;
    ASSERT_TRUE(eventually(
        [&] { return ::ioctl(output[0], FIONREAD, &queued) == 0 && queued >= kNearlyFull; }));

    KissFrames frames;
    tnc.write(kiss_encode(sabm_to_mailbox()));
    const auto answer = frames.take(1, 5000, [&] { return tnc.read(1, 50); });
    // The UA, and the mailbox's greeting may follow it at once.
    ASSERT_GE(answer.size(), 1u) << "the station stood still with its standard output";
    EXPECT_EQ(answer[0].header.control, kUA | kPollFinal);

    std::string text;
    auto answers = [&] {
        std::size_t count = 0;
        for (auto at = text.find("N0CALL\r"); at != std::string::npos;
             at = text.find("N0CALL\r", at + 1))
            ++count;
        return count;
    };
    ASSERT_TRUE(eventually([&] {
        text += read_waiting(output[0]);
        return answers() >= static_cast<std::size_t>(kLines);
    })) << answers();

    type(input[1], lines);
    ASSERT_TRUE(eventually(
        [&] { return ::ioctl(output[0], FIONREAD, &queued) == 0 && queued >= kNearlyFull; }));
    ::kill(korvax, SIGTERM);
    expect_stopped();
    ::close(input[1]);
    ::close(output[0]);
}

// On a terminal the channel gets every key as typed, Ctrl-C included, as on a TNC's serial
// line; Ctrl-\ ends the station, and the terminal gets its settings back.
TEST_F(StdioChannelProcessTest, OnATerminalCtrlCReachesTheChannelAndTheSettingsComeBack) {
    Pty terminal;
    ASSERT_TRUE(terminal.ok());
    const int watcher = ::open(terminal.slave_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(watcher, 0);
    termios before{};
    ASSERT_EQ(::tcgetattr(watcher, &before), 0);
    ASSERT_NE(before.c_lflag & ICANON, 0u);
    start(-1, -1, terminal.slave_path());
    EXPECT_NE(errors_text().find("Ctrl-\\"), std::string::npos) << errors_text();

    termios running{};
    ASSERT_TRUE(eventually(
        [&] { return ::tcgetattr(watcher, &running) == 0 && (running.c_lflag & ICANON) == 0; }));
    EXPECT_EQ(running.c_lflag & (ISIG | ECHO), 0u);

    std::string screen;
    auto seen = [&](std::string_view what) {
        return eventually([&] {
            const Bytes got = terminal.read(1, 50);
            screen.append(got.begin(), got.end());
            return screen.find(what) != std::string::npos;
        });
    };
    // A carriage return ends the line; the TNC's carriage returns reach the terminal as new
    // lines.
    terminal.write({'M', 'Y', 'C', 'A', 'L', 'L', '\r'});
    ASSERT_TRUE(seen("cmd:")) << screen;
    const auto answer = screen.find("N0CALL\r");
    ASSERT_NE(answer, std::string::npos) << screen;
    EXPECT_NE(screen.find('\n', answer), std::string::npos) << screen;
    // Transparent mode, then three Ctrl-C at the start of a packet: back to the prompt.
    screen.clear();
    terminal.write({'T', 'R', 'A', 'N', 'S', '\r', 0x03, 0x03, 0x03});
    EXPECT_TRUE(seen("cmd:")) << screen;

    terminal.write({0x1C});
    expect_stopped();
    termios after{};
    ASSERT_EQ(::tcgetattr(watcher, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    ::close(watcher);
}

}  // namespace
}  // namespace korvax::ax25
