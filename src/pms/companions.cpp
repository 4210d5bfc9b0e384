/*
 * Runs the station's external programs one at a time and waits for each to answer, while yielding
 * to the scheduler. CompanionRunner holds the station-wide busy flag. Each CompanionRun takes that
 * turn in its constructor and gives it back in its destructor, ending its program first if it is
 * still there. After start(), wait() loops until one of these happens: a reply in the window,
 * done(), the program's exit (reaped without blocking), a quit, a dropped link or the deadline,
 * sleeping through wait_once() between looks. WorkFile makes uniquely named files for exchanging
 * lines with a program, and the free helpers check program paths and the names taken from outside
 * text.
 */
#include "pms/companions.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>

#include "platform/activity.h"
#include "platform/spawn.h"
#include "runtime/scheduler.h"

namespace korvax::pms {

namespace {

// Longest name accepted; a nine-character name such as "abcdefghi" is refused outright, not cut
// short.
constexpr std::size_t kProgramNameMax = 8;
// Without a process descriptor the end of a program is looked for this often.
constexpr std::uint64_t kExitPollMs = 100;

// Returns a process descriptor for pid, or -1 when the system call is not compiled in or fails;
// the waits then fall back to polling every kExitPollMs.
int open_process_descriptor(pid_t pid) {
#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    // Marked close-on-exec so that a program started later does not inherit it.
    if (fd >= 0) {
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        return static_cast<int>(fd);
    }
#endif
    (void)pid;
    return -1;
}

}  // namespace

// stat follows links, so a link to an executable counts; an empty path is refused before any
// system call.
bool is_runnable_program(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return false;
    return S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> program_name(std::string_view text) {
    if (text.empty() || text.size() > kProgramNameMax) return std::nullopt;
    std::string name;
    for (char c : text) {
        // Lowering comes before the check, so "Ab-1" gives "ab-1", while any "/", "." or blank
        // gives nullopt, so a name cannot leave its folder.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        const bool allowed =
            (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!allowed) return std::nullopt;
        name.push_back(c);
    }
    return name;
}

std::optional<std::string> server_name_from_subject(std::string_view subject) {
    if (subject.empty() || subject.front() != '/') return std::nullopt;
    subject.remove_prefix(1);
    // With no blank, find gives npos and substr keeps the rest: "/FINGER bob" gives "finger", and
    // "/" alone gives an empty name and so nullopt.
    return program_name(subject.substr(0, subject.find(' ')));
}

std::vector<std::string> split_text_lines(std::string_view text) {
    // Everything from the first Ctrl-Z on is dropped; with none, npos keeps the whole text.
    text = text.substr(0, text.find('\x1A'));
    std::vector<std::string> lines;
    std::string line;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            lines.push_back(std::move(line));
            line.clear();
            // A CR directly followed by LF is one line end, so "a\r\nb" gives "a" and "b", while
            // "a\n\rb" gives "a", "" and "b".
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            line.push_back(c);
        }
    }
    // A last line without an end is kept, but a final terminator adds no empty line: "a\r\n" gives
    // one line.
    if (!line.empty()) lines.push_back(std::move(line));
    return lines;
}

// --- WorkFile ----------------------------------------------------------------------------

WorkFile::WorkFile(const std::string& folder, std::string_view prefix) {
    std::string pattern = folder;
    if (!pattern.empty() && pattern.back() != '/') pattern.push_back('/');
    pattern.append(prefix);
    pattern.append("XXXXXX");
    // The six X's are replaced in place and the file is created exclusively. The descriptor is
    // closed at once because the program opens the file by its path. On failure path_ stays empty,
    // so made() is false.
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return;
    ::close(fd);
    path_ = std::move(pattern);
}

WorkFile::~WorkFile() {
    remove();
}

void WorkFile::remove() {
    // The path is cleared, so a second call, such as the destructor's after an explicit remove(),
    // does nothing.
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
}

bool WorkFile::write_lines(const std::vector<std::string>& lines) const {
    if (path_.empty()) return false;
    std::string text;
    for (const std::string& line : lines) {
        text += line;
        text += "\r\n";
    }
    // Never through a link that someone put in the file's place.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    // There is no O_CREAT, so a file that has been removed is not made again and the write fails.
    if (fd < 0) return false;
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        // An interrupted write is retried and a short one continued; any other error or a zero
        // write stops the loop, so the result is false.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return written == text.size();
}

std::optional<std::vector<std::string>> WorkFile::read_lines() const {
    if (path_.empty()) return std::nullopt;
    struct stat st {};
    // lstat, not stat: a link or a non-regular file in the work file's place reads as gone.
    if (::lstat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::ifstream in(path_, std::ios::binary);
    if (!in) return std::nullopt;
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return split_text_lines(text);
}

// --- CompanionRunner ---------------------------------------------------------------------

CompanionRunner::CompanionRunner(platform::Runtime& runtime, std::string home)
    : runtime_(runtime), home_(std::move(home)) {
    // The trailing "/" lets pms_path append "pms/..." directly.
    if (!home_.empty() && home_.back() != '/') home_.push_back('/');
}

// Returns at once, even while busy, when there is no active scheduler or it is quitting.
void CompanionRunner::wait_until_free() {
    Scheduler* scheduler = Scheduler::active();
    while (busy_ && scheduler != nullptr && !scheduler->quit()) scheduler->wait_for_event();
}

// --- CompanionRun ------------------------------------------------------------------------

CompanionRun::CompanionRun(CompanionRunner& runner) : runner_(runner), window_(runner.runtime()) {
    // Blocks, yielding, until busy_ is clear; the reply window has already been made by then.
    take_turn();
}

CompanionRun::~CompanionRun() {
    if (running()) terminate();
    release_turn();
}

void CompanionRun::take_turn() {
    // has_turn_ makes taking and releasing idempotent, so a dialogue can give the turn back and
    // take it again without unbalancing busy_.
    if (has_turn_) return;
    runner_.wait_until_free();
    runner_.busy_ = true;
    has_turn_ = true;
}

void CompanionRun::release_turn() {
    if (!has_turn_) return;
    has_turn_ = false;
    runner_.busy_ = false;
    // Whoever waits for the turn goes on.
    platform::note_activity();
}

bool CompanionRun::start(std::vector<std::string> words) {
    // A missing reply window (handle 0), empty words or a program already running refuse the
    // start. The window is cleared so that a reply left over from an earlier program is not taken
    // as this one's.
    if (handle() == 0 || words.empty() || running()) return false;
    window_.clear();
    std::string home = runner_.home();
    const pid_t pid =
        platform::start_program(std::move(words), {std::string(kStationHomeVariable) + "=" + home});
    // A pid of 0 or below counts as a failed start.
    if (pid <= 0) return false;
    pid_ = pid;
    pidfd_ = open_process_descriptor(pid);
    // The descriptor turns readable when the program ends, which wakes a sleeping runtime.
    if (pidfd_ >= 0) runner_.runtime().watch(pidfd_, POLLIN, [](int, short) {});
    return true;
}

// True when there is no process left to wait for: not running, reaped now, or ECHILD. In the
// ECHILD case status is set to 0, which reads as a normal exit with code 0.
bool CompanionRun::reap(int& status) {
    if (!running()) return true;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_ || (done < 0 && errno == ECHILD)) {
        if (done < 0) status = 0;
        forget_process();
        return true;
    }
    return false;
}

void CompanionRun::forget_process() {
    // The descriptor is unwatched before it is closed, so the runtime never polls a closed or
    // reused descriptor number.
    if (pidfd_ >= 0) {
        runner_.runtime().unwatch(pidfd_);
        ::close(pidfd_);
        pidfd_ = -1;
    }
    pid_ = -1;
}

void CompanionRun::wait_once(std::uint64_t until) {
    platform::Runtime& runtime = runner_.runtime();
    const std::uint64_t now = runtime.clock().now_ms();
    std::uint64_t wake = until;
    // Without a process descriptor nothing wakes the runtime when the program ends, so the sleep
    // is capped: with until 5 s away, it wakes at now + 100 ms instead.
    if (pidfd_ < 0 && running()) wake = std::min(wake, now + kExitPollMs);
    runtime.wake_at(wake);
    // Under a scheduler the wait yields to the other channels; without one, a single runtime round
    // is pumped directly.
    if (Scheduler* scheduler = Scheduler::active())
        scheduler->wait_for_event();
    else {
        runtime.pump();
        runtime.end_round();
    }
}

CompanionReply CompanionRun::wait_for_reply(const std::function<bool()>& link_dropped) {
    return wait({}, 0, link_dropped);
}

CompanionReply CompanionRun::wait_until(const std::function<bool()>& done, std::uint64_t poll_ms,
                                        const std::function<bool()>& link_dropped) {
    return wait(done, poll_ms, link_dropped);
}

CompanionReply CompanionRun::wait(const std::function<bool()>& done, std::uint64_t poll_ms,
                                  const std::function<bool()>& link_dropped) {
    CompanionReply reply;
    reply.pid = pid_;
    if (!running()) return reply;
    // A dialogue that gave the turn back while its caller typed takes it again before waiting.
    take_turn();
    platform::Runtime& runtime = runner_.runtime();
    // The deadline is set afresh on each call, so every reply in a dialogue gets the full
    // deadline_ms.
    const std::uint64_t deadline = runtime.clock().now_ms() + runner_.deadline_ms();
    Scheduler* scheduler = Scheduler::active();
    // Starting at 0 makes done() asked on the first pass; after that it is asked at most once
    // every poll_ms.
    std::uint64_t next_look = 0;
    for (;;) {
        if (done) {
            const std::uint64_t now = runtime.clock().now_ms();
            if (now >= next_look) {
                if (done()) {
                    reply.end = CompanionReply::End::Replied;
                    reply.code = 0;
                    return reply;
                }
                next_look = now + poll_ms;
            }
        } else if (window_.replied()) {
            reply.end = CompanionReply::End::Replied;
            reply.code = window_.reply_code();
            reply.second_word = window_.reply_second_word();
            // Kept so that post_to_program can answer the program's own window.
            program_window_ = reply.second_word;
            return reply;
        }
        int status = 0;
        if (reap(status)) {
            // A reply posted just before the end is already in the window's socket.
            runtime.wait_for_events(false);
            runtime.pump();
            // continue goes back to the reply check at the top, so a reply that arrived just
            // before the exit wins over the exit status.
            if (!done && window_.replied()) continue;
            if (done && done()) {
                reply.end = CompanionReply::End::Replied;
                reply.code = 0;
                return reply;
            }
            if (WIFEXITED(status)) {
                reply.end = CompanionReply::End::Exited;
                reply.code = WEXITSTATUS(status);
            } else {
                reply.end = CompanionReply::End::Crashed;
            }
            return reply;
        }
        // Here Replied means "keep waiting". The order of checks puts a quit before a dropped
        // link, and both before the deadline.
        CompanionReply::End stop = CompanionReply::End::Replied;
        if (scheduler != nullptr && scheduler->quit())
            stop = CompanionReply::End::Quit;
        else if (link_dropped && link_dropped())
            stop = CompanionReply::End::LinkDropped;
        else if (runtime.clock().now_ms() >= deadline)
            stop = CompanionReply::End::TimedOut;
        if (stop != CompanionReply::End::Replied) {
            terminate();
            reply.end = stop;
            return reply;
        }
        // With done, the sleep ends at the next look: with poll_ms 250 and a 60 s deadline, it
        // sleeps for 250 ms.
        wait_once(done ? std::min(deadline, next_look) : deadline);
    }
}

void CompanionRun::post_to_program(std::uint16_t code) {
    window_.clear();
    // The window is cleared even when there is nowhere to post, so the next wait looks only for a
    // new reply.
    if (program_window_ == 0) return;
    platform::post_window_message(runner_.runtime().run_directory(), program_window_,
                                  platform::WM_USER, code, handle());
}

bool CompanionRun::wait_for_exit(std::uint64_t until, int& status) {
    // Reaps first, so a program that is already gone returns true without sleeping.
    while (!reap(status)) {
        if (runner_.runtime().clock().now_ms() >= until) return false;
        wait_once(until);
    }
    return true;
}

void CompanionRun::finish() {
    if (!running()) return;
    int status = 0;
    // An exit within the grace period is enough; its status is not used.
    if (wait_for_exit(runner_.runtime().clock().now_ms() + kCompanionExitGraceMs, status)) return;
    terminate();
}

void CompanionRun::terminate() {
    if (!running()) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    if (wait_for_exit(runner_.runtime().clock().now_ms() + kCompanionTerminateGraceMs, status))
        return;
    ::kill(pid_, SIGKILL);
    // One non-blocking look after SIGKILL. If the program is not yet collected, the runtime takes
    // the pid over, and this run forgets it so that running() turns false.
    if (reap(status)) return;
    // Gone in a moment; the runtime collects it without blocking.
    runner_.runtime().adopt_child(pid_);
    forget_process();
}

}  // namespace korvax::pms
