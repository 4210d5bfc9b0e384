// The CRC-16 of the CCITT polynomial 0x1021, table-driven, most significant bit first, that the
// file coders use for their line and file checks.
#pragma once

#include <array>
#include <cstdint>

namespace korvax::codecs {

// table[i] is the CRC of the byte i shifted through the polynomial.
const std::array<std::uint16_t, 256>& crc16_ccitt_table();

}  // namespace korvax::codecs
