// What a partner's telnet port sends reaches a terminal channel through the TELNET decoder.
// Whatever arrives, it never yields more data than came in, answers only with whole refusals
// (IAC WONT or IAC DONT, one per request at most), decodes alike however the stream is cut, and
// what it decoded, escaped again, decodes to the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tnc/telnet_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using korvax::ax25::TelnetDecoder;
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 7;
    const std::span<const std::uint8_t> input(data + 1, size - 1);
    std::vector<std::uint8_t> whole, whole_replies;
    TelnetDecoder().feed(input, whole, whole_replies);
    std::vector<std::uint8_t> cut, cut_replies;
    TelnetDecoder pieces;
    for (std::size_t at = 0; at < input.size(); at += piece)
        pieces.feed(input.subspan(at, std::min(piece, input.size() - at)), cut, cut_replies);
    if (cut != whole || cut_replies != whole_replies) __builtin_trap();
    if (whole.size() > input.size()) __builtin_trap();
    if (whole_replies.size() % 3 != 0 || whole_replies.size() / 3 > input.size() / 3)
        __builtin_trap();
    for (std::size_t i = 0; i < whole_replies.size(); i += 3)
        if (whole_replies[i] != korvax::ax25::kTelnetIac ||
            (whole_replies[i + 1] != 252 && whole_replies[i + 1] != 254))
            __builtin_trap();
    std::vector<std::uint8_t> back, back_replies;
    TelnetDecoder().feed(korvax::ax25::telnet_escape(whole), back, back_replies);
    if (back != whole || !back_replies.empty()) __builtin_trap();
    return 0;
}
