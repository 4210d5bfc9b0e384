// Whatever a program sends the AGW server: each message it makes of the bytes goes to the
// gateway of a station with one port and two program channels, and the link layer runs a pass
// after each. Nothing may crash, read past a message or leave the channels inconsistent.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "net/agw_server.h"
#include "platform/clock.h"

namespace ax25 = korvax::ax25;
namespace net = korvax::net;

namespace {

class BufferSource final : public ax25::AgwByteSource {
  public:
    BufferSource(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::size_t bytes_waiting() override { return size_ - taken_; }
    bool read_exactly(std::uint8_t* buffer, std::size_t n) override {
        if (n > bytes_waiting()) __builtin_trap();
        std::memcpy(buffer, data_ + taken_, n);
        taken_ += n;
        return true;
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t taken_ = 0;
};

struct Sink final : net::AgwClient {
    void deliver(std::span<const std::uint8_t> message) override {
        if (message.size() < ax25::kAgwHeaderSize) __builtin_trap();
    }
    std::size_t backlog() const override { return 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    korvax::platform::ManualClock clock{0};
    std::vector<ax25::Port> ports(1);
    ax25::StationCalls calls{};
    ax25::text_to_field(calls.my_call, "G4KOR");
    ax25::LinkLayer link(clock, ports, calls);
    link.create_channels(0, 0, 256, "");
    const int first = link.add_program_channels(2, 256);
    net::AgwGateway gateway(link, first, 2, net::AgwStation{});
    link.hooks().claim_channel = [&](const ax25::CallsignField& d, int port) {
        return gateway.claim(d, port);
    };
    Sink sink;
    gateway.attach(sink);
    BufferSource source(data, size);
    ax25::AgwReader reader;
    while (reader.next(source) == ax25::AgwReader::Result::kMessage) {
        gateway.handle(sink, reader.header(), reader.data());
        link.engine_pass();
        gateway.pass();
        clock.advance_by(korvax::platform::kTickMs);
    }
    gateway.detach(sink);
    gateway.pass();
    return 0;
}
