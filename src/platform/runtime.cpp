/*
 * Runs the thread's message queue and the waiting loop behind it. Messages come from post, from
 * timers that fire_due_timers turns into WM_TIMER, from datagrams on the sockets of public
 * windows, and from the termination signals through a self-pipe. pump serves them through the
 * filter to timer callbacks, window procedures or the thread handler. end_round then decides from
 * the activity noted during the round whether wait_for_events may sleep until the earliest timer
 * or wake_at request. Descriptors, timers and windows live in plain containers, so callbacks copy
 * what they call before calling it.
 */
#include "platform/runtime.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace korvax::platform {

namespace {

// Write end of the signal pipe, read by the signal handler. It is global because a handler cannot
// reach the Runtime, and it is -1 whenever no pipe is open.
int g_signal_write_fd = -1;

// Passes the signal number as one byte into the pipe, which drain_signal_pipe reads later in
// ordinary code. errno is restored because the write may change it under the interrupted code. A
// full pipe makes the non-blocking write fail, and that signal is then lost.
extern "C" void forward_signal(int signal_number) {
    const int saved_errno = errno;
    if (g_signal_write_fd >= 0) {
        const auto byte = static_cast<unsigned char>(signal_number);
        [[maybe_unused]] ssize_t ignored = write(g_signal_write_fd, &byte, 1);
    }
    errno = saved_errno;
}

// An existing path is accepted only when it is a directory; the 0700 mode applies only when the
// directory is created here.
bool make_directory_for_sockets(const std::string& path) {
    if (mkdir(path.c_str(), 0700) == 0) return true;
    if (errno != EEXIST) return false;
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

Runtime::Runtime(Clock& clock) : clock_(clock) {}

// Windows go first so their socket files are unlinked. The default handlers come back before the
// pipe closes, and the global fd is cleared, so a late signal never writes to a closed descriptor.
Runtime::~Runtime() {
    while (!windows_.empty()) destroy_window(windows_.begin()->first);
    if (signal_pipe_[0] >= 0) {
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        if (hangup_handler_) signal(SIGHUP, SIG_DFL);
        g_signal_write_fd = -1;
        close(signal_pipe_[0]);
        close(signal_pipe_[1]);
    }
    reap_children();
}

// The name is kept ending in '/'. An empty name stays empty, and open_public_window then refuses
// every public window.
void Runtime::set_run_directory(std::string run_directory) {
    if (!run_directory.empty() && run_directory.back() != '/') run_directory.push_back('/');
    run_directory_ = std::move(run_directory);
}

// --- queue -------------------------------------------------------------------------------

// A timer message is not activity of its own: the round that the timer's wake-up starts is
// already the round in which everyone sees it. Counting it would cost a second round per tick.
void Runtime::post(const WindowMessage& message) {
    queue_.push_back(message);
    // Only non-timer messages count as activity; pump notes the same rule again when it takes
    // them.
    if (message.message != WM_TIMER) note_activity();
}

void Runtime::post_quit(int exit_code) {
    // Thread quit on window 0 with the code in wparam; pump casts it back to int, so -1
    // round-trips.
    post(WindowMessage{0, WM_QUIT, static_cast<std::uint64_t>(exit_code), 0});
}

void Runtime::post_key(std::int32_t code) {
    // Goes through uint32 first, so a negative code is zero-extended rather than sign-extended: -1
    // arrives as 0xFFFFFFFF in wparam.
    post(WindowMessage{0, kKeyCodeMessage,
                       static_cast<std::uint64_t>(static_cast<std::uint32_t>(code)), 0});
}

bool Runtime::pump() {
    fire_due_timers();
    // Only what is queued now: a procedure that posts while it is served cannot keep this
    // task from yielding.
    std::size_t count = queue_.size();
    while (count-- > 0 && !queue_.empty()) {
        const WindowMessage message = queue_.front();
        queue_.pop_front();
        if (message.message != WM_TIMER) note_activity();
        // Only a thread quit (window 0) stops the pump, and the messages behind it stay queued for
        // the next pump; a WM_QUIT sent to a window is dispatched like any other message.
        if (message.message == WM_QUIT && message.window == 0) {
            quit_seen_ = true;
            ++quits_taken_;
            exit_code_ = static_cast<int>(message.wparam);
            return false;
        }
        // The filter runs after the quit check, so it can never consume a quit.
        if (filter_ && filter_(message)) continue;
        dispatch(message);
    }
    return true;
}

// Routes a message. A WM_TIMER reaches its callback when the timer has one; a timer without a
// callback falls through to the window procedure, or to the thread handler for window 0. Messages
// for unknown timers or windows are dropped.
void Runtime::dispatch(const WindowMessage& message) {
    if (message.message == WM_TIMER) {
        Timer* timer = find_timer(message.window, static_cast<std::uint32_t>(message.wparam));
        if (timer == nullptr) return;  // killed while its message waited
        // Clearing pending here lets fire_due_timers queue the next tick of this timer.
        timer->pending = false;
        if (timer->callback) {
            // Copied because the callback may kill or reset its own timer, which would destroy the
            // std::function it is running from.
            TimerCallback callback = timer->callback;
            callback(message.window, timer->id);
            return;
        }
    }
    if (message.window == 0) {
        if (thread_handler_) thread_handler_(message);
        return;
    }
    auto found = windows_.find(message.window);
    if (found == windows_.end() || !found->second.procedure) return;
    // Copied so that a procedure that destroys its own window keeps running on a live object.
    WindowProcedure procedure = found->second.procedure;
    procedure(message.window, message.message, message.wparam, message.lparam);
}

// --- windows -----------------------------------------------------------------------------

WindowHandle Runtime::create_window(WindowProcedure procedure, int extra_words, bool is_public) {
    // A negative extra_words gives no words. Public handles come from 1 to kLastPublicHandle,
    // private ones count up from kLastPublicHandle + 1, so the two ranges never meet.
    Window window;
    window.procedure = std::move(procedure);
    window.words.assign(static_cast<std::size_t>(std::max(extra_words, 0)), 0);
    WindowHandle handle;
    if (is_public) {
        handle = open_public_window(window);
        if (handle == 0) return 0;
    } else {
        handle = next_private_handle_++;
    }
    // Read before the move, since the Window is moved into the map. Only public windows have a
    // socket to watch.
    const int socket_fd = window.socket_fd;
    windows_.emplace(handle, std::move(window));
    if (socket_fd >= 0)
        watch(socket_fd, POLLIN,
              [this, handle](int fd, short) { receive_window_datagrams(handle, fd); });
    return handle;
}

// Uses one socket and binds it under the lowest handle this process does not use yet. A name
// already bound elsewhere moves the search to the next handle. On success the socket is handed
// over through window.socket_fd.
WindowHandle Runtime::open_public_window(Window& window) {
    if (run_directory_.empty() || !make_directory_for_sockets(run_directory_)) return 0;
    const int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (sock < 0) return 0;
    for (WindowHandle handle = 1; handle <= kLastPublicHandle; ++handle) {
        if (windows_.count(handle) != 0) continue;
        sockaddr_un address{};
        socklen_t length = 0;
        int directory_fd = -1;
        if (!socket_address_in(run_directory_, window_socket_name(handle), address, length,
                               directory_fd))
            break;
        bool bound = bind(sock, reinterpret_cast<const sockaddr*>(&address), length) == 0;
        if (!bound && errno == EADDRINUSE) {
            // A socket file left by a station that ended without removing it: nobody answers
            // on it, so the name is free again.
            const int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            // A refused connection means no socket listens under that name; only then is the file
            // unlinked and the bind tried again.
            const bool stale =
                probe >= 0 &&
                connect(probe, reinterpret_cast<const sockaddr*>(&address), length) != 0 &&
                errno == ECONNREFUSED;
            if (probe >= 0) close(probe);
            if (stale && unlink(address.sun_path) == 0)
                bound = bind(sock, reinterpret_cast<const sockaddr*>(&address), length) == 0;
        }
        if (directory_fd >= 0) close(directory_fd);
        if (bound) {
            window.socket_fd = sock;
            return handle;
        }
        // Only address-in-use moves on to the next handle; any other failure gives up, and the
        // socket is closed.
        if (errno != EADDRINUSE) break;
    }
    close(sock);
    return 0;
}

void Runtime::receive_window_datagrams(WindowHandle window, int fd) {
    char buffer[64];
    for (;;) {
        // MSG_TRUNC makes recv report the full datagram length, so a datagram longer than the
        // buffer shows as got > 64 and is skipped. The loop ends when the non-blocking socket has
        // nothing left.
        const ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC);
        if (got < 0) return;
        // A datagram of the wrong size or form is not a window message; it is dropped.
        if (static_cast<std::size_t>(got) > sizeof buffer) continue;
        if (auto message = decode_window_message(
                std::string_view(buffer, static_cast<std::size_t>(got)), window))
            post(*message);
    }
}

void Runtime::destroy_window(WindowHandle window) {
    auto found = windows_.find(window);
    if (found == windows_.end()) return;
    if (found->second.socket_fd >= 0) {
        // Unwatched before closing, so poll is never handed the closed descriptor.
        unwatch(found->second.socket_fd);
        close(found->second.socket_fd);
        sockaddr_un address{};
        socklen_t length = 0;
        int directory_fd = -1;
        if (socket_address_in(run_directory_, window_socket_name(window), address, length,
                              directory_fd))
            unlink(address.sun_path);
        if (directory_fd >= 0) close(directory_fd);
    }
    windows_.erase(found);
    // The window's timers go with it. Its messages still queued are dropped later by dispatch,
    // which finds neither window nor timer.
    std::erase_if(timers_, [window](const Timer& timer) { return timer.window == window; });
}

bool Runtime::window_exists(WindowHandle window) const {
    return windows_.count(window) != 0;
}

// An unknown window or an index out of range reads 0; set_window_word ignores the same cases.
std::uint16_t Runtime::window_word(WindowHandle window, int index) const {
    auto found = windows_.find(window);
    if (found == windows_.end() || index < 0 ||
        static_cast<std::size_t>(index) >= found->second.words.size())
        return 0;
    return found->second.words[static_cast<std::size_t>(index)];
}

void Runtime::set_window_word(WindowHandle window, int index, std::uint16_t value) {
    auto found = windows_.find(window);
    if (found == windows_.end() || index < 0 ||
        static_cast<std::size_t>(index) >= found->second.words.size())
        return;
    found->second.words[static_cast<std::size_t>(index)] = value;
}

// Calls the procedure at once, bypassing the queue and the filter; a missing window or procedure
// gives 0.
std::int64_t Runtime::send_message(WindowHandle window, std::uint32_t message, std::uint64_t wparam,
                                   std::int64_t lparam) {
    auto found = windows_.find(window);
    if (found == windows_.end() || !found->second.procedure) return 0;
    WindowProcedure procedure = found->second.procedure;
    return procedure(window, message, wparam, lparam);
}

// --- timers ------------------------------------------------------------------------------

Runtime::Timer* Runtime::find_timer(WindowHandle window, std::uint32_t id) {
    for (Timer& timer : timers_)
        if (timer.window == window && timer.id == id) return &timer;
    return nullptr;
}

void Runtime::set_timer(WindowHandle window, std::uint32_t id, std::uint32_t interval_ms,
                        TimerCallback callback) {
    // An interval of 0 becomes 1 ms. Example: now 1000 and interval 250 give due 1250.
    const std::uint32_t interval = std::max<std::uint32_t>(interval_ms, 1);
    const std::uint64_t due = clock_.now_ms() + interval;
    // Resetting a timer keeps its pending flag, so a message already queued stays its only one.
    if (Timer* timer = find_timer(window, id)) {
        timer->interval_ms = interval;
        timer->due_ms = due;
        timer->callback = std::move(callback);
        return;
    }
    timers_.push_back(Timer{window, id, interval, due, std::move(callback), false});
}

void Runtime::kill_timer(WindowHandle window, std::uint32_t id) {
    std::erase_if(timers_,
                  [&](const Timer& timer) { return timer.window == window && timer.id == id; });
}

void Runtime::fire_due_timers() {
    if (timers_.empty()) return;
    const std::uint64_t now = clock_.now_ms();
    for (Timer& timer : timers_) {
        // Example: due 1000, interval 100, now 1350: due becomes 1100, which is still past, so it
        // becomes 1450 and one message is posted.
        if (timer.due_ms > now) continue;
        timer.due_ms += timer.interval_ms;
        // A timer that fell behind (the machine was suspended, a task hogged the thread)
        // fires once, not once for every interval missed.
        if (timer.due_ms <= now) timer.due_ms = now + timer.interval_ms;
        // The schedule still advances while a message waits, but no second message is queued.
        if (timer.pending) continue;
        timer.pending = true;
        post(WindowMessage{timer.window, WM_TIMER, timer.id, 0});
    }
}

// --- descriptors and sleeping --------------------------------------------------------------

void Runtime::watch(int fd, short events, DescriptorCallback callback) {
    // A descriptor has at most one watch; watching it again replaces its events and callback in
    // place.
    for (Watch& existing : watches_) {
        if (existing.fd == fd) {
            existing.events = events;
            existing.callback = std::move(callback);
            return;
        }
    }
    watches_.push_back(Watch{fd, events, std::move(callback)});
}

void Runtime::unwatch(int fd) {
    std::erase_if(watches_, [fd](const Watch& w) { return w.fd == fd; });
}

// The earliest request wins until wait_for_events forgets all of them.
void Runtime::wake_at(std::uint64_t ms) {
    wake_request_ = std::min(wake_request_, ms);
}

std::uint64_t Runtime::next_deadline() const {
    std::uint64_t deadline = wake_request_;
    for (const Timer& timer : timers_) deadline = std::min(deadline, timer.due_ms);
    return deadline;
}

void Runtime::end_round() {
    // A round is idle when take_activity reports nothing noted and no message waits; only an idle
    // round may sleep.
    const bool idle = !take_activity() && queue_.empty();
    if (round_hook_) round_hook_(idle);
    if (!idle) {
        // Busy rounds look at the descriptors once a millisecond, not at every round: a poll()
        // per round would cost more than the round itself.
        const std::uint64_t now = clock_.now_ms();
        // last_busy_check_ms_ starts at UINT64_MAX, so the first busy round always looks.
        if (now == last_busy_check_ms_) return;
        last_busy_check_ms_ = now;
    }
    // Ended children are collected before the wait.
    if (!children_.empty()) reap_children();
    wait_for_events(idle);
}

bool Runtime::wait_for_events(bool may_sleep) {
    // Without may_sleep, poll only looks (timeout 0) and the clock is left alone.
    int timeout_ms = 0;
    bool advance_simulated_clock = false;
    std::uint64_t deadline = UINT64_MAX;
    if (may_sleep) {
        deadline = next_deadline();
        // Requests are cleared before the sleep, so each request covers one sleep only.
        wake_request_ = UINT64_MAX;
        const std::uint64_t now = clock_.now_ms();
        if (deadline <= now) {
            timeout_ms = 0;
        } else if (clock_.simulated()) {
            // Simulated time jumps to the deadline when no descriptor is ready; with nothing due
            // at all, wait for the descriptors a little in real time.
            advance_simulated_clock = deadline != UINT64_MAX;
            // With a deadline, poll only looks and the clock jumps afterwards when nothing was
            // ready; with none, it waits 20 ms of real time.
            timeout_ms = advance_simulated_clock ? 0 : 20;
        } else {
            // -1 waits until a descriptor is ready. Otherwise the wait lasts until the deadline,
            // e.g. now 1000 and deadline 1250 give 250 ms, capped at INT_MAX.
            timeout_ms = deadline == UINT64_MAX
                             ? -1
                             : static_cast<int>(std::min<std::uint64_t>(deadline - now, INT_MAX));
        }
        // Counted on every sleeping call, even when the deadline had already passed and poll only
        // looked.
        ++sleeps_;
    }

    std::vector<pollfd> fds;
    fds.reserve(watches_.size());
    for (const Watch& w : watches_) fds.push_back(pollfd{w.fd, w.events, 0});
    int ready;
    // Interrupted polls are retried only when not sleeping; an interrupted sleep just ends this
    // call, and the next round looks again.
    do {
        ready = poll(fds.data(), fds.size(), timeout_ms);
    } while (ready < 0 && errno == EINTR && timeout_ms == 0);
    if (ready <= 0) {
        // The clock moves only when poll found nothing ready, so descriptor work comes before
        // simulated time passes.
        if (advance_simulated_clock) clock_.advance_to(deadline);
        return false;
    }
    for (const pollfd& p : fds) {
        if (p.revents == 0) continue;
        // A callback may have removed or replaced the watch of this or another descriptor.
        auto found = std::find_if(watches_.begin(), watches_.end(),
                                  [&](const Watch& w) { return w.fd == p.fd; });
        if (found == watches_.end()) continue;
        // Copied so a callback that unwatches itself does not destroy the function it is running.
        // Watches added by callbacks are first polled on the next call.
        DescriptorCallback callback = found->callback;
        note_activity();
        callback(p.fd, p.revents);
    }
    return true;
}

// --- signals and children -----------------------------------------------------------------

void Runtime::handle_termination_signals() {
    // The open pipe marks the setup as done, so further calls change nothing.
    if (signal_pipe_[0] >= 0) return;
    // The write end is non-blocking so the handler never blocks on a full pipe; close-on-exec
    // keeps the pipe out of started programs.
    if (pipe2(signal_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    g_signal_write_fd = signal_pipe_[1];
    struct sigaction action {};
    action.sa_handler = forward_signal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART lets calls interrupted by these signals resume instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // Writes to a closed peer then fail with EPIPE instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    watch(signal_pipe_[0], POLLIN, [this](int, short) { drain_signal_pipe(); });
}

void Runtime::on_hangup(std::function<void()> handler) {
    // Makes sure the pipe and its watch exist before SIGHUP is routed into it.
    handle_termination_signals();
    hangup_handler_ = std::move(handler);
    struct sigaction action {};
    action.sa_handler = forward_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGHUP, &action, nullptr);
}

void Runtime::drain_signal_pipe() {
    unsigned char bytes[16];
    ssize_t got;
    // Reads until the non-blocking pipe is empty. Each SIGINT or SIGTERM byte posts its own quit,
    // so two signals give quits_taken 2.
    while ((got = read(signal_pipe_[0], bytes, sizeof bytes)) > 0) {
        for (ssize_t i = 0; i < got; ++i) {
            if (bytes[i] == SIGINT || bytes[i] == SIGTERM) post_quit(0);
            if (bytes[i] == SIGHUP && hangup_handler_) hangup_handler_();
        }
    }
}

void Runtime::reap_children() {
    // A pid is dropped once it has ended, or when it is no longer a child of this process
    // (ECHILD); running children stay listed.
    std::erase_if(children_, [](pid_t pid) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        return done == pid || (done < 0 && errno == ECHILD);
    });
}

}  // namespace korvax::platform
