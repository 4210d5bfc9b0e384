// A KISS TNC on a serial line.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ax25/port.h"
#include "platform/clock.h"
#include "platform/serial_line.h"
#include "ports/device.h"
#include "ports/kiss.h"

namespace korvax::ax25 {

class KissSerialDevice : public Device {
  public:
    // How long the Init string or the leave-KISS bytes may wait, in all, for a busy line.
    static constexpr int kBusyLineBudgetMs = 2000;
    // Least time between two attempts to open again a line that has gone away.
    static constexpr std::uint64_t kReopenIntervalMs = 5000;
    // How often a line held by CTS is looked at again: the line gives no event when it lets go.
    static constexpr int kCtsLookMs = 5;

    // `path` empty means the line of `com_port`. Without a clock the system's steady clock
    // times the attempts to open a lost line again.
    KissSerialDevice(int index, int com_port, std::string path,
                     const platform::SerialSettings& settings, std::string init, bool reset_on_exit,
                     const platform::Clock* clock = nullptr);
    ~KissSerialDevice() override;

    // ComPort N is the N-th serial line of the machine.
    static std::string default_path(int com_port);
    const std::string& path() const { return path_; }

    int open() override;
    void close() override;
    void poll(std::vector<Port>& ports) override;
    void transmit(Port& port, std::span<const std::uint8_t> frame) override;
    bool frames_carry_command_byte() const override { return true; }
    int descriptor() const override { return line_.descriptor(); }
    bool waiting_to_write() const override { return waiting_for_room_; }
    int next_pass_in_ms() const override { return cts_held_ ? kCtsLookMs : -1; }
    bool line_open() const { return line_.is_open(); }
    void send_init_string() override;
    void send_kiss_parameter(Port& port, int command, int value) override;

  private:
    std::uint64_t now_ms() const;
    void receive(std::vector<Port>& ports);
    // The line hung up or failed: it is closed and opened again later, as the TNC may come back.
    void line_lost();
    void try_reopen();
    void send();
    // Forgets the frame being written (the line is gone, or failed under it).
    void drop_line_bytes();
    // Writes bytes outside the sender, waiting for the line each time within the budget.
    void write_with_bounded_waits(std::span<const std::uint8_t> bytes);

    std::string path_;
    platform::SerialSettings settings_;
    std::string init_;
    bool reset_on_exit_;
    const platform::Clock* clock_;
    platform::SerialLine line_;
    bool wanted_ = false;  // opened by the station and not closed by it since
    std::uint64_t reopen_due_ms_ = 0;
    KissDecoder decoder_;
    // The oldest queued frame as it goes on the line, and how much of it the line has taken.
    std::vector<std::uint8_t> line_bytes_;
    std::size_t line_bytes_sent_ = 0;
    bool waiting_for_room_ = false;  // the line took no more of the frame: wait until writable
    bool cts_held_ = false;          // the line holds CTS: look again shortly
    // Bytes read from the line that the decoder has not taken yet: it stops after a frame.
    std::array<std::uint8_t, kKissMaxFrame> input_{};
    std::size_t input_start_ = 0;
    std::size_t input_end_ = 0;
};

}  // namespace korvax::ax25
