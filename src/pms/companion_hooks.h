// src/pms: what the mailbox does with its external programs.
//
// Where they live, below the station directory:
//   pms/mailward              the message filter, run for every new message
//   pms/servers/<name>        a mail server, run for a message to the sysop whose subject is
//                             "/<name> ..."
//   pms/gateward              the connect filter, run when a known user logs on over the air
//   pms/progs/<name>          a user program, run when a caller types "/<name> ..."
//   pms/progs/<name>.pif      a user program of the semaphore kind (it deletes the semaphore
//                             file it is given when it has written its output)
// Each is skipped when it is not an executable regular file, and a program that fails to start
// counts as absent. Reply codes and command lines are described in README.md.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "pms/companions.h"
#include "pms/session.h"
#include "pms/store_records.h"

namespace korvax::pms {

class MessageStore;

// A connect filter that keeps asking is refused after this many runs.
inline constexpr int kConnectFilterMaxRuns = 10;
// A semaphore program's semaphore is looked at this often.
inline constexpr std::uint64_t kSemaphorePollMs = 250;

// The message filter, then the server named by the subject, for a new message (the white
// pages come first, in the caller). `log` writes one pms.log line ("Message %u killed by
// MAILWARD\r\n", ...). True when a server ran: it may have left answers in mail.in.
bool run_new_message_programs(CompanionRunner& runner, MessageStore& store,
                              const IndexRecord& record, std::uint64_t position,
                              std::string_view sysop,
                              const std::function<void(std::string_view text)>& log);

// The connect filter's dialogue at logon. Fails closed: a filter that crashes, times out or
// answers with a code it has no meaning for refuses the logon (and it is logged).
FilterVerdict run_connect_filter(CompanionRunner& runner, Session& session);

// A line beginning with "/" at the prompt: the user program it names, or NotFound.
ProgramOutcome run_user_program(CompanionRunner& runner, Session& session, const std::string& line);

}  // namespace korvax::pms
