// The sysop's request to the home mailbox to send its bulletin announcements again from the
// last one the station captured.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvax::terminal {

// As much of the index file's first line as holds the number.
inline constexpr std::size_t kFbbIndexLineMax = 20;

// "? %08lX%02X\r": n masked to 32 bits, the check byte the sum of n's four bytes mod 256.
// `index_first_line`: the first line of log/<MyBBS>.idx (up to 20 chars, its leading number
// counts, 0 without one); nullopt: no file, counts as 1.
std::string fbb_resync_request(std::optional<std::string_view> index_first_line);

}  // namespace korvax::terminal
