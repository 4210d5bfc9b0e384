// Bytes typed into a channel's TNC in every mode: command lines of any length and content, the
// editing characters, and packets in converse and transparent mode.
// Input: the first byte picks the channel: the terminal channel in command, converse or
// transparent mode, or a node channel in service mode, its link up or down. The rest is typed.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "app/startup.h"
#include "silent_device.h"

namespace {

using namespace korvax::ax25;

// Connects the channel as if the remote station had answered its SABM.
void connect(PacketEngine& engine, Channel& channel) {
    channel.own_call = engine.link.calls().my_call;
    if (parse_path("G4BBB", channel.link_template) != 0 || engine.link.choose_source(channel) != 0)
        return;
    engine.link.connect_request(channel);
    FrameHeader ua;
    text_to_field(ua.source, "G4BBB");
    ua.destination = channel.link_template.source;
    ua.control = kUA | kPollFinal;
    ua.command_response = kResponse;
    engine.link.dispatch(0, build_raw_frame(ua, {}, 0).bytes);
}

void drain(Channel& channel) {
    while (channel.receive_ring.get() >= 0) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    korvax::platform::ManualClock clock(0, 1'700'000'000);
    StationConfig config;
    text_to_field(config.calls.my_call, "G4AAA");
    PacketEngine engine(clock, config);
    engine.drivers.add_device(std::make_unique<korvax::test_support::SilentDevice>(), 2, Port{});
    engine.link.create_channels(1, 1, 256, "hello");
    engine.link.create_node_pairs(1, 256);
    engine.link.hooks().transmit = [](const RawFrame&) {};
    const int choice = data[0] % 5;
    Channel& channel = choice < 3 ? engine.link.channel(2) : engine.link.node_pairs()[0]->downlink;
    if (choice < 3) engine.tnc.set_mode(channel, static_cast<ChannelMode>(choice));
    if (choice == 3) connect(engine, channel);
    for (std::size_t i = 1; i < size; ++i) {
        channel.send_ring.try_put(data[i]);
        if (channel.send_ring.full() || i + 1 == size) {
            for (int pass = 0; pass < 64 && channel.send_ring.has_data(); ++pass) {
                engine.link.engine_pass();
                clock.advance_by(55);
                for (auto& each : engine.link.channels()) drain(*each);
                drain(engine.link.node_pairs()[0]->uplink);
                drain(engine.link.node_pairs()[0]->downlink);
            }
        }
    }
    return 0;
}
