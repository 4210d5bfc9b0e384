// src/tnc: the TNC command interpreter of every channel, its commands and lookup, and the
// connect text. Talks to src/ax25 links and, for KISS parameters, to src/ports devices.
//
// The TNC that every terminal channel carries. In command mode the bytes a channel's task writes
// into its send ring are command lines, answered into its receive ring; in converse and
// transparent mode they are cut into packets and sent over the link. The mailbox, node and YAPP
// channels are in service mode instead: every byte is data for the connected link, cut into
// packets at PACLEN or when the task's writing pauses, and thrown away while no link is up.
// Answers and echoes never wait for room in a receive ring (see ByteRing::post).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "ax25/channel.h"
#include "ax25/link.h"
#include "platform/clock.h"
#include "ports/drivers.h"

namespace korvax::ax25 {

// The settings one TNC has for the whole station.
struct TncSettings {
    std::uint8_t command_char = 3;  // Ctrl-C
    std::uint8_t pass_char = 22;    // Ctrl-V
    bool dayusa = false;
    int modulation = 0;  // index into the MODE names
    std::uint8_t radio = 1;
};

// What the parts around the TNC give it: the heard lists and the node identification belong
// to the monitor and the beacons.
struct TncHooks {
    // The MHEARD text: the list of one port, or of all ports for -1.
    std::function<std::string(int port)> station_heard;
    // The NDHEARD text: entries of one port, or all for -1.
    std::function<std::string(int port)> nodes_heard;
    // Sends the node identification on a port now.
    std::function<void(int port)> send_node_id;
};

class Tnc;

// One command being run: the TNC and the channel that typed it.
struct TncCall {
    Tnc& tnc;
    Channel& channel;
};

struct TncCommand {
    const char* name;  // lower case
    int min_length;
    int (*handler)(TncCall& call, std::string_view argument);
    const char* help;
};

// The port display: a line per device, then a column per port with its counters; the port
// `marked_port` has "*" after its number.
std::string port_display_text(LinkLayer& link, PortDrivers& drivers, int marked_port);

// The 57 commands in table order.
std::span<const TncCommand> tnc_commands();

class Tnc {
  public:
    Tnc(LinkLayer& link, PortDrivers& drivers, const platform::Clock& clock, int bst_hours);

    // Makes this TNC the link layer's mode handler and the source of its time stamps.
    void install();

    // Runs after each channel's service pass: the command-mode reader, or the packetiser.
    void mode_handler(Channel& channel);
    // Setting transparent this way also throws away what waits in the receive ring. A service
    // channel stays in service mode whatever is asked; only terminal channels change.
    void set_mode(Channel& channel, ChannelMode mode);
    // The sysop's own key back to command mode (Ctrl-End): a packet being collected goes out
    // first, and the prompt shows as after the COMMAND character. Service channels stay as
    // they are.
    void return_to_command_mode(Channel& channel);
    // Waits, yielding, until the send ring is empty, then sends any pending packet at once.
    void flush(Channel& channel);
    // One command line for the channel's interpreter; -1 when no command matches.
    int run_command(Channel& channel, std::string_view line);

    TncSettings& settings() { return settings_; }
    TncHooks& hooks() { return hooks_; }
    LinkLayer& link() { return link_; }
    PortDrivers& drivers() { return drivers_; }
    const platform::Clock& clock() const { return clock_; }
    // Now, as the displays show the date and time.
    std::string date_time() const;

  private:
    void read_commands(Channel& channel);
    void end_line(Channel& channel);
    void packetise(Channel& channel);
    void send_line(Channel& channel);
    void discard_unsent(Channel& channel);
    void escape_to_command_mode(Channel& channel);

    LinkLayer& link_;
    PortDrivers& drivers_;
    const platform::Clock& clock_;
    int bst_hours_;
    TncSettings settings_;
    TncHooks hooks_;
};

}  // namespace korvax::ax25
