/*
 * Turns each frame the link layer leaves in its monitor list into monitor text and feeds the heard
 * lists, which pass home mailbox broadcasts on to the capture. The constructor makes the capture
 * send its requests through the link layer and log its messages. It also has the heard lists hand
 * every home broadcast to the capture. install_tnc_hooks lets the TNC's station and node lists
 * read the heard lists. take_frames shows each frame in the shared window and, filtered by the
 * selected pair, on the monitor task's screen, then empties the list. monitor_options lets the
 * sysop list conversations, or pick or drop a pair.
 */
#include "app/station_monitor.h"

#include <cstdio>
#include <string_view>
#include <utility>
#include <vector>

#include "app/task_screens.h"
#include "console/light_bar.h"
#include "console/screen.h"
#include "runtime/log.h"

namespace korvax {

namespace {

// The first word of the MyBBS path text names the home mailbox.
std::string first_word(const std::string& text) {
    // Skips leading spaces and stops at the first space or comma, so "  HOME,OTHER" gives "HOME";
    // text of nothing but spaces gives an empty string.
    const std::size_t start = text.find_first_not_of(' ');
    if (start == std::string::npos) return {};
    const std::size_t end = text.find_first_of(" ,", start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

monitor::FbbCaptureSettings capture_settings(const ax25::PacketEngine& engine,
                                             const std::string& home) {
    monitor::FbbCaptureSettings settings;
    settings.home = home;
    settings.home_bbs = first_word(engine.config.my_bbs);
    settings.my_call = ax25::field_to_text(engine.config.calls.my_call);
    settings.auto_resync = engine.config.auto_resync;
    settings.high = engine.config.high;
    settings.low = engine.config.low;
    settings.bst_hours = engine.config.bst;
    return settings;
}

}  // namespace

// The heard lists get one slot per engine port. engine_ is declared before the capture, so it is
// already bound when the capture's callbacks are built, and they read it only when called.
StationMonitor::StationMonitor(ax25::PacketEngine& engine, const std::string& home,
                               const platform::Clock& clock,
                               std::function<std::time_t()> wall_clock)
    : engine_(engine),
      wall_clock_(std::move(wall_clock)),
      heard_(static_cast<int>(engine.ports.size())),
      capture_(
          capture_settings(engine, home), clock,
          [this](int port, std::string_view request) {
              // A request goes out on the port its broadcast was heard on, with the whole MyBBS
              // text rather than just its first word.
              engine_.link.send_fbb_request(port, engine_.config.my_bbs, request);
          },
          [](std::string_view message) {
              // %.* prints exactly message.size() bytes, because a string_view need not end in a
              // NUL.
              logprintf("%.*s\r\n", static_cast<int>(message.size()), message.data());
          }) {
    heard_.set_settings({engine.config.sysop, engine.config.my_bbs});
    heard_.on_home_broadcast(
        [this](const ax25::FrameRecord& frame, int port, std::time_t heard_at) {
            // Each home broadcast reaches the capture with the port and the time it was heard.
            capture_.take(port, frame.data, heard_at);
        });
}

void StationMonitor::install_tnc_hooks() {
    ax25::TncHooks& hooks = engine_.tnc.hooks();
    // Both hooks read bst and dayusa when they are called, so MHEARD and NDHEARD follow the
    // settings current at that moment.
    hooks.station_heard = [this](int port) {
        return heard_.stations_heard_text(port, engine_.config.bst, engine_.tnc.settings().dayusa);
    };
    hooks.nodes_heard = [this](int port) {
        return heard_.nodes_heard_text(port, engine_.config.bst, engine_.tnc.settings().dayusa);
    };
}

// A loopback port hands our own frames back as received ones; they are ours all the same.
bool StationMonitor::is_own_call(const ax25::CallsignField& source) const {
    const ax25::StationCalls& calls = engine_.config.calls;
    for (const ax25::CallsignField* own :
         {&calls.my_call, &calls.my_alias, &calls.my_pms, &calls.my_pms_alias, &calls.my_node,
          &calls.my_node_alias})
        if ((*own)[0] != 0 && (*own)[0] != 0x40 && ax25::same_address(*own, source)) return true;
    return false;
}

monitor::MonitorSwitches StationMonitor::switches() const {
    // The time stamp, decompression and binary switches come from channel 0's parameters; the date
    // order and the bst setting complete them.
    const ax25::Channel& unproto = engine_.link.channel(0);
    monitor::MonitorSwitches result;
    result.time_stamp = unproto.params.mstamp;
    result.decompress = unproto.params.moncomp;
    result.show_binary = unproto.params.monbin;
    result.usa_date_order = engine_.tnc.settings().dayusa;
    result.bst_hours = engine_.config.bst;
    return result;
}

void StationMonitor::take_frames(TextWindow* shared, TextWindow* own) {
    ax25::HandoverList& list = engine_.link.monitor_list();
    if (list.count() == 0) return;
    // Switches, time and colour are read once per call, so every frame in one batch is stamped
    // alike.
    const monitor::MonitorSwitches shown_as = switches();
    const std::time_t now = wall_clock_();
    const std::uint8_t attribute = colour(kColourMainText);
    for (std::size_t i = 0; i < list.count(); ++i) {
        const ax25::HandoverList::Entry& entry = list.entry(i);
        const auto direction =
            entry.sent ? monitor::FrameDirection::kSent : monitor::FrameDirection::kHeard;
        const std::optional<monitor::MonitoredFrame> frame =
            monitor::monitor_frame(entry.frame(), entry.port, direction, shown_as, now);
        // Frames that monitor_frame declines are shown nowhere, yet are still cleared with the
        // rest.
        if (!frame) continue;
        // A frame counts as sent if the link layer sent it or its source is one of the station's
        // own calls.
        heard_.note_frame(frame->record, entry.port, now,
                          entry.sent || is_own_call(frame->record.header.source)
                              ? monitor::FrameOrigin::kSent
                              : monitor::FrameOrigin::kReceived);
        const std::string text = frame->text();
        if (shared != nullptr) write_monitor_text(*shared, text, attribute);
        // The shared window always gets the full text; the monitor task's screen gets only what
        // the selected pair's filter lets through.
        if (own != nullptr)
            write_monitor_text(*own, pair_ ? pair_->filter(*frame) : text, attribute);
    }
    // Cleared after the loop, so each entry is taken once.
    list.clear();
}

void write_monitor_text(TextWindow& window, const std::string& text, std::uint8_t attribute) {
    for (const char c : text)
        output_character(window, static_cast<std::uint8_t>(c), attribute, false);
}

void monitor_options(StationMonitor& monitor) {
    std::vector<std::string> options = {"List Calls", "Monitor Call"};
    if (monitor.pair()) options.push_back("Cancel Monitor");
    const int choice = pick("Select Option", options);
    const auto listed = monitor.heard().conversations();
    // The chooser's list is built from this same vector, so a chosen index picks the pair that was
    // shown.
    const std::vector<monitor::Conversation> conversations(listed.begin(), listed.end());
    if (choice == 0) {
        std::string lines;
        char line[32];
        for (const monitor::Conversation& pair : conversations) {
            // Each call is padded to 9 columns; the 32-byte buffer cuts any longer line short.
            std::snprintf(line, sizeof line, "%9s <> %-9s\n", pair.source.c_str(),
                          pair.destination.c_str());
            lines += line;
        }
        message_box("Last Heard Calls", lines.empty() ? std::string("\n") : lines,
                    " Return To Continue ");
    } else if (choice == 1) {
        std::vector<std::string> pairs;
        for (const monitor::Conversation& pair : conversations)
            pairs.push_back(pair.source + " <> " + pair.destination);
        if (pairs.empty()) return;
        const int chosen = choose_task("Monitor Call", pairs, 0);
        // A negative result leaves the selected pair as it was.
        if (chosen < 0) return;
        const monitor::Conversation& pair = conversations[static_cast<std::size_t>(chosen)];
        monitor.select_pair(monitor::MonitorPair(pair.source, pair.destination));
    } else if (choice == 2) {
        // Dropping the pair makes the monitor task show every frame again.
        monitor.select_pair(std::nullopt);
    }
}

}  // namespace korvax
