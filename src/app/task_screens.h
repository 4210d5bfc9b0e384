// What each task shows when it comes to the front, and the Select Task box. Only one task's
// windows are on the screen at a time: bringing a task forward hides those of the task that
// was in front.
#pragma once

#include <string>
#include <vector>

#include "console/text_window.h"
#include "runtime/scheduler.h"

namespace korvax {

// Hides the windows of the task shown before (when it is another task), then shows this
// task's: the main output window at row 1 (with the monitor status line and window below it
// while the task shows them), its input window at row R - 4, its background at
// row R - 5, the bar at row R while shown and an open pop-up where it was; the cursor goes to
// the input window's cursor, or the main window's. A terminal shows its background at row 1
// under the rest and its input window on the bottom rows.
void bring_task_to_front(GData* previously_shown, Task& task);
// Hides every window the task shows, the shared monitor windows too while it shows them.
void hide_task_windows(GData& data);

// The Select Task box at row 1, column 1: the title centred on its second row over a line, one
// light-bar item per line from row 4, " ESC To Exit " on the bottom row. The chosen index, or
// -1 for Escape.
int choose_task(const std::string& title, const std::vector<std::string>& lines, int selected);

// The two windows every task may show: the monitor's status line (a line across in the Border
// colour) and the on-screen monitor of `mon_size` rows. Created at start-up, kept to the end.
struct MonitorWindows {
    TextWindowPtr status_line;
    TextWindowPtr monitor;
};
MonitorWindows& monitor_windows();
void create_monitor_windows(int mon_size);
void destroy_monitor_windows();

}  // namespace korvax
