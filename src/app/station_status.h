// What the console's status line shows of the station: the displayed link's figures, the
// shared switches, the front terminal's spool and printer, and the devices that did not open.
#pragma once

#include "app/startup.h"
#include "app/station_console.h"
#include "runtime/scheduler.h"

namespace korvax {

StatusFigures station_status(Scheduler& scheduler, const ax25::PacketEngine& engine);

}  // namespace korvax
