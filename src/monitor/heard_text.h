// What the monitor reads in the data of frames it hears: mail announcements for the sysop and
// the node identifications of network nodes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvax::monitor {

// The data up to the first carriage return, upper-cased (ASCII letters only).
std::string first_line_upper(std::span<const std::uint8_t> data);

// True when the line (upper case) holds "MAIL FOR" and, somewhere after it, `sysop` as a whole
// word: "G4AB" is not announced by "MAIL FOR: G4ABC". An empty sysop is never announced.
bool announces_mail_for(std::string_view line, std::string_view sysop);

// The alias a node identification line (upper case) gives, at most nine characters:
// - a line holding "NETWORK NODE" or "THENET": the text after the first "(" up to a space or ")";
// - any other line: the first word ending in "/N", without the "/N".
// nullopt when the line is no identification or its alias is empty.
std::optional<std::string> node_alias(std::string_view line);

}  // namespace korvax::monitor
