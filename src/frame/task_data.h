// Per-task data blocks. Every task has a GDATA block; the terminal, mailbox and YAPP blocks hang
// off it and are laid out by the subsystems that own them.
#pragma once

#include <cstdint>

namespace korvax {

struct TData;    // terminal screen and capture state
struct PData;    // mailbox session
struct YData;    // YAPP transfer
struct Channel;  // a link's channel record

enum class TaskKind : std::uint8_t { kMailbox = 0, kTerminal = 1, kNode = 2, kMonitor = 3 };

struct GData {
    TData* tdata = nullptr;
    PData* pdata = nullptr;
    YData* ydata = nullptr;
    TaskKind kind = TaskKind::kMailbox;
    int channel = 0;  // index into the channel table, or the node pair for node tasks
};

}  // namespace korvax
