// src/pms: the mailbox's message commands, run from a session's command hook.
//
//   L, L n, L n m, LM, LL n, LK, L< call, L> call   list
//   R n, RM, RA, RK n, V n                          read (V shows the routing lines too)
//   K n, KM, K 0                                    kill; "K 0" (literally) zaps the base
//   S, SP, SB addressee; SR, SPR, SBR; SM           send, reply, channel message
//   CM n addressee                                  copy
//
//   set_mail_options({.open_mail = ini.third_party, .white_pages = ...});
//   hooks.command = [](Session& s, const std::string& line) {
//       if (auto done = run_mail_command(s, line)) return *done;
//       ...the other command families...
//   };
//
// Every answer goes out through Session::send, so paging, expert mode and aborts are the
// session's; a listing stops at the first send that does not report success. Text typed after
// the command (subject, message body) is read with Session::read_line and keeps its case.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pms/session.h"

namespace korvax::pms {

struct MailOptions {
    // [PMS] 3rdParty: users may mail and read each other. Off: a caller outside sysop mode may
    // only mail the sysop and sees only mail to ALL, to or from himself.
    bool open_mail = false;
    // The white pages: the home BBS of a callsign, nullopt (or empty) when unknown. Unset: none.
    std::function<std::optional<std::string>(std::string_view call)> white_pages;
};

// The options every session's mail commands use, set once at start-up.
void set_mail_options(MailOptions options);
const MailOptions& mail_options();

// Channel messages (SM) waiting for one session; more are refused until it reaches its prompt.
inline constexpr std::size_t kMaxPendingChannelMessages = 20;

// nullopt when the line is not one of these commands.
std::optional<CommandOutcome> run_mail_command(Session& session, const std::string& line);

}  // namespace korvax::pms
