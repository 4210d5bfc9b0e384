// A serial line held exclusively, in raw mode, with its speed and character format set. Neither
// reading nor writing ever blocks.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace korvax::platform {

struct SerialSettings {
    int baud = 9600;
    int word_length = 8;  // 7 or 8
    int parity = 0;       // 0 none, 1 odd, 2 even
    int stop_bits = 0;    // 0 one, 2 two
};

// Turns `tio` (as read from the line) into raw mode with these settings. False when the line
// cannot be given them: a rate not in the table, a word length other than 7 or 8, an unknown
// parity or stop-bit code.
bool make_serial_termios(const SerialSettings& settings, termios& tio);

// Why SerialLine::open failed with `error`, in words for the sysop: the system's reason, and
// for settings the line cannot take, which of them.
std::string serial_open_failure_reason(int error, const SerialSettings& settings);

class SerialLine {
  public:
    SerialLine() = default;
    ~SerialLine() { close(); }
    SerialLine(const SerialLine&) = delete;
    SerialLine& operator=(const SerialLine&) = delete;

    // 0 when the line is open and set up. On failure -1 with errno telling why (EINVAL for
    // settings the line cannot take), and nothing is left open.
    int open(const std::string& path, const SerialSettings& settings);
    void close();
    bool is_open() const { return fd_ >= 0; }
    int descriptor() const { return fd_; }

    // Bytes already waiting, at most buffer.size(); 0 when there are none. -1 on a line error
    // or once the line has hung up (the other end of a pty closed, a USB adapter pulled) and
    // everything it had received was read: such a line stays "ready" for ever and only closing
    // it ends that.
    ssize_t read_available(std::span<std::uint8_t> buffer);
    // False when the byte was not taken (the kernel's buffer is full, or the line failed).
    bool write_byte(std::uint8_t byte);
    // As much of `bytes` as the kernel takes now, in one call: the count, 0 when its buffer is
    // full, -1 when the line failed.
    ssize_t write_some(std::span<const std::uint8_t> bytes);
    // Bytes written but not yet out of the line.
    bool output_pending() const;
    // True when the line holds output back for CTS. Output flow control is switched off at open,
    // so this only happens on a line whose driver kept it on; a line that cannot report its
    // modem status is never held.
    bool cts_held() const;
    // Waits at most timeout_ms until the line can take a byte at once: the descriptor writable,
    // nothing pending in the output queue and CTS not holding. False on time-out.
    bool wait_writable(int timeout_ms);

  private:
    int fd_ = -1;
    bool flow_control_ = false;  // the line kept CRTSCTS when it was set up
};

}  // namespace korvax::platform
