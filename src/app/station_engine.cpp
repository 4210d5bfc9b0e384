#include "app/station_engine.h"

#include <algorithm>

#include "platform/runtime.h"

namespace korvax {

namespace {

// The engine sleeps until the next link timer falls due, or at most a second: devices that
// reconnect, and the work paced in seconds, need a look now and then even on a silent band.
constexpr std::uint64_t kEngineHeartbeatMs = 1000;

template <typename Visit>
void for_each_link(ax25::PacketEngine& engine, Visit visit) {
    for (auto& channel : engine.link.channels()) visit(*channel);
    for (auto& pair : engine.link.node_pairs()) {
        visit(pair->uplink);
        visit(pair->downlink);
    }
}

}  // namespace

int disconnect_every_link(ax25::PacketEngine& engine) {
    int asked = 0;
    for_each_link(engine, [&](ax25::Channel& channel) {
        if (channel.state == ax25::kConnected || channel.state == ax25::kTimerRecovery ||
            channel.state == ax25::kConnecting) {
            engine.link.disconnect_request(channel);
            ++asked;
        }
    });
    return asked;
}

bool any_link_open(ax25::PacketEngine& engine) {
    bool open = false;
    for_each_link(engine, [&](ax25::Channel& channel) { open = open || channel.active(); });
    return open;
}

void run_engine_task(ax25::PacketEngine& engine, Scheduler& scheduler,
                     const std::function<void()>& each_pass) {
    platform::Runtime& runtime = scheduler.runtime();
    bool saying_goodbye = false;
    std::uint64_t goodbye_deadline = 0;
    for (;;) {
        if (quit_requested() && scheduler.only_task_left()) {
            if (!saying_goodbye) {
                saying_goodbye = true;
                goodbye_deadline = runtime.clock().now_ms() + kGoodbyeWaitMs;
                disconnect_every_link(engine);
            }
            if (!any_link_open(engine) || runtime.clock().now_ms() >= goodbye_deadline) break;
        }
        engine.link.engine_pass();
        engine.drivers.poll_pass(engine.link);
        if (each_pass) each_pass();
        std::uint64_t wake = runtime.clock().now_ms() + kEngineHeartbeatMs;
        if (const std::uint32_t tick = engine.link.next_timer_tick())
            wake = std::min<std::uint64_t>(wake, tick * platform::kTickMs);
        // A device held back (CTS down, a busy engine) asks to be looked at again soon.
        for (auto& device : engine.drivers.devices())
            if (const int in_ms = device->next_pass_in_ms(); in_ms >= 0)
                wake = std::min<std::uint64_t>(wake, runtime.clock().now_ms() + in_ms);
        if (saying_goodbye) wake = std::min(wake, goodbye_deadline);
        runtime.wake_at(wake);
        wait_for_event();
    }
    // What the goodbye queued must reach the devices before they close.
    engine.link.engine_pass();
    engine.drivers.poll_pass(engine.link);
}

}  // namespace korvax
