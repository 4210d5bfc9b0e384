#include "ports/kiss_serial.h"

#include <cerrno>

#include <chrono>
#include <utility>

#include "platform/activity.h"
#include "runtime/log.h"

namespace korvax::ax25 {

KissSerialDevice::KissSerialDevice(int index, int com_port, std::string path,
                                   const platform::SerialSettings& settings, std::string init,
                                   bool reset_on_exit, const platform::Clock* clock)
    : Device(index, DeviceType::kKiss, "COM" + std::to_string(com_port)),
      path_(path.empty() ? default_path(com_port) : std::move(path)),
      settings_(settings),
      init_(std::move(init)),
      reset_on_exit_(reset_on_exit),
      clock_(clock) {}

KissSerialDevice::~KissSerialDevice() = default;

std::string KissSerialDevice::default_path(int com_port) {
    return "/dev/ttyS" + std::to_string(com_port - 1);
}

int KissSerialDevice::open() {
    decoder_.reset();
    encoder_.reset();
    input_start_ = input_end_ = 0;
    open_failure_.clear();
    const int result = line_.open(path_, settings_);
    if (result != 0)
        open_failure_ = path_ + ": " + platform::serial_open_failure_reason(errno, settings_);
    wanted_ = result == 0;
    return result;
}

void KissSerialDevice::close() {
    wanted_ = false;
    if (!line_.is_open()) return;
    if (reset_on_exit_) write_with_bounded_waits(kLeaveKissBytes);
    line_.close();
}

std::uint64_t KissSerialDevice::now_ms() const {
    if (clock_ != nullptr) return clock_->now_ms();
    using namespace std::chrono;
    return static_cast<std::uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void KissSerialDevice::poll(std::vector<Port>& ports) {
    if (!line_.is_open()) {
        try_reopen();
        return;
    }
    receive(ports);
    if (line_.is_open()) send();
}

void KissSerialDevice::line_lost() {
    logprintf("%s: the line %s is gone; trying to open it again every %u s\r\n", name_.c_str(),
              path_.c_str(), static_cast<unsigned>(kReopenIntervalMs / 1000));
    line_.close();
    // What was queued is lost with the line; the link layer sends it again.
    transmit_queue_.clear();
    decoder_.reset();
    encoder_.reset();
    input_start_ = input_end_ = 0;
    reopen_due_ms_ = now_ms() + kReopenIntervalMs;
    platform::note_activity();
}

void KissSerialDevice::try_reopen() {
    if (!wanted_ || now_ms() < reopen_due_ms_) return;
    if (line_.open(path_, settings_) != 0) {
        reopen_due_ms_ = now_ms() + kReopenIntervalMs;
        return;
    }
    logprintf("%s: the line %s is back\r\n", name_.c_str(), path_.c_str());
    // A TNC that was unplugged has forgotten KISS mode.
    send_init_string();
    platform::note_activity();
}

void KissSerialDevice::receive(std::vector<Port>& ports) {
    if (input_start_ == input_end_) {
        const ssize_t n = line_.read_available(input_);
        if (n < 0) line_lost();
        if (n <= 0) return;
        input_start_ = 0;
        input_end_ = static_cast<std::size_t>(n);
    }
    std::size_t consumed = 0;
    const auto frame = decoder_.feed(
        std::span<const std::uint8_t>(input_).subspan(input_start_, input_end_ - input_start_),
        consumed);
    input_start_ += consumed;
    if (frame) deliver_kiss_frame(*this, ports, *frame);
}

void KissSerialDevice::send() {
    const std::vector<std::uint8_t>* frame = transmit_queue_.oldest();
    if (frame == nullptr) return;
    // The kernel buffers what the line has not sent yet, so the sender writes until the line
    // holds CTS or the buffer is full; it does not wait for each byte to leave the UART.
    bool line_failed = false;
    const bool complete = encoder_.send(
        *frame, [this] { return !line_.cts_held(); },
        [this, &line_failed](std::uint8_t byte) {
            if (!line_.write_byte(byte)) {
                line_failed = errno != EAGAIN && errno != EWOULDBLOCK;
                return false;
            }
            ++counters_.tx_bytes;
            return true;
        });
    if (complete || line_failed) {
        // A line that fails outright (an adapter unplugged) loses the frame rather than
        // keeping the engine busy with it for ever; the link layer sends it again.
        transmit_queue_.drop_oldest();
        encoder_.reset();
    }
}

void KissSerialDevice::transmit(Port& port, std::span<const std::uint8_t> frame) {
    transmit_queue_.append(kiss_data_frame(port.kiss_port, frame));
    ++port.tx_count;
}

void KissSerialDevice::send_kiss_parameter(Port& port, int command, int value) {
    transmit_queue_.append(kiss_parameter_frame(port.kiss_port, command, value));
    ++port.tx_count;
}

void KissSerialDevice::send_init_string() {
    const std::string bytes = kiss_init_bytes(init_);
    write_with_bounded_waits(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void KissSerialDevice::write_with_bounded_waits(std::span<const std::uint8_t> bytes) {
    if (!line_.is_open()) return;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kBusyLineBudgetMs);
    for (const std::uint8_t byte : bytes) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // Past the budget each byte still gets one look, so a line that is merely slow at the
        // end is not cut off mid-string for nothing.
        if (!line_.wait_writable(left > 0 ? static_cast<int>(left) : 0)) return;
        if (!line_.write_byte(byte)) return;
        ++counters_.tx_bytes;
    }
}

}  // namespace korvax::ax25
