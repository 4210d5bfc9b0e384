// Time sources. Everything that needs the time asks a Clock, so tests can drive time
// by hand and never sleep.
#pragma once

#include <cstdint>
#include <ctime>

namespace korvax::platform {

// Milliseconds in one tick of the link and engine timers; 18 ticks are taken as a second.
inline constexpr std::uint64_t kTickMs = 55;
inline constexpr std::uint32_t kTicksPerSecond = 18;

class Clock {
  public:
    virtual ~Clock() = default;
    // Milliseconds since the clock was started; never goes backwards.
    virtual std::uint64_t now_ms() const = 0;
    // Seconds since the epoch, for dates shown and logged.
    virtual std::time_t wall_time() const = 0;
    // A simulated clock is advanced by the waiting code instead of sleeping.
    virtual bool simulated() const { return false; }
    virtual void advance_to(std::uint64_t /*ms*/) {}

    std::uint32_t tick() const { return static_cast<std::uint32_t>(now_ms() / kTickMs); }
};

class SystemClock final : public Clock {
  public:
    SystemClock();
    std::uint64_t now_ms() const override;
    std::time_t wall_time() const override;

  private:
    std::uint64_t start_ns_;
};

class ManualClock final : public Clock {
  public:
    explicit ManualClock(std::uint64_t start_ms = 0, std::time_t wall_start = 0)
        : now_ms_(start_ms), start_ms_(start_ms), wall_start_(wall_start) {}
    std::uint64_t now_ms() const override { return now_ms_; }
    std::time_t wall_time() const override {
        return wall_start_ + static_cast<std::time_t>((now_ms_ - start_ms_) / 1000);
    }
    bool simulated() const override { return true; }
    void advance_to(std::uint64_t ms) override {
        if (ms > now_ms_) now_ms_ = ms;
    }
    void advance_by(std::uint64_t ms) { now_ms_ += ms; }
    void set_wall_time(std::time_t t) {
        wall_start_ = t;
        start_ms_ = now_ms_;
    }

  private:
    std::uint64_t now_ms_;
    std::uint64_t start_ms_;
    std::time_t wall_start_;
};

// Local time less the station's summer-time offset in whole hours (key BST of [TNC]).
std::tm local_time_less_bst(std::time_t t, int bst_hours);

}  // namespace korvax::platform
