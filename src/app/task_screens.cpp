/*
 * Shows one task's windows at a time and keeps the monitor windows that every task shares.
 * bring_task_to_front hides the previous task's windows, then shows the new task's in a fixed
 * order. hide_task_windows takes them down in the reverse of that order, so each hidden window
 * gives back what lay under it. choose_task draws a modal menu box and then puts the cursor back
 * as it found it.
 */
#include "app/task_screens.h"

#include <algorithm>

#include "console/light_bar.h"
#include "console/screen.h"
#include "console/text_window.h"

namespace korvax {

// In the reverse order of showing, so that each window gives back exactly what it covered.
void hide_task_windows(GData& data) {
    // A terminal's background is shown first, under everything, so it is hidden last; any other
    // task's background is shown after its input window, so it is hidden before it.
    const bool terminal = data.kind == TaskKind::kTerminal;
    auto hide = [](TextWindow* window) {
        if (window != nullptr) hide_window(*window);
    };
    hide(data.popup_window);
    hide(data.bar_window);
    if (!terminal) hide(data.background_window);
    hide(data.input_window);
    if (data.monitor_shown) {
        MonitorWindows& monitor = monitor_windows();
        hide(monitor.monitor.get());
        hide(monitor.status_line.get());
    }
    hide(data.main_window);
    if (terminal) hide(data.background_window);
}

void bring_task_to_front(GData* previously_shown, Task& task) {
    GData* data = task.data.get();
    if (previously_shown != nullptr && previously_shown != data)
        hide_task_windows(*previously_shown);
    if (data == nullptr) return;
    const int rows = screen().rows();
    const bool terminal = data->kind == TaskKind::kTerminal;
    // A terminal's background spans the screen under its received text and input line.
    if (terminal && data->background_window != nullptr) show_window(*data->background_window, 1, 1);
    if (data->main_window != nullptr) show_window(*data->main_window, 1, 1);
    MonitorWindows& monitor = monitor_windows();
    // The status line goes right under the main window and the monitor under that: with a main
    // window 14 rows high they land on rows 15 and 16.
    if (data->monitor_shown && data->main_window != nullptr && monitor.monitor != nullptr) {
        show_window(*monitor.status_line, data->main_window->height + 1, 1);
        show_window(*monitor.monitor, data->main_window->height + 2, 1);
    }
    if (data->input_window != nullptr)
        show_window(*data->input_window,
                    terminal ? rows - data->input_window->height + 1 : rows - 4, 1);
    if (!terminal && data->background_window != nullptr)
        show_window(*data->background_window, rows - 5, 1);
    if (data->bar_window != nullptr && data->bar_shown) show_window(*data->bar_window, rows, 1);
    if (data->popup_window != nullptr) {
        TextWindow& popup = *data->popup_window;
        show_window(popup, popup.row + 1, popup.column + 1);
    }
    // A terminal types into its input window, so the cursor goes there; every other task keeps it
    // in its main window.
    TextWindow* cursor_owner = data->kind == TaskKind::kTerminal && data->input_window != nullptr
                                   ? data->input_window
                                   : data->main_window;
    if (cursor_owner != nullptr)
        screen().move_cursor(cursor_owner->row + cursor_owner->cursor_row,
                             cursor_owner->column + cursor_owner->cursor_column);
}

int choose_task(const std::string& title, const std::vector<std::string>& lines, int selected) {
    // The task in front leaves the cursor alone while the list is open; Escape puts it back.
    const int cursor_row = screen().cursor_row();
    const int cursor_column = screen().cursor_column();
    const bool cursor_visible = screen().cursor_visible();
    // At least 13, so the 13-character footer fits. For 3 lines of at most 20 characters the box
    // is 36 wide and 7 high, with items on rows 4 to 6 and the footer on row 7.
    std::size_t longest = 13;
    for (const std::string& line : lines) longest = std::max(longest, line.size());
    const int width = static_cast<int>(longest) + 16;
    const int height = static_cast<int>(lines.size()) + 4;
    TextWindowPtr box = create_menu_box(height, width);
    draw_line(*box, 3, 1, 3, width, colour(kColourMenuBorder));
    // Gives the column where a centred line starts, never below 1: a 20-character line in a
    // 36-wide box starts at (36 - 20) / 2 + 1 = 9.
    auto centred = [width](std::size_t length) {
        return std::max(1, (width - static_cast<int>(length)) / 2 + 1);
    };
    write_centred(*box, title, 2, colour(kColourMenuHeader));
    write_centred(*box, " ESC To Exit ", height, colour(kColourMenuFooter));
    for (std::size_t i = 0; i < lines.size(); ++i)
        add_item(centred(lines[i].size()), static_cast<int>(i) + 4, lines[i], "");
    show_window(*box, 1, 1);
    const int choice = run_menu(*box, selected);
    destroy_window(box);
    screen().move_cursor(cursor_row, cursor_column);
    screen().show_cursor(cursor_visible);
    return choice;
}

MonitorWindows& monitor_windows() {
    static MonitorWindows windows;
    return windows;
}

void create_monitor_windows(int mon_size) {
    MonitorWindows& windows = monitor_windows();
    windows.status_line = create_window(1, kScreenColumns);
    draw_line(*windows.status_line, 1, 1, 1, kScreenColumns, colour(kColourBorder));
    windows.monitor = create_window(mon_size, kScreenColumns);
}

void destroy_monitor_windows() {
    destroy_window(monitor_windows().status_line);
    destroy_window(monitor_windows().monitor);
}

}  // namespace korvax
