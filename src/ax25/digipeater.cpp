#include "ax25/digipeater.h"

namespace korvax::ax25 {
namespace {

constexpr std::size_t kFieldLength = 7;
constexpr std::size_t kSsidByte = 6;
constexpr std::size_t kFirstDigipeater = 2 * kFieldLength;

// The port whose MYDIGI the digipeater names, or -1.
int port_named(const std::vector<Port>& ports, const CallsignField& digipeater) {
    for (std::size_t i = 0; i < ports.size(); ++i)
        if (ports[i].mydigi[0] != 0 && same_address(ports[i].mydigi, digipeater))
            return static_cast<int>(i);
    return -1;
}

}  // namespace

std::optional<RawFrame> digipeated_frame(std::span<const std::uint8_t> raw,
                                         const FrameRecord& frame, const std::vector<Port>& ports,
                                         int receiving_port) {
    if (receiving_port < 0 || static_cast<std::size_t>(receiving_port) >= ports.size())
        return std::nullopt;
    const FrameHeader& h = frame.header;
    const int count = std::min(h.digipeater_count, kDigipeaterRoom);
    for (int i = 0; i < count; ++i) {
        const auto index = static_cast<std::size_t>(i);
        if (h.repeated[index] != 0) continue;
        const int leaving = port_named(ports, h.digipeaters[index]);
        if (leaving < 0) continue;
        const std::size_t field = kFirstDigipeater + index * kFieldLength;
        if (raw.size() < field + kFieldLength) return std::nullopt;

        // Rebuilding the frame from its record would lose what the record does not hold: the
        // reserved bits and the C bits as the sender set them. Only the path may change.
        RawFrame out;
        out.port = leaving;
        out.bytes.assign(raw.begin(), raw.end());
        for (std::size_t before = 0; before < index; ++before)
            out.bytes[kFirstDigipeater + before * kFieldLength + kSsidByte] |= kRepeatedBit;
        const CallsignField& ours = ports[static_cast<std::size_t>(receiving_port)].mydigi;
        std::copy(ours.begin(), ours.begin() + kSsidByte, out.bytes.begin() + field);
        std::uint8_t& ssid = out.bytes[field + kSsidByte];
        ssid = static_cast<std::uint8_t>((ssid & ~kSsidMask) | (ours[kSsidByte] & kSsidMask) |
                                         kRepeatedBit);
        return out;
    }
    return std::nullopt;
}

}  // namespace korvax::ax25
