/*
 * Opens a serial device for exclusive, raw, non-blocking use at a given speed and framing, and
 * moves bytes over it without blocking. make_serial_termios turns SerialSettings into termios,
 * open applies the result, and serial_open_failure_reason explains a failed open from its errno.
 * SerialLine keeps the descriptor and notes once whether hardware flow control took effect. That
 * flag decides whether cts_held and wait_writable heed the CTS line.
 */
#include "platform/serial_line.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "platform/activity.h"

namespace korvax::platform {
namespace {

// The only rates accepted, in the order serial_open_failure_reason lists them.
constexpr std::array<std::pair<int, speed_t>, 12> kSpeeds{{
    {300, B300},
    {600, B600},
    {1200, B1200},
    {1800, B1800},
    {2400, B2400},
    {4800, B4800},
    {9600, B9600},
    {19200, B19200},
    {38400, B38400},
    {57600, B57600},
    {115200, B115200},
    {230400, B230400},
}};

// Exact match only: 9600 gives B9600, while 14400 gives false and leaves code as it was.
bool speed_code(int baud, speed_t& code) {
    for (const auto& [rate, value] : kSpeeds) {
        if (rate == baud) {
            code = value;
            return true;
        }
    }
    return false;
}

}  // namespace

// Only fields touched here change, so tio should hold the line's current settings. word_length
// must be 7 or 8. parity is 0 none, 1 odd or 2 even. stop_bits 0 gives one stop bit and 2 gives
// two. Any other value, or a rate not in kSpeeds, gives false.
bool make_serial_termios(const SerialSettings& settings, termios& tio) {
    speed_t speed = 0;
    if (!speed_code(settings.baud, speed)) return false;
    cfmakeraw(&tio);
    // Hardware flow control is switched off here; open reads back afterwards whether the driver
    // kept it.
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    // CLOCAL ignores the modem control lines, and CREAD turns the receiver on.
    tio.c_cflag |= CLOCAL | CREAD;
    switch (settings.word_length) {
        case 7:
            tio.c_cflag |= CS7;
            break;
        case 8:
            tio.c_cflag |= CS8;
            break;
        default:
            return false;
    }
    switch (settings.parity) {
        case 0:
            break;
        case 1:
            tio.c_cflag |= PARENB | PARODD;
            break;
        case 2:
            tio.c_cflag |= PARENB;
            break;
        default:
            return false;
    }
    switch (settings.stop_bits) {
        case 0:
            break;
        case 2:
            tio.c_cflag |= CSTOPB;
            break;
        default:
            return false;  // one and a half: not to be had here
    }
    // Software flow control is off, so XON and XOFF bytes pass through as data.
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // No minimum count and no timer: read returns at once with whatever is waiting, possibly
    // nothing.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    return cfsetispeed(&tio, speed) == 0 && cfsetospeed(&tio, speed) == 0;
}

int SerialLine::open(const std::string& path, const SerialSettings& settings) {
    // Reopening first releases any line already held.
    close();
    termios tio{};
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    int error = 0;
    // TIOCEXCL makes further opens of the device fail while this one holds it.
    if (::ioctl(fd, TIOCEXCL) != 0 || ::tcgetattr(fd, &tio) != 0) {
        error = errno;
    } else if (!make_serial_termios(settings, tio)) {
        error = EINVAL;
    } else if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
        error = errno;
    }
    if (error != 0) {
        ::close(fd);
        // Restored after close, so the caller sees the cause; EINVAL marks settings
        // make_serial_termios refused.
        errno = error;
        return -1;
    }
    fd_ = fd;
    // What the line really took: a driver may refuse or keep flags. Looked at once here, so the
    // sender need not ask the kernel again for every frame.
    flow_control_ = ::tcgetattr(fd, &tio) == 0 && (tio.c_cflag & CRTSCTS) != 0;
    return 0;
}

// Adds a hint where errno alone is vague. For EINVAL the speed is checked first, e.g. "no line
// speed of 14400 baud; it takes 300 600 ... 230400", then the framing. Otherwise the plain
// strerror text is returned, including for an EINVAL raised by tcsetattr with settings that passed
// here.
std::string serial_open_failure_reason(int error, const SerialSettings& settings) {
    std::string reason = std::strerror(error);
    if (error == ENOTTY) return reason + " (not a serial line)";
    if (error != EINVAL) return reason;
    speed_t speed = 0;
    if (!speed_code(settings.baud, speed)) {
        // Appended piece by piece: GCC 12 at -O3 reports a false -Wrestrict overlap for a
        // literal + a temporary string.
        std::string text = "no line speed of ";
        text.append(std::to_string(settings.baud)).append(" baud; it takes");
        for (const auto& [rate, value] : kSpeeds) text.append(1, ' ').append(std::to_string(rate));
        return text;
    }
    termios tio{};
    if (!make_serial_termios(settings, tio)) return "word length, parity or stop bits not possible";
    return reason;
}

void SerialLine::close() {
    // Drops the exclusive hold before closing, and clears the flow-control flag along with the
    // descriptor.
    if (fd_ < 0) return;
    ::ioctl(fd_, TIOCNXCL);
    ::close(fd_);
    fd_ = -1;
    flow_control_ = false;
}

// Returns the count read, 0 when nothing waits, or -1 on error or hang-up (errno EIO), without
// ever blocking.
ssize_t SerialLine::read_available(std::span<std::uint8_t> buffer) {
    if (fd_ < 0) return -1;
    if (buffer.empty()) return 0;
    // A raw line with no minimum count reads 0 both when nothing waits and after a hang-up;
    // only poll() tells the two apart.
    pollfd pfd{fd_, POLLIN, 0};
    // A poll interrupted by a signal counts as nothing waiting yet.
    if (::poll(&pfd, 1, 0) < 0) return errno == EINTR ? 0 : -1;
    const bool hung_up = (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    if ((pfd.revents & POLLIN) == 0 && !hung_up) return 0;
    for (;;) {
        const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n > 0) {
            note_activity();
            return n;
        }
        // A zero read is an error only when poll reported a hang-up or error.
        if (n == 0) {
            if (!hung_up) return 0;
            errno = EIO;
            return -1;
        }
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

// False when the byte could not go out now, a full output buffer included.
bool SerialLine::write_byte(std::uint8_t byte) {
    if (fd_ < 0) return false;
    for (;;) {
        const ssize_t n = ::write(fd_, &byte, 1);
        if (n == 1) {
            note_activity();
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

// May write fewer bytes than given; 0 means the driver takes nothing more for now, and -1 is an
// error.
ssize_t SerialLine::write_some(std::span<const std::uint8_t> bytes) {
    if (fd_ < 0) return -1;
    if (bytes.empty()) return 0;
    for (;;) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n > 0) {
            note_activity();
            return n;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return -1;
    }
}

// True while the driver still holds unsent bytes; a failed query reads as drained.
bool SerialLine::output_pending() const {
    int queued = 0;
    return fd_ >= 0 && ::ioctl(fd_, TIOCOUTQ, &queued) == 0 && queued > 0;
}

// Only with hardware flow control in effect does a low CTS line hold output.
bool SerialLine::cts_held() const {
    if (fd_ < 0 || !flow_control_) return false;
    int status = 0;
    if (::ioctl(fd_, TIOCMGET, &status) != 0) return false;
    return (status & TIOCM_CTS) == 0;
}

// True only once the line is writable, fully drained and not held by CTS. A zero or negative
// timeout still polls once without waiting.
bool SerialLine::wait_writable(int timeout_ms) {
    if (fd_ < 0) return false;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd pfd{fd_, POLLOUT, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(std::max<long long>(left, 0)));
        if (ready < 0 && errno != EINTR) return false;
        if (ready > 0 && (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
        // POLLOUT alone only says the buffer has room, not that earlier bytes have left the line.
        if (ready > 0 && (pfd.revents & POLLOUT) != 0 && !output_pending() && !cts_held()) {
            return true;
        }
        // Checked after the poll, so a ready line gets its last look even at the deadline.
        if (left <= 0) return false;
        // Writable but still draining or held: the descriptor says nothing more, so look again
        // shortly.
        if (ready > 0) ::poll(nullptr, 0, static_cast<int>(std::min<long long>(left, 5)));
    }
}

}  // namespace korvax::platform
