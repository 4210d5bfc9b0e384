/*
 * Builds the 256-entry CRC-16 table on the first call and returns that same static table on every
 * later call.
 */
#include "codecs/crc16.h"

namespace korvax::codecs {

const std::array<std::uint16_t, 256>& crc16_ccitt_table() {
    static const std::array<std::uint16_t, 256> table = [] {
        std::array<std::uint16_t, 256> t{};
        for (unsigned i = 0; i < 256; ++i) {
            unsigned crc = i << 8;
            // Eight shifts per byte: whenever bit 15 leaves set, 0x1021 is folded in, and the cast
            // below drops the bits above 15.
            for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1;
            t[i] = static_cast<std::uint16_t>(crc);
        }
        return t;
    }();
    return table;
}

}  // namespace korvax::codecs
