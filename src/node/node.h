// The node: callers who connect to the node callsign or its alias look at the ports and heard
// lists, connect onward to any station on any port, and go on to the mailbox, the sysop chat,
// the conference and the YAPP server. Each node pair (the caller's uplink and the onward
// downlink) is served by its own task running run_pair(); the link layer accepts and refuses
// connects, the node follows the links' states.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ax25/channel.h"
#include "node/conference.h"
#include "node/service_link.h"
#include "tnc/tnc.h"

namespace korvax::node {

// The services beyond the node, plugged in by the station. Each runs inside the node pair's
// task on the caller's link and returns when the caller leaves it. An empty one is unavailable.
struct NodeServices {
    // bbs and pms: the mailbox logon for `call` (no SSID).
    std::function<void(ServiceLink& link, const std::string& call)> mailbox;
    // chat: the sysop chat; `remote` is the caller's address as it came over the air.
    std::function<void(ServiceLink& link, const std::string& remote)> chat;
    // yapp: the YAPP file server.
    std::function<void(ServiceLink& link, const std::string& call)> yapp;
    // Whether `call` (no SSID) is a mailbox the station forwards with: only those may say
    // whose connection they link in.
    std::function<bool(std::string_view call)> is_bbs;
    // Whether `call` (no SSID) is the sysop's callsign or a user with the sysop flag: nobody
    // may be linked in as him. Empty: nobody is linked in at all.
    std::function<bool(std::string_view call)> stands_for_sysop;
    // A line for the station's log.
    std::function<void(const std::string& text)> log;
};

// Where a node pair's page shows the traffic: what the caller sends, and what goes to him.
struct NodeScreen : TrafficEcho {
    // How the task waits between passes (the page takes its keys there); wait_for_event()
    // when empty.
    std::function<void()> wait;
};

inline constexpr std::string_view kReturnedToNode = "Returned to node\r";
inline constexpr std::string_view kNoRadioForYou =
    "Sorry, connects to the radio are not open to you over the network\r";
inline constexpr std::string_view kAllPairsBusy = "Sorry, all node channels are busy, try later\r";
inline constexpr std::string_view kUnknownCommand = "\rYou wot ?\r";

class Node {
  public:
    static constexpr std::size_t kCommandLineMax = 255;
    static constexpr std::size_t kUserCallMax = 9;
    // A drain wait gives up after this long: a remote that stays busy cannot hold a pair.
    static constexpr std::uint64_t kDrainMs = 120'000;

    // The node's text files (node.ct, node.hlp, node.inf, node.bye) and the conference's are
    // read from `directory`.
    Node(ax25::Tnc& tnc, std::string directory, NodeServices services);
    ~Node();
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    // The body of node pair `pair`'s task; returns when the program ends.
    void run_pair(int pair, const NodeScreen& screen = {});

    // A caller who reached the station some other way (over TCP), known by `call`: he takes a
    // free node pair and is served there as a radio caller to the node is, on `link` in place
    // of the pair's uplink, until he leaves. Onward connects to the air are his only when
    // `radio_allowed`. False, after telling him, when no pair is free.
    bool serve_caller(ServiceLink& link, const std::string& call, bool radio_allowed);

    // One command line of pair `pair`'s caller, as run_pair() runs it once the caller has
    // ended the line. For tests and fuzzing; waits only where the command does.
    void command_line(int pair, std::string_view line);

    // The caller's callsign as the services know him (no SSID), empty while nobody is there.
    std::string user_callsign(int pair) const;
    Conference& conference() { return conference_; }
    ax25::LinkLayer& link() { return tnc_.link(); }

    struct Pair;
    Pair& pair(int number);

  private:
    ax25::Tnc& tnc_;
    std::string directory_;
    NodeServices services_;
    Conference conference_;
    std::vector<std::unique_ptr<Pair>> pairs_;
};

}  // namespace korvax::node
