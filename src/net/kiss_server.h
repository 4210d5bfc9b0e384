// KISS over TCP for other packet programs: a client's data frames go out on the station port
// their KISS port names, through the station's own channel access; every frame on the air goes
// to every client, and what one client sends to the others, so each sees the whole channel. The
// station owns the TNCs' settings: parameter frames from clients are ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "net/client_listener.h"
#include "platform/runtime.h"
#include "ports/kiss.h"

namespace korvax::net {

struct KissServerCounters {
    std::uint64_t frames_in = 0;     // data frames taken from clients and queued for the air
    std::uint64_t unknown_port = 0;  // for a KISS port the station has no port for
    std::uint64_t not_ax25 = 0;      // data that is no AX.25 frame
    std::uint64_t queue_full = 0;    // more than the station could take
    std::uint64_t parameters = 0;    // parameter frames ignored
    std::uint64_t frames_out = 0;    // frames handed to clients (once per frame, not per client)
};

class KissServer {
  public:
    // Frames from clients wait here for the station's channel access.
    static constexpr std::size_t kPendingMax = 256;

    struct Station {
        int port_count = 0;
        // Queues a frame on a station port for transmission; false when the port cannot take
        // one now (the frame is offered again later).
        std::function<bool(int port, std::span<const std::uint8_t> frame)> transmit;
        std::function<void(const std::string& line)> log;
    };

    KissServer(platform::Runtime& runtime, ListenerSettings settings, Station station);

    bool open(std::string& error) { return listener_.open(error); }
    void close() { listener_.close(); }
    std::uint16_t port() const { return listener_.port(); }
    std::size_t clients() const { return listener_.clients(); }
    const KissServerCounters& counters() const { return counters_; }

    // A frame on the air on station port `port`: heard, or `sent` by the station. Goes to every
    // client, except a frame a client sent, which its sender does not get back.
    void frame_on_air(int port, std::span<const std::uint8_t> frame, bool sent);
    // Hands waiting client frames to the station; true when any moved. Run every engine pass.
    bool pump();
    std::size_t pending() const { return pending_.size(); }
    // Bytes a client sent, as the listener hands them on.
    void client_bytes(ClientListener::ClientId id, std::span<const std::uint8_t> bytes);

  private:
    struct ClientState {
        ax25::KissDecoder decoder;
        bool told_parameters = false;
    };
    struct Pending {
        int port;
        std::vector<std::uint8_t> frame;
        ClientListener::ClientId from;
    };

    void take_frame(ClientListener::ClientId id, ClientState& state,
                    std::span<const std::uint8_t> kiss);
    void log(const std::string& line) const;

    Station station_;
    ClientListener listener_;
    std::map<ClientListener::ClientId, ClientState> states_;
    std::deque<Pending> pending_;
    // Client frames handed to the station and not yet seen leaving: their sender is spared
    // the copy the transmit path shows.
    std::deque<Pending> leaving_;
    KissServerCounters counters_;
    bool told_unknown_port_ = false;
};

}  // namespace korvax::net
