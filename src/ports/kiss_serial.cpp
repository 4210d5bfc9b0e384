#include "ports/kiss_serial.h"

#include <algorithm>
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
    drop_line_bytes();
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
    drop_line_bytes();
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

// Each frame goes to the line in one write, or in as few as the kernel's buffer allows. When
// the line takes no more, or holds CTS, the sender stops without a word of activity: the engine
// sleeps until the line is writable or, for CTS, which gives no event, until a short look later.
void KissSerialDevice::send() {
    waiting_for_room_ = false;
    cts_held_ = false;
    std::size_t budget = kKissStepsPerPass;
    while (budget > 0) {
        if (line_bytes_.empty()) {
            const std::vector<std::uint8_t>* frame = transmit_queue_.oldest();
            if (frame == nullptr) return;
            line_bytes_ = kiss_line_bytes(*frame);
            line_bytes_sent_ = 0;
        }
        if (line_.cts_held()) {
            cts_held_ = true;
            return;
        }
        const ssize_t n =
            line_.write_some(std::span<const std::uint8_t>(line_bytes_).subspan(line_bytes_sent_));
        if (n < 0) {
            // A line that fails outright (an adapter unplugged) loses the frame rather than
            // keeping the engine busy with it for ever; the link layer sends it again.
            transmit_queue_.drop_oldest();
            drop_line_bytes();
            platform::note_activity();
            return;
        }
        if (n == 0) {
            waiting_for_room_ = true;
            return;
        }
        const auto taken = static_cast<std::size_t>(n);
        line_bytes_sent_ += taken;
        counters_.tx_bytes += static_cast<std::uint32_t>(taken);
        budget -= std::min(budget, taken);
        if (line_bytes_sent_ < line_bytes_.size()) {
            waiting_for_room_ = true;
            return;
        }
        transmit_queue_.drop_oldest();
        drop_line_bytes();
    }
}

void KissSerialDevice::drop_line_bytes() {
    line_bytes_.clear();
    line_bytes_sent_ = 0;
    waiting_for_room_ = false;
    cts_held_ = false;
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
