// The text a terminal channel sends to a station that connects to it: the station's identifier,
// then the sysop's own lines from tnc.ct, or a pointer to the mailbox and the node.
#pragma once

#include <string>

#include "ax25/link.h"

namespace korvax::ax25 {

// The program's version, in the identifier it sends and wherever it names itself.
inline constexpr const char* kVersionText = "2.00";
inline constexpr const char* kVersionDate = "16/08/23";

std::string build_connect_text(const std::string& home, const StationCalls& calls);

}  // namespace korvax::ax25
