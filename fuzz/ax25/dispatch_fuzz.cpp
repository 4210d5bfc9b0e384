// Arbitrary frames from the air against an engine with links in every state.
// Input: a sequence of [flags][length][frame bytes...] records; flags bit 0 is the port, bit 1
// adds 256 to the length so that oversized frames come by too.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ax25/link.h"

namespace {

using namespace korvax::ax25;

CallsignField call(const char* text) {
    CallsignField field{};
    text_to_field(field, text);
    return field;
}

void drain(Channel& channel) {
    while (channel.receive_ring.get() >= 0) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    korvax::platform::ManualClock clock(0);
    std::vector<Port> ports(2);
    LinkLayer link(clock, ports,
                   StationCalls{call("G4AAA"), call("HOME"), call("G4AAA-1"), call("MAIL"),
                                call("G4AAA-7"), call("NODE")});
    link.create_channels(2, 2, 256, "hello");
    link.create_node_pairs(2, 256);
    link.hooks().transmit = [](const RawFrame&) {};
    link.hooks().digipeat = [](const FrameRecord&, std::span<const std::uint8_t>, int) {
        return false;
    };
    // Links already up with G8XYZ, in the states a stranger's frames may find them in.
    const std::uint8_t states[] = {kConnected, kTimerRecovery, kConnecting, kDisconnecting};
    for (std::size_t i = 1; i < link.channels().size(); ++i) {
        Channel& channel = link.channel(static_cast<int>(i));
        parse_path("G8XYZ v R1", channel.link_template);
        channel.link_template.source = i <= 2 ? call("G4AAA-1") : call("G4AAA");
        channel.state = states[i - 1];
        channel.params.retry = 3;
        const std::uint8_t text[] = "queued data for the window";
        channel.transmit_data.append(text, sizeof text);
    }
    link.node_pairs()[0]->downlink.state = kConnected;
    parse_path("G8XYZ-5", link.node_pairs()[0]->downlink.link_template);
    link.node_pairs()[0]->downlink.link_template.source = call("G4AAA-7");

    std::size_t offset = 0;
    while (offset + 2 <= size) {
        const int port = data[offset] & 1;
        const std::size_t wanted = data[offset + 1] + ((data[offset] & 2) ? 256u : 0u);
        const std::size_t length = std::min<std::size_t>(wanted, size - offset - 2);
        link.dispatch(port, std::span(data + offset + 2, length));
        offset += 2 + length;
        link.engine_pass();
        clock.advance_by(korvax::platform::kTickMs * (1 + (data[offset - 1] & 63)));
        for (auto& channel : link.channels()) drain(*channel);
        for (auto& pair : link.node_pairs()) {
            drain(pair->uplink);
            drain(pair->downlink);
        }
    }
    return 0;
}
