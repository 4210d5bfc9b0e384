/*
 * Serves the radio ports over KISS-over-TCP. start builds a KissServer whose transmit callback
 * sends client frames through the link layer. Once the server is open, a frame tap passes every
 * frame sent or heard on air to its clients. each_pass pumps the server.
 */
#include "app/radio_sharing.h"

#include <cstdio>

#include "runtime/log.h"

namespace korvax {

RadioSharing::RadioSharing(platform::Runtime& runtime, ax25::PacketEngine& engine)
    : runtime_(runtime), engine_(engine) {}

// The tap captures this, so it is cleared before kiss_ is destroyed to keep the drivers from
// calling into a dead object.
RadioSharing::~RadioSharing() {
    engine_.drivers.frame_tap = nullptr;
}

void RadioSharing::start() {
    const ax25::StationConfig& config = engine_.config;
    if (config.kiss_server_port == 0) return;
    net::ListenerSettings settings;
    settings.name = "KISS";
    settings.bind = config.servers_bind;
    settings.port = static_cast<std::uint16_t>(config.kiss_server_port);
    settings.max_clients = config.kiss_clients;
    net::KissServer::Station station;
    // The port count is fixed when the server is built.
    station.port_count = static_cast<int>(engine_.ports.size());
    station.transmit = [this](int port, std::span<const std::uint8_t> frame) {
        return engine_.link.send_raw_frame(port, frame);
    };
    station.log = [](const std::string& line) { logprintf("%s\r\n", line.c_str()); };
    kiss_ = std::make_unique<net::KissServer>(runtime_, settings, std::move(station));
    std::string error;
    // On failure no tap is installed and kiss_ stays null, so each_pass does nothing.
    if (!kiss_->open(error)) {
        logprintf("%s\r\n", error.c_str());
        std::fprintf(stderr, "korvax: %s\n", error.c_str());
        kiss_.reset();
        return;
    }
    engine_.drivers.frame_tap = [this](int port, std::span<const std::uint8_t> frame, bool sent) {
        if (kiss_) kiss_->frame_on_air(port, frame, sent);
    };
    logprintf("KISS: listening on %s port %u\r\n", settings.bind.c_str(),
              static_cast<unsigned>(kiss_->port()));
    std::fprintf(stderr, "KISS: listening on %s port %u\n", settings.bind.c_str(),
                 static_cast<unsigned>(kiss_->port()));
}

void RadioSharing::each_pass() {
    if (kiss_) kiss_->pump();
}

}  // namespace korvax
