// The sysop's side of a caller's chat (the mailbox's C command): paging the sysop, and the chat
// itself on the mailbox channel's own screen.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "pms/session.h"

namespace korvax {

struct ChatConsole {
    // A line on the status line until the next key.
    std::function<void(const std::string& text)> notice;
    // One ring of the bell.
    std::function<void()> bell;
};

// Calls the sysop for up to 30 seconds: the note "<name> would like a chat" and the bell, once a
// second. The sysop answers by bringing the caller's mailbox channel to the front (F12 or its
// tab). False when nobody answered or the caller left.
bool page_sysop(pms::Session& session, const ChatConsole& console);

// The chat on the running mailbox task's screen: the caller's characters show as they come, the
// sysop's keys are gathered into a line that is sent on Enter. Ctrl-Z from either side ends it,
// as does the link going down.
void chat_with_caller(pms::Session& session);

// The node's chat command on the node's link: "ConnectChat", the lines of pms/pms.ct and ">",
// then the chat. "PMS" or "BBS" alone on one of the caller's first five lines (while the mailbox
// is enabled) takes him into a mailbox session instead; Ctrl-Z from the sysop disconnects him.
// At the end, once the output has gone, "DisconnectChat". A remote address that is no plausible
// callsign gets one line and no chat.
void sysop_chat_service(pms::Mailbox& mailbox, pms::SessionLink& link, std::string_view remote,
                        bool mailbox_enabled,
                        const std::function<void(std::string_view sound)>& play_sound);

}  // namespace korvax
