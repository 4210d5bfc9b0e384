#include "net/kiss_server.h"

#include <algorithm>

#include "ax25/frame.h"
#include "platform/activity.h"

namespace korvax::net {

namespace {

// Frames a client sent that the station has not yet been seen sending; past this the oldest is
// forgotten (its sender then gets its own frame back, which is harmless).
constexpr std::size_t kLeavingMax = 64;
// KISS ports are a nibble: station ports past 15 cannot be named.
constexpr int kKissPorts = 16;

}  // namespace

KissServer::KissServer(platform::Runtime& runtime, ListenerSettings settings, Station station)
    : station_(std::move(station)),
      listener_(runtime, std::move(settings),
                ClientListener::Handlers{
                    [this](ClientListener::ClientId id, const std::string&) { states_[id]; },
                    [this](ClientListener::ClientId id, std::span<const std::uint8_t> bytes) {
                        client_bytes(id, bytes);
                    },
                    [this](ClientListener::ClientId id) { states_.erase(id); },
                    [this](const std::string& line) { log(line); }}) {}

void KissServer::log(const std::string& line) const {
    if (station_.log) station_.log(line);
}

void KissServer::client_bytes(ClientListener::ClientId id, std::span<const std::uint8_t> bytes) {
    // What a client sends goes to the others only, so handling it never drops the sender.
    ClientState& state = states_[id];
    while (!bytes.empty()) {
        std::size_t consumed = 0;
        const std::optional<std::vector<std::uint8_t>> frame = state.decoder.feed(bytes, consumed);
        bytes = bytes.subspan(std::min(consumed, bytes.size()));
        if (frame) take_frame(id, state, *frame);
        if (consumed == 0) break;
    }
}

void KissServer::take_frame(ClientListener::ClientId id, ClientState& state,
                            std::span<const std::uint8_t> kiss) {
    const int command = kiss[0] & 0x0F;
    const int kiss_port = kiss[0] >> 4;
    if (command != ax25::kKissData || kiss[0] == 0xFF) {
        ++counters_.parameters;
        if (!state.told_parameters) {
            state.told_parameters = true;
            log("KISS: parameter frames from a client are ignored: the station sets its TNCs");
        }
        return;
    }
    const std::span<const std::uint8_t> frame = kiss.subspan(1);
    if (kiss_port >= station_.port_count) {
        ++counters_.unknown_port;
        if (!told_unknown_port_) {
            told_unknown_port_ = true;
            log("KISS: frame for port " + std::to_string(kiss_port) + " dropped: the station has " +
                std::to_string(station_.port_count) + " ports (0 to " +
                std::to_string(station_.port_count - 1) + ")");
        }
        return;
    }
    if (!ax25::parse_raw_frame(frame)) {
        ++counters_.not_ax25;
        return;
    }
    if (pending_.size() >= kPendingMax) {
        ++counters_.queue_full;
        return;
    }
    ++counters_.frames_in;
    pending_.push_back(
        Pending{kiss_port, std::vector<std::uint8_t>(frame.begin(), frame.end()), id});
    // The other clients see it now, as they would see it on the air.
    const std::vector<std::uint8_t> line = ax25::kiss_line_bytes(kiss);
    listener_.send_all(line, id);
    pump();
}

bool KissServer::pump() {
    bool moved = false;
    while (!pending_.empty()) {
        Pending& next = pending_.front();
        if (!station_.transmit || !station_.transmit(next.port, next.frame)) break;
        leaving_.push_back(std::move(next));
        if (leaving_.size() > kLeavingMax) leaving_.pop_front();
        pending_.pop_front();
        moved = true;
    }
    if (moved) platform::note_activity();
    return moved;
}

void KissServer::frame_on_air(int port, std::span<const std::uint8_t> frame, bool) {
    if (port < 0 || port >= kKissPorts || frame.empty()) return;
    // A loopback port hands a sent frame back as heard: a client's frame is matched either way.
    const auto mine = std::find_if(leaving_.begin(), leaving_.end(), [&](const Pending& p) {
        return p.port == port && std::ranges::equal(p.frame, frame);
    });
    if (mine != leaving_.end()) {
        // The other clients had it when it was handed to the station.
        leaving_.erase(mine);
        return;
    }
    if (listener_.clients() == 0) return;
    ++counters_.frames_out;
    listener_.send_all(ax25::kiss_line_bytes(ax25::kiss_data_frame(port, frame)));
}

}  // namespace korvax::net
