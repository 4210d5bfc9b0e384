// src/yapp: the mailbox's DY and UY on the YAPP engine, over the session's own link. The
// station hands this to the mailbox as its YAPP hook (pms never includes src/yapp).
#pragma once

#include "pms/file_areas.h"
#include "pms/session.h"

namespace korvax::yapp {

// Sends or receives the job's file on the session's link; a received file may not be larger
// than the job's room.
pms::YappOutcome run_mailbox_transfer(pms::Session& session, const pms::YappJob& job);

}  // namespace korvax::yapp
