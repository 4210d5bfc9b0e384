// The MD2 message digest of RFC 1319. The mailbox and the connect filter both answer password
// challenges with it, so this file depends on nothing but the standard library.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace korvax::pms {

using Md2Digest = std::array<std::uint8_t, 16>;

// Incremental form, for input that arrives in pieces (a file read in blocks).
class Md2 {
  public:
    Md2() = default;

    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view text);

    // Pads, appends the checksum and returns the digest; the object then starts afresh.
    Md2Digest finish();

  private:
    void compress(const std::uint8_t* block);

    std::array<std::uint8_t, 48> state_{};
    std::array<std::uint8_t, 16> checksum_{};
    std::array<std::uint8_t, 16> pending_{};
    std::size_t pending_size_ = 0;
};

Md2Digest md2(std::span<const std::uint8_t> bytes);
Md2Digest md2(std::string_view text);

// 32 lower-case hexadecimal digits, two per byte: the form that travels over the air.
std::string to_hex(const Md2Digest& digest);

}  // namespace korvax::pms
