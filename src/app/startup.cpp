/*
 * Builds the packet engine from the configuration. start_packet_engine turns each device section
 * into a driver through make_device. A device that cannot be opened is reported with
 * open_failure_message, and the first line of the message is kept in unopened_devices. After the
 * devices, it creates the channels and node pairs and joins the link layer's transmit and timer
 * hooks to the drivers. report_unopened_devices later posts the kept lines to the first terminal
 * channel.
 */
#include "app/startup.h"

#include "ports/agw.h"
#include "ports/kiss_serial.h"
#include "ports/kiss_tcp.h"
#include "ports/loopback.h"
#include "runtime/ini_keys.h"
#include "tnc/connect_text.h"

namespace korvax::ax25 {

std::unique_ptr<Device> make_device(const DeviceSection& section, int index,
                                    const StationConfig& config, const platform::Clock* clock) {
    // An unknown type letter yields null, which start_packet_engine reports as "Cannot Open Port
    // Type".
    switch (section.type) {
        case 'L':
            return std::make_unique<LoopbackDevice>(index);
        case 'K': {
            platform::SerialSettings settings;
            settings.baud = static_cast<int>(section.baud_rate);
            settings.word_length = section.word_length;
            settings.parity = section.parity;
            settings.stop_bits = section.stop_bits;
            return std::make_unique<KissSerialDevice>(index, section.com_port, section.device_path,
                                                      settings, section.init, section.reset, clock);
        }
        case 'B':
            return std::make_unique<BaycomDevice>(index, section.com_port);
        case 'A':
            return std::make_unique<AgwDevice>(index, config.agw_address,
                                               static_cast<std::uint16_t>(config.agw_port),
                                               static_cast<int>(section.addr), clock);
        case 'T':
            return std::make_unique<KissTcpDevice>(
                index, section.host, static_cast<std::uint16_t>(section.tcp_port), clock);
        default:
            return nullptr;
    }
}

std::string open_failure_message(const DeviceSection& section, const Device* device) {
    // The device is null for an unknown type, so the name is then empty.
    const std::string name = device ? device->name() : std::string();
    // The device's own account (the path it tried and why that failed) follows the message.
    const std::string detail =
        device && !device->open_failure().empty() ? device->open_failure() + "\n" : "";
    switch (section.type) {
        case 'K':
            return "Cannot Open KISS Port on " + name + "\n\nIs Port and IRQ Correct ?\n" + detail;
        case 'A':
            return "Cannot Open AGW Port\non " + name + "\n\nIs AGWPE installed correctly ?\n";
        case 'B':
            return "Cannot Open BayCom Port on " + name +
                   "\n\nIs the BayCom modem driver installed ?\n";
        case 'T':
            return "Cannot Open KISS TCP Port on " + name + "\n\nIs the host name correct ?\n";
        default:
            return std::string("Cannot Open Port Type '") + section.type + "'";
    }
}

namespace {

// The KISS command byte carries the port number in its upper four bits.
constexpr int kKissPortCount = 16;

// Only KISS serial ('K') and KISS TCP ('T') sections are held to the sixteen-port limit.
bool kiss_device(char type) {
    return type == 'K' || type == 'T';
}

// A seventeenth port would go out as KISS port 0 of the TNC.
std::string too_many_kiss_ports_message(const DeviceSection& section) {
    const std::string where = section.type == 'T'
                                  ? section.host + ":" + std::to_string(section.tcp_port)
                                  : "COM" + std::to_string(section.com_port);
    return "KISS device on " + where + ": Number=" + std::to_string(section.number) +
           " is too many ports\n\nA KISS TNC has at most " + std::to_string(kKissPortCount) +
           " (KISS ports 0 to " + std::to_string(kKissPortCount - 1) + ")\n";
}

}  // namespace

void start_packet_engine(PacketEngine& engine, const platform::Clock& clock,
                         const std::function<void(const std::string&)>& report,
                         const std::string& home) {
    StationConfig& config = engine.config;
    auto unopened = [&](const std::string& message) {
        report(message);
        // Only the first line is kept: "Cannot Open KISS Port on X\n\nIs Port..." becomes "Cannot
        // Open KISS Port on X".
        engine.unopened_devices.push_back(message.substr(0, message.find('\n')));
    };
    for (const DeviceSection& section : config.devices) {
        // The index is the count of devices already added, so a skipped section uses up no index.
        const int index = static_cast<int>(engine.drivers.devices().size());
        // Number=16 is accepted and Number=17 is refused.
        if (kiss_device(section.type) && section.number > kKissPortCount) {
            unopened(too_many_kiss_ports_message(section));
            continue;
        }
        if (section.type == 'A') {
            // The values used are kept in the file, so that the sysop sees what was tried, also
            // when the engine cannot be reached.
            write_key(config.ini_path, "AGW", "Port", std::to_string(config.agw_port));
            write_key(config.ini_path, "AGW", "IPAddr", config.agw_address);
        }
        std::unique_ptr<Device> device = make_device(section, index, config, &clock);
        if (!device || device->open() != 0) {
            unopened(open_failure_message(section, device.get()));
            continue;
        }
        Port preset;
        preset.btext = config.btext;
        preset.beacon_interval = config.beacon;
        // A loopback device is not a radio, so it never becomes first_radio_port.
        const bool radio = section.type != 'L';
        const int first = engine.drivers.add_device(std::move(device), section.number, preset);
        // Set once, to the first port of the first radio device whose Number is above zero.
        if (radio && engine.first_radio_port < 0 && section.number > 0)
            engine.first_radio_port = first;
    }
    // Init strings go out only after every device has been added.
    engine.drivers.send_init_strings();

    LinkLayer& link = engine.link;
    link.create_channels(config.num_pms, config.num_tnc, config.paclen,
                         build_connect_text(home, config.calls));
    link.create_node_pairs(config.num_node, config.paclen);
    // Terminal channels are numbered num_pms+1 to num_pms+num_tnc. All of them go on the first
    // radio port, or on port 0 when there is none.
    const int terminal_port = engine.first_radio_port >= 0 ? engine.first_radio_port : 0;
    for (int i = 1; i <= config.num_tnc; ++i) link.channel(config.num_pms + i).port = terminal_port;
    // The hook holds the engine by reference, so the engine must outlive the link layer's use of
    // it.
    link.hooks().transmit = [&engine](const RawFrame& frame) {
        engine.drivers.transmit(frame, engine.link.monitor_list());
    };
    link.start_port_timers();
    engine.drivers.port_timers = [&link](int port) { link.run_port_timers(port); };
    engine.tnc.hooks().send_node_id = [&link](int port) { link.send_node_id(port); };
}

void report_unopened_devices(PacketEngine& engine) {
    // Without a terminal channel nothing is posted and the list is kept as it is.
    if (engine.config.num_tnc <= 0) return;
    Channel& terminal = engine.link.channel(engine.config.num_pms + 1);
    for (const std::string& trouble : engine.unopened_devices)
        terminal.receive_ring.post("*** " + trouble + "\r");
}

}  // namespace korvax::ax25
