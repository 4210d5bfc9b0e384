// An AX.25 port: what the link layer, the digipeater and the beacons need of it. The device
// behind it (KISS line, AGWPE socket, loopback) is the drivers' business.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "ax25/buffers.h"
#include "ax25/callsign.h"

namespace korvax::ax25 {

struct PortCounters {
    std::uint32_t asyqover = 0, digitx = 0, digirx = 0;
    std::uint32_t sentfrmr = 0, sentifra = 0, sentsabm = 0, sentua = 0, sentrr = 0, sentrej = 0,
                  sentrnr = 0, sentdm = 0, sentdisc = 0, sentuifr = 0;
    std::uint32_t rcvdfrmr = 0, rcvdifra = 0, rcvdrej = 0, rcvdrnr = 0, rcvdsabm = 0, rcvddisc = 0,
                  rcvddm = 0, rcvdua = 0, rcvdrr = 0, rcvduifr = 0;
};

enum class BeaconMode : std::uint8_t { kEvery = 0, kAfter = 1 };

struct Port {
    int device = 0;
    int kiss_port = 0;
    ByteChunkQueue receive_queue;
    std::uint32_t tx_count = 0;
    std::uint32_t rx_count = 0;
    std::string btext;
    std::string unproto_path = "CQ";
    int beacon_interval = 0;  // minutes
    int node_id_interval = 10;
    bool node_id_on = true;
    BeaconMode beacon_mode = BeaconMode::kEvery;
    std::uint8_t txdelay = 20, persist = 64, slottime = 10, txtail = 3;
    bool softdcd = false;
    bool digipeat = true;
    bool txuiframe = true;
    std::uint32_t beacon_due = 0;
    std::uint32_t node_id_due = 0;
    CallsignField mydigi{};
    PortCounters counters;
};

// The due tick `minutes` (1080 ticks each) from now; 0 (off) when the interval is not above 0.
// Tick counters wrap, so a due tick is only compared as a distance from now: delays are held
// below half the counter's range, where that distance still says which comes first.
inline std::uint32_t due_after_minutes(int minutes, std::uint32_t now_tick) {
    if (minutes <= 0) return 0;
    const std::uint64_t ticks =
        std::min<std::uint64_t>(static_cast<std::uint64_t>(minutes) * 1080u, 0x7FFFFFFFu);
    const std::uint32_t due = now_tick + static_cast<std::uint32_t>(ticks);
    return due == 0 ? 1 : due;  // 0 means off
}

inline bool timer_due(std::uint32_t due, std::uint32_t now_tick) {
    return due != 0 && static_cast<std::int32_t>(now_tick - due) >= 0;
}

inline void restart_beacon_timer(Port& port, std::uint32_t now_tick) {
    port.beacon_due = due_after_minutes(port.beacon_interval, now_tick);
}

inline void restart_node_id_timer(Port& port, std::uint32_t now_tick) {
    port.node_id_due = due_after_minutes(port.node_id_interval, now_tick);
}

}  // namespace korvax::ax25
