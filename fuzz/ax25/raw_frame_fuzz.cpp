// Frames arrive from the air through any device: every byte pattern must be taken apart safely,
// and what is accepted must survive being sent on again.
#include <cstddef>
#include <cstdint>
#include <span>

#include "ax25/frame.h"

namespace ax25 = korvax::ax25;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> received(data, size);
    const auto record = ax25::parse_raw_frame(received);
    if (!record) return 0;
    const ax25::FrameHeader& header = record->header;
    if (header.digipeater_count > ax25::kMaxDigipeaters ||
        header.data_length != static_cast<std::int32_t>(record->data.size()))
        __builtin_trap();

    // Outside the SSID bytes the frame goes out as it came in, length included. In the SSID bytes
    // the SSID and the H bits of the digipeaters survive; the C bits, the reserved bits and the
    // extension bits are laid out anew.
    const ax25::RawFrame sent = ax25::build_raw_frame(header, record->data, 0);
    if (sent.bytes.size() != size) __builtin_trap();
    const std::size_t address_end = 14 + 7 * static_cast<std::size_t>(header.digipeater_count);
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t in = data[i], out = sent.bytes[i];
        if (i >= address_end || i % 7 != 6) {
            if (out != in) __builtin_trap();
            continue;
        }
        if ((out & ax25::kSsidMask) != (in & ax25::kSsidMask)) __builtin_trap();
        if ((out & ax25::kExtensionBit) != (i == address_end - 1 ? 1 : 0)) __builtin_trap();
        if (i >= 14 && (out & ax25::kRepeatedBit) != (in & ax25::kRepeatedBit)) __builtin_trap();
    }

    const auto again = ax25::parse_raw_frame(sent.bytes);
    if (!again) __builtin_trap();
    // A frame marked neither command nor response cannot be sent that way: it goes as a response.
    ax25::FrameHeader expected = header;
    if (expected.command_response == ax25::kNeither) expected.command_response = ax25::kResponse;
    if (!(again->header == expected) || again->data != record->data) __builtin_trap();
    if (ax25::build_raw_frame(again->header, again->data, 0).bytes != sent.bytes) __builtin_trap();
    return 0;
}
