// Repeating frames between ports: a frame whose path names one of our ports' MYDIGI calls as
// its next digipeater leaves on that port.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ax25/frame.h"
#include "ax25/port.h"

namespace korvax::ax25 {

// The frame to send for `raw` (taken apart as `frame`) heard on `receiving_port`, with its port
// set to the port it leaves on; nullopt when none of its unrepeated digipeaters is a MYDIGI.
// The bytes leave as they came except the address field acted on, which carries the receiving
// port's MYDIGI with its H bit, and the H bits of the unrepeated digipeaters before it.
std::optional<RawFrame> digipeated_frame(std::span<const std::uint8_t> raw,
                                         const FrameRecord& frame, const std::vector<Port>& ports,
                                         int receiving_port);

}  // namespace korvax::ax25
