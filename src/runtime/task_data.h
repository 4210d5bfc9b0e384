// Per-task data blocks. Every task has a GDATA block; the terminal, mailbox and YAPP blocks hang
// off it and are laid out by the subsystems that own them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace korvax {

struct TData;    // terminal screen and capture state
struct PData;    // mailbox session
struct YData;    // YAPP transfer
struct Channel;  // a link's channel record
struct TextWindow;

// One entry of a task's light-bar menu while it is being built (see light_bar.h). Positions are
// 1-based inside the menu window.
struct LightBarItem {
    int column = 0;
    int row = 0;
    std::string text;
    std::string help;
    char access_key = 0;  // the letter that chooses it, as a menu's "E&xit"; 0 for none
};

enum class TaskKind : std::uint8_t { kMailbox = 0, kTerminal = 1, kNode = 2, kMonitor = 3 };

struct GData {
    TData* tdata = nullptr;
    PData* pdata = nullptr;
    YData* ydata = nullptr;
    TaskKind kind = TaskKind::kMailbox;
    int channel = 0;  // index into the channel table, or the node pair for node tasks
    std::vector<LightBarItem> light_bar_items;
    // The task's screen: windows owned by the task, shown when it comes to the front.
    TextWindow* background_window = nullptr;
    TextWindow* main_window = nullptr;
    TextWindow* input_window = nullptr;
    TextWindow* bar_window = nullptr;  // one row at the bottom while bar_shown
    bool bar_shown = false;
    bool monitor_shown = false;          // the shared monitor window sits below the main window
    TextWindow* popup_window = nullptr;  // a pop-up open while the task was in front
    // The task's own keyboard, when it has one: getkey() reads through it (0: no key yet), so
    // that what a terminal uploads or types from a function key feeds its boxes and prompts
    // too. It reads the shared queue with Scheduler::take_key().
    std::function<std::int32_t()> key_source;
};

}  // namespace korvax
