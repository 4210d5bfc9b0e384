// Every byte a KISS client sends goes through the server's input. Whatever arrives, each frame
// handed to the station is a whole AX.25 frame for a port the station has, no longer than a
// KISS frame can be, and every data frame is accounted for exactly once. The first byte picks
// the piece size and whether the station takes frames.
#include <cstddef>
#include <cstdint>
#include <span>

#include "ax25/frame.h"
#include "net/kiss_server.h"
#include "platform/clock.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace korvax;
    if (size == 0) return 0;
    const std::uint8_t mode = data[0];
    const std::span<const std::uint8_t> input(data + 1, size - 1);
    platform::ManualClock clock;
    platform::Runtime runtime(clock);
    std::size_t taken = 0;
    net::KissServer::Station station;
    station.port_count = 1 + mode % 3;
    const bool takes = (mode & 0x80) == 0;
    station.transmit = [&](int port, std::span<const std::uint8_t> frame) {
        if (!takes) return false;
        if (port < 0 || port >= station.port_count) __builtin_trap();
        if (frame.size() >= ax25::kKissMaxFrame) __builtin_trap();
        if (!ax25::parse_raw_frame(frame)) __builtin_trap();
        ++taken;
        return true;
    };
    net::KissServer server(runtime, net::ListenerSettings{}, station);
    const std::size_t piece = 1 + (mode >> 2) % 13;
    for (std::size_t at = 0; at < input.size(); at += piece)
        server.client_bytes(1, input.subspan(at, std::min(piece, input.size() - at)));
    const net::KissServerCounters& c = server.counters();
    if (c.frames_in != taken + server.pending()) __builtin_trap();
    if (server.pending() > net::KissServer::kPendingMax) __builtin_trap();
    if (c.frames_in + c.unknown_port + c.not_ax25 + c.queue_full + c.parameters > input.size())
        __builtin_trap();
    return 0;
}
