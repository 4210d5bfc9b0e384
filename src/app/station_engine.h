// The packet engine's task: the link layer's timers and frames and the devices, paced by the
// next link timer; and, once every other task has ended, the goodbye of every link before the
// devices close.
#pragma once

#include <cstdint>
#include <functional>

#include "app/startup.h"
#include "runtime/scheduler.h"

namespace korvax {

// The most the goodbye waits for the far ends' answers: a station that is going away must go.
inline constexpr std::uint64_t kGoodbyeWaitMs = 4000;

// Asks every link that is up (or still connecting) to disconnect; a station that just vanished
// would leave the far ends retrying. Gives the number of links asked.
int disconnect_every_link(ax25::PacketEngine& engine);
// Whether a link still waits for the far end: connecting, up, or disconnecting.
bool any_link_open(ax25::PacketEngine& engine);

// The body of the engine's task; `each_pass` runs after every engine pass (the mailbox's import,
// the devices' descriptors). Returns once the program ends and the links are down, or the
// goodbye's deadline has passed.
void run_engine_task(ax25::PacketEngine& engine, Scheduler& scheduler,
                     const std::function<void()>& each_pass);

}  // namespace korvax
