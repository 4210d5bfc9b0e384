// src/ax25: frames, callsigns, buffers, the AX.25 link layer and I-frame compression. Uses
// src/runtime and src/platform; the devices below the ports live in src/ports.
//
// The AX.25 (version 2, modulo 8) link layer: takes received frames apart, finds the channel
// each belongs to, runs every channel's connected-mode state machine and cuts the data its
// service task writes into numbered I frames. It runs inside the engine task, once per pass.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ax25/channel.h"
#include "ax25/port.h"
#include "platform/clock.h"

namespace korvax::ax25 {

// The station's callsigns; an all-zero field is not configured.
struct StationCalls {
    CallsignField my_call{};
    CallsignField my_alias{};
    CallsignField my_pms{};
    CallsignField my_pms_alias{};
    CallsignField my_node{};
    CallsignField my_node_alias{};
};

// What the layers around the link layer plug in.
struct LinkHooks {
    // The port transmit path for a raw frame at the end of a service pass.
    std::function<void(const RawFrame&)> transmit;
    // The channel's mode handler, run after its service pass.
    std::function<void(Channel&)> mode_handler;
    // A frame not for us on a port that digipeats, as received and taken apart; true when it
    // was repeated. Repeats through the ports' MYDIGI calls unless replaced.
    std::function<bool(const FrameRecord&, std::span<const std::uint8_t> raw, int port)> digipeat;
    // A frame was heard on a port whose beacon waits for silence: restarts its beacon timer
    // unless replaced.
    std::function<void(int port)> restart_beacon;
    // Compressed I frames: null or nullopt means the data cannot be used.
    std::function<std::optional<std::vector<std::uint8_t>>(std::span<const std::uint8_t>)>
        decompress;
    std::function<std::optional<std::vector<std::uint8_t>>(std::span<const std::uint8_t>)> compress;
    // Date and time for stamped event texts.
    std::function<std::string()> time_stamp;
    // A channel changed state: status lines want redrawing.
    std::function<void(const Channel&)> state_changed;
    // An idle channel that takes a link to `destination` on `port` beyond the station's own
    // calls (a callsign another program registered); null when there is none.
    std::function<Channel*(const CallsignField& destination, int port)> claim_channel;
    // Every frame received on a port, as it is taken from the received list.
    std::function<void(int port, std::span<const std::uint8_t> raw)> frame_received;
};

class LinkLayer {
  public:
    LinkLayer(const platform::Clock& clock, std::vector<Port>& ports, StationCalls calls);

    // --- tables ---
    // Channel 0 (unproto), mailbox channels 1..pms, terminal channels after them.
    void create_channels(int pms_channels, int terminal_channels, int paclen,
                         const std::string& connect_text);
    void create_node_pairs(int count, int paclen);
    // Channels for other programs' links after the existing ones: no own call, no connect text,
    // no event texts in their data. Returns the index of the first.
    int add_program_channels(int count, int paclen);
    std::vector<std::unique_ptr<Channel>>& channels() { return channels_; }
    std::vector<std::unique_ptr<NodePair>>& node_pairs() { return node_pairs_; }
    Channel& channel(int index) { return *channels_[static_cast<std::size_t>(index)]; }
    std::vector<Port>& ports() { return ports_; }
    LinkHooks& hooks() { return hooks_; }
    const StationCalls& calls() const { return calls_; }
    // The MY commands change these for the whole station; channels keep the calls they were
    // created with.
    StationCalls& station_calls() { return calls_; }
    HandoverList& received_list() { return received_; }
    HandoverList& monitor_list() { return monitor_; }
    std::uint32_t frames_processed() const { return frames_processed_; }

    // --- engine entry points ---
    void dispatch(int port, std::span<const std::uint8_t> raw_frame);
    void service(Channel& channel);
    // The received list, then every channel in order and every node pair's uplink and
    // downlink, each followed by its mode handler.
    void engine_pass();

    // --- channel operations ---
    // The template's destination, path, source and PID must be set first.
    void connect_request(Channel& channel);
    void disconnect_request(Channel& channel);
    // Makes `stream` the channel's connection instead of an AX.25 link: the channel shows
    // connecting until the stream is open, then connected, and disconnected when either end
    // closes it. Its data flow through the rings and the TNC as a link's do.
    void connect_stream(Channel& channel, std::unique_ptr<ChannelStream> stream);
    // The descriptors of the channels' streams with the events that would let one move now:
    // reading only while its receive ring has room, writing only while output waits.
    std::vector<std::pair<int, short>> stream_descriptors() const;
    // 0 when queued on the link; 1 when sent as unproto data or not sent at all.
    int send_data(Channel& channel, std::span<const std::uint8_t> bytes);
    bool queue_full(const Channel& channel) const;
    // Picks the source SSID for an outgoing connect from the channel's own call; 0, or -1 when
    // every SSID is taken.
    int choose_source(Channel& channel);

    // --- UI frames the station originates, each counted in SENTUIFR of its port ---
    // They go out through channel 0's output list at its next service pass. False when not
    // sent: no such port, nothing to send, or a path text that does not parse (the sysop is
    // told once per text, in the log).
    bool send_beacon(int port);
    // To "ID" from MyNode while HID is on and MyNode is set.
    bool send_node_id(int port);
    // A request to the home mailbox: path `my_bbs`, data `request`.
    bool send_fbb_request(int port, std::string_view my_bbs, std::string_view request);
    // A whole frame from another program, sent as it is through channel 0's output list like
    // the station's own UI frames. False when there is no such port or the list is full now.
    bool send_raw_frame(int port, std::span<const std::uint8_t> frame);
    // Beacon and identification timers of every port, from now.
    void start_port_timers();
    // Sends what is due on the port and restarts its timer; run by the drivers' poll pass.
    void run_port_timers(int port);

    std::uint32_t now_tick() const { return clock_.tick(); }
    // The earliest tick at which a link timer (T1, T3, response delay) falls due, 0 when none
    // runs: the engine may sleep until then.
    std::uint32_t next_timer_tick() const;

  private:
    Channel* find_channel_for(const FrameRecord& frame, int port);
    bool for_us(const FrameRecord& frame, int port) const;
    void take(Channel& channel, FrameRecord& frame);
    void count_received(int port, std::uint8_t kind);
    void handle(Channel& channel, FrameRecord& frame);
    void handle_connected(Channel& channel, FrameRecord& frame, std::uint8_t kind);
    void handle_i_frame(Channel& channel, FrameRecord& frame);
    // Answers a received I frame with `kind` (RR, RNR or REJ): at once with the final bit when
    // it polled, else at the end of the pass.
    void answer(Channel& channel, const FrameRecord& frame, std::uint8_t kind);
    // False when N(R) does not lie between the oldest unacknowledged frame and V(S).
    bool acknowledge(Channel& channel, int nr);
    void rewind(Channel& channel);
    void send_control(Channel& channel, std::uint8_t control, std::uint8_t command_response);
    void dm_reply(Channel& channel, const FrameRecord& frame, int port);
    void send_unproto(Channel& channel, std::span<const std::uint8_t> bytes);
    bool repeat(const FrameRecord& frame, std::span<const std::uint8_t> raw, int port);
    // UI frames from `source` along `path` on `port`, `data` cut into pieces of `piece` bytes,
    // onto `channel`'s output list.
    bool send_ui(Channel& channel, int port, std::string_view path, const CallsignField& source,
                 std::span<const std::uint8_t> data, std::size_t piece);
    void set_state(Channel& channel, std::uint8_t state);
    void reset_link(Channel& channel);
    // A SABM on a running link: numbering starts again, unacknowledged data are kept.
    void reestablish(Channel& channel);
    void connected_event(Channel& channel);
    void start_t1(Channel& channel);
    void start_t3(Channel& channel);
    void timeout(Channel& channel);
    void fill_window(Channel& channel);
    void transmit_window(Channel& channel);
    void accept_connect(Channel& channel);
    void flush(Channel& channel);
    void service_stream(Channel& channel);
    void close_stream(Channel& channel, std::uint8_t reason);

    const platform::Clock& clock_;
    std::vector<Port>& ports_;
    StationCalls calls_;
    LinkHooks hooks_;
    std::vector<std::unique_ptr<Channel>> channels_;
    std::vector<std::unique_ptr<NodePair>> node_pairs_;
    HandoverList received_;
    HandoverList monitor_;
    std::uint32_t frames_processed_ = 0;
    std::set<std::string> reported_paths_;  // bad path texts the sysop was told of
};

}  // namespace korvax::ax25
