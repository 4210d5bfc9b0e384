#include "ax25/link.h"

#include <poll.h>

#include <algorithm>

#include "ax25/compression.h"
#include "ax25/digipeater.h"
#include "platform/activity.h"
#include "runtime/log.h"

namespace korvax::ax25 {

namespace {

// A stream's connect gets this long to finish, and its last output this long to leave after a
// disconnect; bytes beyond kStreamBacklog wait in the channel's queue, not in the stream.
constexpr std::uint32_t kStreamConnectTicks = 30 * platform::kTicksPerSecond;
constexpr std::uint32_t kStreamDrainTicks = 10 * platform::kTicksPerSecond;
constexpr std::size_t kStreamBacklog = 4096;

// A field whose first byte is zero counts as unset, and the callers below skip it rather than
// compare it.
bool configured(const CallsignField& field) {
    return field[0] != 0;
}

// A frame belongs to a link when it arrives on the channel's port with the template's addresses
// crossed: the peer's call is our template destination.
bool matches_link(const Channel& channel, const FrameRecord& frame, int port) {
    return channel.port == port &&
           same_address(channel.link_template.destination, frame.header.source) &&
           same_address(channel.link_template.source, frame.header.destination);
}

// The port a channel's number names, or null: a station whose only device failed to open has
// no port at all, and its channels still point at port 0.
Port* port_at(std::vector<Port>& ports, int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= ports.size()) return nullptr;
    return &ports[static_cast<std::size_t>(index)];
}

// Either the channel's own call or its alias may be the destination of an incoming connect.
bool answers_to(const Channel& channel, const CallsignField& destination) {
    return (configured(channel.own_call) && same_address(channel.own_call, destination)) ||
           (configured(channel.own_alias) && same_address(channel.own_alias, destination));
}

// A service channel keeps its mode through connects and disconnects.
void become_service(Channel& channel) {
    channel.mode = ChannelMode::kService;
    // nomode keeps connected_event and the disconnect report in set_state from switching the
    // channel's mode.
    channel.params.nomode = true;
}

}  // namespace

LinkLayer::LinkLayer(const platform::Clock& clock, std::vector<Port>& ports, StationCalls calls)
    : clock_(clock), ports_(ports), calls_(calls) {
    // The coder always yields a result; fill_window still sends the plain data unless the coded
    // form is shorter.
    hooks_.compress = [](std::span<const std::uint8_t> data) {
        return std::optional<std::vector<std::uint8_t>>(compress_frame_data(data));
    };
    hooks_.decompress = [](std::span<const std::uint8_t> data) {
        return decompress_frame_data(data);
    };
    // These hooks capture this, so the LinkLayer must stay at one address for as long as they may
    // be called.
    hooks_.digipeat = [this](const FrameRecord& frame, std::span<const std::uint8_t> raw,
                             int port) { return repeat(frame, raw, port); };
    hooks_.restart_beacon = [this](int port) {
        if (Port* heard = port_at(ports_, port)) restart_beacon_timer(*heard, now_tick());
    };
}

// --- tables ------------------------------------------------------------------------------

void LinkLayer::create_channels(int pms_channels, int terminal_channels, int paclen,
                                const std::string& connect_text) {
    channels_.clear();
    // With 2 PMS and 4 terminal channels there are 7: channel 0 is unproto, 1–2 are mailboxes and
    // 3–6 are terminals.
    const int total = pms_channels + terminal_channels + 1;
    for (int i = 0; i < total; ++i) {
        auto channel = std::make_unique<Channel>();
        channel->number = i;
        channel->params.paclen = paclen;
        channel->params.ctext = connect_text;
        if (i == 0) {
            channel->kind = ChannelKind::kUnproto;
            // Channel 0 never accepts connects, and find_channel_for starts its searches at
            // channel 1.
            channel->params.conok = false;
            channel->own_call = calls_.my_call;
            channel->own_alias = calls_.my_alias;
        } else if (i <= pms_channels) {
            channel->kind = ChannelKind::kMailbox;
            become_service(*channel);
            channel->params.cmsg = false;
            channel->own_call = calls_.my_pms;
            channel->own_alias = calls_.my_pms_alias;
        } else {
            // Terminal channels keep the Channel default kind and answer to the station's main
            // call and alias.
            channel->own_call = calls_.my_call;
            channel->own_alias = calls_.my_alias;
        }
        channels_.push_back(std::move(channel));
    }
}

void LinkLayer::create_node_pairs(int count, int paclen) {
    node_pairs_.clear();
    for (int i = 0; i < count; ++i) {
        auto pair = std::make_unique<NodePair>();
        // Both halves of a pair share the pair's number and the same parameters.
        for (Channel* channel : {&pair->uplink, &pair->downlink}) {
            channel->number = i;
            ChannelParameters& p = channel->params;
            p.paclen = paclen;
            p.frack = 16;
            p.check = 60;
            p.cmsg = false;
            p.conmode = kConmodeTransparent;
            become_service(*channel);
        }
        pair->uplink.kind = ChannelKind::kNodeUplink;
        pair->downlink.kind = ChannelKind::kNodeDownlink;
        // Only the uplink is given calls here, for incoming connects through answers_to; an active
        // downlink is found by matching its link.
        pair->uplink.own_call = calls_.my_node;
        pair->uplink.own_alias = calls_.my_node_alias;
        node_pairs_.push_back(std::move(pair));
    }
}

int LinkLayer::add_program_channels(int count, int paclen) {
    // Program channels are appended after the existing ones. create_channels clears the list, so
    // it must come first.
    const int first = static_cast<int>(channels_.size());
    for (int i = 0; i < count; ++i) {
        auto channel = std::make_unique<Channel>();
        channel->number = first + i;
        channel->kind = ChannelKind::kProgram;
        channel->params.paclen = paclen;
        channel->params.cmsg = false;
        become_service(*channel);
        channels_.push_back(std::move(channel));
    }
    return first;
}

// --- receiving ---------------------------------------------------------------------------

bool LinkLayer::for_us(const FrameRecord& frame, int port) const {
    const FrameHeader& h = frame.header;
    // A frame with any digipeater not yet marked repeated is still travelling and is never taken
    // by a channel here.
    for (int i = 0; i < h.digipeater_count; ++i)
        if (h.repeated[static_cast<std::size_t>(i)] == 0) return false;
    for (const CallsignField* call : {&calls_.my_call, &calls_.my_alias, &calls_.my_pms,
                                      &calls_.my_pms_alias, &calls_.my_node, &calls_.my_node_alias})
        if (configured(*call) && same_callsign(*call, h.destination)) return true;
    // Active node downlinks and program channels are recognised by their link rather than by one
    // of the station's calls.
    for (const auto& pair : node_pairs_)
        if (pair->downlink.active() && matches_link(pair->downlink, frame, port)) return true;
    for (std::size_t i = 1; i < channels_.size(); ++i) {
        const Channel& channel = *channels_[i];
        if (channel.kind == ChannelKind::kProgram && channel.active() &&
            matches_link(channel, frame, port))
            return true;
    }
    // The claim hook may still take the frame; find_channel_for asks it again to get the channel.
    return hooks_.claim_channel && hooks_.claim_channel(h.destination, port) != nullptr;
}

Channel* LinkLayer::find_channel_for(const FrameRecord& frame, int port) {
    // Search order: an active node-pair link, then an idle pair answering to the destination, then
    // an active over-the-air channel, then an idle channel accepting connects, and last the claim
    // hook.
    for (auto& pair : node_pairs_) {
        if (pair->uplink.active() && matches_link(pair->uplink, frame, port)) return &pair->uplink;
        if (pair->downlink.active() && matches_link(pair->downlink, frame, port))
            return &pair->downlink;
    }
    for (auto& pair : node_pairs_) {
        if (!pair->held && !pair->uplink.active() && !pair->downlink.active() &&
            answers_to(pair->uplink, frame.header.destination)) {
            // An idle half or channel takes the port the frame arrived on, which its replies then
            // use.
            pair->uplink.port = port;
            return &pair->uplink;
        }
    }
    // Channels with a stream are skipped, since their traffic does not come over a port.
    for (std::size_t i = 1; i < channels_.size(); ++i)
        if (channels_[i]->active() && !channels_[i]->stream &&
            matches_link(*channels_[i], frame, port))
            return channels_[i].get();
    for (std::size_t i = 1; i < channels_.size(); ++i) {
        Channel& channel = *channels_[i];
        if (!channel.active() && channel.params.conok &&
            answers_to(channel, frame.header.destination)) {
            channel.port = port;
            return &channel;
        }
    }
    if (hooks_.claim_channel) {
        if (Channel* claimed = hooks_.claim_channel(frame.header.destination, port)) {
            claimed->port = port;
            return claimed;
        }
    }
    return nullptr;
}

void LinkLayer::dispatch(int port, std::span<const std::uint8_t> raw_frame) {
    // An out-of-range port is dropped before anything else, including the frame_received hook.
    if (port < 0 || static_cast<std::size_t>(port) >= ports_.size()) return;
    // The hook sees every frame on a valid port, including frames that do not parse.
    if (hooks_.frame_received) hooks_.frame_received(port, raw_frame);
    std::optional<FrameRecord> parsed = parse_raw_frame(raw_frame);
    if (!parsed) return;
    FrameRecord& frame = *parsed;
    Port& the_port = ports_[static_cast<std::size_t>(port)];
    const std::uint8_t kind = frame_kind(frame.header.control);

    if (!for_us(frame, port)) {
        // A UI frame not for us is counted as received only when it was not repeated.
        const bool repeated =
            the_port.digipeat && hooks_.digipeat && hooks_.digipeat(frame, raw_frame, port);
        if (!repeated && kind == kUI) ++the_port.counters.rcvduifr;
    } else if (Channel* channel = find_channel_for(frame, port)) {
        take(*channel, frame);
    } else if (kind == kSABM) {
        ++the_port.counters.rcvdsabm;
        // A SABM that no channel can take is answered with DM through channel 0's output, so the
        // caller learns of the refusal at once.
        if (!channels_.empty()) dm_reply(*channels_[0], frame, port);
    }
    // The beacon restarts after any parsed frame on this port, whether or not the frame was for
    // us.
    if (the_port.beacon_mode == BeaconMode::kAfter && hooks_.restart_beacon)
        hooks_.restart_beacon(port);
}

void LinkLayer::take(Channel& channel, FrameRecord& frame) {
    // With resptime 10, service holds back the channel's whole pass for 20 ticks.
    channel.response_delay = now_tick() + static_cast<std::uint32_t>(channel.params.resptime) * 2;
    const std::uint8_t kind = frame_kind(frame.header.control);
    count_received(channel.port, kind);
    handle(channel, frame);
    // The response delay gathers acknowledgements of I frames. A station opening or closing a
    // link waits for our UA or DM with its T1 running instead: held back, the answer would cross
    // the station's retry, whose second UA resets the link just made and makes the station
    // take our first frames twice. Those answers go out at once.
    if (kind == kSABM || kind == kDISC || channel.state == kDisconnected) flush(channel);
    platform::note_activity();
}

void LinkLayer::count_received(int port, std::uint8_t kind) {
    Port* counted = port_at(ports_, port);
    if (counted == nullptr) return;
    PortCounters& c = counted->counters;
    switch (kind) {
        case 0:
            ++c.rcvdifra;
            break;
        case kRR:
            ++c.rcvdrr;
            break;
        case kRNR:
            ++c.rcvdrnr;
            break;
        case kREJ:
            ++c.rcvdrej;
            break;
        case kSABM:
            ++c.rcvdsabm;
            break;
        case kDISC:
            ++c.rcvddisc;
            break;
        case kUA:
            ++c.rcvdua;
            break;
        case kDM:
            ++c.rcvddm;
            break;
        case kFRMR:
            ++c.rcvdfrmr;
            break;
        default:
            break;
    }
}

void LinkLayer::accept_connect(Channel& channel) {
    if (channel.params.cmsg) {
        const std::string text = channel.params.ctext + "\r";
        // send_data queues bytes only in the connected states, so this must run after set_state
        // has made the link connected.
        send_data(channel,
                  std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }
    start_t3(channel);
}

void LinkLayer::handle(Channel& channel, FrameRecord& frame) {
    const std::uint8_t kind = frame_kind(frame.header.control);
    switch (channel.state) {
        case kDisconnected:
            if (kind == kDM) return;
            if (kind == kSABM) {
                if (!channel.params.conok) {
                    dm_reply(channel, frame, channel.port);
                    return;
                }
                // The template must hold the way back before the UA below is built from it.
                reverse_path(channel.link_template, frame.header);
                channel.link_template.pid = kPidNoLayer3;
                // Entering the connected state runs reset_link, which clears transmit_data. The
                // connect text is therefore queued afterwards so that it survives.
                set_state(channel, kConnected);
                send_control(channel, kUA | kPollFinal, kResponse);
                accept_connect(channel);
                return;
            }
            // In the disconnected state, a poll command gets DM and any other frame is ignored.
            if (frame.poll_command()) dm_reply(channel, frame, channel.port);
            return;

        case kConnecting:
            if (kind == kDM) {
                channel.disconnect_reason = kReasonBusy;
                set_state(channel, kDisconnected);
            } else if (kind == kSABM) {
                send_control(channel, kUA | kPollFinal, kResponse);
                set_state(channel, kConnected);
                accept_connect(channel);
            } else if (kind == kDISC) {
                send_control(channel, kDM | kPollFinal, kResponse);
                channel.disconnect_reason = kReasonBusy;
                set_state(channel, kDisconnected);
            } else if (kind == kUA) {
                set_state(channel, kConnected);
                start_t3(channel);
            }
            return;

        case kDisconnecting:
            channel.params.compress = false;
            if (kind == kDM || kind == kUA) {
                channel.disconnect_reason = kReasonLocal;
                set_state(channel, kDisconnected);
            } else if (kind == kSABM) {
                // While our DISC awaits its answer, a SABM is refused; a crossing DISC gets UA,
                // and our own disconnect still waits for UA or DM.
                send_control(channel, kDM | kPollFinal, kResponse);
            } else if (kind == kDISC) {
                send_control(channel, kUA | kPollFinal, kResponse);
            }
            return;

        case kConnected:
        case kTimerRecovery:
            handle_connected(channel, frame, kind);
            return;

        default:
            return;
    }
}

void LinkLayer::handle_connected(Channel& channel, FrameRecord& frame, std::uint8_t kind) {
    const bool recovering = channel.state == kTimerRecovery;
    const int nr = receive_sequence(frame.header.control);
    switch (kind) {
        case kSABM:
            send_control(channel, kUA | kPollFinal, kResponse);
            // The UA is queued before the numbering is reset; it carries no N(R), so the order
            // does not change its bytes.
            reestablish(channel);
            return;
        case kDISC:
            send_control(channel, recovering ? kUA : (kUA | kPollFinal), kResponse);
            channel.disconnect_reason = kReasonRemote;
            set_state(channel, kDisconnected);
            return;
        case kUA:
            channel.remote_busy = false;
            return;
        case kFRMR:
            // FRMR makes the link start over with a fresh SABM.
            set_state(channel, kConnecting);
            connect_request(channel);
            return;
        case kDM:
            channel.disconnect_reason = kReasonRemote;
            set_state(channel, kDisconnected);
            return;
        case kRR:
        case kRNR:
            channel.remote_busy = kind == kRNR;
            if (!recovering) {
                acknowledge(channel, nr);
                if (frame.poll_command()) send_control(channel, kRR | kPollFinal, kResponse);
            } else if (!frame.final_response()) {
                acknowledge(channel, nr);
                if (frame.poll_command()) send_control(channel, kRR | kPollFinal, kResponse);
                start_t1(channel);
            } else {
                acknowledge(channel, nr);
                channel.t1 = 0;
                if (channel.outstanding == 0) {
                    set_state(channel, kConnected);
                    start_t3(channel);
                } else {
                    rewind(channel);
                }
            }
            return;
        case kREJ:
            // A REJ for frames we never sent says nothing about what the peer holds; going back
            // on it would resend frames it already took.
            if (!acknowledge(channel, nr)) return;
            if (!recovering) {
                if (frame.poll_command()) send_control(channel, kRR | kPollFinal, kResponse);
                channel.t1 = 0;
                rewind(channel);
                channel.remote_busy = false;
                start_t3(channel);
            } else if (frame.final_response()) {
                channel.t1 = 0;
                if (channel.outstanding != 0) {
                    rewind(channel);
                } else {
                    set_state(channel, kConnected);
                    start_t3(channel);
                }
                channel.remote_busy = false;
            } else {
                if (frame.poll_command()) send_control(channel, kRR | kPollFinal, kResponse);
                if (channel.outstanding != 0) rewind(channel);
                start_t1(channel);
                channel.remote_busy = false;
            }
            return;
        case 0:
            handle_i_frame(channel, frame);
            return;
        default:
            return;
    }
}

void LinkLayer::handle_i_frame(Channel& channel, FrameRecord& frame) {
    // N(R) is taken even from a frame that is out of sequence.
    acknowledge(channel, receive_sequence(frame.header.control));
    if (channel.state == kTimerRecovery) start_t1(channel);
    // If vr is 3 and the frame's N(S) is 4, the REJ goes out with N(R) 3, asking for frames from 3
    // onwards.
    if (send_sequence(frame.header.control) != channel.vr) {
        // Every further REJ for the same gap would make the peer go back and send the whole
        // window once more; and a REJ held up in a busy TNC arrives after the gap was filled.
        if (!channel.reject_sent) {
            channel.reject_sent = true;
            answer(channel, frame, kREJ);
        } else if (frame.poll_command()) {
            send_control(channel, kRR | kPollFinal, kResponse);
        }
        return;
    }
    std::vector<std::uint8_t> data;
    if (frame.header.pid == kPidCompressed) {
        std::optional<std::vector<std::uint8_t>> expanded;
        if (hooks_.decompress) expanded = hooks_.decompress(frame.data);
        if (!expanded) {
            // Data that cannot be expanded are not taken; the frame counts as not received. A
            // poll still wants its final at once, or the peer's T1 runs out.
            answer(channel, frame, kRR);
            return;
        }
        // A coded frame from the peer turns on coding for what we send; set_state turns it off as
        // the link starts disconnecting.
        channel.params.compress = true;
        data = std::move(*expanded);
    } else {
        data = std::move(frame.data);
    }
    // With the ring full, RNR is sent and vr is not advanced, so the peer must send this frame
    // again.
    if (channel.receive_ring.free_space() < data.size()) {
        answer(channel, frame, kRNR);
        return;
    }
    channel.receive_ring.put(std::span<const std::uint8_t>(data));
    channel.vr = (channel.vr + 1) & 7;
    channel.reject_sent = false;
    answer(channel, frame, kRR);
}

void LinkLayer::answer(Channel& channel, const FrameRecord& frame, std::uint8_t kind) {
    // A poll gets its final at once. Otherwise the answer waits in pending_response for the
    // service pass, and a later answer replaces it.
    if (frame.poll_command())
        send_control(channel, kind | kPollFinal, kResponse);
    else
        channel.pending_response = kind;
}

bool LinkLayer::acknowledge(Channel& channel, int nr) {
    // N(R) may only acknowledge frames that were sent: from the oldest unacknowledged one
    // (V(S) less outstanding) up to V(S). Anything else would free frames never sent and drive
    // the counters negative, so it acknowledges nothing.
    const int oldest = (channel.vs - channel.outstanding) & 7;
    if (((nr - oldest) & 7) > channel.outstanding) return false;
    bool freed = false;
    // If vs is 5 and outstanding is 3, oldest is 2. N(R) 4 then frees slots 3 and 2 and leaves
    // outstanding 1, while N(R) 6 is refused above.
    for (int slot = (nr - 1) & 7; channel.window[static_cast<std::size_t>(slot)] &&
                                  ((nr - 1 - slot) & 7) < ((nr - oldest) & 7);
         slot = (slot - 1) & 7) {
        channel.window[static_cast<std::size_t>(slot)].reset();
        --channel.outstanding;
        --channel.held;
        freed = true;
    }
    // The retry count resets on any acceptable N(R), even one that frees nothing.
    channel.retry_count = 0;
    if (channel.outstanding == 0) {
        channel.t1 = 0;
        start_t3(channel);
    } else if (freed) {
        start_t1(channel);
    }
    return true;
}

void LinkLayer::rewind(Channel& channel) {
    // If vs is 5 and outstanding is 3, vs goes back to 2. The frames stay in slots 2–4 and
    // transmit_window sends them again.
    channel.vs = (channel.vs - channel.outstanding) & 7;
    channel.outstanding = 0;
}

// --- sending -----------------------------------------------------------------------------

void LinkLayer::send_control(Channel& channel, std::uint8_t control,
                             std::uint8_t command_response) {
    Port* port = port_at(ports_, channel.port);
    if (port == nullptr) return;
    PortCounters& c = port->counters;
    switch (frame_kind(control)) {
        case kRR:
            ++c.sentrr;
            break;
        case kRNR:
            ++c.sentrnr;
            break;
        case kREJ:
            ++c.sentrej;
            break;
        case kDM:
            ++c.sentdm;
            break;
        case kUA:
            ++c.sentua;
            break;
        case kSABM:
            ++c.sentsabm;
            break;
        case kDISC:
            ++c.sentdisc;
            break;
        default:
            break;
    }
    if (is_supervisory(control)) {
        // Any supervisory frame carries our acknowledgement, so a held response is dropped. RR
        // with vr 3 becomes 0x01 | 0x60 = 0x61.
        channel.pending_response = 0;
        control = static_cast<std::uint8_t>(control | (channel.vr << 5));
    }
    FrameHeader& t = channel.link_template;
    t.control = control;
    t.command_response = command_response;
    t.data_length = 0;
    channel.output.add(build_raw_frame(t, {}, channel.port));
}

void LinkLayer::dm_reply(Channel& channel, const FrameRecord& frame, int port) {
    Port* replying = port_at(ports_, port);
    if (replying == nullptr) return;
    // A separate header leaves the channel's template as it was; the DM goes back along the
    // received path reversed.
    FrameHeader reply;
    reverse_path(reply, frame.header);
    reply.control = kDM | kPollFinal;
    reply.command_response = kResponse;
    ++replying->counters.sentdm;
    channel.output.add(build_raw_frame(reply, {}, port));
}

void LinkLayer::send_unproto(Channel& channel, std::span<const std::uint8_t> bytes) {
    Port* port = port_at(ports_, channel.port);
    if (port == nullptr) return;
    // paclen is clamped to 1–256 bytes per UI frame.
    send_ui(channel, channel.port, port->unproto_path, calls_.my_call, bytes,
            static_cast<std::size_t>(std::clamp(channel.params.paclen, 1, kMaxDataLength)));
}

bool LinkLayer::send_ui(Channel& channel, int port_number, std::string_view path,
                        const CallsignField& source, std::span<const std::uint8_t> data,
                        std::size_t piece) {
    Port* port = port_at(ports_, port_number);
    // Empty data sends nothing and reports false.
    if (port == nullptr || data.empty()) return false;
    FrameHeader header;
    if (parse_path(path, header) != 0) {
        // A beacon with a bad path would be refused every interval; once in the log is enough.
        if (reported_paths_.insert(std::string(path)).second)
            logprintf("Port %d: UI frame not sent, the path \"%.*s\" is not valid\r\n", port_number,
                      static_cast<int>(path.size()), path.data());
        return false;
    }
    header.source = source;
    header.control = kUI;
    header.pid = kPidNoLayer3;
    // UI frames go out as commands, as other stations' monitors expect.
    header.command_response = kCommand;
    // 600 bytes with a piece size of 256 go out as UI frames of 256, 256 and 88 bytes, each one
    // counted.
    for (std::size_t offset = 0; offset < data.size(); offset += piece) {
        const auto part = data.subspan(offset, std::min(piece, data.size() - offset));
        header.data_length = static_cast<std::int32_t>(part.size());
        ++port->counters.sentuifr;
        channel.output.add(build_raw_frame(header, part, port_number));
    }
    platform::note_activity();
    return true;
}

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

bool LinkLayer::send_beacon(int port) {
    Port* beaconing = port_at(ports_, port);
    if (beaconing == nullptr || channels_.empty()) return false;
    // Beacon text longer than 256 bytes is split into several UI frames.
    return send_ui(*channels_[0], port, beaconing->unproto_path, calls_.my_call,
                   bytes_of(beaconing->btext), kMaxDataLength);
}

bool LinkLayer::send_node_id(int port) {
    Port* identifying = port_at(ports_, port);
    // A node ID goes out only on ports with node_id_on and only when the node call is set.
    if (identifying == nullptr || channels_.empty() || !identifying->node_id_on ||
        !configured(calls_.my_node))
        return false;
    const std::string text = "Network node (" + field_to_text(calls_.my_node_alias) + ")\r";
    return send_ui(*channels_[0], port, "ID", calls_.my_node, bytes_of(text), kMaxDataLength);
}

bool LinkLayer::send_fbb_request(int port, std::string_view my_bbs, std::string_view request) {
    if (channels_.empty()) return false;
    return send_ui(*channels_[0], port, my_bbs, calls_.my_call, bytes_of(request), kMaxDataLength);
}

bool LinkLayer::send_raw_frame(int port, std::span<const std::uint8_t> frame) {
    if (channels_.empty() || port_at(ports_, port) == nullptr) return false;
    RawFrame raw;
    raw.port = port;
    raw.bytes.assign(frame.begin(), frame.end());
    // A zero from add means the frame was not queued.
    return channels_[0]->output.add(std::move(raw)) != 0;
}

void LinkLayer::start_port_timers() {
    const std::uint32_t now = now_tick();
    for (Port& port : ports_) {
        restart_beacon_timer(port, now);
        restart_node_id_timer(port, now);
    }
}

void LinkLayer::run_port_timers(int port) {
    Port* timed = port_at(ports_, port);
    if (timed == nullptr) return;
    const std::uint32_t now = now_tick();
    // Each timer restarts after it fires, even when the send was refused.
    if (timer_due(timed->beacon_due, now)) {
        send_beacon(port);
        restart_beacon_timer(*timed, now);
    }
    if (timer_due(timed->node_id_due, now)) {
        send_node_id(port);
        restart_node_id_timer(*timed, now);
    }
}

bool LinkLayer::repeat(const FrameRecord& frame, std::span<const std::uint8_t> raw, int port) {
    if (channels_.empty()) return false;
    std::optional<RawFrame> repeated = digipeated_frame(raw, frame, ports_, port);
    if (!repeated) return false;
    const auto leaving = static_cast<std::size_t>(repeated->port);
    if (channels_[0]->output.add(std::move(*repeated)) == 0) return false;
    // Both ports are counted only once the frame is queued; the repeat count goes to the receiving
    // port and the transmit count to the port it leaves on.
    ++ports_[static_cast<std::size_t>(port)].counters.digirx;
    ++ports_[leaving].counters.digitx;
    platform::note_activity();
    return true;
}

int LinkLayer::send_data(Channel& channel, std::span<const std::uint8_t> bytes) {
    if (channel.stream) {
        // A stream channel queues bytes only while connected; service_stream moves them to the
        // stream.
        if (channel.state != kConnected) return 1;
        channel.transmit_data.append(bytes);
        platform::note_activity();
        return 0;
    }
    Port* port = port_at(ports_, channel.port);
    if (port == nullptr) return 1;
    if (channel.state == kConnected || channel.state == kTimerRecovery) {
        channel.transmit_data.append(bytes);
        ++port->counters.sentifra;
        platform::note_activity();
        return 0;
    }
    // When the link is not connected, the bytes may still go out as UI frames, but the result
    // still reports failure.
    if (port->txuiframe && !bytes.empty()) send_unproto(channel, bytes);
    return 1;
}

bool LinkLayer::queue_full(const Channel& channel) const {
    // With maxframe 4 and paclen 128, 512 bytes waiting are not full and 513 are.
    return channel.transmit_data.total() > static_cast<std::size_t>(channel.params.maxframe) *
                                               static_cast<std::size_t>(channel.params.paclen);
}

// --- link state --------------------------------------------------------------------------

void LinkLayer::reset_link(Channel& channel) {
    channel.t1 = 0;
    channel.t3 = 0;
    channel.vs = 0;
    channel.vr = 0;
    channel.next_sequence = 0;
    channel.pending_response = 0;
    channel.retry_count = 0;
    channel.remote_busy = false;
    channel.reject_sent = false;
    channel.transmit_data.clear();
    for (auto& slot : channel.window) slot.reset();
    channel.outstanding = 0;
    channel.held = 0;
}

void LinkLayer::reestablish(Channel& channel) {
    // The peer starts its numbering again at 0, so we must too, or every frame it sends is out
    // of sequence for good. Frames it had not acknowledged may never have reached it: their
    // data go back in front of the queue, to be sent again under the new numbers.
    ByteChunkQueue queue;
    // Held frames are walked from oldest to newest. With next_sequence 6 and held 3, that means
    // slots 3, 4 and 5.
    for (int i = channel.held; i > 0; --i) {
        std::unique_ptr<FrameRecord>& slot =
            channel.window[static_cast<std::size_t>((channel.next_sequence - i) & 7)];
        if (!slot) continue;
        // Coded frames are expanded, so their data are queued again as plain bytes.
        if (slot->header.pid == kPidCompressed && hooks_.decompress) {
            if (auto expanded = hooks_.decompress(slot->data)) queue.append(*expanded);
        } else {
            queue.append(slot->data);
        }
        slot.reset();
    }
    // Data not yet cut into frames follow behind the recovered frames.
    for (const std::vector<std::uint8_t>* chunk; (chunk = channel.transmit_data.oldest());
         channel.transmit_data.drop_oldest())
        queue.append(*chunk);
    channel.transmit_data = std::move(queue);
    for (auto& slot : channel.window) slot.reset();
    channel.vs = 0;
    channel.vr = 0;
    channel.next_sequence = 0;
    channel.outstanding = 0;
    channel.held = 0;
    channel.remote_busy = false;
    channel.reject_sent = false;
    channel.pending_response = 0;
    channel.retry_count = 0;
    channel.t1 = 0;
    // From timer recovery this enters connected without reset_link or a connect report; from
    // connected it does nothing. So the rebuilt queue survives, and the counters above are reset
    // by hand.
    set_state(channel, kConnected);
    start_t3(channel);
}

void LinkLayer::connected_event(Channel& channel) {
    // Program channels receive no connect report.
    if (channel.kind == ChannelKind::kProgram) return;
    std::string text = "\r*** CONNECTED to " + (channel.stream ? channel.stream->peer_text()
                                                               : path_text(channel.link_template));
    if (channel.params.cstamp && hooks_.time_stamp) text += " [" + hooks_.time_stamp() + "]";
    text += "\r";
    channel.receive_ring.post(text);
    if (!channel.params.nomode)
        channel.mode = channel.params.conmode == kConmodeTransparent ? ChannelMode::kTransparent
                                                                     : ChannelMode::kConverse;
}

void LinkLayer::set_state(Channel& channel, std::uint8_t state) {
    if (state == channel.state) return;
    const std::uint8_t previous = channel.state;
    // Moving from recovery back to connected keeps the window and the queue; every other entry
    // into connected or disconnected starts afresh.
    if (state == kDisconnected || (state == kConnected && previous != kTimerRecovery))
        reset_link(channel);
    channel.state = state;
    // Compression is a matter between the two ends of one link; it stops as the link ends.
    if (state == kDisconnecting) channel.params.compress = false;
    if (state == kConnected && previous != kTimerRecovery) {
        // connections counts only fresh links, not returns from recovery.
        ++channel.connections;
        connected_event(channel);
    }
    if (state == kDisconnected && channel.kind != ChannelKind::kProgram) {
        std::string text;
        // Both reasons can add lines before the final DISCONNECTED line.
        if (channel.disconnect_reason == kReasonRetries) text += "\r*** retry count exceeded";
        if (channel.disconnect_reason == kReasonBusy)
            text += "\r*** " + path_text(channel.link_template) + " busy";
        text += "\r*** DISCONNECTED";
        if (channel.params.cstamp && hooks_.time_stamp) text += " [" + hooks_.time_stamp() + "]";
        text += "\r";
        channel.receive_ring.post(text);
        if (!channel.params.nomode && channel.params.newmode) channel.mode = ChannelMode::kCommand;
    }
    platform::note_activity();
    if (hooks_.state_changed) hooks_.state_changed(channel);
}

void LinkLayer::connect_request(Channel& channel) {
    if (channel.state >= kDisconnecting) return;
    // The SABM is sent before the state changes, and T1 times its answer.
    send_control(channel, kSABM, kCommand);
    start_t1(channel);
    set_state(channel, kConnecting);
}

void LinkLayer::disconnect_request(Channel& channel) {
    if (channel.stream) {
        // What was sent before the disconnect still goes out, within the stream's deadline.
        if (channel.state == kConnected) {
            channel.t1 = now_tick() + kStreamDrainTicks;
            set_state(channel, kDisconnecting);
        } else {
            close_stream(channel, kReasonLocal);
        }
        return;
    }
    switch (channel.state) {
        case kConnecting:
            // An unfinished connect is abandoned: a DISC goes out and the channel is disconnected
            // at once.
            channel.retry_count = 0;
            send_control(channel, kDISC, kCommand);
            start_t1(channel);
            channel.disconnect_reason = kReasonLocal;
            set_state(channel, kDisconnected);
            return;
        case kDisconnecting:
            channel.disconnect_reason = kReasonLocal;
            set_state(channel, kDisconnected);
            return;
        case kConnected:
        case kTimerRecovery:
            // An acknowledgement still held back for the response delay goes first: after our
            // DISC the peer would count the frames we took and passed on as never delivered.
            if (channel.pending_response != 0)
                send_control(channel, channel.pending_response, kResponse);
            channel.retry_count = 0;
            send_control(channel, kDISC, kCommand);
            start_t1(channel);
            set_state(channel, kDisconnecting);
            return;
        default:
            return;
    }
}

int LinkLayer::choose_source(Channel& channel) {
    FrameHeader& t = channel.link_template;
    t.source = channel.own_call;
    // SSIDs are tried from 0 to 15. If SSID 0 is already linked to the same destination on this
    // port by another active channel, SSID 1 is chosen; -1 means all 16 are taken.
    for (int ssid = 0; ssid <= 15; ++ssid) {
        // The SSID sits in bits 1–4 of the SSID byte, beside the reserved bits.
        t.source[6] = static_cast<std::uint8_t>(kReservedBits | (ssid << 1));
        bool taken = same_address(t.source, t.destination);
        for (const auto& other : channels_) {
            if (taken) break;
            taken = other.get() != &channel && other->active() && other->port == channel.port &&
                    same_address(other->link_template.source, t.source) &&
                    same_address(other->link_template.destination, t.destination);
        }
        if (!taken) return 0;
    }
    return -1;
}

// --- timers ------------------------------------------------------------------------------

void LinkLayer::start_t1(Channel& channel) {
    // With frack 16 and one digipeater, hops is 3, giving 3·16·18 = 864 ticks. Output of 1000
    // bytes adds 1000·144/1200 = 120 more.
    const std::uint32_t hops =
        2 * static_cast<std::uint32_t>(channel.link_template.digipeater_count) + 1;
    channel.t1 = now_tick() + hops * static_cast<std::uint32_t>(channel.params.frack) * 18 +
                 channel.output.byte_sum() * 144 / 1200;
}

void LinkLayer::start_t3(Channel& channel) {
    // A check value of 60 gives 1080 ticks.
    channel.t3 = now_tick() + static_cast<std::uint32_t>(channel.params.check) * 18;
}

void LinkLayer::timeout(Channel& channel) {
    // A retry value of 0 means the link never gives up.
    const int retry = channel.params.retry;
    switch (channel.state) {
        case kConnecting:
        case kDisconnecting:
            if (retry != 0 && channel.retry_count >= retry) {
                channel.disconnect_reason = kReasonRetries;
                set_state(channel, kDisconnected);
            } else {
                ++channel.retry_count;
                send_control(channel, (channel.state == kConnecting ? kSABM : kDISC) | kPollFinal,
                             kCommand);
                start_t1(channel);
            }
            return;
        case kConnected:
            // When T1 or T3 expires on a connected link, the polling starts with a fresh retry
            // count.
            channel.retry_count = 0;
            [[fallthrough]];
        case kTimerRecovery:
            if (retry != 0 && channel.retry_count >= retry) {
                // After the last retry, the link sends DM and drops.
                send_control(channel, kDM | kPollFinal, kResponse);
                channel.disconnect_reason = kReasonRetries;
                set_state(channel, kDisconnected);
            } else {
                ++channel.retry_count;
                // The RR poll asks for a final response; handle_connected uses that answer to
                // leave recovery.
                send_control(channel, kRR | kPollFinal, kCommand);
                start_t1(channel);
                set_state(channel, kTimerRecovery);
            }
            return;
        default:
            return;
    }
}

// --- the service pass --------------------------------------------------------------------

void LinkLayer::fill_window(Channel& channel) {
    // paclen is clamped to 1–256 data bytes per frame.
    const std::size_t paclen =
        static_cast<std::size_t>(std::clamp(channel.params.paclen, 1, kMaxDataLength));
    // With paclen 128, maxframe 4 and 300 bytes queued, frames of 128, 128 and 44 bytes are built.
    while (channel.held < channel.params.maxframe && channel.transmit_data.total() != 0) {
        std::vector<std::uint8_t> data(std::min(channel.transmit_data.total(), paclen));
        channel.transmit_data.read(data.data(), data.size());
        std::uint8_t pid = kPidNoLayer3;
        if (channel.params.compress && hooks_.compress) {
            std::optional<std::vector<std::uint8_t>> packed = hooks_.compress(data);
            // Coding is used only when it shortens the frame.
            if (packed && packed->size() < data.size()) {
                data = std::move(*packed);
                pid = kPidCompressed;
            }
        }
        auto frame = std::make_unique<FrameRecord>();
        frame->header = channel.link_template;
        frame->header.pid = pid;
        frame->header.command_response = kCommand;
        // This control value is provisional; transmit_window rewrites it with the current vr and
        // the P bit.
        frame->header.control =
            static_cast<std::uint8_t>(channel.vr * 32 + channel.next_sequence * 2);
        frame->header.data_length = static_cast<std::int32_t>(data.size());
        frame->data = std::move(data);
        channel.window[static_cast<std::size_t>(channel.next_sequence)] = std::move(frame);
        channel.next_sequence = (channel.next_sequence + 1) & 7;
        ++channel.held;
    }
}

void LinkLayer::transmit_window(Channel& channel) {
    if ((channel.state != kConnected && channel.state != kTimerRecovery) || channel.remote_busy)
        return;
    // Every filled slot from vs onwards is sent: new frames and, after a rewind, frames being sent
    // again.
    int sequence = channel.vs;
    while (channel.window[static_cast<std::size_t>(sequence)]) {
        FrameRecord& frame = *channel.window[static_cast<std::size_t>(sequence)];
        // The last frame of a burst carries P, so the peer answers at once.
        const bool last_of_burst = !channel.window[static_cast<std::size_t>((sequence + 1) & 7)];
        frame.header.control = static_cast<std::uint8_t>(channel.vr * 32 + sequence * 2 +
                                                         (last_of_burst ? kPollFinal : 0));
        channel.output.add(build_raw_frame(frame.header, frame.data, channel.port));
        channel.pending_response = 0;
        sequence = (sequence + 1) & 7;
        ++channel.outstanding;
        // T1 starts with the first frame when it is not already running, and T3 stops while
        // answers are awaited.
        if (channel.t1 == 0) {
            start_t1(channel);
            channel.t3 = 0;
        }
    }
    channel.vs = sequence;
}

void LinkLayer::flush(Channel& channel) {
    if (channel.output.count() == 0) return;
    platform::note_activity();
    channel.output.flush([this](const RawFrame& frame) {
        if (hooks_.transmit) hooks_.transmit(frame);
    });
}

void LinkLayer::connect_stream(Channel& channel, std::unique_ptr<ChannelStream> stream) {
    // A connect on an active channel, or with no stream, is ignored.
    if (channel.active() || !stream) return;
    channel.stream = std::move(stream);
    channel.disconnect_reason = 0;
    // While connecting, t1 serves as the deadline for the connect.
    channel.t1 = now_tick() + kStreamConnectTicks;
    set_state(channel, kConnecting);
    service_stream(channel);
}

void LinkLayer::close_stream(Channel& channel, std::uint8_t reason) {
    channel.disconnect_reason = reason;
    channel.t1 = 0;
    // The report still names the far end, so the stream goes only after it.
    set_state(channel, kDisconnected);
    channel.stream.reset();
}

void LinkLayer::service_stream(Channel& channel) {
    ChannelStream& stream = *channel.stream;
    const std::uint32_t now = now_tick();
    const ChannelStream::Progress progress = stream.progress();
    if (channel.state == kConnecting) {
        if (progress == ChannelStream::Progress::open) {
            channel.t1 = 0;
            set_state(channel, kConnected);
        } else if (progress != ChannelStream::Progress::connecting ||
                   (channel.t1 != 0 && channel.t1 <= now)) {
            const std::string why = progress == ChannelStream::Progress::connecting
                                        ? std::string("no answer")
                                        : stream.failure_text();
            channel.receive_ring.post("\r*** " + stream.peer_text() + ": " + why);
            close_stream(channel, kReasonRemote);
        }
        return;
    }
    // Output first: a chunk goes to the stream only whole, and only while little is held there,
    // so that the TNC's queue (and its queue_full) is what holds a writer back.
    while (const std::vector<std::uint8_t>* chunk = channel.transmit_data.oldest()) {
        if (stream.output_pending() >= kStreamBacklog) break;
        if (!stream.send(*chunk)) break;
        channel.transmit_data.drop_oldest();
        platform::note_activity();
    }
    // Input only as far as the receive ring has room: a reader who is slow holds the peer back
    // through TCP's own window instead of piling the data up here.
    std::uint8_t buffer[1024];
    while (channel.state != kDisconnected) {
        // The amount read is bounded by the ring's free space, so try_put has room for every byte
        // read.
        const std::size_t room = std::min(sizeof buffer, channel.receive_ring.free_space());
        if (room == 0) break;
        const std::size_t got = stream.receive(buffer, room);
        if (got == 0) break;
        for (std::size_t i = 0; i < got; ++i) channel.receive_ring.try_put(buffer[i]);
        platform::note_activity();
    }
    const ChannelStream::Progress after = stream.progress();
    if (after == ChannelStream::Progress::closed || after == ChannelStream::Progress::failed) {
        // A close counts as local when we asked for it, and as remote otherwise.
        close_stream(channel, channel.state == kDisconnecting ? kReasonLocal : kReasonRemote);
        return;
    }
    // A disconnecting stream closes once everything has left, or once its drain deadline passes.
    if (channel.state == kDisconnecting &&
        ((channel.transmit_data.total() == 0 && stream.output_pending() == 0) ||
         (channel.t1 != 0 && channel.t1 <= now)))
        close_stream(channel, kReasonLocal);
}

std::vector<std::pair<int, short>> LinkLayer::stream_descriptors() const {
    std::vector<std::pair<int, short>> wanted;
    for (const auto& channel : channels_) {
        if (!channel->stream || channel->stream->descriptor() < 0) continue;
        short events = 0;
        // Writability is asked for while connecting or while output is pending, and readability
        // only after connecting and while the ring has room.
        if (channel->state == kConnecting || channel->stream->output_pending() != 0)
            events |= POLLOUT;
        if (channel->state != kConnecting && channel->receive_ring.free_space() != 0)
            events |= POLLIN;
        if (events != 0) wanted.emplace_back(channel->stream->descriptor(), events);
    }
    return wanted;
}

void LinkLayer::service(Channel& channel) {
    if (channel.stream) {
        service_stream(channel);
        return;
    }
    const std::uint32_t now = now_tick();
    if (channel.response_delay != 0) {
        if (channel.response_delay > now) return;
        channel.response_delay = 0;
    }
    fill_window(channel);
    transmit_window(channel);
    if (channel.pending_response != 0) send_control(channel, channel.pending_response, kResponse);
    if (channel.t1 != 0 && channel.t1 <= now) {
        channel.t1 = 0;
        // Expiry of either T1 or T3 leads to timeout, which polls the peer or gives up.
        timeout(channel);
    }
    if (channel.t3 != 0 && channel.t3 <= now) {
        channel.t3 = 0;
        timeout(channel);
    }
    flush(channel);
}

std::uint32_t LinkLayer::next_timer_tick() const {
    // Zero means no timer is due and is never chosen as the earliest.
    std::uint32_t earliest = 0;
    auto consider = [&earliest](std::uint32_t expiry) {
        if (expiry != 0 && (earliest == 0 || expiry < earliest)) earliest = expiry;
    };
    auto consider_channel = [this, &consider](const Channel& channel) {
        consider(channel.t1);
        consider(channel.t3);
        consider(channel.response_delay);
        // A pending packet that goes out when the typing pauses.
        if (channel.mode != ChannelMode::kCommand && channel.params.cpactime &&
            channel.line_count != 0 && !queue_full(channel))
            consider(channel.packet_timer);
    };
    for (const auto& channel : channels_) consider_channel(*channel);
    for (const Port& port : ports_) {
        consider(port.beacon_due);
        consider(port.node_id_due);
    }
    for (const auto& pair : node_pairs_) {
        consider_channel(pair->uplink);
        consider_channel(pair->downlink);
    }
    return earliest;
}

void LinkLayer::engine_pass() {
    // Every received frame is dispatched before any channel is serviced, so a pass answers them
    // together.
    for (std::size_t i = 0; i < received_.count(); ++i) {
        const HandoverList::Entry& entry = received_.entry(i);
        dispatch(entry.port, entry.frame());
        ++frames_processed_;
    }
    received_.clear();
    auto run = [this](Channel& channel) {
        service(channel);
        if (hooks_.mode_handler) hooks_.mode_handler(channel);
    };
    // The mode handler runs after each channel's service, starting with the plain channels and
    // then the node pairs.
    for (auto& channel : channels_) run(*channel);
    for (auto& pair : node_pairs_) {
        run(pair->uplink);
        run(pair->downlink);
    }
}

}  // namespace korvax::ax25
