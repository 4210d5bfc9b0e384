// The text a terminal channel sends to a station that connects to it: the station's identifier,
// then the sysop's own lines from tnc.ct, or a pointer to the mailbox and the node.
#pragma once

#include <string>

#include "ax25/link.h"
#include "runtime/version.h"

namespace korvax::ax25 {

std::string build_connect_text(const std::string& home, const StationCalls& calls);

}  // namespace korvax::ax25
