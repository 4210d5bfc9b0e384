// The pieces of LZHUF that every mailbox must have exactly alike, or the partner decodes
// rubbish: the sizes, the fixed code of a match's upper position bits, and the adaptive Huffman
// tree of literals and match lengths with its update and rebuild rules. The tree keeps the
// classic array layout (leaves and inner nodes in one frequency-ordered table, brothers side by
// side) because its tie-breaking decides the bits on the air.
#pragma once

#include <array>
#include <cstdint>

namespace korvax::codecs::lzhuf {

inline constexpr int kRingSize = 2048;
inline constexpr int kLookAhead = 60;
// Matches of this length or shorter go as literals.
inline constexpr int kThreshold = 2;
// 256 literals, then the lengths kThreshold + 1 ... kLookAhead.
inline constexpr int kSymbols = 256 - kThreshold + kLookAhead;
inline constexpr int kTableSize = kSymbols * 2 - 1;
inline constexpr int kRoot = kTableSize - 1;
// When the root's count reaches this the tree is rebuilt from halved counts.
inline constexpr unsigned kMaxFrequency = 0x8000;

// Code of the upper six bits of a match position: length in bits, and the code left-aligned in
// a byte.
extern const std::array<std::uint8_t, 64> kPositionLength;
extern const std::array<std::uint8_t, 64> kPositionCode;
// The same code seen from the reader: for the next eight bits of the stream, the upper position
// bits they start with and the length of that code.
extern const std::array<std::uint8_t, 256> kPositionFromByte;
extern const std::array<std::uint8_t, 256> kPositionLengthFromByte;

class AdaptiveTree {
  public:
    AdaptiveTree();

    // Counts one more use of the symbol and restores the order of the table, rebuilding the
    // whole tree first when the root has reached kMaxFrequency.
    void update(int symbol);

    // The symbol's code: length bits, the one below the root the most significant. A code is
    // at most 21 bits long: the root's count stays within kMaxFrequency and a leaf at depth d
    // needs a root count of at least Fibonacci(d + 2).
    struct Code {
        std::uint32_t bits;
        int length;
    };
    Code code(int symbol) const;

    // Walking down from the root for the reader: start at root_link(), take next(link, bit)
    // while the link is below kTableSize; a link from kTableSize up is the leaf of symbol
    // link - kTableSize.
    int root_link() const { return son_[kRoot]; }
    int next(int link, int bit) const { return son_[link + bit]; }

    // Inspection, for the checks of the tree's invariants.
    unsigned frequency(int node) const { return freq_[node]; }
    int son(int node) const { return son_[node]; }
    int parent(int link) const { return parent_[link]; }
    int depth(int symbol) const;

  private:
    void rebuild();

    std::array<unsigned, kTableSize + 1> freq_{};
    // parent_[node] for nodes; parent_[kTableSize + symbol] is the node of a leaf.
    std::array<int, kTableSize + kSymbols> parent_{};
    // son_[node] is the smaller of two brothers (the other is son_[node] + 1), or for a leaf
    // kTableSize + symbol.
    std::array<int, kTableSize> son_{};
};

}  // namespace korvax::codecs::lzhuf
