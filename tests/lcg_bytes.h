// Test data that other programs can rebuild exactly: the C library's old rand() recurrence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvax::test_support {

// `size` bytes of the recurrence seeded with `start`, each the high byte of a step.
inline std::vector<std::uint8_t> lcg_bytes(std::size_t size, std::uint32_t start) {
    std::vector<std::uint8_t> out;
    std::uint32_t x = start;
    for (std::size_t i = 0; i < size; ++i) {
        x = x * 1103515245U + 12345U;
        out.push_back(static_cast<std::uint8_t>(x >> 16));
    }
    return out;
}

}  // namespace korvax::test_support
