// The bulletin list's fetch on a terminal channel: after the sysop marked bulletins in the list
// (Page Down), the channel's link to the home mailbox identifies itself, waits for the
// mailbox's prompt, fetches the bulletins compressed and disconnects.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/startup.h"
#include "app/mailbox_station.h"

namespace korvax {

// log/<NAME>.fbb of the home mailbox (first word of MyBBS); "" when MyBBS cannot name a file.
std::string bulletin_listing_path(const std::string& home, const std::string& my_bbs);

// Runs on the terminal channel's own task; `show` puts text on its screen.
void grab_marked_bulletins(ax25::PacketEngine& engine, MailboxStation& mailbox,
                           const std::string& home, const std::string& my_bbs,
                           const std::vector<std::uint64_t>& positions,
                           const std::function<void(std::string_view)>& show);

}  // namespace korvax
