// Whatever a conference caller types, with a second caller listening: no crash, no line longer
// than the conference makes, no slot holding more than its pending limit, nothing handed to a
// link beyond its room, and a slot left empty once its caller has gone. The first byte sets the
// scene (bits 0-3 the typist's slot, bits 4-6 how often the listener's link has room, bit 7
// the listener answering to the typist's callsign); the rest is typed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "node/conference.h"
#include "temp_dir.h"

namespace {

using korvax::node::Conference;

class FuzzLink : public korvax::node::ServiceLink {
  public:
    bool connected() const override { return true; }
    bool down() const override { return false; }
    int read() override { return -1; }
    int peek() const override { return -1; }
    void write(std::string_view text) override {
        if (checks_room && text.size() > space) __builtin_trap();
        if (checks_room) space -= text.size();
        // Every queued line is one callsign, a separator, at most one typed line and a CR.
        if (checks_room && (text.empty() || text.back() != '\r' ||
                            text.size() > Conference::kCallMax + 3 + Conference::kLineMax + 1))
            __builtin_trap();
        written += text.size();
    }
    bool output_drained() const override { return true; }
    void request_disconnect() override {}
    void discard_input() override {}
    std::size_t room() const override { return space; }

    std::size_t space = 1 << 20;
    bool checks_room = false;
    std::size_t written = 0;
};

const std::string& home() {
    static korvax::test_support::TempDir dir;
    static const std::string path = [] {
        dir.write("conf.hlp", "Help\n");
        return dir.home();
    }();
    return path;
}

void check_bounds(const Conference& conference) {
    for (int slot = 0; slot < Conference::kSlots; ++slot) {
        if (conference.pending(slot) > Conference::kPendingMax) __builtin_trap();
        if (conference.callsign(slot).size() > Conference::kCallMax) __builtin_trap();
        if (conference.channel(slot) < 0 || conference.channel(slot) >= Conference::kChannels)
            __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 8192) return 0;
    const std::uint8_t scene = data[0];
    const int typist = (scene & 0x0F) % Conference::kSlots;
    const int listener = (typist + 1) % Conference::kSlots;
    const unsigned stall_every = ((scene >> 4) & 7) + 1;
    const std::string_view call = "G4AAA";

    Conference conference(home());
    FuzzLink typist_link;
    FuzzLink listener_link;
    listener_link.checks_room = true;
    if (!conference.join(listener, (scene & 0x80) ? call : std::string_view("M0LISTENING")))
        __builtin_trap();
    if (!conference.join(typist, call)) __builtin_trap();

    for (std::size_t i = 1; i < size; ++i) {
        if (!conference.take_byte(typist, static_cast<char>(data[i]), typist_link)) {
            conference.leave(typist);
            if (!conference.callsign(typist).empty() || conference.pending(typist) != 0)
                __builtin_trap();
            if (!conference.join(typist, call)) __builtin_trap();
        }
        conference.deliver(typist, typist_link);
        // The listener's link opens now and then, with room for a few lines at most.
        if (i % stall_every == 0) {
            listener_link.space = data[i];
            conference.deliver(listener, listener_link);
        }
        check_bounds(conference);
    }
    conference.leave(typist);
    conference.leave(listener);
    for (int slot = 0; slot < Conference::kSlots; ++slot)
        if (!conference.callsign(slot).empty() || conference.pending(slot) != 0) __builtin_trap();
    return 0;
}
