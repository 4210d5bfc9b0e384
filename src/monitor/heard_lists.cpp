/*
 * Keeps what each port hears: stations, node broadcasts and conversations, plus a queue of
 * stations that announced mail for the sysop. note_raw_frame parses bytes and hands them to
 * note_frame, which records only received frames and routes them by destination. set_settings
 * supplies the sysop call and home mailbox that the mail and FBB checks compare against. The text
 * methods format the lists for display.
 */
#include "monitor/heard_lists.h"

#include <algorithm>
#include <cstdio>

#include "monitor/heard_text.h"
#include "runtime/date_time.h"

namespace korvax::monitor {
namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// A path text's first word: up to a space or comma.
std::string_view first_word(std::string_view path) {
    return path.substr(0, path.find_first_of(" ,\t"));
}

// Calls that are no partner in a conversation: beacons, mail and node broadcasts, CQ and the like.
bool is_broadcast_destination(std::string_view destination) {
    return destination.size() < 3 || destination == "BEACON" || destination == "MAIL" ||
           destination == "NODES" || destination == "QST";
}

std::string heard_time(std::time_t time, int bst_hours, bool usa_dates) {
    return ax25::date_time_text(time, bst_hours, usa_dates);
}

}  // namespace

// A negative port count gives no per-port lists, so every station then goes only into all_ports_.
HeardLists::HeardLists(int port_count)
    : per_port_(static_cast<std::size_t>(std::max(port_count, 0))) {}

void HeardLists::set_settings(const HeardSettings& settings) {
    sysop_upper_ = upper(trimmed(settings.sysop));
    home_mailbox_.reset();
    // my_bbs_set_ follows any non-empty MyBBS, even when its first word fails to parse; FBB frames
    // are then swallowed, since no home mailbox can match.
    const std::string_view my_bbs = trimmed(settings.my_bbs);
    my_bbs_set_ = !my_bbs.empty();
    const std::string_view mailbox = first_word(my_bbs);
    ax25::CallsignField field{};
    if (!mailbox.empty() && ax25::text_to_field(field, mailbox) == 0) home_mailbox_ = field;
}

bool HeardLists::note_raw_frame(std::span<const std::uint8_t> bytes, int port, std::time_t now,
                                FrameOrigin origin) {
    const std::optional<ax25::FrameRecord> frame = ax25::parse_raw_frame(bytes);
    if (!frame) return false;
    note_frame(*frame, port, now, origin);
    return true;
}

void HeardLists::note_frame(const ax25::FrameRecord& frame, int port, std::time_t now,
                            FrameOrigin origin) {
    // Frames this station sent never enter any list.
    if (origin != FrameOrigin::kReceived) return;
    const std::string source = ax25::field_to_text(frame.header.source);
    if (source.empty()) return;  // an address of spaces names no station
    note_station(frame.header.source, port, now);

    if (!frame.data.empty()) check_mail(source, frame.data);

    const std::string destination = ax25::field_to_text(frame.header.destination);
    // ID frames carry a node's alias and go to the node list, not the conversations.
    if (destination == "ID") {
        note_node(source, frame.data, port, now);
        return;
    }
    // The length test catches short destinations such as "CQ".
    if (is_broadcast_destination(destination)) return;
    if (my_bbs_set_ && destination == "FBB") {
        // Only the home mailbox's FBB frames reach the broadcast handler, and only when a handler
        // is set and the callsign may name a file. Other FBB frames are dropped and not listed as
        // conversations.
        if (is_home_mailbox(frame.header.source) && broadcast_ &&
            file_calls_.allow(source, "the broadcast listing"))
            broadcast_(frame, port, now);
        return;
    }
    // The comparator matches a pair in either direction, so A to B and B to A share one entry.
    conversations_.put_first({source, destination},
                             [](const Conversation& a, const Conversation& b) {
                                 return (a.source == b.source && a.destination == b.destination) ||
                                        (a.source == b.destination && a.destination == b.source);
                             });
}

void HeardLists::note_station(const ax25::CallsignField& source, int port, std::time_t now) {
    const auto same = [](const StationHeard& a, const StationHeard& b) {
        return ax25::same_address(a.call, b.call);
    };
    // The same entry goes to the all-ports list and, when the port is in range, to that port's
    // list; stations are matched by address.
    const StationHeard entry{source, now, port};
    all_ports_.put_first(entry, same);
    if (port >= 0 && static_cast<std::size_t>(port) < per_port_.size())
        per_port_[static_cast<std::size_t>(port)].put_first(entry, same);
}

void HeardLists::check_mail(const std::string& source, std::span<const std::uint8_t> data) {
    if (!announces_mail_for(first_line_upper(data), sysop_upper_)) return;
    // A station already queued is not queued twice, and nothing is added once kPendingMail calls
    // are waiting. The file-name check comes last, so a refusal is logged only for a call that
    // would otherwise be queued.
    if (std::find(mail_events_.begin(), mail_events_.end(), source) != mail_events_.end()) return;
    if (mail_events_.size() >= kPendingMail) return;
    if (!file_calls_.allow(source, "a mail-collection script")) return;
    mail_events_.push_back(source);
}

void HeardLists::note_node(const std::string& source, std::span<const std::uint8_t> data, int port,
                           std::time_t now) {
    std::optional<std::string> alias = node_alias(first_line_upper(data));
    if (!alias) return;
    // Node, alias and port must all match, so a node heard on two ports, or under a new alias,
    // gets a second entry.
    nodes_.put_first({source, std::move(*alias), now, port},
                     [](const NodeHeard& a, const NodeHeard& b) {
                         return a.node == b.node && a.alias == b.alias && a.port == b.port;
                     });
}

bool HeardLists::is_home_mailbox(const ax25::CallsignField& source) const {
    return home_mailbox_ && ax25::same_address(*home_mailbox_, source);
}

std::optional<std::string> HeardLists::take_mail_event() {
    if (mail_events_.empty()) return std::nullopt;
    std::string call = std::move(mail_events_.front());
    mail_events_.pop_front();
    return call;
}

std::span<const StationHeard> HeardLists::stations(int port) const {
    // A negative or out-of-range port selects the list covering all ports.
    if (port >= 0 && static_cast<std::size_t>(port) < per_port_.size())
        return per_port_[static_cast<std::size_t>(port)].entries();
    return all_ports_.entries();
}

std::string HeardLists::stations_heard_text(int port, int bst_hours, bool usa_dates) const {
    std::string text;
    for (const StationHeard& station : stations(port)) {
        // snprintf cuts an overlong line to the buffer rather than overrunning it.
        char line[64];
        std::snprintf(line, sizeof line, "%d %-9s %s\r", station.port,
                      ax25::field_to_text(station.call).c_str(),
                      heard_time(station.time, bst_hours, usa_dates).c_str());
        text += line;
    }
    return text;
}

std::string HeardLists::nodes_heard_text(int port, int bst_hours, bool usa_dates) const {
    // Unlike stations(), port 0 does not count as one port here: 0, negative or out-of-range ports
    // list every node.
    const bool one_port = port >= 1 && static_cast<std::size_t>(port) < per_port_.size();
    std::string text;
    for (const NodeHeard& node : nodes()) {
        if (one_port && node.port != port) continue;
        char line[80];
        std::snprintf(line, sizeof line, "%d %-9s>%-9s %s\r", node.port, node.node.c_str(),
                      node.alias.c_str(), heard_time(node.time, bst_hours, usa_dates).c_str());
        text += line;
    }
    return text;
}

}  // namespace korvax::monitor
