// A real terminal for a program under test: tmux runs it, takes the keys a user would press and
// hands back what the screen shows.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace korvax::test_support {

// What a shell command writes on its standard output.
inline std::string run_command(const std::string& command) {
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        std::array<char, 4096> buffer{};
        std::size_t n;
        while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
            output.append(buffer.data(), n);
        ::pclose(pipe);
    }
    return output;
}

inline bool have_tmux() {
    return std::system("tmux -V >/dev/null 2>&1") == 0;
}

// Waits for what a program shows are generous: a sanitizer build starts and answers slowly, and
// a wait that succeeds returns as soon as the text is there.
inline constexpr auto kScreenWait = std::chrono::seconds(20);

class TmuxSession {
  public:
    // Each session runs on a tmux server of its own (`name` tells apart the sessions of one
    // test), so that nothing else the machine runs in tmux is touched.
    explicit TmuxSession(const std::string& command, int rows = 32,
                         const std::string& name = "station")
        : tmux_("tmux -L korvax-test-" + std::to_string(::getpid()) + "-" + name +
                " -f /dev/null ") {
        run_command(tmux_ + "new-session -d -s station -x 100 -y " + std::to_string(rows) + " " +
                    quoted(command));
    }
    ~TmuxSession() { close(); }
    TmuxSession(const TmuxSession&) = delete;
    TmuxSession& operator=(const TmuxSession&) = delete;

    // Closes the terminal: the program gets its hang-up.
    void close() { run_command(tmux_ + "kill-server 2>/dev/null"); }

    // Key names as tmux send-keys takes them; text with blanks goes in single quotes.
    void keys(const std::string& keys) { run_command(tmux_ + "send-keys -t station " + keys); }
    std::string screen() { return run_command(tmux_ + "capture-pane -p -t station"); }
    // Pastes a file's text as a terminal does, all at once; line feeds arrive as Enter.
    void paste_file(const std::string& path) {
        run_command(tmux_ + "load-buffer -b paste " + quoted(path) + " && " + tmux_ +
                    "paste-buffer -d -b paste -t station");
    }

    // Waits until the screen satisfies `done`; the screen as it was last seen.
    std::string wait_until(const std::function<bool(const std::string&)>& done) {
        std::string seen;
        const auto give_up = std::chrono::steady_clock::now() + kScreenWait;
        for (;;) {
            seen = screen();
            if (done(seen) || std::chrono::steady_clock::now() > give_up) return seen;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    std::string wait_for(const std::string& text) {
        return wait_until(
            [&text](const std::string& seen) { return seen.find(text) != std::string::npos; });
    }
    // Waits for the text; a failure shows the screen.
    ::testing::AssertionResult shows(const std::string& text) {
        const std::string seen = wait_for(text);
        if (seen.find(text) != std::string::npos) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the screen never showed \"" << text << "\":\n"
                                             << seen;
    }

  private:
    static std::string quoted(const std::string& text) { return "'" + text + "'"; }
    std::string tmux_;
};

// A station directory made ready to run by `korvax --init`.
inline bool init_station(const std::string& program, const std::string& home) {
    return std::system((program + " --init " + home + " >/dev/null").c_str()) == 0;
}

// Runs the station in `home`; once it has ended the pane stays, with "EXIT=" and its exit status
// under its last words.
inline std::string station_command(const std::string& program, const std::string& home,
                                   const std::string& options = "") {
    std::string command = program;
    command.append(" --home ").append(home);
    if (!options.empty()) command.append(" ").append(options);
    command.append("; echo EXIT=$?; sleep 60");
    return command;
}

// Alt-X, then Enter on the exit question: the station ends with status 0.
inline ::testing::AssertionResult ends_through_exit_question(TmuxSession& tmux) {
    tmux.keys("M-x");
    std::string seen = tmux.wait_for("Are You Sure ?");
    if (seen.find("Are You Sure ?") == std::string::npos)
        return ::testing::AssertionFailure() << "Alt-X asked nothing:\n" << seen;
    tmux.keys("Enter");
    seen = tmux.wait_for("EXIT=");
    if (seen.find("EXIT=0") == std::string::npos)
        return ::testing::AssertionFailure() << "the station did not end with status 0:\n" << seen;
    return ::testing::AssertionSuccess();
}

}  // namespace korvax::test_support
