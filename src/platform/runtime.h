// src/platform: the operating system under the station (files, clocks, serial lines, TCP,
// ptys, processes, poll() and signals). It depends on nothing else of the station.
//
// The thread's message queue and everything that feeds it: windows with their procedures,
// timers, descriptors watched with poll(), the termination signals and the reply sockets of
// public windows. The task scheduler pumps it at every yield and lets it sleep when a whole round
// of tasks did nothing.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/activity.h"
#include "platform/clock.h"
#include "platform/window_message.h"

namespace korvax::platform {

using WindowProcedure =
    std::function<std::int64_t(WindowHandle, std::uint32_t, std::uint64_t, std::int64_t)>;
using TimerCallback = std::function<void(WindowHandle, std::uint32_t timer_id)>;
using ThreadMessageHandler = std::function<void(const WindowMessage&)>;
// Sees every message before it is dispatched; true means it was consumed (a dialog or an
// accelerator took it).
using MessageFilter = std::function<bool(const WindowMessage&)>;
using DescriptorCallback = std::function<void(int fd, short revents)>;

// A thread message (window 0) carrying a key code for the keyboard queue in wparam.
inline constexpr std::uint32_t kKeyCodeMessage = WM_USER + 0x7F00;

class Runtime {
  public:
    explicit Runtime(Clock& clock);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    Clock& clock() { return clock_; }

    // Folder holding the sockets of public windows; created (mode 0700) when first needed.
    void set_run_directory(std::string run_directory);
    const std::string& run_directory() const { return run_directory_; }

    // --- queue ---
    void post(const WindowMessage& message);
    void post_quit(int exit_code);
    void post_key(std::int32_t code);
    // Serves due timers and the messages queued so far. A quit message ends the pumping at once
    // and is not dispatched. Returns false when a quit message was taken.
    bool pump();
    bool quit_seen() const { return quit_seen_; }
    // Quit messages taken so far: a second one while the program winds down cuts it short.
    std::uint32_t quits_taken() const { return quits_taken_; }
    int exit_code() const { return exit_code_; }
    void set_thread_message_handler(ThreadMessageHandler handler) {
        thread_handler_ = std::move(handler);
    }
    void set_message_filter(MessageFilter filter) { filter_ = std::move(filter); }

    // --- windows ---
    // A public window also gets a socket in the run folder under its handle, so that other
    // processes can post to it. Returns 0 on failure.
    WindowHandle create_window(WindowProcedure procedure, int extra_words = 0,
                               bool is_public = false);
    void destroy_window(WindowHandle window);
    bool window_exists(WindowHandle window) const;
    std::uint16_t window_word(WindowHandle window, int index) const;
    void set_window_word(WindowHandle window, int index, std::uint16_t value);
    std::int64_t send_message(WindowHandle window, std::uint32_t message, std::uint64_t wparam,
                              std::int64_t lparam);

    // --- timers ---
    // A timer with a callback calls it; one without posts WM_TIMER (wparam = id) to the window.
    // At most one message of a timer waits in the queue at a time.
    void set_timer(WindowHandle window, std::uint32_t id, std::uint32_t interval_ms,
                   TimerCallback callback = {});
    void kill_timer(WindowHandle window, std::uint32_t id);

    // --- descriptors ---
    void watch(int fd, short events, DescriptorCallback callback);
    void unwatch(int fd);

    // --- sleeping ---
    // Asks that the next sleep end by this time (a task waiting for the clock says so before it
    // yields). Requests are forgotten after each sleep.
    void wake_at(std::uint64_t ms);
    // Ends a round of tasks: sleeps until a descriptor is ready or the next timer or wake-up is
    // due when nothing happened during the round, else only looks at the descriptors.
    void end_round();
    // Runs at the end of every round, before the runtime may sleep; `idle` tells that it will.
    // The console draws here, so what the round changed is on the terminal before the wait.
    void set_round_hook(std::function<void(bool idle)> hook) { round_hook_ = std::move(hook); }
    // Looks at the descriptors, sleeping first when `may_sleep` (on a simulated clock the sleep
    // advances the clock instead). Returns true when a descriptor was ready.
    bool wait_for_events(bool may_sleep);
    // Number of times the runtime slept: lets tests see that idle rounds do not spin.
    std::uint64_t sleeps() const { return sleeps_; }

    // --- signals and children ---
    // SIGINT and SIGTERM post the quit message; SIGPIPE is ignored.
    void handle_termination_signals();
    // SIGHUP (the terminal was closed) runs `handler` in the pump instead of ending the process.
    void on_hangup(std::function<void()> handler);
    // A started program whose end is collected here, so it never lingers as a zombie.
    void adopt_child(pid_t pid) { children_.push_back(pid); }

  private:
    struct Window {
        WindowProcedure procedure;
        std::vector<std::uint16_t> words;
        int socket_fd = -1;
    };
    struct Timer {
        WindowHandle window;
        std::uint32_t id;
        std::uint32_t interval_ms;
        std::uint64_t due_ms;
        TimerCallback callback;
        bool pending;
    };
    struct Watch {
        int fd;
        short events;
        DescriptorCallback callback;
    };

    void fire_due_timers();
    void dispatch(const WindowMessage& message);
    Timer* find_timer(WindowHandle window, std::uint32_t id);
    std::uint64_t next_deadline() const;  // UINT64_MAX when nothing is due
    WindowHandle open_public_window(Window& window);
    void receive_window_datagrams(WindowHandle window, int fd);
    void drain_signal_pipe();
    void reap_children();

    Clock& clock_;
    std::string run_directory_;
    std::deque<WindowMessage> queue_;
    std::map<WindowHandle, Window> windows_;
    WindowHandle next_private_handle_ = kLastPublicHandle + 1;
    std::vector<Timer> timers_;
    std::vector<Watch> watches_;
    std::uint64_t wake_request_ = UINT64_MAX;
    std::function<void(bool idle)> round_hook_;
    std::function<void()> hangup_handler_;
    ThreadMessageHandler thread_handler_;
    MessageFilter filter_;
    bool quit_seen_ = false;
    std::uint32_t quits_taken_ = 0;
    int exit_code_ = 0;
    std::uint64_t sleeps_ = 0;
    std::uint64_t last_busy_check_ms_ = UINT64_MAX;
    std::vector<pid_t> children_;
    int signal_pipe_[2] = {-1, -1};
};

}  // namespace korvax::platform
