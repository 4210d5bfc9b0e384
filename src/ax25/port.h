// An AX.25 port: what the link layer, the digipeater and the beacons need of it. The device
// behind it (KISS line, AGWPE socket, loopback) is the drivers' business.
#pragma once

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

// A beacon falls due `beacon_interval` minutes (1080 ticks each) from now; never when 0.
inline void restart_beacon_timer(Port& port, std::uint32_t now_tick) {
    port.beacon_due = port.beacon_interval == 0
                          ? 0
                          : now_tick + static_cast<std::uint32_t>(port.beacon_interval) * 1080u;
}

inline void restart_node_id_timer(Port& port, std::uint32_t now_tick) {
    port.node_id_due = port.node_id_interval == 0
                           ? 0
                           : now_tick + static_cast<std::uint32_t>(port.node_id_interval) * 1080u;
}

}  // namespace korvax::ax25
