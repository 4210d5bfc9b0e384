// Every frame heard on the air passes the heard lists: their addresses and the data text of mail
// announcements and node identifications come from any station.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ax25/frame.h"
#include "monitor/file_call.h"
#include "monitor/heard_lists.h"

namespace ax25 = korvax::ax25;
namespace monitor = korvax::monitor;

namespace {

// Starts from a zeroed field so that bytes the text does not fill stay zero.
ax25::CallsignField field(const char* text) {
    ax25::CallsignField out{};
    ax25::text_to_field(out, text);
    return out;
}

// Each list must stay within its capacity, every node alias must be 1 to kMaxCallText characters
// with no spaces or control bytes, and the nodes text needs at least one carriage return per node.
void check(const monitor::HeardLists& lists) {
    if (lists.stations(-1).size() > monitor::HeardLists::kStations) __builtin_trap();
    if (lists.nodes().size() > monitor::HeardLists::kNodes) __builtin_trap();
    if (lists.conversations().size() > monitor::HeardLists::kConversations) __builtin_trap();
    for (const monitor::NodeHeard& node : lists.nodes()) {
        if (node.alias.empty() || node.alias.size() > monitor::kMaxCallText) __builtin_trap();
        for (char c : node.alias)
            if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7F)
                __builtin_trap();
    }
    const std::string text = lists.nodes_heard_text(-1, 1, true);
    if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\r')) < lists.nodes().size())
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // One byte picks the port and seven more are copied as the source address below, so shorter
    // inputs would read past the end.
    if (size < 8) return 0;
    monitor::HeardLists lists(2);
    lists.set_settings({"G4AB", "GB7XYZ"});
    // Whatever source a home broadcast carries must already be usable as a file name.
    lists.on_home_broadcast([](const ax25::FrameRecord& frame, int, std::time_t) {
        if (!monitor::is_file_safe_call(ax25::field_to_text(frame.header.source))) __builtin_trap();
    });
    const int port = data[0] & 3;
    const std::span<const std::uint8_t> rest(data + 1, size - 1);

    // The same bytes are first taken as a whole raw frame, parsed or not.
    lists.note_raw_frame(rest, port, 1000, monitor::FrameOrigin::kReceived);

    // The same bytes as the source address and the data of frames to the destinations whose
    // data are read.
    ax25::FrameRecord frame;
    std::copy_n(rest.begin(), 7, frame.header.source.begin());
    const std::span<const std::uint8_t> text = rest.subspan(7);
    // The data is capped at 256 bytes, and data_length is kept equal to what was copied.
    frame.data.assign(text.begin(), text.begin() + std::min<std::size_t>(text.size(), 256));
    frame.header.data_length = static_cast<std::int32_t>(frame.data.size());
    // The one frame goes to each destination in turn, and the lists are checked after each.
    for (const char* destination : {"ID", "MAIL", "FBB", "G2BB"}) {
        frame.header.destination = field(destination);
        lists.note_frame(frame, port, 2000, monitor::FrameOrigin::kReceived);
        check(lists);
    }

    std::vector<std::string> events;
    // Mail events are drained until none is left, and each must be a file-safe callsign that has
    // not come up before.
    while (auto event = lists.take_mail_event()) {
        if (!monitor::is_file_safe_call(*event)) __builtin_trap();
        if (std::find(events.begin(), events.end(), *event) != events.end()) __builtin_trap();
        events.push_back(*event);
    }
    return 0;
}
