// Paths and callsigns are typed by the sysop and sent by remote users in connect commands.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ax25/frame.h"

namespace ax25 = korvax::ax25;

// The same text is tried both as one callsign and as a whole path.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    ax25::CallsignField field{};
    // A callsign that parses must print to text that parses back to the same field.
    if (ax25::text_to_field(field, text) == 0) {
        ax25::CallsignField again{};
        if (ax25::text_to_field(again, ax25::field_to_text(field)) != 0 || again != field)
            __builtin_trap();
    }

    // The header starts with values that differ from a fresh one, so a failed parse that changed
    // any field is caught.
    ax25::FrameHeader header;
    header.destination = {1, 2, 3, 4, 5, 6, 7};
    header.digipeater_count = 7;
    header.repeated.fill(0x80);
    const ax25::FrameHeader before = header;
    if (ax25::parse_path(text, header) != 0) {
        if (!(header == before)) __builtin_trap();
        return 0;
    }
    if (header.digipeater_count < 0 || header.digipeater_count > ax25::kMaxDigipeaters)
        __builtin_trap();
    // A successful parse clears every repeated flag.
    for (std::uint8_t flag : header.repeated)
        if (flag != 0) __builtin_trap();

    ax25::FrameHeader reparsed;
    // The printed path must parse again to the same destination and digipeaters; the repeated
    // flags are not compared.
    if (ax25::parse_path(ax25::path_text(header), reparsed) != 0) __builtin_trap();
    if (reparsed.destination != header.destination ||
        reparsed.digipeater_count != header.digipeater_count ||
        reparsed.digipeaters != header.digipeaters)
        __builtin_trap();
    return 0;
}
