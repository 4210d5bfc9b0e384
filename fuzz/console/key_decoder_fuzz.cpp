// Terminal input is whatever the terminal, a paste or a line in between sends: it must decode to
// the same keys however the reads cut it, and give only codes the tasks understand.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "console/key_decoder.h"

namespace {

using korvax::InputEvent;
using korvax::KeyDecoder;

// With terminal keys on, two of the added sequences share the "\x1b[" prefix and one maps a single
// byte, so a cut between reads can fall inside a sequence the decoder has to wait on; with them
// off the decoder keeps only what it was built with.
void set_up(KeyDecoder& decoder, bool with_terminal_keys) {
    if (!with_terminal_keys) return;
    decoder.add_sequences({{"\x1bOP", -59}, {"\x1b[25~", -84}, {"\x1b[9", -60}, {"\x7f", 8}});
}

// Feeds the stream in slices of at most piece bytes, then flushes; a 10-byte stream with piece 4
// goes in as 4, 4 and 2 bytes.
std::vector<InputEvent> decode(std::string_view stream, std::size_t piece,
                               bool with_terminal_keys) {
    KeyDecoder decoder;
    set_up(decoder, with_terminal_keys);
    std::vector<InputEvent> events;
    while (!stream.empty()) {
        const std::size_t n = std::min(piece, stream.size());
        const std::vector<InputEvent> got = decoder.feed(stream.substr(0, n));
        events.insert(events.end(), got.begin(), got.end());
        stream.remove_prefix(n);
    }
    const std::vector<InputEvent> rest = decoder.flush();
    events.insert(events.end(), rest.begin(), rest.end());
    // After the flush no partial sequence may still be held back.
    if (decoder.waiting()) __builtin_trap();
    return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The low six bits give a piece of 1 to 64 bytes and bit 0x40 adds the terminal keys; 0x45
    // gives pieces of 6 with terminal keys.
    const std::size_t piece = 1 + (data[0] & 0x3F);
    const bool with_terminal_keys = (data[0] & 0x40) != 0;
    const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

    // A piece longer than the stream feeds it in one read, which gives the reference decoding.
    const std::vector<InputEvent> whole = decode(stream, stream.size() + 1, with_terminal_keys);
    if (decode(stream, piece, with_terminal_keys) != whole) __builtin_trap();
    if (whole.size() > stream.size()) __builtin_trap();
    for (const InputEvent& event : whole) {
        if (event.type == InputEvent::Type::key) {
            // Key codes must be nonzero and lie from -163 to 255; any other event must have a
            // non-negative column and row.
            if (event.key == 0 || event.key > 255 || event.key < -163) __builtin_trap();
        } else if (event.mouse.column < 0 || event.mouse.row < 0) {
            __builtin_trap();
        }
    }
    return 0;
}
