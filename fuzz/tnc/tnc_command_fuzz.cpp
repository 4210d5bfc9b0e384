// Bytes typed into a channel's TNC in every mode: command lines of any length and content, the
// editing characters, and packets in converse and transparent mode.
// Input: the first byte picks the channel's starting mode, the rest is typed.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "app/startup.h"

namespace {

using namespace korvax::ax25;

class SilentDevice : public Device {
  public:
    SilentDevice() : Device(0, DeviceType::kKiss, "COM1") {}
    int open() override { return 0; }
    void poll(std::vector<Port>&) override {}
    void transmit(Port&, std::span<const std::uint8_t>) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    korvax::platform::ManualClock clock(0, 1'700'000'000);
    StationConfig config;
    text_to_field(config.calls.my_call, "G4AAA");
    PacketEngine engine(clock, config);
    engine.drivers.add_device(std::make_unique<SilentDevice>(), 2, Port{});
    engine.link.create_channels(1, 1, 256, "hello");
    engine.link.create_node_pairs(1, 256);
    engine.link.hooks().transmit = [](const RawFrame&) {};
    Channel& channel = engine.link.channel(2);
    engine.tnc.set_mode(channel, static_cast<ChannelMode>(data[0] % 3));
    for (std::size_t i = 1; i < size; ++i) {
        channel.send_ring.try_put(data[i]);
        if (channel.send_ring.full() || i + 1 == size) {
            for (int pass = 0; pass < 64 && channel.send_ring.has_data(); ++pass) {
                engine.link.engine_pass();
                clock.advance_by(55);
                for (auto& each : engine.link.channels())
                    while (each->receive_ring.get() >= 0) {
                    }
            }
        }
    }
    return 0;
}
