// The mailbox's side of the terminal's scripts: COLLECT, FORWARD, REVERSE, FORWARD FBB,
// FBBCOLLECT, FBBREAD, READFBB and the password answers, run on the link of the terminal channel
// whose task calls them.
#pragma once

#include <string>

#include "terminal/script.h"

namespace korvax {

namespace ax25 {
struct PacketEngine;
}
class MailboxStation;

// What one terminal channel's scripts ask of the mailbox. Each channel keeps its own collected
// messages and bulletins from a script's start to its end.
terminal::ScriptServices script_services(ax25::PacketEngine& engine, MailboxStation& mailbox,
                                         const std::string& home);

}  // namespace korvax
