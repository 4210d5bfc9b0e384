/*
 * Puts an AGW server on the running station when a server port is configured. It adds program
 * channels to the link layer, wraps them in a gateway, and points the link layer's hooks at that
 * gateway. Through those hooks the gateway can claim incoming connects and sees every frame
 * received and sent. It then opens the listener. pass() does work only while that listener is
 * open.
 */
#include "app/agw_access.h"

#include <cstdio>

#include "runtime/log.h"

namespace korvax {

AgwAccess::AgwAccess(platform::Runtime& runtime, ax25::PacketEngine& engine,
                     StationMonitor& monitor)
    : runtime_(runtime), engine_(engine), monitor_(monitor) {}

void AgwAccess::start() {
    const ax25::StationConfig& config = engine_.config;
    if (config.agw_server_port <= 0) return;
    ax25::LinkLayer& link = engine_.link;
    // `first` is the index of the first channel added; the gateway gets it together with the
    // count, so it knows which channels it owns.
    const int first = link.add_program_channels(config.agw_channels, config.paclen);
    net::AgwStation station;
    // Turns the monitor's heard list for a port into callsign text paired with the time it was
    // heard.
    station.heard = [this](int port) {
        std::vector<net::HeardStation> list;
        for (const monitor::StationHeard& heard : monitor_.heard().stations(port))
            list.push_back({ax25::field_to_text(heard.call), heard.time});
        return list;
    };
    // Counts the chunks waiting in the transmit queue of the port's device.
    station.frames_waiting = [this](int port) {
        return static_cast<std::uint32_t>(
            engine_.drivers.device_of(port).transmit_queue().chunk_count());
    };
    station.log = [](const std::string& text) { logprintf("%s\r\n", text.c_str()); };
    gateway_ = std::make_unique<net::AgwGateway>(link, first, config.agw_channels, station);
    link.hooks().claim_channel = [this](const ax25::CallsignField& destination, int port) {
        return gateway_->claim(destination, port);
    };
    link.hooks().frame_received = [this](int port, std::span<const std::uint8_t> raw) {
        gateway_->frame_seen(port, raw, false);
    };
    // The station's own frames reach monitoring clients as they leave.
    link.hooks().transmit = [this, sent = link.hooks().transmit](const ax25::RawFrame& frame) {
        if (sent) sent(frame);
        gateway_->frame_seen(frame.port, frame.bytes, true);
    };
    net::AgwServerSettings settings;
    settings.bind = config.servers_bind;
    settings.port = static_cast<std::uint16_t>(config.agw_server_port);
    server_ = std::make_unique<net::AgwServer>(
        runtime_, *gateway_, settings,
        [](const std::string& text) { logprintf("%s\r\n", text.c_str()); });
    std::string error;
    // If the listener cannot open, the error goes to the log and to stderr, and the server is
    // dropped so that pass() does nothing; the gateway and the hooks stay installed.
    if (!server_->open(error)) {
        logprintf("%s\r\n", error.c_str());
        std::fprintf(stderr, "korvax: %s\n", error.c_str());
        server_.reset();
        return;
    }
    logprintf("AGW server listening on %s:%u, %d channels\r\n", settings.bind.c_str(),
              static_cast<unsigned>(server_->port()), config.agw_channels);
    std::fprintf(stderr, "AGW: listening on %s port %u\n", settings.bind.c_str(),
                 static_cast<unsigned>(server_->port()));
}

void AgwAccess::pass() {
    if (server_) server_->pass();
}

}  // namespace korvax
