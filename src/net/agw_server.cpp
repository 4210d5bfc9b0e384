/*
 * Serves AGWPE-protocol clients over TCP and bridges them to the station's AX.25 link layer.
 * AgwGateway keeps a Session for each attached client, holding its registered calls, monitor
 * switches and the raw frames it sent. It also keeps a Slot for each of its channels, recording
 * which client owns the link and whether the link is connecting or up. A Connection buffers socket
 * bytes, cuts them into messages with AgwReader and hands them to AgwGateway::handle, then queues
 * the replies until the socket takes them. AgwServer::pass runs the gateway's pass, which turns
 * link changes and received data into 'C', 'D' and 'd' messages, then resumes paused connections
 * and removes closed ones.
 */
#include "net/agw_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/activity.h"
#include "platform/tcp_listener.h"

namespace korvax::net {

namespace {

using ax25::AgwHeader;
using ax25::CallsignField;

// Only a view: the text must outlive the returned span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Example: 0x01020304 gives the bytes 04 03 02 01, the byte order of AGWPE numbers.
std::vector<std::uint8_t> little_endian(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

// False when the field holds no text or its text is not a callsign that text_to_field accepts.
bool read_call(const std::array<char, ax25::kAgwCallFieldSize>& field, CallsignField& call) {
    const std::string text = ax25::agw_call_text(field);
    return !text.empty() && ax25::text_to_field(call, text) == 0;
}

// A callsign field as the client wrote it; the first NUL ends it.
bool read_call(std::span<const std::uint8_t> bytes, CallsignField& call) {
    // A shorter span is padded with zeros, so the field's text ends where the client's bytes end.
    std::array<char, ax25::kAgwCallFieldSize> field{};
    std::copy_n(bytes.begin(), std::min(bytes.size(), field.size()), field.begin());
    return read_call(field, call);
}

// " 1:Fm N0BBB To CQ Via DIGI* <UI pid=F0 Len=5 >[12:00:00]\r" and the data, as AGWPE
// monitor clients parse it.
std::string monitor_text(int port, const ax25::FrameRecord& frame, std::uint8_t& kind) {
    // The port is shown one-based. `kind` is set to 'I', 'U' or 'S' as the message kind of the
    // frame. The clock is the local time at the moment of the call, and the returned text ends in
    // a NUL byte that becomes part of the message data.
    const ax25::FrameHeader& h = frame.header;
    // Appended piece by piece: GCC 12 at -O3 warns (falsely) on " " + std::to_string(...).
    std::string text = " ";
    text += std::to_string(port + 1);
    text += ":Fm ";
    text += ax25::field_to_text(h.source);
    text += " To ";
    text += ax25::field_to_text(h.destination);
    for (int i = 0; i < h.digipeater_count; ++i) {
        text += i == 0 ? " Via " : ",";
        text += ax25::field_to_text(h.digipeaters[static_cast<std::size_t>(i)]);
        if (h.repeated[static_cast<std::size_t>(i)] != 0) text += "*";
    }
    const std::uint8_t control = h.control;
    char detail[64];
    if (ax25::is_i_frame(control)) {
        kind = 'I';
        std::snprintf(detail, sizeof detail, " <I R%d S%d pid=%02X Len=%zu >",
                      ax25::receive_sequence(control), ax25::send_sequence(control), h.pid,
                      frame.data.size());
    } else if (ax25::frame_kind(control) == ax25::kUI) {
        kind = 'U';
        std::snprintf(detail, sizeof detail, " <UI pid=%02X Len=%zu >", h.pid, frame.data.size());
    } else {
        kind = 'S';
        const char* name = "U";
        switch (ax25::frame_kind(control)) {
            case ax25::kRR:
                name = "RR";
                break;
            case ax25::kRNR:
                name = "RNR";
                break;
            case ax25::kREJ:
                name = "REJ";
                break;
            case ax25::kSABM:
                name = "SABM";
                break;
            case ax25::kDISC:
                name = "DISC";
                break;
            case ax25::kUA:
                name = "UA";
                break;
            case ax25::kDM:
                name = "DM";
                break;
            case ax25::kFRMR:
                name = "FRMR";
                break;
            default:
                break;
        }
        // Only supervisory frames show N(R) here; unnumbered frames show their name alone.
        if (ax25::is_supervisory(control))
            std::snprintf(detail, sizeof detail, " <%s R%d >", name,
                          ax25::receive_sequence(control));
        else
            std::snprintf(detail, sizeof detail, " <%s >", name);
    }
    text += detail;
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    localtime_r(&now, &parts);
    char clock[16];
    std::strftime(clock, sizeof clock, "[%H:%M:%S]", &parts);
    text += clock;
    text += "\r";
    if (!frame.data.empty()) {
        text.append(frame.data.begin(), frame.data.end());
        text += "\r";
    }
    text.push_back('\0');
    return text;
}

}  // namespace

// --- the protocol ---------------------------------------------------------------------------

AgwGateway::AgwGateway(ax25::LinkLayer& link, int first_channel, int channel_count,
                       AgwStation station)
    : link_(link),
      first_(first_channel),
      slots_(static_cast<std::size_t>(std::max(channel_count, 0))),
      station_(std::move(station)) {}

void AgwGateway::log(const std::string& text) {
    if (station_.log) station_.log(text);
}

// A linear search by client address; nullptr when the client was never attached or has been
// detached.
AgwGateway::Session* AgwGateway::session_of(const AgwClient& client) {
    for (Session& session : sessions_)
        if (session.client == &client) return &session;
    return nullptr;
}

const AgwGateway::Session* AgwGateway::session_of(const AgwClient& client) const {
    for (const Session& session : sessions_)
        if (session.client == &client) return &session;
    return nullptr;
}

void AgwGateway::attach(AgwClient& client) {
    // Attaching the same client twice keeps a single session.
    if (session_of(client) != nullptr) return;
    Session session;
    session.client = &client;
    sessions_.push_back(std::move(session));
}

void AgwGateway::detach(AgwClient& client) {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        Slot& slot = slots_[i];
        if (slot.owner != &client) continue;
        ax25::Channel& channel = channel_of(i);
        // The far end must not be left retrying a link nobody reads.
        if (channel.active()) link_.disconnect_request(channel);
        // Copying the connection count means pass reports no new connection for this slot. With
        // the owner cleared, pass disconnects the channel if it is still active and empties its
        // receive ring.
        slot = Slot{nullptr, channel.connections, false, false};
    }
    sessions_.remove_if([&](const Session& session) { return session.client == &client; });
}

// False makes the Connection stop reading this client while any channel it owns has kHeldDataLimit
// bytes or more waiting to send. AgwServer::pass retries through resume.
bool AgwGateway::accepts_input(const AgwClient& client) {
    for (std::size_t i = 0; i < slots_.size(); ++i)
        if (slots_[i].owner == &client &&
            link_.channels()[static_cast<std::size_t>(first_) + i]->transmit_data.total() >=
                kHeldDataLimit)
            return false;
    return true;
}

// Counts held frames plus the frames the queued bytes will fill, rounded up. With paclen 128 and
// 300 bytes queued that is 3 more. The clamp keeps the divisor at least 1.
std::uint32_t AgwGateway::frames_outstanding(const ax25::Channel& channel) {
    if (!channel.active()) return 0;
    const std::size_t paclen =
        static_cast<std::size_t>(std::clamp(channel.params.paclen, 1, ax25::kMaxDataLength));
    const std::size_t queued = (channel.transmit_data.total() + paclen - 1) / paclen;
    return static_cast<std::uint32_t>(channel.held) + static_cast<std::uint32_t>(queued);
}

// Finds the client whose session registered the destination callsign. registration lets only one
// session hold a call, so at most one client owns it. Returns nullptr when nobody registered the
// call or no slot is free.
ax25::Channel* AgwGateway::claim(const CallsignField& destination, int /*port*/) {
    const std::string call = ax25::field_to_text(destination);
    AgwClient* owner = nullptr;
    for (const Session& session : sessions_)
        if (session.calls.count(call) != 0) owner = session.client;
    if (owner == nullptr) return nullptr;
    // The same frame asks twice (is it ours, which channel): it must get the same channel.
    int free_slot = -1;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        const Slot& slot = slots_[i];
        if (channel_of(i).active() || slot.connecting || slot.up) continue;
        // A slot already given to this owner but not yet active is handed back, so both questions
        // about one frame get the same channel.
        if (slot.owner == owner) return &channel_of(i);
        // Otherwise the first unowned idle slot is taken, and only after no slot of the owner
        // matched.
        if (slot.owner == nullptr && free_slot < 0) free_slot = static_cast<int>(i);
    }
    if (free_slot < 0) return nullptr;
    slots_[static_cast<std::size_t>(free_slot)].owner = owner;
    return &channel_of(static_cast<std::size_t>(free_slot));
}

// Matches the header's from and to callsigns against the link template of each channel the client
// owns. Gives -1 when either call does not read or no channel matches.
int AgwGateway::find_link(const AgwClient& client, const AgwHeader& header) {
    CallsignField from{}, to{};
    if (!read_call(header.call_from, from) || !read_call(header.call_to, to)) return -1;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i].owner != &client) continue;
        const ax25::FrameHeader& t = channel_of(i).link_template;
        if (ax25::same_address(t.source, from) && ax25::same_address(t.destination, to))
            return static_cast<int>(i);
    }
    return -1;
}

// The asked header is copied, so the port and both calls echo back to the client unchanged.
void AgwGateway::reply(AgwClient& client, const AgwHeader& asked, std::uint8_t kind,
                       std::span<const std::uint8_t> data) {
    AgwHeader header = asked;
    header.kind = kind;
    client.deliver(ax25::encode_agw_message(header, data));
}

// Seen from the client: call_from is the far station, the link's destination, and call_to is our
// side, the link's source.
void AgwGateway::notify(AgwClient& client, const ax25::Channel& channel, std::uint8_t kind,
                        const std::string& text) {
    AgwHeader header;
    header.port = static_cast<std::uint8_t>(channel.port);
    header.kind = kind;
    header.pid = ax25::kPidNoLayer3;
    ax25::set_agw_call(header.call_from, ax25::field_to_text(channel.link_template.destination));
    ax25::set_agw_call(header.call_to, ax25::field_to_text(channel.link_template.source));
    std::string data = text;
    // Text notices end in a NUL; 'D' messages carry the received bytes exactly.
    if (kind != 'D') data.push_back('\0');
    client.deliver(ax25::encode_agw_message(header, bytes_of(data)));
}

bool AgwGateway::own_call(const CallsignField& call) const {
    const ax25::StationCalls& calls = link_.calls();
    // A field whose first byte is 0 or 0x40 is taken as unset and matches nothing.
    for (const CallsignField* own : {&calls.my_call, &calls.my_alias, &calls.my_pms,
                                     &calls.my_pms_alias, &calls.my_node, &calls.my_node_alias})
        if ((*own)[0] != 0 && (*own)[0] != 0x40 && ax25::same_callsign(*own, call)) return true;
    return false;
}

void AgwGateway::registration(AgwClient& client, const AgwHeader& header) {
    Session* session = session_of(client);
    CallsignField call{};
    // Registration is refused for an unattached client, an unreadable call, or any of the
    // station's own calls. It is also refused for a call that another session already holds.
    bool granted = session != nullptr && read_call(header.call_from, call) && !own_call(call);
    const std::string text = granted ? ax25::field_to_text(call) : std::string();
    for (const Session& other : sessions_)
        if (granted && &other != session && other.calls.count(text) != 0) granted = false;
    if (granted)
        session->calls.insert(text);
    else
        log("AGW: registration of " + ax25::shown_callsign(ax25::agw_call_text(header.call_from)) +
            " refused");
    // The 'X' answer carries one byte: 1 when granted, 0 when refused.
    const std::uint8_t answer = granted ? 1 : 0;
    reply(client, header, 'X', std::span(&answer, 1));
}

void AgwGateway::port_information(AgwClient& client, const AgwHeader& header) {
    const std::vector<ax25::Port>& ports = link_.ports();
    // Two ports give "2;Port1 … port 0;Port2 … port 1;" and a NUL: a one-based name with the
    // zero-based number.
    std::string text = std::to_string(ports.size()) + ";";
    for (std::size_t i = 0; i < ports.size(); ++i)
        text += "Port" + std::to_string(i + 1) + " KORVAX port " + std::to_string(i) + ";";
    text.push_back('\0');
    reply(client, header, 'G', bytes_of(text));
}

void AgwGateway::port_capabilities(AgwClient& client, const AgwHeader& header) {
    // Twelve bytes. An unknown port gets all zeros.
    std::vector<std::uint8_t> data(12, 0);
    if (header.port < link_.ports().size()) {
        const ax25::Port& port = link_.ports()[header.port];
        data[1] = 0xFF;  // no traffic figure kept
        data[2] = port.txdelay;
        data[3] = port.txtail;
        data[4] = port.persist;
        data[5] = port.slottime;
        // The window size reported is that of the gateway's first channel, for every port; 0 when
        // the gateway has no channels.
        data[6] = static_cast<std::uint8_t>(
            slots_.empty() ? 0 : std::clamp(channel_of(0).params.maxframe, 0, 255));
        int links = 0;
        // Links are counted over all the link layer's channels on the port, not only the
        // gateway's, and capped at 255.
        for (const auto& channel : link_.channels())
            if (channel->active() && channel->port == header.port) ++links;
        data[7] = static_cast<std::uint8_t>(std::min(links, 255));
    }
    reply(client, header, 'g', data);
}

void AgwGateway::heard(AgwClient& client, const AgwHeader& header) {
    std::vector<HeardStation> stations;
    if (station_.heard) stations = station_.heard(header.port);
    // An empty list still gets one empty 'H' answer, so the client sees the query end.
    if (stations.empty()) {
        reply(client, header, 'H', {});
        return;
    }
    // Each station gets its own 'H' message, with call_from set to the station and data "CALL
    // YYYY-MM-DD HH:MM:SS" plus a NUL.
    for (const HeardStation& station : stations) {
        AgwHeader answer = header;
        ax25::set_agw_call(answer.call_from, station.call);
        std::tm parts{};
        localtime_r(&station.time, &parts);
        char when[32];
        std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &parts);
        std::string text = station.call + " " + when;
        text.push_back('\0');
        reply(client, answer, 'H', bytes_of(text));
    }
}

void AgwGateway::connect(AgwClient& client, const AgwHeader& header,
                         std::span<const std::uint8_t> data) {
    ax25::FrameHeader path;
    bool valid = header.port < link_.ports().size() && read_call(header.call_from, path.source) &&
                 read_call(header.call_to, path.destination);
    if (valid && header.kind == 'v') {
        // For 'v' the data starts with the digipeater count, followed by that many fields of
        // kAgwCallFieldSize bytes. Count 2 needs 1 + 2 fields of bytes.
        const std::size_t count = data.empty() ? 0 : data[0];
        valid =
            count <= ax25::kMaxDigipeaters && data.size() >= 1 + count * ax25::kAgwCallFieldSize;
        for (std::size_t i = 0; valid && i < count; ++i)
            valid =
                read_call(data.subspan(1 + i * ax25::kAgwCallFieldSize, ax25::kAgwCallFieldSize),
                          path.digipeaters[i]);
        path.digipeater_count = valid ? static_cast<std::int32_t>(count) : 0;
    }
    int chosen = -1;
    // A client may not start a second connect between the same two calls while that link is
    // already active.
    if (valid && find_link(client, header) >= 0 &&
        channel_of(static_cast<std::size_t>(find_link(client, header))).active())
        valid = false;  // that link is up or on its way already
    // Only an unowned slot whose channel is idle can be taken; claim uses the same rule for
    // incoming links.
    for (std::size_t i = 0; valid && chosen < 0 && i < slots_.size(); ++i)
        if (slots_[i].owner == nullptr && !channel_of(i).active()) chosen = static_cast<int>(i);
    if (chosen < 0) {
        if (valid)
            log("AGW: no free channel for a connect to " + ax25::field_to_text(path.destination));
        // The refused channel only carries the port and the two calls into notify's 'd' answer; it
        // is never connected.
        ax25::Channel refused;
        refused.port = header.port;
        refused.link_template.source = path.source;
        refused.link_template.destination = path.destination;
        notify(client, refused, 'd',
               "*** DISCONNECTED From Station " + ax25::agw_call_text(header.call_to) + "\r");
        return;
    }
    Slot& slot = slots_[static_cast<std::size_t>(chosen)];
    ax25::Channel& channel = channel_of(static_cast<std::size_t>(chosen));
    path.pid = ax25::kPidNoLayer3;
    channel.link_template = path;
    channel.port = header.port;
    slot.owner = &client;
    slot.connecting = true;
    slot.up = false;
    // Recording the current count lets pass detect the connection as soon as the link layer raises
    // it. connecting makes the notice read "CONNECTED With".
    slot.seen_connections = channel.connections;
    link_.connect_request(channel);
}

void AgwGateway::send_ui(const AgwHeader& header, std::span<const std::uint8_t> data) {
    ax25::FrameHeader frame;
    bool valid = header.port < link_.ports().size() && read_call(header.call_from, frame.source) &&
                 read_call(header.call_to, frame.destination);
    // 'V' messages carry a digipeater list before the payload, laid out as in connect.
    if (valid && header.kind == 'V') {
        const std::size_t count = data.empty() ? 0 : data[0];
        valid =
            count <= ax25::kMaxDigipeaters && data.size() >= 1 + count * ax25::kAgwCallFieldSize;
        for (std::size_t i = 0; valid && i < count; ++i)
            valid =
                read_call(data.subspan(1 + i * ax25::kAgwCallFieldSize, ax25::kAgwCallFieldSize),
                          frame.digipeaters[i]);
        frame.digipeater_count = valid ? static_cast<std::int32_t>(count) : 0;
        // Only the bytes after the digipeater list are sent as the frame's data.
        if (valid) data = data.subspan(1 + count * ax25::kAgwCallFieldSize);
    }
    if (!valid || data.size() > static_cast<std::size_t>(ax25::kMaxDataLength)) {
        ++frames_dropped_;
        return;
    }
    frame.control = ax25::kUI;
    frame.command_response = ax25::kCommand;
    // PID 0 from the client means no layer 3.
    frame.pid = header.pid == 0 ? ax25::kPidNoLayer3 : header.pid;
    frame.data_length = static_cast<std::int32_t>(data.size());
    // Every UI frame is queued on channel 0's output, with the port carried in the raw frame. A
    // refused add counts as a dropped frame.
    if (link_.channel(0).output.add(ax25::build_raw_frame(frame, data, header.port)) == 0) {
        ++frames_dropped_;
        return;
    }
    ++link_.ports()[header.port].counters.sentuifr;
    platform::note_activity();
}

void AgwGateway::send_raw(Session& session, const AgwHeader& header,
                          std::span<const std::uint8_t> data) {
    // The first byte is the engine's KISS command byte; the frame follows.
    if (header.port >= link_.ports().size() || data.size() < 2 ||
        !ax25::parse_raw_frame(data.subspan(1))) {
        ++frames_dropped_;
        return;
    }
    ax25::RawFrame frame;
    frame.port = header.port;
    frame.bytes.assign(data.begin() + 1, data.end());
    if (link_.channel(0).output.add(std::move(frame)) == 0) {
        ++frames_dropped_;
        return;
    }
    // A frame the port never sends must not hold the list forever.
    constexpr std::size_t kRememberedFrames = 64;
    if (session.raw_leaving.size() == kRememberedFrames) session.raw_leaving.pop_front();
    // Stored without the KISS command byte, the form in which frame_seen receives the frame back.
    session.raw_leaving.emplace_back(data.begin() + 1, data.end());
    platform::note_activity();
}

void AgwGateway::handle(AgwClient& client, const AgwHeader& header,
                        std::span<const std::uint8_t> data) {
    Session* session = session_of(client);
    // Messages from a client that is not attached are ignored.
    if (session == nullptr) return;
    switch (header.kind) {
        case 'R': {
            // The 'R' answer holds two 32-bit little-endian numbers: the major version, then the
            // minor.
            std::vector<std::uint8_t> version = little_endian(kVersionMajor);
            const std::vector<std::uint8_t> minor = little_endian(kVersionMinor);
            version.insert(version.end(), minor.begin(), minor.end());
            reply(client, header, 'R', version);
            return;
        }
        case 'G':
            port_information(client, header);
            return;
        case 'g':
            port_capabilities(client, header);
            return;
        case 'k':
            // 'k' and 'm' toggle, so sending the same message again turns the monitoring back off.
            session->raw_monitor = !session->raw_monitor;
            return;
        case 'm':
            session->monitor = !session->monitor;
            return;
        case 'K':
            send_raw(*session, header, data);
            return;
        case 'M':
        case 'V':
            send_ui(header, data);
            return;
        case 'X':
            registration(client, header);
            return;
        case 'x': {
            CallsignField call{};
            // Unregistering a call the session does not hold changes nothing, and no answer is
            // sent.
            if (read_call(header.call_from, call)) session->calls.erase(ax25::field_to_text(call));
            return;
        }
        case 'y': {
            std::uint32_t waiting = 0;
            // Frames waiting on a port: the station's own count through frames_waiting, plus the
            // outstanding frames of each gateway channel on that port. An unknown port answers 0.
            if (header.port < link_.ports().size()) {
                if (station_.frames_waiting) waiting = station_.frames_waiting(header.port);
                for (std::size_t i = 0; i < slots_.size(); ++i)
                    if (channel_of(i).port == header.port)
                        waiting += frames_outstanding(channel_of(i));
            }
            reply(client, header, 'y', little_endian(waiting));
            return;
        }
        case 'Y': {
            // A link the client does not own, or that does not match, counts 0.
            const int slot = find_link(client, header);
            const std::uint32_t count =
                slot < 0 ? 0 : frames_outstanding(channel_of(static_cast<std::size_t>(slot)));
            reply(client, header, 'Y', little_endian(count));
            return;
        }
        case 'H':
            heard(client, header);
            return;
        case 'C':
        case 'c':
        case 'v':
            connect(client, header, data);
            return;
        case 'D': {
            const int slot = find_link(client, header);
            if (slot < 0) return;
            ax25::Channel& channel = channel_of(static_cast<std::size_t>(slot));
            // Data is handed on only while the link is connected or in timer recovery; otherwise
            // it is discarded without an answer.
            if (!data.empty() &&
                (channel.state == ax25::kConnected || channel.state == ax25::kTimerRecovery))
                link_.send_data(channel, data);
            return;
        }
        case 'd': {
            const int slot = find_link(client, header);
            // A disconnect for an unknown link is ignored; the 'd' notice comes later from pass.
            if (slot >= 0) link_.disconnect_request(channel_of(static_cast<std::size_t>(slot)));
            return;
        }
        default:
            return;  // kinds for engines' own use, or none at all
    }
}

// Called for each frame the monitor sees. The frame is parsed at most once and the monitor text
// built at most once, both shared by every session.
void AgwGateway::frame_seen(int port, std::span<const std::uint8_t> raw, bool sent) {
    std::optional<ax25::FrameRecord> parsed;
    std::string text;
    std::uint8_t kind = 0;
    for (Session& session : sessions_) {
        AgwHeader header;
        header.port = static_cast<std::uint8_t>(port);
        // Raw monitoring shows the whole channel, as a KISS client sees it: what the station
        // and the other programs send as well as what is heard, but not the client's own
        // frames (matched either way: a loopback port hands a sent frame back as heard).
        const auto own = std::ranges::find_if(
            session.raw_leaving, [&](const auto& frame) { return std::ranges::equal(frame, raw); });
        // The client's own raw frame is taken off its list and not echoed back to it as raw. It
        // still reaches the client's ordinary monitor below.
        if (own != session.raw_leaving.end()) {
            session.raw_leaving.erase(own);
        } else if (session.raw_monitor) {
            if (!parsed) parsed = ax25::parse_raw_frame(raw);
            if (!parsed) return;
            header.kind = 'K';
            ax25::set_agw_call(header.call_from, ax25::field_to_text(parsed->header.source));
            ax25::set_agw_call(header.call_to, ax25::field_to_text(parsed->header.destination));
            std::vector<std::uint8_t> data(raw.size() + 1);
            // A KISS-style first byte with the port in the high nibble: port 2 gives 0x20.
            data[0] = static_cast<std::uint8_t>(port << 4);
            std::copy(raw.begin(), raw.end(), data.begin() + 1);
            session.client->deliver(ax25::encode_agw_message(header, data));
        }
        if (session.monitor) {
            if (!parsed) parsed = ax25::parse_raw_frame(raw);
            if (!parsed) return;
            // monitor_text sets `kind` on the first build; later sessions reuse that kind along
            // with the text.
            if (text.empty()) text = monitor_text(port, *parsed, kind);
            // Frames the station sent go out as 'T'; heard frames go out as 'I', 'U' or 'S'.
            header.kind = sent ? 'T' : kind;
            header.pid = parsed->header.pid;
            ax25::set_agw_call(header.call_from, ax25::field_to_text(parsed->header.source));
            ax25::set_agw_call(header.call_to, ax25::field_to_text(parsed->header.destination));
            session.client->deliver(ax25::encode_agw_message(header, bytes_of(text)));
        }
    }
}

void AgwGateway::deliver_received(Slot& slot, ax25::Channel& channel, bool all) {
    std::string data;
    // Data is sent in pieces of at most kDataPiece bytes. When `all` is false it stops once the
    // client has kUnreadLimit bytes unread, and the rest waits for a later pass.
    while (channel.receive_ring.has_data() && (all || slot.owner->backlog() < kUnreadLimit)) {
        data.clear();
        for (int byte; data.size() < kDataPiece && (byte = channel.receive_ring.get()) >= 0;)
            data.push_back(static_cast<char>(byte));
        notify(*slot.owner, channel, 'D', data);
        platform::note_activity();
    }
}

// Order per slot: the connect notice, then received data, then the disconnect notice and release
// of the slot. The client thus sees a link's data between its 'C' and 'd'.
void AgwGateway::pass() {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        Slot& slot = slots_[i];
        ax25::Channel& channel = channel_of(i);
        // An unowned channel is kept idle, and its leftover received bytes are thrown away.
        if (slot.owner == nullptr) {
            if (channel.active()) link_.disconnect_request(channel);
            channel.receive_ring.reset();
            continue;
        }
        const std::string far_end = ax25::field_to_text(channel.link_template.destination);
        // A change in the channel's connection count means a link came up. "With" answers a
        // connect this client asked for; "To" reports an incoming one.
        if (channel.connections != slot.seen_connections) {
            slot.seen_connections = channel.connections;
            notify(*slot.owner, channel, 'C',
                   (slot.connecting ? "*** CONNECTED With Station " : "*** CONNECTED To Station ") +
                       far_end + "\r");
            slot.up = true;
            slot.connecting = false;
        }
        // Once the link is down, all remaining data is delivered regardless of backlog, because
        // the slot is released below.
        if (slot.up) deliver_received(slot, channel, channel.state == ax25::kDisconnected);
        if (channel.state != ax25::kDisconnected) continue;
        // The 'd' notice goes only to a client that was told of a connect in progress or a link
        // that was up.
        if (slot.up || slot.connecting) {
            const bool retries = channel.disconnect_reason == ax25::kReasonRetries;
            notify(
                *slot.owner, channel, 'd',
                (retries ? "*** DISCONNECTED RETRYOUT With " : "*** DISCONNECTED From Station ") +
                    far_end + "\r");
        }
        slot.owner = nullptr;
        slot.up = false;
        slot.connecting = false;
    }
}

// --- the TCP side ---------------------------------------------------------------------------

class AgwServer::Connection final : public AgwClient {
  public:
    Connection(AgwServer& server, int fd, std::string address)
        : server_(server), fd_(fd), address_(std::move(address)) {
        // Attaching here gives the gateway a session before any message is read.
        server_.gateway_.attach(*this);
        update_watch();
    }
    ~Connection() override { close(); }

    void deliver(std::span<const std::uint8_t> message) override {
        if (fd_ < 0 || dropped_) return;
        // A client whose unsent backlog plus the new message would pass unread_limit is marked
        // dropped instead of buffered. gone() then lets AgwServer remove it.
        if (out_.size() - sent_ + message.size() > server_.settings_.unread_limit) {
            server_.log_("AGW: client " + address_ + " does not read; dropped");
            dropped_ = true;
            platform::note_activity();
            return;
        }
        out_.insert(out_.end(), message.begin(), message.end());
        flush();
        update_watch();
    }
    std::size_t backlog() const override { return out_.size() - sent_; }

    // Dropped connections count as gone even while their socket is still open; the destructor
    // closes it.
    bool gone() const { return fd_ < 0 || dropped_; }
    void close() {
        if (fd_ < 0) return;
        // Detaching first disconnects the client's links and frees its slots before the socket
        // goes.
        server_.gateway_.detach(*this);
        server_.runtime_.unwatch(fd_);
        ::close(fd_);
        fd_ = -1;
        platform::note_activity();
    }
    // Messages that waited while the gateway could take none.
    void resume() {
        if (gone()) return;
        // Watch events are changed only when the paused state changes, restoring POLLIN once the
        // gateway takes input again.
        const bool was_paused = paused_;
        take_messages();
        if (was_paused != paused_) update_watch();
    }

  private:
    class Source final : public ax25::AgwByteSource {
      public:
        explicit Source(Connection& connection) : c_(connection) {}
        // Serves AgwReader from the buffered input past used_. The reader is expected to ask only
        // for bytes that bytes_waiting reports.
        std::size_t bytes_waiting() override { return c_.in_.size() - c_.used_; }
        bool read_exactly(std::uint8_t* buffer, std::size_t n) override {
            if (n == 0) return true;
            std::memcpy(buffer, c_.in_.data() + c_.used_, n);
            c_.used_ += n;
            return true;
        }

      private:
        Connection& c_;
    };

    void update_watch() {
        if (fd_ < 0) return;
        short events = 0;
        // Reading stops while paused, so unread bytes stay in the socket. POLLOUT is asked for
        // only while output is pending.
        if (!paused_) events |= POLLIN;
        if (sent_ < out_.size()) events |= POLLOUT;
        server_.runtime_.watch(fd_, events, [this](int, short revents) { on_ready(revents); });
    }

    void on_ready(short revents) {
        // Input is read only when not paused. A zero read or a hard error marks the connection
        // broken, and it is closed after any pending output is flushed.
        if ((revents & POLLIN) != 0 && !paused_) {
            std::uint8_t buffer[16384];
            const ssize_t got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got > 0) {
                in_.insert(in_.end(), buffer, buffer + got);
                take_messages();
            } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                // A message cut off by the hang-up is thrown away with the connection.
                broken_ = true;
            }
        } else if ((revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            broken_ = true;
        }
        if ((revents & POLLOUT) != 0) flush();
        if (broken_ || dropped_) {
            close();
            return;
        }
        update_watch();
    }

    // Messages are handled until the buffered input holds no whole message, or until the gateway
    // refuses more input. The rest of the input stays buffered for resume.
    void take_messages() {
        Source source(*this);
        paused_ = false;
        while (!dropped_ && fd_ >= 0) {
            if (!server_.gateway_.accepts_input(*this)) {
                paused_ = true;
                break;
            }
            const auto result = reader_.next(source);
            if (result == ax25::AgwReader::Result::kWaiting) break;
            if (result != ax25::AgwReader::Result::kMessage) {
                server_.log_("AGW: client " + address_ + " sent a message too long; dropped");
                dropped_ = true;
                break;
            }
            server_.gateway_.handle(*this, reader_.header(), reader_.data());
            platform::note_activity();
        }
        // Consumed bytes are removed once, after the loop, rather than after each message.
        in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(used_));
        used_ = 0;
    }

    void flush() {
        while (fd_ >= 0 && sent_ < out_.size()) {
            const ssize_t sent =
                ::send(fd_, out_.data() + sent_, out_.size() - sent_, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0) {
                sent_ += static_cast<std::size_t>(sent);
                continue;
            }
            if (sent < 0 && errno == EINTR) continue;
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            broken_ = true;
            break;
        }
        // The sent prefix is erased only when everything went out or more than 64 KiB has been
        // sent. This avoids shifting the buffer after every partial send.
        if (sent_ == out_.size() || sent_ > 65536) {
            out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(sent_));
            sent_ = 0;
        }
    }

    AgwServer& server_;
    int fd_;
    std::string address_;
    ax25::AgwReader reader_;
    std::vector<std::uint8_t> in_;
    std::size_t used_ = 0;
    std::vector<std::uint8_t> out_;
    std::size_t sent_ = 0;
    bool paused_ = false;
    bool broken_ = false;
    bool dropped_ = false;
};

AgwServer::AgwServer(platform::Runtime& runtime, AgwGateway& gateway, AgwServerSettings settings,
                     std::function<void(const std::string&)> log)
    : runtime_(runtime), gateway_(gateway), settings_(std::move(settings)), log_(std::move(log)) {
    // An empty log function is replaced by one that does nothing, so later calls need no check.
    if (!log_) log_ = [](const std::string&) {};
}

AgwServer::~AgwServer() {
    close();
}

bool AgwServer::open(std::string& error) {
    // Opening again first closes the old listener and every connection. The listener's backlog is
    // 16, and the port actually bound is stored in bound_port_.
    close();
    std::string reason;
    const int fd =
        platform::open_tcp_listener(settings_.bind, settings_.port, 16, reason, bound_port_);
    if (fd < 0) {
        error = std::string("AGW: ") + reason;
        return false;
    }
    listen_fd_ = fd;
    runtime_.watch(fd, POLLIN, [this](int, short) { accept_waiting(); });
    return true;
}

void AgwServer::close() {
    // Connections are destroyed even when no listener is open; each detaches from the gateway as
    // it closes.
    connections_.clear();
    if (listen_fd_ < 0) return;
    runtime_.unwatch(listen_fd_);
    ::close(listen_fd_);
    listen_fd_ = -1;
}

void AgwServer::accept_waiting() {
    // Accepts every waiting client until accept_tcp_client reports none left.
    for (;;) {
        std::string host;
        std::uint16_t port = 0;
        const int fd = platform::accept_tcp_client(listen_fd_, host, port);
        if (fd < 0) return;
        const std::string address = host + ":" + std::to_string(port);
        connections_.push_back(std::make_unique<Connection>(*this, fd, address));
        platform::note_activity();
    }
}

void AgwServer::remove_closed() {
    connections_.remove_if([](const std::unique_ptr<Connection>& c) { return c->gone(); });
}

// The gateway runs first, so its notices and data are queued before paused connections retry their
// input and gone ones are removed.
void AgwServer::pass() {
    gateway_.pass();
    for (auto& connection : connections_) connection->resume();
    remove_closed();
}

}  // namespace korvax::net
