// What the monitor remembers of the frames it hears: the stations heard (MHEARD), the network
// nodes heard (NDHEARD), the last conversations, and the mailboxes announcing mail for the sysop.
// The broadcasts of the home mailbox are handed on to their capture.
//
// Only received frames count. The station's own frames are monitored too, but entering them
// would put our calls in MHEARD and let our own "Mail For:" beacon start our own mail collection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ax25/frame.h"
#include "monitor/file_call.h"

namespace korvax::monitor {

enum class FrameOrigin { kReceived, kSent };

struct StationHeard {
    ax25::CallsignField call{};
    std::time_t time = 0;  // the clock as read; summer time is taken off when shown
    int port = 0;
};

struct NodeHeard {
    std::string node;
    std::string alias;
    std::time_t time = 0;
    int port = 0;
};

struct Conversation {
    std::string source;
    std::string destination;
};

// Newest first, at most Capacity entries; an entry that stands for the same thing as a new one
// gives way to it.
template <typename Entry, std::size_t Capacity>
class RecentList {
  public:
    template <typename Same>
    void put_first(Entry entry, Same same) {
        std::erase_if(entries_, [&](const Entry& old) { return same(old, entry); });
        entries_.insert(entries_.begin(), std::move(entry));
        if (entries_.size() > Capacity) entries_.pop_back();
    }
    std::span<const Entry> entries() const { return entries_; }

  private:
    std::vector<Entry> entries_;
};

struct HeardSettings {
    std::string sysop;   // [PMS] Sysop: whose mail the mailboxes announce
    std::string my_bbs;  // MyBBS path text; its first word is the home mailbox, empty for none
};

class HeardLists {
  public:
    static constexpr std::size_t kStations = 20;
    static constexpr std::size_t kNodes = 20;
    static constexpr std::size_t kConversations = 10;
    // Mail events waiting for the script engine; each station has at most one.
    static constexpr std::size_t kPendingMail = 20;

    // The home mailbox's broadcast frame, the port it was heard on and when.
    using BroadcastHandler =
        std::function<void(const ax25::FrameRecord& frame, int port, std::time_t heard_at)>;

    // Ports 0 to port_count - 1 each keep their own station list.
    explicit HeardLists(int port_count);

    void set_settings(const HeardSettings& settings);
    void on_home_broadcast(BroadcastHandler handler) { broadcast_ = std::move(handler); }

    // One monitored frame. Sent frames change nothing.
    void note_frame(const ax25::FrameRecord& frame, int port, std::time_t now, FrameOrigin origin);
    // The same from the bytes on the port; false (and nothing noted) when they do not parse.
    bool note_raw_frame(std::span<const std::uint8_t> bytes, int port, std::time_t now,
                        FrameOrigin origin);

    // The oldest station whose mail-collection script is due, if any; its callsign is safe to
    // name a file with.
    std::optional<std::string> take_mail_event();

    // The list of one port; any other number (-1 included) gives the list of all ports.
    std::span<const StationHeard> stations(int port) const;
    std::span<const NodeHeard> nodes() const { return nodes_.entries(); }
    std::span<const Conversation> conversations() const { return conversations_.entries(); }

    // The MHEARD answer: "%d %-9s %s\r" per station (port, callsign, date and time) of the list
    // stations(port) gives.
    std::string stations_heard_text(int port, int bst_hours, bool usa_dates) const;
    // The NDHEARD answer: "%d %-9s>%-9s %s\r" per node (port, node, alias, date and time), only
    // those of `port` when it is 1 to the last port, else all.
    std::string nodes_heard_text(int port, int bst_hours, bool usa_dates) const;

  private:
    using StationList = RecentList<StationHeard, kStations>;

    void note_station(const ax25::CallsignField& source, int port, std::time_t now);
    void check_mail(const std::string& source, std::span<const std::uint8_t> data);
    void note_node(const std::string& source, std::span<const std::uint8_t> data, int port,
                   std::time_t now);
    bool is_home_mailbox(const ax25::CallsignField& source) const;

    std::string sysop_upper_;
    bool my_bbs_set_ = false;
    std::optional<ax25::CallsignField> home_mailbox_;
    StationList all_ports_;
    std::vector<StationList> per_port_;
    RecentList<NodeHeard, kNodes> nodes_;
    RecentList<Conversation, kConversations> conversations_;
    std::deque<std::string> mail_events_;
    FileCallGuard file_calls_;
    BroadcastHandler broadcast_;
};

}  // namespace korvax::monitor
