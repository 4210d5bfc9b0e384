// src/pms: the mailbox's command line, dispatched. The message commands (L, R, K, S, SM, CM,
// V n) come first, then the user and sysop commands (?, @, B, C, D, E, H, J, P, T, V, X), then
// I: the information file without an argument, the white pages with one, then the file-area and
// remote file commands (W, DA, DY, UA, UY, F, *). Anything else is unrecognised.
#pragma once

#include <string>

#include "pms/session.h"

namespace korvax::pms {

class WhitePages;

// `line` as the session's command hook gets it: upper-cased, "CMD:" prefixes gone. White pages
// may be null (I with an argument then says so).
CommandOutcome run_mailbox_command(Session& session, const std::string& line,
                                   WhitePages* white_pages);

}  // namespace korvax::pms
