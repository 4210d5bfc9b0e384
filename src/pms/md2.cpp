/*
 * Computes MD2 digests. update gathers input into 16-byte blocks and hands each full block to
 * compress, which mixes it into the 48-byte state and the running checksum. finish pads the last
 * block, compresses the checksum as one more block, returns the first 16 state bytes and resets
 * the object. md2 does all of this in one call, and to_hex turns a digest into text.
 */
#include "pms/md2.h"

#include <algorithm>
#include <cstring>

namespace korvax::pms {
namespace {

// The permutation of 0-255 built from the digits of pi.
constexpr std::uint8_t kPiSubst[256] = {
    41,  46,  67,  201, 162, 216, 124, 1,   61,  54,  84,  161, 236, 240, 6,   19,  98,  167, 5,
    243, 192, 199, 115, 140, 152, 147, 43,  217, 188, 76,  130, 202, 30,  155, 87,  60,  253, 212,
    224, 22,  103, 66,  111, 24,  138, 23,  229, 18,  190, 78,  196, 214, 218, 158, 222, 73,  160,
    251, 245, 142, 187, 47,  238, 122, 169, 104, 121, 145, 21,  178, 7,   63,  148, 194, 16,  137,
    11,  34,  95,  33,  128, 127, 93,  154, 90,  144, 50,  39,  53,  62,  204, 231, 191, 247, 151,
    3,   255, 25,  48,  179, 72,  165, 181, 209, 215, 94,  146, 42,  172, 86,  170, 198, 79,  184,
    56,  210, 150, 164, 125, 182, 118, 252, 107, 226, 156, 116, 4,   241, 69,  157, 112, 89,  100,
    113, 135, 32,  134, 91,  207, 101, 230, 45,  168, 2,   27,  96,  37,  173, 174, 176, 185, 246,
    28,  70,  97,  105, 52,  64,  126, 15,  85,  71,  163, 35,  221, 81,  175, 58,  195, 92,  249,
    206, 186, 197, 234, 38,  44,  83,  13,  110, 133, 40,  132, 9,   211, 223, 205, 244, 65,  129,
    77,  82,  106, 220, 55,  200, 108, 193, 171, 250, 36,  225, 123, 8,   12,  189, 177, 74,  120,
    136, 149, 139, 227, 99,  232, 109, 233, 203, 213, 254, 59,  0,   29,  57,  242, 239, 183, 14,
    102, 88,  208, 228, 166, 119, 114, 248, 235, 117, 75,  10,  49,  68,  80,  180, 143, 237, 31,
    26,  219, 153, 141, 51,  159, 17,  131, 20};

}  // namespace

// State bytes 16-31 take the block and bytes 32-47 take the block XOR bytes 0-15. Then 18 passes
// run over all 48 bytes, each byte XORed with the substitution of the previous result, and t moves
// on by the pass number mod 256.
void Md2::compress(const std::uint8_t* block) {
    for (int i = 0; i < 16; ++i) {
        state_[16 + i] = block[i];
        state_[32 + i] = static_cast<std::uint8_t>(block[i] ^ state_[i]);
    }
    unsigned t = 0;
    for (unsigned round = 0; round < 18; ++round) {
        for (std::uint8_t& x : state_) t = x ^= kPiSubst[t];
        t = (t + round) & 0xFF;
    }
    // RFC 1319 as printed sets the checksum byte instead of XOR-ing into it; the published
    // erratum and every test vector use XOR.
    std::uint8_t last = checksum_[15];
    // The chain starts from the last checksum byte, so each block's checksum depends on the one
    // before it.
    for (int i = 0; i < 16; ++i) last = checksum_[i] ^= kPiSubst[block[i] ^ last];
}

void Md2::update(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;  // its data() may be null, which memcpy must not see
    const std::uint8_t* data = bytes.data();
    std::size_t size = bytes.size();
    // A partly filled block is topped up first. With 10 bytes pending and 20 arriving, 6 complete
    // the block, and the other 14 are left for the loop below.
    if (pending_size_ > 0) {
        const std::size_t take = std::min(size, pending_.size() - pending_size_);
        std::memcpy(pending_.data() + pending_size_, data, take);
        pending_size_ += take;
        data += take;
        size -= take;
        if (pending_size_ < pending_.size()) return;
        compress(pending_.data());
        pending_size_ = 0;
    }
    for (; size >= 16; data += 16, size -= 16) compress(data);
    // Fewer than 16 bytes are left here, and they wait in pending_ for the next update or for
    // finish.
    if (size > 0) std::memcpy(pending_.data(), data, size);
    pending_size_ = size;
}

void Md2::update(std::string_view text) {
    update(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Md2Digest Md2::finish() {
    // pending_size_ stays below 16, so the padding is 1 to 16 bytes, each equal to the count. With
    // 5 bytes pending it adds 11 bytes of 11, and with none pending it adds 16 bytes of 16. Either
    // way the block is exactly completed.
    const auto pad = static_cast<std::uint8_t>(16 - pending_size_);
    std::array<std::uint8_t, 16> padding;
    padding.fill(pad);
    update(std::span(padding.data(), pad));
    // A copy is needed because compress writes checksum_ while it reads the block, and passing
    // checksum_ itself would change the block under it.
    const std::array<std::uint8_t, 16> checksum = checksum_;
    compress(checksum.data());
    Md2Digest digest;
    std::memcpy(digest.data(), state_.data(), digest.size());
    *this = Md2();
    return digest;
}

Md2Digest md2(std::span<const std::uint8_t> bytes) {
    Md2 md;
    md.update(bytes);
    return md.finish();
}

Md2Digest md2(std::string_view text) {
    Md2 md;
    md.update(text);
    return md.finish();
}

std::string to_hex(const Md2Digest& digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * digest.size());
    for (std::uint8_t byte : digest) {
        // High nibble first: 0x3a gives "3a".
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 0x0F];
    }
    return hex;
}

}  // namespace korvax::pms
