// Command lines a node caller types: every command word and abbreviation, connect arguments
// with ports, paths and digipeaters, heard-list port numbers, "###" lines from linking nodes.
// Input: the bytes a caller sends, cut into lines at CR and LF. Lines that enter the
// conference are left out: the conference waits for its caller and has a target of its own.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/startup.h"
#include "node/node.h"
#include "silent_device.h"
#include "tnc/command_lookup.h"

namespace {

using namespace korvax;
using namespace korvax::ax25;

bool enters_conference(std::string_view line) {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    return split_command_line(line).word == "conf";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    platform::ManualClock clock(0, 1'700'000'000);
    StationConfig config;
    text_to_field(config.calls.my_call, "G4AAA");
    text_to_field(config.calls.my_node, "G4AAA-7");
    PacketEngine engine(clock, config);
    engine.drivers.add_device(std::make_unique<korvax::test_support::SilentDevice>(), 2, Port{});
    engine.link.create_channels(1, 1, 256, "hello");
    engine.link.create_node_pairs(2, 256);
    engine.link.hooks().transmit = [](const RawFrame&) {};
    // Both pairs have a caller on the node.
    for (auto& pair : engine.link.node_pairs()) {
        pair->uplink.state = kConnected;
        text_to_field(pair->uplink.link_template.destination, "G4BBB-3");
        text_to_field(pair->uplink.link_template.source, "G4AAA-7");
    }
    node::NodeServices services;
    services.is_bbs = [](std::string_view) { return true; };
    services.stands_for_sysop = [](std::string_view call) { return call == "G4SYS"; };
    services.log = [](const std::string&) {};
    node::Node node(engine.tnc, "/nonexistent/", services);

    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::size_t at = 0;
    while (at <= input.size()) {
        std::size_t end = input.find_first_of("\r\n", at);
        if (end == std::string_view::npos) end = input.size();
        const std::string_view line = input.substr(at, end - at);
        at = end + 1;
        if (enters_conference(line)) continue;
        node.command_line(0, line);
        // What the caller was sent is thrown away, as the link would carry it off.
        engine.link.node_pairs()[0]->uplink.send_ring.reset();
        // A linking node names its users, never the sysop, and only by a plausible callsign.
        const std::string user = node.user_callsign(0);
        if (user == "G4SYS" || (!user.empty() && !plausible_callsign(user))) __builtin_trap();
    }
    return 0;
}
