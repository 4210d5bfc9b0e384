#include "node/node.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <span>

#include "ax25/callsign.h"
#include "ax25/frame.h"
#include "node/text_files.h"
#include "platform/activity.h"
#include "runtime/scheduler.h"
#include "tnc/command_lookup.h"

namespace korvax::node {

namespace {

constexpr std::string_view kPmsUnavailable = "Sorry, PMS Unavailable\r";
constexpr std::string_view kYappUnavailable = "Sorry, YAPP Unavailable\r";
constexpr std::string_view kPortOutOfRange = "Port Out Of Range\r";
constexpr std::string_view kNoFreeSsid = "Sorry, no free SSID for the connect\r";
constexpr std::string_view kLinkedTo = "LINKED TO";

// Timer recovery is a connected link that lost a frame: both count as connected, so that a
// caller lost while recovering is seen to go like any other.
std::uint8_t state_class(std::uint8_t state) {
    return state == ax25::kTimerRecovery ? std::uint8_t{ax25::kConnected} : state;
}

// A port number typed after mh or ndh; nothing when the argument does not start with one.
std::optional<int> port_argument(std::string_view argument) {
    int port = 0;
    const auto [end, error] =
        std::from_chars(argument.data(), argument.data() + argument.size(), port);
    if (error != std::errc() || end == argument.data()) return std::nullopt;
    return port;
}

// Everything left in a ring of a link that has gone down, without the notices the link layer
// put after the remote station's last data.
std::string caller_leftovers(ax25::ByteRing& ring) {
    std::string bytes;
    for (int c; (c = ring.get()) >= 0;) bytes.push_back(static_cast<char>(c));
    constexpr std::string_view kDisconnected = "\r*** DISCONNECTED";
    constexpr std::string_view kRetries = "\r*** retry count exceeded";
    std::size_t end = bytes.rfind(kDisconnected);
    if (end == std::string::npos) return bytes;
    if (end >= kRetries.size() &&
        std::string_view(bytes).substr(end - kRetries.size(), kRetries.size()) == kRetries)
        end -= kRetries.size();
    bytes.resize(end);
    return bytes;
}

// Drops what waits in the ring up to the end of the link layer's last "DISCONNECTED" notice;
// what came after it (the next link's notice and data) stays, in order.
void drop_through_disconnect(ax25::ByteRing& ring) {
    std::string bytes;
    for (int c; (c = ring.get()) >= 0;) bytes.push_back(static_cast<char>(c));
    const std::size_t notice = bytes.rfind("\r*** DISCONNECTED");
    if (notice != std::string::npos) {
        const std::size_t end = bytes.find('\r', notice + 1);
        bytes.erase(0, end == std::string::npos ? bytes.size() : end + 1);
    }
    ring.post(bytes);
}

}  // namespace

struct Node::Pair {
    Pair(int pair_number, ax25::NodePair& node_pair, ax25::LinkLayer& link)
        : number(pair_number),
          links(node_pair),
          radio(node_pair.uplink, link),
          down(node_pair.downlink, link) {}

    // The caller's side: the pair's own uplink, or the link of a caller from elsewhere.
    ServiceLink& up() { return guest_present ? *guest : static_cast<ServiceLink&>(radio); }
    // The caller is there and his link carries data.
    bool caller_up() const {
        if (!caller_present) return false;
        return guest_present ? guest->connected() : link_up(links.uplink);
    }
    // The port his onward connects leave by unless he names one, and that `ports` marks.
    int home_port() const { return guest_present ? 0 : links.uplink.port; }
    // His address as it came to the station.
    std::string remote() const {
        return guest_present ? guest_call
                             : ax25::field_to_text(links.uplink.link_template.destination);
    }

    int number;
    ax25::NodePair& links;
    ChannelLink radio;
    ChannelLink down;
    // A caller from elsewhere handed over by serve_caller(), waiting or being served; the pair
    // lets go of him (guest back to null) once he has gone.
    ServiceLink* guest = nullptr;
    std::string guest_call;
    bool guest_radio_allowed = false;
    // The caller being served is the guest, not a radio caller.
    bool guest_present = false;
    // run_pair() is serving the pair: a guest handed to it will be let go.
    bool running = false;
    std::string user;
    std::string line;
    // The caller has been greeted and not yet seen to go; `connection` is his link's number.
    bool caller_present = false;
    std::uint32_t connection = 0;
    // His callsign is no callsign: he has been told and is being disconnected.
    bool refused = false;
    std::uint8_t down_seen = ax25::kDisconnected;
    // The onward link has ended; "Returned to node" follows once its last notices are relayed.
    bool return_pending = false;
    // Bytes from beyond have found no room towards the caller since relay_stuck_since.
    bool relay_stuck = false;
    std::uint64_t relay_stuck_since = 0;
    const NodeScreen* screen = nullptr;

    void let_guest_go() {
        guest = nullptr;
        guest_present = false;
        links.held = false;
        platform::note_activity();
    }
};

namespace {

// One command being run: the node and the caller who typed it.
struct Visit {
    Node& node;
    Node::Pair& pair;
    ax25::Tnc& tnc;
    const std::string& directory;
    const NodeServices& services;

    void say(std::string_view text) {
        if (pair.screen != nullptr && pair.screen->to_caller) pair.screen->to_caller(text);
        pair.up().write(text);
    }
    void send_file(std::string_view name) { say(caller_text_or_missing(directory, name)); }
    // Until what was said has gone, or the caller has; never longer than the drain limit.
    void wait_sent() {
        pms::SessionIo::wait_until(
            [this] { return pair.up().output_drained() || !pair.up().connected(); },
            Node::kDrainMs);
    }
    void back_from_service() {
        pair.up().discard_input();
        say(kReturnedToNode);
    }
};

using Handler = void (*)(Visit& visit, std::string_view argument);

struct NodeCommand {
    const char* name;
    int min_length;
    Handler handler;
};

void help(Visit& visit, std::string_view) {
    visit.send_file("node.hlp");
}

void ignore(Visit&, std::string_view) {}

void linked_in(Visit& visit, std::string_view argument) {
    std::string text(argument.substr(0, 64));
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (text.compare(0, kLinkedTo.size(), kLinkedTo) != 0 || text.size() <= kLinkedTo.size() + 1)
        return;
    std::string_view named = std::string_view(text).substr(kLinkedTo.size() + 1);
    named = named.substr(0, named.find(' '));
    const std::string who = visit.pair.user;
    auto log = [&](const std::string& line) {
        if (visit.services.log) visit.services.log(line);
    };
    if (!visit.services.is_bbs || !visit.services.is_bbs(who)) {
        log("Node: " + who + " is not a known BBS, LINKED TO " + std::string(named) + " ignored");
        return;
    }
    const std::optional<std::string> user = ax25::caller_callsign(named);
    if (!user) {
        log("Node: " + who + " linked in a bad callsign, ignored");
        return;
    }
    // A linking node vouches for its users, never for the sysop: he is at the keyboard.
    if (!visit.services.stands_for_sysop || visit.services.stands_for_sysop(*user)) {
        log("Node: " + who + " linked in " + *user + ", who may not be linked in, ignored");
        return;
    }
    visit.pair.user = *user;
    log("Node: " + who + " linked in " + visit.pair.user);
}

void bye(Visit& visit, std::string_view) {
    visit.send_file("node.bye");
    visit.wait_sent();
    visit.pair.up().request_disconnect();
}

const char* link_state_text(std::uint8_t state) {
    switch (state_class(state)) {
        case ax25::kDisconnected:
            return "Link state is: DISCONNECTED\r";
        case ax25::kConnecting:
            return "Link state is: CONNECT in progress\r";
        case ax25::kDisconnecting:
            return "Link state is: DISCONNECT in progress\r";
        default:
            return nullptr;
    }
}

// Whether the downlink's source as it stands would be confused with another link.
bool source_clashes(ax25::LinkLayer& link, const ax25::Channel& downlink) {
    const ax25::FrameHeader& mine = downlink.link_template;
    if (ax25::same_address(mine.source, mine.destination)) return true;
    auto same_link = [&](const ax25::Channel& other) {
        return &other != &downlink && other.active() && other.port == downlink.port &&
               ax25::same_address(other.link_template.source, mine.source) &&
               ax25::same_address(other.link_template.destination, mine.destination);
    };
    for (const auto& pair : link.node_pairs())
        if (same_link(pair->downlink) || same_link(pair->uplink)) return true;
    for (std::size_t i = 1; i < link.channels().size(); ++i)
        if (same_link(*link.channels()[i])) return true;
    return false;
}

void connect(Visit& visit, std::string_view argument) {
    ax25::Channel& downlink = visit.pair.links.downlink;
    if (argument.empty()) {
        if (const char* text = link_state_text(downlink.state)) {
            visit.say(text);
        } else {
            visit.say("Link state is: CONNECTED to " +
                      ax25::field_to_text(downlink.link_template.destination) + "\r");
        }
        return;
    }
    if (downlink.state != ax25::kDisconnected) return;
    if (visit.pair.guest_present && !visit.pair.guest_radio_allowed) {
        visit.say(kNoRadioForYou);
        return;
    }
    ax25::LinkLayer& link = visit.tnc.link();
    int port = visit.pair.home_port();
    if (argument.size() >= 2 && std::isdigit(static_cast<unsigned char>(argument[0])) &&
        argument[1] == ' ') {
        port = argument[0] - '0';
        if (port >= static_cast<int>(link.ports().size())) {
            visit.say(kPortOutOfRange);
            return;
        }
        argument.remove_prefix(2);
    }
    ax25::FrameHeader path = downlink.link_template;
    if (ax25::parse_path(argument, path) != 0) return;
    downlink.link_template = path;
    downlink.port = port;
    // The caller's own call with the highest SSID that no other link of ours uses with the
    // same station; the search stops at SSID 0 rather than wrapping round to a clash.
    ax25::CallsignField& source = downlink.link_template.source;
    if (visit.pair.guest_present) {
        if (ax25::text_to_field(source, visit.pair.user) != 0) return;
    } else {
        source = visit.pair.links.uplink.link_template.destination;
    }
    int ssid = 15;
    for (;; --ssid) {
        if (ssid < 0) {
            visit.say(kNoFreeSsid);
            return;
        }
        source[6] = static_cast<std::uint8_t>(ax25::kReservedBits | (ssid << 1));
        if (!source_clashes(link, downlink)) break;
    }
    downlink.link_template.pid = ax25::kPidNoLayer3;
    // Compression is agreed on each link by itself: the station beyond may not know it.
    downlink.params.compress = false;
    link.connect_request(downlink);
}

void information(Visit& visit, std::string_view) {
    visit.send_file("node.inf");
}

// MH and ND: a port number from `lowest_port` to the last port picks that port's list, any
// other argument means all ports.
void heard_list(Visit& visit, std::string_view argument, const char* name, int lowest_port,
                const std::function<std::string(int port)>& list) {
    const int ports = static_cast<int>(visit.tnc.link().ports().size());
    int port = -1;
    if (std::optional<int> typed = port_argument(argument);
        typed && *typed >= lowest_port && *typed < ports)
        port = *typed;
    visit.say(std::string(name) + "list at   " + visit.tnc.date_time() + "\r\r");
    if (list) visit.say(list(port));
    visit.say("\rEnd of list\r");
    visit.wait_sent();
}

void stations_heard(Visit& visit, std::string_view argument) {
    heard_list(visit, argument, "MH", 0, visit.tnc.hooks().station_heard);
}

// Port 0 means all ports here, as it does in the TNC's NDHEARD.
void nodes_heard(Visit& visit, std::string_view argument) {
    heard_list(visit, argument, "NDH", 1, visit.tnc.hooks().nodes_heard);
}

void ports(Visit& visit, std::string_view) {
    visit.say(
        ax25::port_display_text(visit.tnc.link(), visit.tnc.drivers(), visit.pair.home_port()));
}

void users(Visit& visit, std::string_view) {
    const std::size_t count = visit.tnc.link().node_pairs().size();
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        Node::Pair& pair = visit.node.pair(static_cast<int>(i));
        const ax25::Channel& down = pair.links.downlink;
        if (!pair.caller_up()) continue;
        // Over TCP a caller has no port: "T" stands in its place.
        const std::string where =
            pair.guest_present ? std::string("T") : std::to_string(pair.links.uplink.port);
        char line[160];
        std::snprintf(line, sizeof line, "Channel %d : (%s):%-9s", static_cast<int>(i),
                      where.c_str(), pair.user.c_str());
        text += line;
        if (link_up(down)) {
            std::snprintf(line, sizeof line, " to (%d):%s\r", down.port,
                          ax25::field_to_text(down.link_template.destination).c_str());
            text += line;
        } else {
            text += " on Node\r";
        }
    }
    visit.say(text);
    visit.wait_sent();
}

// Runs a service on the caller's link and brings him back, or says it is not there.
void hand_off(Visit& visit, const std::function<void(ServiceLink&, const std::string&)>& service,
              std::string_view unavailable, const std::string& who) {
    if (!service) {
        visit.say(unavailable);
        return;
    }
    ShownLink shown(visit.pair.up(), visit.pair.screen);
    service(shown, who);
    visit.back_from_service();
}

void mailbox(Visit& visit, std::string_view) {
    hand_off(visit, visit.services.mailbox, kPmsUnavailable, visit.pair.user);
}

void chat(Visit& visit, std::string_view) {
    hand_off(visit, visit.services.chat, kPmsUnavailable, visit.pair.remote());
}

void yapp(Visit& visit, std::string_view) {
    hand_off(visit, visit.services.yapp, kYappUnavailable, visit.pair.user);
}

void conference(Visit& visit, std::string_view) {
    ShownLink shown(visit.pair.up(), visit.pair.screen);
    visit.node.conference().run(shown, visit.pair.number, visit.pair.user, {});
    visit.back_from_service();
}

constexpr NodeCommand kNodeCommands[] = {
    {"?", 1, help},
    {"***", 3, ignore},
    {"###", 3, linked_in},
    {"bye", 1, bye},
    {"connect", 1, connect},
    {"info", 1, information},
    {"mh", 1, stations_heard},
    {"ndh", 1, nodes_heard},
    {"ports", 1, ports},
    {"users", 1, users},
};

constexpr NodeCommand kServiceCommands[] = {
    {"bbs", 3, mailbox}, {"chat", 2, chat},       {"pms", 3, mailbox},
    {"yapp", 1, yapp},   {"conf", 4, conference},
};

}  // namespace

Node::Node(ax25::Tnc& tnc, std::string directory, NodeServices services)
    : tnc_(tnc),
      directory_(std::move(directory)),
      services_(std::move(services)),
      conference_(directory_) {}

Node::~Node() = default;

Node::Pair& Node::pair(int number) {
    auto& links = tnc_.link().node_pairs();
    while (pairs_.size() < links.size()) {
        const std::size_t next = pairs_.size();
        pairs_.push_back(std::make_unique<Pair>(static_cast<int>(next), *links[next], tnc_.link()));
    }
    return *pairs_.at(static_cast<std::size_t>(number));
}

std::string Node::user_callsign(int number) const {
    if (number < 0 || static_cast<std::size_t>(number) >= pairs_.size()) return {};
    return pairs_[static_cast<std::size_t>(number)]->user;
}

void Node::command_line(int number, std::string_view line) {
    Pair& p = pair(number);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t' || line.front() == '\n'))
        line.remove_prefix(1);
    if (line.empty()) return;
    Visit visit{*this, p, tnc_, directory_, services_};
    const ax25::CommandLine split = ax25::split_command_line(line);
    const NodeCommand* command =
        ax25::find_command(std::span<const NodeCommand>(kNodeCommands), split.word);
    if (command == nullptr)
        command = ax25::find_command(std::span<const NodeCommand>(kServiceCommands), split.word);
    if (command == nullptr) {
        visit.say(kUnknownCommand);
        return;
    }
    command->handler(visit, split.argument);
}

bool Node::serve_caller(ServiceLink& link, const std::string& call, bool radio_allowed) {
    const auto& links = tnc_.link().node_pairs();
    Pair* free = nullptr;
    for (std::size_t i = 0; i < links.size() && free == nullptr; ++i) {
        Pair& p = pair(static_cast<int>(i));
        if (p.running && p.guest == nullptr && !p.caller_present && !p.links.held &&
            !p.links.uplink.active() && !p.links.downlink.active())
            free = &p;
    }
    if (free == nullptr) {
        link.write(kAllPairsBusy);
        return false;
    }
    free->links.held = true;
    free->guest = &link;
    free->guest_call = call;
    free->guest_radio_allowed = radio_allowed;
    platform::note_activity();
    // The pair's task serves him from here; it lets go once his link is down (or the program
    // ends), and only then may the link go away.
    while (free->guest == &link) wait_for_event();
    return true;
}

void Node::run_pair(int number, const NodeScreen& screen) {
    Pair& p = pair(number);
    p.screen = &screen;
    p.running = true;
    ax25::Channel& up = p.links.uplink;
    ax25::Channel& down = p.links.downlink;
    Visit visit{*this, p, tnc_, directory_, services_};
    auto show = [&](const std::function<void(std::string_view)>& where, std::string_view bytes) {
        if (where && !bytes.empty()) where(bytes);
    };

    while (!quit_requested()) {
        bool moved = false;
        const std::uint8_t up_now = state_class(up.state);
        bool gone = false;
        bool another_caller = false;
        if (p.caller_present && p.guest_present) {
            gone = !p.guest->connected();
        } else if (p.caller_present) {
            another_caller = up_now == ax25::kConnected && up.connections != p.connection;
            gone = up_now == ax25::kDisconnected || another_caller;
        }
        if (gone) {
            p.caller_present = false;
            p.user.clear();
            p.line.clear();
            p.return_pending = false;
            if (p.guest_present) {
                // What his link still held went with it.
                p.let_guest_go();
            } else if (another_caller) {
                // The caller left and another came between two looks: what the first one left
                // unread is not the new caller's input.
                drop_through_disconnect(up.receive_ring);
            } else {
                // What the caller sent last was acknowledged to him: it still goes on.
                const std::string leftovers = caller_leftovers(up.receive_ring);
                if (link_up(down)) {
                    show(screen.from_caller, leftovers);
                    p.down.write(leftovers);
                }
            }
            if (down.state != ax25::kDisconnected) {
                pms::SessionIo::wait_until(
                    [&] { return p.down.output_drained() || !link_up(down); }, kDrainMs);
                if (down.active()) tnc_.link().disconnect_request(down);
            }
            moved = true;
        }
        // A guest who went before he was served.
        if (!p.caller_present && p.guest != nullptr && !p.guest->connected()) {
            p.let_guest_go();
            moved = true;
        }
        const bool guest_waits = p.guest != nullptr && p.guest->connected();
        if (!p.caller_present && (guest_waits || link_up(up))) {
            // A new caller: nothing of the one before him is left.
            p.caller_present = true;
            p.guest_present = guest_waits;
            p.connection = up.connections;
            p.line.clear();
            p.return_pending = false;
            p.relay_stuck = false;
            const std::string remote = p.remote();
            if (std::optional<std::string> user = ax25::caller_callsign(remote)) {
                p.user = std::move(*user);
                p.refused = false;
                visit.send_file("node.ct");
            } else {
                // Nobody can be made of it: no service, no onward connect in his name.
                p.user.clear();
                p.refused = true;
                if (services_.log)
                    services_.log("Node: refused " + ax25::shown_callsign(remote) +
                                  ", not a callsign");
                visit.say(ax25::kNotACallsign);
                visit.wait_sent();
                p.up().request_disconnect();
            }
            moved = true;
        }
        const std::uint8_t down_now = state_class(down.state);
        if (down_now != p.down_seen) {
            if (down_now == ax25::kDisconnected && p.caller_up()) p.return_pending = true;
            p.down_seen = down_now;
        }

        // The caller's bytes: onward while the downlink is up, else his command line.
        ServiceLink& caller = p.up();
        if (p.refused) {
            if (p.guest_present) {
                while (caller.read() >= 0) moved = true;
            } else {
                moved = up.receive_ring.has_data() || moved;
                up.receive_ring.reset();
            }
        } else if (p.caller_up()) {
            std::string echoed;
            if (link_up(down)) {
                while (down.send_ring.free_space() != 0) {
                    const int byte = caller.read();
                    if (byte < 0) break;
                    down.send_ring.try_put(static_cast<std::uint8_t>(byte));
                    echoed.push_back(static_cast<char>(byte));
                }
                show(screen.from_caller, echoed);
            } else {
                for (int byte; (byte = caller.read()) >= 0;) {
                    echoed.push_back(static_cast<char>(byte));
                    if (byte == '\r' || byte == '\n') {
                        show(screen.from_caller, echoed);
                        echoed.clear();
                        const std::string line = std::move(p.line);
                        p.line.clear();
                        command_line(number, line);
                        break;
                    }
                    if (p.line.size() < kCommandLineMax) p.line.push_back(static_cast<char>(byte));
                }
                show(screen.from_caller, echoed);
            }
            moved = moved || !echoed.empty();
        }

        // What comes back from beyond, link notices included, goes to the caller; with the
        // caller gone it belongs to nobody.
        if (p.caller_up()) {
            std::string relayed;
            for (std::size_t room = p.up().room(); relayed.size() < room;) {
                const int byte = down.receive_ring.get();
                if (byte < 0) break;
                relayed.push_back(static_cast<char>(byte));
            }
            show(screen.to_caller, relayed);
            if (!relayed.empty()) p.up().write(relayed);
            moved = moved || !relayed.empty();
            // What comes from beyond waits for a caller whose link takes nothing: past the
            // write deadline he goes as one who cannot be written to does, and the far link
            // with him.
            if (!relayed.empty() || !down.receive_ring.has_data()) {
                p.relay_stuck = false;
            } else if (Scheduler* scheduler = Scheduler::active()) {
                platform::Runtime& runtime = scheduler->runtime();
                const std::uint64_t now = runtime.clock().now_ms();
                if (!p.relay_stuck) p.relay_stuck_since = now;
                p.relay_stuck = true;
                if (now - p.relay_stuck_since >= ChannelLink::kWriteWaitMs) {
                    p.up().give_up();
                    moved = true;
                } else {
                    runtime.wake_at(p.relay_stuck_since + ChannelLink::kWriteWaitMs);
                }
            }
            if (p.return_pending && !down.receive_ring.has_data() &&
                down.state == ax25::kDisconnected) {
                p.return_pending = false;
                visit.say(kReturnedToNode);
                moved = true;
            }
        } else if (down.receive_ring.has_data()) {
            down.receive_ring.reset();
        }

        if (moved) platform::note_activity();
        if (screen.wait)
            screen.wait();
        else
            wait_for_event();
    }
    if (p.guest != nullptr) p.let_guest_go();
    p.running = false;
    p.screen = nullptr;
}

}  // namespace korvax::node
