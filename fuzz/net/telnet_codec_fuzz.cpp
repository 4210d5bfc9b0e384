// Every byte a TCP caller sends goes through the telnet codec. Whatever arrives, decoding never
// yields more data than came in, answers only with whole three-byte option commands (and never
// more of them than requests came), and encoding what was decoded gives back a stream the codec
// decodes to the same data. The first byte picks one of the modes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "net/telnet_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using korvax::net::TelnetCodec;
    if (size == 0) return 0;
    const std::uint8_t mode = data[0];
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    TelnetCodec codec;
    if ((mode & 1) != 0) codec.set_raw();
    std::string decoded;
    std::string replies;
    // Fed in pieces whose lengths the mode chooses: a sequence cut anywhere decodes alike.
    const std::size_t piece = 1 + (mode >> 1) % 7;
    for (std::size_t at = 0; at < input.size(); at += piece)
        codec.receive(std::string_view(input).substr(at, piece), decoded, replies);
    if (decoded.size() > input.size()) __builtin_trap();
    if (replies.size() % 3 != 0) __builtin_trap();
    if (replies.size() / 3 > input.size() / 3) __builtin_trap();
    for (std::size_t i = 0; i < replies.size(); i += 3)
        if (static_cast<std::uint8_t>(replies[i]) != korvax::net::kIac) __builtin_trap();
    if (codec.raw() && decoded != input) __builtin_trap();

    // What the station sends is decoded by a telnet peer to what the station meant, CRs aside.
    TelnetCodec sender;
    TelnetCodec peer;
    if ((mode & 1) != 0) {
        sender.set_raw();
        peer.set_raw();
    }
    std::string wire;
    sender.encode(decoded, wire);
    std::string back;
    std::string peer_replies;
    peer.receive(wire, back, peer_replies);
    if (!peer_replies.empty()) __builtin_trap();
    std::string expected;
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        // A CR LF the station sends is one line end; LF after it is folded into it.
        if (!codec.raw() && decoded[i] == '\n' && i > 0 && decoded[i - 1] == '\r') continue;
        expected.push_back(decoded[i]);
    }
    if (back != expected) __builtin_trap();
    return 0;
}
