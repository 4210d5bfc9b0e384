// The sysop opens every box, menu and list of the console in turn while another station streams
// numbered lines to his terminal channel for two minutes. Nothing he has open may stop the
// station: the link stays up, every line arrives in order, and the station sleeps while the box
// waits for him. Station A runs its full console in tmux; station B is a headless station whose
// terminal channel is on pipes, so that the test types the stream into it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pty.h"
#include "station_process.h"
#include "temp_dir.h"
#include "tmux_session.h"

namespace korvax {
namespace {

using namespace std::chrono_literals;
using test_support::ends_through_exit_question;
using test_support::have_tmux;
using test_support::Pty;
using test_support::run_command;
using test_support::station_command;
using test_support::TempDir;
using test_support::TmuxSession;
using test_support::write_all;

constexpr int kTerminalRows = 24;
constexpr const char* kTmuxName = "boxes";
constexpr const char* kChannelTitle = " Terminal Driver Port 1 ";
// How long each box stays open; the nine of them make the two minutes of the stream.
constexpr auto kBoxOpen = 12s;
constexpr auto kLineEvery = 50ms;  // about 1200 bytes a second, a fast radio link
// A box that waits must let the station sleep; a busy loop takes a whole core.
constexpr double kMostCpuWhileOpen = 0.25;

// A station at the console: its keyboard and screen are tmux's.
struct ConsoleStation {
    TempDir home;
    Pty line;
    std::unique_ptr<TmuxSession> tmux;

    void configure() {
        ASSERT_TRUE(test_support::init_station(KORVAX_PROGRAM, home.home()));
        ASSERT_TRUE(line.ok());
        const std::string ini = home.file("korvax.ini");
        ASSERT_NO_FATAL_FAILURE(test_support::write_station_calls(ini, "a", "G1AAA"));
        ASSERT_NO_FATAL_FAILURE(test_support::write_ports(ini, 0, 0));
        ASSERT_NO_FATAL_FAILURE(test_support::write_kiss_port(ini, line.slave_path()));
    }

    // The korvax that tmux's shell runs.
    pid_t program_pid() const {
        const std::string pane =
            run_command("tmux -L korvax-test-" + std::to_string(::getpid()) + "-" + kTmuxName +
                        " -f /dev/null list-panes -t station -F '#{pane_pid}'");
        const pid_t shell = static_cast<pid_t>(std::atol(pane.c_str()));
        DIR* proc = ::opendir("/proc");
        if (proc == nullptr) return -1;
        pid_t found = -1;
        while (dirent* entry = ::readdir(proc)) {
            const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
            if (pid <= 0) continue;
            std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
            std::string text((std::istreambuf_iterator<char>(stat)), {});
            const std::size_t close = text.rfind(')');
            if (close == std::string::npos || text.find("(korvax)") == std::string::npos) continue;
            std::istringstream rest(text.substr(close + 2));
            char state;
            pid_t parent;
            rest >> state >> parent;
            if (parent == shell) found = pid;
        }
        ::closedir(proc);
        return found;
    }

    long captured_bytes() const {
        struct stat info {};
        return ::stat(home.file("stream.txt").c_str(), &info) == 0 ? static_cast<long>(info.st_size)
                                                                   : 0;
    }
};

// The processor time a process has used, user and system, in seconds.
double cpu_seconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 13; ++i) rest >> field;  // state ... cmajflt
    unsigned long user = 0, system = 0;
    rest >> user >> system;
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string numbered_line(int n) {
    char text[80];
    std::snprintf(text, sizeof text, "%05d the quick brown fox jumps over the lazy dog %05d\r", n,
                  n);
    return text;
}

// The radio between the two TNC lines, B's screen, and B's typist, beside the test.
class Air {
  public:
    Air(int a_line, test_support::Station& b) : a_line_(a_line), b_(b) {
        ::fcntl(b_.keyboard, F_SETFL, ::fcntl(b_.keyboard, F_GETFL) | O_NONBLOCK);
        thread_ = std::thread([this] { run(); });
    }
    ~Air() {
        stop_ = true;
        thread_.join();
    }
    Air(const Air&) = delete;
    Air& operator=(const Air&) = delete;

    void type_to_b(const std::string& text) {
        const std::lock_guard lock(mutex_);
        typing_ += text;
    }
    std::string b_output() {
        const std::lock_guard lock(mutex_);
        return b_output_;
    }
    ::testing::AssertionResult b_shows(const std::string& text) {
        const auto give_up = std::chrono::steady_clock::now() + test_support::kScreenWait;
        while (std::chrono::steady_clock::now() < give_up) {
            if (b_output().find(text) != std::string::npos) return ::testing::AssertionSuccess();
            std::this_thread::sleep_for(20ms);
        }
        return ::testing::AssertionFailure() << "station b never showed \"" << text << "\":\n"
                                             << test_support::visible(b_output());
    }
    void start_stream() { streaming_ = true; }
    // The number of lines typed.
    int stop_stream() {
        streaming_ = false;
        const std::lock_guard lock(mutex_);
        return lines_;
    }

  private:
    void run() {
        auto next_line = std::chrono::steady_clock::now();
        while (!stop_) {
            {
                const std::lock_guard lock(mutex_);
                const auto now = std::chrono::steady_clock::now();
                if (!streaming_) next_line = now;
                // Typed as the sender types, whatever the receiver does: a station that stops
                // taking the lines shows as lines that never arrive.
                while (streaming_ && next_line <= now) {
                    typing_ += numbered_line(++lines_);
                    next_line += kLineEvery;
                }
            }
            std::vector<pollfd> ready = {{a_line_, POLLIN, 0},
                                         {b_.line.master(), POLLIN, 0},
                                         {b_.screen.fd, POLLIN, 0},
                                         {b_.banners.fd, POLLIN, 0}};
            bool typing;
            {
                const std::lock_guard lock(mutex_);
                typing = !typing_.empty();
            }
            if (typing) ready.push_back({b_.keyboard, POLLOUT, 0});
            if (::poll(ready.data(), ready.size(), 10) <= 0) continue;
            if (ready[0].revents & POLLIN) pass(a_line_, b_.line.master());
            if (ready[1].revents & POLLIN) pass(b_.line.master(), a_line_);
            for (std::size_t i : {std::size_t{2}, std::size_t{3}}) {
                if (!(ready[i].revents & (POLLIN | POLLHUP))) continue;
                char buffer[4096];
                const ssize_t n = ::read(ready[i].fd, buffer, sizeof buffer);
                if (n > 0) {
                    const std::lock_guard lock(mutex_);
                    b_output_.append(buffer, static_cast<std::size_t>(n));
                }
            }
            if (ready.size() > 4 && (ready[4].revents & POLLOUT)) {
                const std::lock_guard lock(mutex_);
                const ssize_t n = ::write(b_.keyboard, typing_.data(), typing_.size());
                if (n > 0) typing_.erase(0, static_cast<std::size_t>(n));
            }
        }
    }

    static void pass(int from, int to) {
        char buffer[4096];
        const ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n > 0) write_all(to, std::string_view(buffer, static_cast<std::size_t>(n)));
    }

    const int a_line_;
    test_support::Station& b_;
    std::mutex mutex_;
    std::string typing_;
    std::string b_output_;
    int lines_ = 0;
    std::atomic<bool> streaming_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Box {
    const char* name;
    std::vector<const char*> open;   // tmux key groups, each awaited before the next
    std::vector<const char*> shows;  // what the screen shows after each group
    std::vector<const char*> close;  // Escape for each box that must go, in turn
    std::vector<const char*> gone;   // what is no longer shown after each
};

struct BoxFigures {
    std::string name;
    double seconds = 0;
    long bytes = 0;
    double cpu = 0;
};

TEST(BoxesWhileStreamingTest, NoBoxMenuOrListStopsTheStation) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    TempDir dir;
    test_support::IgnoreSigpipe ignore_sigpipe;
    test_support::Station b{"b", "G2BBB"};
    b.run_for_seconds = 600;
    ASSERT_NO_FATAL_FAILURE(b.configure(dir));
    ConsoleStation a;
    ASSERT_NO_FATAL_FAILURE(a.configure());
    a.tmux = std::make_unique<TmuxSession>(station_command(KORVAX_PROGRAM, a.home.home()),
                                           kTerminalRows, kTmuxName);
    ASSERT_TRUE(a.tmux->shows(kChannelTitle));
    ASSERT_NO_FATAL_FAILURE(b.start());
    Air air(a.line.master(), b);
    ASSERT_TRUE(air.b_shows("port(s)"));
    const pid_t a_pid = a.program_pid();
    ASSERT_GT(a_pid, 0);

    // Frames go out at once after each received one, not a second later.
    a.tmux->keys("'resptime 0' Enter");
    ASSERT_TRUE(a.tmux->shows("RESPTIME was 10"));
    air.type_to_b("resptime 0\r");
    ASSERT_TRUE(air.b_shows("RESPTIME was 10"));
    air.type_to_b("c G1AAA\r");
    ASSERT_TRUE(air.b_shows("*** CONNECTED to G1AAA"));
    ASSERT_TRUE(a.tmux->shows("*** CONNECTED to G2BBB"));
    // What A receives goes into a file too, to be compared at the end.
    a.tmux->keys("F1");
    ASSERT_TRUE(a.tmux->shows("Enter Filename > "));
    a.tmux->keys("stream.txt Enter");
    ASSERT_TRUE(a.tmux->shows("Spool:     0"));

    air.start_stream();
    ASSERT_TRUE(a.tmux->shows(std::string(numbered_line(1)).substr(0, 20)));

    const Box boxes[] = {
        {"Alt-H help (terminal)", {"M-h"}, {" Alt Help Screen "}, {"Escape"}, {" Alt Help "}},
        {"F9 menu bar", {"F9"}, {"Tool Bar"}, {"Escape"}, {"Tool Bar"}},
        {"Windows > Help Screen",
         {"F9", "w", "h"},
         {"Tool Bar", "Switch Task", " Alt Help Screen "},
         {"Escape"},
         {" Alt Help "}},
        {"Help > Index", {"F9", "h", "i"}, {"Tool Bar", "About", "Alt-B"}, {"Escape"}, {"Alt-B"}},
        {"Help > About",
         {"F9", "h", "a"},
         {"Tool Bar", "About", "Multiport AX25"},
         {"Escape"},
         {"Multiport AX25"}},
        {"Stats", {"F9", "s"}, {"Tool Bar", " Monitor Status "}, {"Escape"}, {"Monitor Status"}},
        {"Alt-L locator (terminal)",
         {"M-l", "Down Enter", "io91wm Enter"},
         {" Locator Calculations ", "Convert locator to long/lat", "51 deg 30 min North"},
         {"Escape", "Escape"},
         {"51 deg 30 min North", " Locator Calculations "}},
        {"General > Locator",
         {"F9", "g", "l"},
         {"Tool Bar", "Toggle Connect", " Locator Calculations "},
         {"Escape"},
         {" Locator Calculations "}},
        {"F12 Select Task", {"F12"}, {" Select Task "}, {"Escape"}, {" Select Task "}},
    };
    std::vector<BoxFigures> figures;
    for (const Box& box : boxes) {
        SCOPED_TRACE(box.name);
        for (std::size_t i = 0; i < box.open.size(); ++i) {
            a.tmux->keys(box.open[i]);
            ASSERT_TRUE(a.tmux->shows(box.shows[i]));
        }
        const std::string marker = box.shows.back();
        const long bytes_before = a.captured_bytes();
        const double cpu_before = cpu_seconds(a_pid);
        const auto opened = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(kBoxOpen);
        const std::string seen = a.tmux->screen();
        BoxFigures f;
        f.name = box.name;
        f.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - opened).count();
        f.bytes = a.captured_bytes() - bytes_before;
        f.cpu = cpu_seconds(a_pid) - cpu_before;
        figures.push_back(f);
        EXPECT_NE(seen.find(marker), std::string::npos) << "the box closed by itself:\n" << seen;
        for (std::size_t i = 0; i < box.close.size(); ++i) {
            const std::string gone = box.gone[i];
            a.tmux->keys(box.close[i]);
            const std::string after = a.tmux->wait_until(
                [&](const std::string& screen) { return screen.find(gone) == std::string::npos; });
            ASSERT_EQ(after.find(gone), std::string::npos) << after;
        }
        EXPECT_GT(f.bytes, 0) << "nothing arrived while the box was open";
        EXPECT_LT(f.cpu / f.seconds, kMostCpuWhileOpen) << "the station did not sleep";
    }
    const int lines = air.stop_stream();

    // Every line arrives, in order; the link is still up.
    std::string expected;
    for (int n = 1; n <= lines; ++n) expected += numbered_line(n) + "\n";
    std::string want;
    for (char c : expected) want += c == '\r' ? std::string() : std::string(1, c);
    std::string last = numbered_line(lines);
    last.pop_back();
    ASSERT_TRUE(a.tmux->shows(last));
    a.tmux->keys("F1");  // closes the file
    ASSERT_TRUE(a.tmux->shows("Spool: OFF"));
    std::string captured = a.home.read("stream.txt");
    if (!captured.empty() && captured.back() == '\x1a') captured.pop_back();
    std::string got;
    for (char c : captured)
        if (c != '\r') got += c;
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "lines lost, doubled or out of order";
    EXPECT_NE(a.tmux->screen().find("Connected To: G2BBB"), std::string::npos) << a.tmux->screen();
    EXPECT_EQ(air.b_output().find("DISCONNECTED"), std::string::npos)
        << test_support::visible(air.b_output());

    std::printf("%-28s %7s %9s %8s\n", "box open on station A", "seconds", "bytes in", "cpu");
    for (const BoxFigures& f : figures)
        std::printf("%-28s %7.1f %9ld %7.1f%%\n", f.name.c_str(), f.seconds, f.bytes,
                    100.0 * f.cpu / f.seconds);
    std::printf("%d lines (%zu bytes) streamed, all arrived in order; link up at the end\n", lines,
                want.size());

    EXPECT_TRUE(ends_through_exit_question(*a.tmux));
}

}  // namespace
}  // namespace korvax
