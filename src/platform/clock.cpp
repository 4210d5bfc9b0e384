/*
 * Supplies real time: milliseconds counted on the monotonic clock from construction, wall time
 * from time(), and local time shifted back by the summer-time offset.
 */
#include "platform/clock.h"

#include <time.h>

namespace korvax::platform {

namespace {
std::uint64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull +
           static_cast<std::uint64_t>(ts.tv_nsec);
}
}  // namespace

SystemClock::SystemClock() : start_ns_(monotonic_ns()) {}

std::uint64_t SystemClock::now_ms() const {
    return (monotonic_ns() - start_ns_) / 1000000ull;
}

std::time_t SystemClock::wall_time() const {
    return std::time(nullptr);
}

std::tm local_time_less_bst(std::time_t t, int bst_hours) {
    // The shift comes before conversion, so with bst_hours 1 a moment shown as 13:00 local comes
    // back as 12:00.
    std::time_t shifted = t - static_cast<std::time_t>(bst_hours) * 3600;
    std::tm out{};
    localtime_r(&shifted, &out);
    return out;
}

}  // namespace korvax::platform
