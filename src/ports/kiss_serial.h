// A KISS TNC on a serial line.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ports/device.h"
#include "ports/kiss.h"
#include "ax25/port.h"
#include "platform/serial_line.h"

namespace korvax::ax25 {

class KissSerialDevice : public Device {
  public:
    // How long the Init string or the leave-KISS bytes may wait, in all, for a busy line.
    static constexpr int kBusyLineBudgetMs = 2000;

    // `path` empty means the line of `com_port`.
    KissSerialDevice(int index, int com_port, std::string path,
                     const platform::SerialSettings& settings, std::string init,
                     bool reset_on_exit);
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
    void send_init_string() override;
    void send_kiss_parameter(Port& port, int command, int value) override;

  private:
    void receive(std::vector<Port>& ports);
    void send();
    // Writes bytes outside the sender, waiting for the line each time within the budget.
    void write_with_bounded_waits(std::span<const std::uint8_t> bytes);

    std::string path_;
    platform::SerialSettings settings_;
    std::string init_;
    bool reset_on_exit_;
    platform::SerialLine line_;
    KissDecoder decoder_;
    KissEncoder encoder_;
    // Bytes read from the line that the decoder has not taken yet: it stops after a frame.
    std::array<std::uint8_t, kKissMaxFrame> input_{};
    std::size_t input_start_ = 0;
    std::size_t input_end_ = 0;
};

}  // namespace korvax::ax25
