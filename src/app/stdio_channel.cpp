#include "app/stdio_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/activity.h"

namespace korvax {

namespace {

// What the channel takes from its receive ring at a time while standard output keeps up.
constexpr std::size_t kOutputChunk = 4096;

// The terminal's settings before raw mode; they must come back however the program ends, so
// they live where an atexit function can reach them.
termios g_saved_terminal{};
bool g_terminal_saved = false;
int g_output_flags = -1;  // standard output's flags when O_NONBLOCK had to be set on it

void restore_standard_streams() {
    if (g_terminal_saved) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved_terminal);
        g_terminal_saved = false;
    }
    if (g_output_flags >= 0) {
        ::fcntl(STDOUT_FILENO, F_SETFL, g_output_flags);
        g_output_flags = -1;
    }
}

// A descriptor for standard output on which a write never blocks. Pipes and terminals are
// opened anew, so that O_NONBLOCK does not reach the shell or the reader sharing the old one;
// a regular file never blocks anyway; anything else (a socket) gets the flag, restored at exit.
int open_nonblocking_output() {
    struct stat info {};
    if (::fstat(STDOUT_FILENO, &info) != 0 || S_ISREG(info.st_mode)) return STDOUT_FILENO;
    if (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode)) {
        const int fd = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) return fd;
    }
    const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) == 0 &&
        ::fcntl(STDOUT_FILENO, F_SETFL, flags | O_NONBLOCK) == 0)
        g_output_flags = flags;
    return STDOUT_FILENO;
}

// Raw input as on a TNC's serial line: every byte as it is typed, Ctrl-C and Ctrl-S included,
// no echo (the TNC echoes). Output processing stays as it was.
bool make_input_raw() {
    termios tio{};
    if (::tcgetattr(STDIN_FILENO, &tio) != 0) return false;
    g_saved_terminal = tio;
    tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                          ICRNL | IXON | IXOFF);
    tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &tio) != 0) return false;
    g_terminal_saved = true;
    return true;
}

}  // namespace

StdioChannel::StdioChannel(platform::Runtime& runtime) : runtime_(runtime) {}

StdioChannel::~StdioChannel() {
    if (watching_output_) runtime_.unwatch(output_fd_);
    if (watching_input_) runtime_.unwatch(STDIN_FILENO);
    if (output_fd_ >= 0 && output_fd_ != STDOUT_FILENO) ::close(output_fd_);
    restore_standard_streams();
}

void StdioChannel::start() {
    static const bool registered = std::atexit(restore_standard_streams) == 0;
    (void)registered;
    terminal_input_ = ::isatty(STDIN_FILENO) != 0 && make_input_raw();
    terminal_output_ = ::isatty(STDOUT_FILENO) != 0;
    output_fd_ = open_nonblocking_output();
    watch_input();
}

void StdioChannel::serve(ax25::Channel& channel) {
    read_input();
    move_input(channel);
    watch_input();
    write_output(channel);
}

// Standard input is watched only while everything read from it has gone into the channel: a
// channel that has no room leaves the rest unread, and must not wake the station over and over
// for input it cannot take. Room made in the send ring wakes the channel's task instead.
void StdioChannel::watch_input() {
    const bool wanted = input_open_ && typed_.empty();
    if (wanted == watching_input_) return;
    if (wanted)
        runtime_.watch(STDIN_FILENO, POLLIN, [](int, short) { platform::note_activity(); });
    else
        runtime_.unwatch(STDIN_FILENO);
    watching_input_ = wanted;
}

void StdioChannel::close_input() {
    input_open_ = false;
    watch_input();
}

void StdioChannel::read_input() {
    if (!input_open_ || !typed_.empty()) return;
    pollfd ready{STDIN_FILENO, POLLIN, 0};
    if (::poll(&ready, 1, 0) <= 0) return;
    char buffer[512];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
        close_input();  // the station runs on without its keyboard
        return;
    }
    for (ssize_t i = 0; i < n; ++i) {
        if (terminal_input_ && buffer[i] == kStdioStopKey) {
            runtime_.post_quit(0);
            break;
        }
        char byte = buffer[i];
        if (byte == '\n') byte = '\r';
        if (terminal_input_ && byte == 0x7F) byte = 0x08;  // the terminal's Backspace key
        typed_ += byte;
    }
    platform::note_activity();
}

void StdioChannel::move_input(ax25::Channel& channel) {
    std::size_t moved = 0;
    while (moved < typed_.size() &&
           channel.send_ring.try_put(static_cast<std::uint8_t>(typed_[moved])))
        ++moved;
    typed_.erase(0, moved);
}

void StdioChannel::write_output(ax25::Channel& channel) {
    // Only what standard output took makes room for more: while it is full, the ring stays full
    // and the link answers the other station with RNR.
    if (!flush_output()) return;
    for (int byte; pending_.size() < kOutputChunk && (byte = channel.receive_ring.get()) >= 0;) {
        if (!output_open_) continue;  // nobody will ever read: the text is lost
        pending_ += static_cast<char>(byte);
        if (terminal_output_ && byte == '\r') pending_ += '\n';
    }
    flush_output();
}

// True when everything pending went out.
bool StdioChannel::flush_output() {
    while (!pending_.empty()) {
        const ssize_t n = ::write(output_fd_, pending_.data(), pending_.size());
        if (n > 0) {
            pending_.erase(0, static_cast<std::size_t>(n));
            platform::note_activity();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        output_open_ = false;  // the reader has gone
        pending_.clear();
    }
    const bool full = !pending_.empty();
    if (full != watching_output_) {
        // Wakes the station when standard output takes bytes again.
        if (full)
            runtime_.watch(output_fd_, POLLOUT, [](int, short) { platform::note_activity(); });
        else
            runtime_.unwatch(output_fd_);
        watching_output_ = full;
    }
    return !full;
}

}  // namespace korvax
