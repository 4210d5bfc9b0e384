/*
 * Turns what the terminal sends into key and mouse events and draws the emulated screen with its
 * menu row, tab bar and status lines. start() sets the clock timer, the end-of-round hook and the
 * watch on the terminal; from then on, readable input runs through take_input, the decoder and
 * hold_or_deliver into handle_key or handle_mouse, and from there into the scheduler's key queue
 * or perform(). Menus, the Stats box and the other dialogs never run inside input handling:
 * handle_key, handle_mouse and perform only set pending_menu_, pending_box_ or pending_action_.
 * run_pending_menu, called from the idle task, then shows them while holding the keyboard.
 * end_of_round first moves held-back input into the queue, then redraws when chrome() or the
 * screen has changed.
 */
#include "app/station_console.h"

#include <poll.h>

#include <algorithm>
#include <cstdio>

#include "console/exit_confirmation.h"
#include "console/light_bar.h"
#include "console/screen.h"
#include "console/text_window.h"
#include "platform/activity.h"

namespace korvax {

namespace {

// F9 stops in handle_key and never reaches a task; it only asks run_pending_menu for the whole bar
// (pending_menu_ -1).
constexpr std::int32_t kMenuBarKey = key::f(9);
// Both timers are set on window 0 and killed in the destructor; their ids differ so the escape
// timer can be set and killed without touching the clock.
constexpr std::uint32_t kClockTimerId = 0x4B43;  // "KC"
constexpr std::uint32_t kEscapeTimerId = 0x4B45;

// Indexes of the upper panels, left to right, for clicks.
enum UpperPanel {
    // These values are compared with the index console_->hit() returns for the upper panels, so
    // their order must stay that of chrome.upper_panels in chrome().
    kConnectedPanel,
    kTxPanel,
    kAckPanel,
    kRetPanel,
    kSoundsPanel,
    kMailPanel,
    kSpoolPanel,
    kPrinterPanel
};

// Drops every '&', so "E&xit" becomes "Exit"; a doubled "&&" disappears as well.
std::string without_mnemonic(std::string_view text) {
    std::string out;
    for (char c : text)
        if (c != '&') out += c;
    return out;
}

// The letter after the "&" of "E&xit", 0 for none.
char mnemonic_of(std::string_view text) {
    // Only the first '&' counts, and one at the very end ("Exit&") gives 0 because no letter
    // follows it.
    const std::size_t at = text.find('&');
    return at == std::string_view::npos || at + 1 >= text.size() ? '\0' : text[at + 1];
}

// "&Send...\tF2" as a menu line of `width` columns: the text, then the accelerator at the right.
std::string menu_line(std::string_view text, std::size_t width) {
    // Example: "&Send...\tF2" with width 14 gives "Send..." (7) and "F2" (2); 7+2+2 < 14, so
    // 14-7-2 = 5 spaces go between them. When they do not fit, two spaces are used, and text with
    // no tab comes back unpadded.
    const std::size_t tab = text.find('\t');
    std::string name = without_mnemonic(text.substr(0, tab));
    if (tab == std::string_view::npos) return name;
    const std::string accelerator(text.substr(tab + 1));
    if (name.size() + accelerator.size() + 2 < width)
        name += std::string(width - name.size() - accelerator.size(), ' ');
    else
        name += "  ";
    return name + accelerator;
}

// The tool bar's pictures, as few letters as a terminal row can hold.
std::string_view short_tool_label(const ToolButton& tool) {
    // An id not listed here shows its whole tooltip, which may be wider than the other labels.
    switch (tool.control_id) {
        case 5:
            return "YSend";
        case 6:
            return "YRecv";
        case 7:
            return "ASend";
        case 8:
            return "ACapt";
        case 9:
            return "APause";
        case 10:
            return "Edit";
        case 11:
            return "Script";
        case 12:
            return "7P/UU";
        case 21:
            return "PMS";
        case 1:
            return "Dir";
        case 13:
            return "ConDir";
        case 4:
            return "Loc";
        case 14:
            return "Mon";
        case 20:
            return "Split";
        case 15:
            return "Date";
        case 22:
            return "Disc";
        case 3:
            return "Info";
        case 2:
            return "Help";
        default:
            return tool.tooltip;
    }
}

std::string_view kind_text(TaskKind kind) {
    switch (kind) {
        case TaskKind::kMailbox:
            return "PMS";
        case TaskKind::kTerminal:
            return "TNC";
        case TaskKind::kNode:
            return "NODE";
        case TaskKind::kMonitor:
            return "MON";
    }
    // Reached only for a value outside the listed kinds.
    return "";
}

// The entries of a light-bar box: the lines, their help texts (for the status line) and the
// letters that choose them.
struct DropDownEntries {
    // The three vectors stay parallel only through add(); drop_down still checks each index
    // against the sizes of helps and access_keys.
    std::vector<std::string> lines;
    std::vector<std::string> helps;
    std::vector<char> access_keys;
    void add(std::string line, std::string_view help, char access_key) {
        lines.push_back(std::move(line));
        helps.emplace_back(help);
        access_keys.push_back(access_key);
    }
};

// A light-bar box of entries at (row, column); the chosen index or -1, or what run_menu gives
// for Left and Right with SidewaysKeys::leave. The help of the entry under the light bar goes
// to `show_help`, to be shown in the status line.
int drop_down(const DropDownEntries& entries, int row, int column,
              const std::function<void(std::optional<std::string>)>& show_help,
              SidewaysKeys sideways = SidewaysKeys::move_bar) {
    // The box is at least 8 columns of text wide, plus 4 for its frame and margins, and 2 rows
    // taller than its entries. For example, a longest line of 12 gives width 16.
    std::size_t longest = 8;
    for (const std::string& line : entries.lines) longest = std::max(longest, line.size());
    const int width = static_cast<int>(longest) + 4;
    const int height = static_cast<int>(entries.lines.size()) + 2;
    TextWindowPtr box = create_menu_box(height, width);
    for (std::size_t i = 0; i < entries.lines.size(); ++i)
        add_item(3, static_cast<int>(i) + 2, entries.lines[i], "",
                 i < entries.access_keys.size() ? entries.access_keys[i] : '\0');
    // The listener lives only while drop_down runs. An index outside the entries clears the help
    // instead of showing a stale one.
    const ScopedHighlightListener listener([&](int index) {
        if (index >= 0 && static_cast<std::size_t>(index) < entries.helps.size())
            show_help(entries.helps[static_cast<std::size_t>(index)]);
        else
            show_help(std::nullopt);
    });
    // Keeps the box on the screen: with 25 rows and height 6, the top row is at most 20.
    // std::max(1, ...) keeps clamp's bounds ordered when the box is taller than the screen.
    const int top = std::clamp(row, 1, std::max(1, screen().rows() - height + 1));
    const int left = std::clamp(column, 1, kScreenColumns - width + 1);
    show_window(*box, top, left);
    // The light bar starts on entry 0, and the box is destroyed whatever was chosen.
    const int choice = run_menu(*box, 0, sideways);
    destroy_window(box);
    return choice;
}

}  // namespace

StationConsole::StationConsole(std::unique_ptr<Console> console, Scheduler& scheduler,
                               int bst_hours, StationConsoleHooks hooks)
    : console_(std::move(console)),
      scheduler_(scheduler),
      bst_hours_(bst_hours),
      hooks_(std::move(hooks)) {
    // The decoder must know the console's sequences before the first bytes are fed to it.
    decoder_.add_sequences(console_->key_sequences());
}

// Undoes start(). The round hook and the watch both capture this, so both must go before the
// object does; unwatch runs only while a watch is set.
StationConsole::~StationConsole() {
    platform::Runtime& runtime = scheduler_.runtime();
    runtime.kill_timer(0, kClockTimerId);
    runtime.kill_timer(0, kEscapeTimerId);
    if (watching_) runtime.unwatch(console_->input_descriptor());
    runtime.set_round_hook(nullptr);
}

void StationConsole::start() {
    platform::Runtime& runtime = scheduler_.runtime();
    // The clock panel changes once a second; the draw at the end of the round sends it.
    runtime.set_timer(0, kClockTimerId, 1000, [](platform::WindowHandle, std::uint32_t) {});
    runtime.set_round_hook([this](bool idle) { end_of_round(idle); });
    const int fd = console_->input_descriptor();
    // With no descriptor nothing is watched, and input arrives only through direct calls to
    // take_input.
    if (fd >= 0) {
        runtime.watch(fd, POLLIN, [this](int, short) { on_readable(); });
        watching_ = true;
    }
}

void StationConsole::on_readable() {
    const std::string bytes = console_->read_input();
    // An empty read is taken as the end of the terminal's input.
    if (bytes.empty()) {
        terminal_closed();
        return;
    }
    take_input(bytes);
}

void StationConsole::terminal_closed() {
    // Nobody will type again and nobody can answer "Are You Sure ?": the station ends in order,
    // as if OK had been chosen.
    if (watching_) scheduler_.runtime().unwatch(console_->input_descriptor());
    watching_ = false;
    note_console_closed();
    // quit_seen() keeps a second quit from being posted when one is already on its way.
    if (!scheduler_.runtime().quit_seen()) scheduler_.runtime().post_quit(0);
}

void StationConsole::take_input(std::string_view bytes) {
    for (const InputEvent& event : decoder_.feed(bytes)) hold_or_deliver(event);
    platform::Runtime& runtime = scheduler_.runtime();
    // Once anything is held, the terminal is no longer read, so later bytes wait in the terminal
    // itself. holding_ records that release_held must start the watch again.
    if (!held_.empty() && watching_) {
        runtime.unwatch(console_->input_descriptor());
        watching_ = false;
        holding_ = true;
    }
    // A lone ESC may begin a sequence, so the decoder waits; after kEscapeWaitMs of quiet,
    // input_quiet flushes it as the Escape key. With nothing pending, the timer is killed so it
    // cannot flush a later partial sequence early.
    if (decoder_.waiting()) {
        runtime.set_timer(0, kEscapeTimerId, kEscapeWaitMs,
                          [this](platform::WindowHandle, std::uint32_t) { input_quiet(); });
    } else {
        runtime.kill_timer(0, kEscapeTimerId);
    }
}

void StationConsole::input_quiet() {
    // The timer is killed first so it fires once per wait.
    scheduler_.runtime().kill_timer(0, kEscapeTimerId);
    for (const InputEvent& event : decoder_.flush()) hold_or_deliver(event);
}

// Keeps the order of what was typed: once one event waits, every later one waits behind it.
void StationConsole::hold_or_deliver(const InputEvent& event) {
    // Mouse events are held too, so a click cannot jump ahead of keys typed before it.
    if (!held_.empty() || scheduler_.keys_waiting() >= kKeyQueueSize)
        held_.push_back(event);
    else
        deliver(event);
}

void StationConsole::deliver(const InputEvent& event) {
    if (event.type == InputEvent::Type::key)
        handle_key(event.key);
    else
        handle_mouse(event.mouse);
}

// A task took keys: what was held goes into the room made, and once all of it has, the
// terminal is read again.
void StationConsole::release_held() {
    platform::Runtime& runtime = scheduler_.runtime();
    bool delivered = false;
    // Moves held events into the queue only as far as there is room; the rest wait for a later
    // round.
    while (!held_.empty() && scheduler_.keys_waiting() < kKeyQueueSize) {
        const InputEvent event = held_.front();
        held_.pop_front();
        deliver(event);
        delivered = true;
    }
    // The round may already count as idle: its sleep must not keep the keys from their task.
    if (delivered) runtime.wake_at(runtime.clock().now_ms());
    // holding_ tells apart a watch stopped for held input from one stopped by terminal_closed,
    // which must not be started again.
    if (held_.empty() && holding_) {
        holding_ = false;
        watching_ = true;
        runtime.watch(console_->input_descriptor(), POLLIN, [this](int, short) { on_readable(); });
    }
}

void StationConsole::handle_key(std::int32_t key) {
    platform::note_activity();
    // Any key clears the notice, so a notice lasts until the next key. F9 comes first, then the
    // menu and chord accelerators, and only after them the task's key queue.
    notice_.clear();
    if (key == kMenuBarKey) {
        pending_menu_ = -1;
        return;
    }
    if (const int command = accelerator_command(key); command != 0) {
        perform(command);
        return;
    }
    scheduler_.putkey(key);
}

void StationConsole::handle_mouse(const MouseEvent& mouse) {
    // Only a press of the first button counts: releases, drags and other buttons are ignored and
    // leave the notice standing.
    if (!mouse.press || mouse.drag || mouse.button != 0) return;
    platform::note_activity();
    notice_.clear();
    const ConsoleHit hit = console_->hit(mouse.row, mouse.column);
    switch (hit.area) {
        case ConsoleHit::Area::menu:
            pending_menu_ = hit.index;
            break;
        case ConsoleHit::Area::tool:
            if (hit.index >= 0 && static_cast<std::size_t>(hit.index) < tool_bar().size())
                perform_tool(tool_bar()[static_cast<std::size_t>(hit.index)]);
            break;
        // A click past the last named task does nothing. Otherwise foreground is cleared on every
        // task from the head, and showtask gets the data that was in front plus the chosen task.
        case ConsoleHit::Area::tab: {
            const std::vector<Task*> tasks = scheduler_.named_tasks();
            if (hit.index < 0 || static_cast<std::size_t>(hit.index) >= tasks.size()) break;
            GData* shown = nullptr;
            for (Task* task : tasks)
                if (task->foreground) shown = task->data.get();
            for (Task* task = scheduler_.head(); task != nullptr; task = task->next)
                task->foreground = false;
            scheduler_.showtask(shown, tasks[static_cast<std::size_t>(hit.index)]);
            break;
        }
        case ConsoleHit::Area::upper_panel:
            // Each of these three panels runs the same command as its key (Alt-P, F1, Alt-B); a
            // click on any other panel does nothing.
            if (hit.index == kPrinterPanel) perform(accelerator_command(key::alt_letter('P')));
            if (hit.index == kSpoolPanel) perform(accelerator_command(key::f(1)));
            if (hit.index == kSoundsPanel) perform(accelerator_command(key::alt_letter('B')));
            break;
        default:
            break;
    }
}

void StationConsole::perform(int command) {
    // A command that is not available only sets the notice and runs nothing.
    if (std::string notice = not_available_notice(command); !notice.empty()) {
        notice_ = std::move(notice);
        return;
    }
    // Keys, Select Task and the Stats box are handled at once. Every other action is stored for
    // run_pending_menu, which hands it to hooks_.open_other. Without a timer_count hook, the Stats
    // box shows 0.
    switch (command_action(command)) {
        case CommandAction::queue_key:
            scheduler_.putkey(command_key_code(command));
            break;
        case CommandAction::select_task:
            scheduler_.request_select_task();
            break;
        case CommandAction::stats_box:
            pending_box_ = stats_box_text(hooks_.timer_count ? hooks_.timer_count() : 0);
            break;
        case CommandAction::none:
            break;
        default:
            pending_action_ = command_action(command);
            break;
    }
}

void StationConsole::perform_tool(const ToolButton& tool) {
    // Disconnect runs at once; the locator and the help file are deferred like menu actions.
    switch (tool.action) {
        case ToolButton::Action::key:
            perform(accelerator_command(tool.key));
            break;
        case ToolButton::Action::locator:
            pending_action_ = CommandAction::locator;
            break;
        case ToolButton::Action::disconnect:
            if (hooks_.disconnect_displayed) hooks_.disconnect_displayed();
            break;
        case ToolButton::Action::help_file:
            pending_action_ = CommandAction::help_file;
            break;
    }
}

void StationConsole::run_pending_menu() {
    // A menu, and then what it asked for, hold the keyboard until they close, as Select Task
    // does; every other task goes on meanwhile.
    if (pending_menu_ == -2 && pending_box_.empty() && pending_action_ == CommandAction::none)
        return;
    // The earlier holder is put back at the end rather than the keyboard just being released.
    Task* const previous_holder = scheduler_.keyboard_holder();
    scheduler_.hold_keyboard(scheduler_.current());
    // The task in front keeps its hands off the cursor meanwhile: it goes back where it was.
    const int cursor_row = screen().cursor_row();
    const int cursor_column = screen().cursor_column();
    const bool cursor_visible = screen().cursor_visible();
    if (pending_menu_ != -2) {
        // The menu runs first, so a command chosen in it that sets pending_box_ or pending_action_
        // is handled in the same call. std::exchange clears each request before it runs.
        run_menu_at(std::exchange(pending_menu_, -2));
        // Without this the top row would still show the menu as open and the status line its help.
        open_menu_ = -1;
        menu_help_.reset();
    }
    if (!pending_box_.empty())
        message_box(std::string(kStatsBoxTitle), std::exchange(pending_box_, std::string()));
    if (const CommandAction action = std::exchange(pending_action_, CommandAction::none);
        action != CommandAction::none && hooks_.open_other)
        hooks_.open_other(action);
    screen().move_cursor(cursor_row, cursor_column);
    screen().show_cursor(cursor_visible);
    scheduler_.hold_keyboard(previous_holder);
}

void StationConsole::run_menu_at(int index) {
    const std::span<const MenuEntry> bar = menu_bar();
    const auto show_help = [this](std::optional<std::string> help) {
        menu_help_ = std::move(help);
    };
    // The bar is offered as a vertical list of titles, with one extra "Tool Bar" entry at index
    // bar.size(), handled by the branch below.
    if (index == -1) {
        DropDownEntries titles;
        for (const MenuEntry& entry : bar)
            titles.add(without_mnemonic(entry.text), entry.help, mnemonic_of(entry.text));
        titles.add("Tool Bar", "The functions of the tool bar", 'T');
        open_menu_ = -1;
        index = drop_down(titles, 1, 1, show_help);
        if (index < 0) return;
    }
    if (static_cast<std::size_t>(index) == bar.size()) {
        DropDownEntries tips;
        for (const ToolButton& tool : tool_bar()) tips.add(std::string(tool.tooltip), {}, '\0');
        const int choice = drop_down(tips, 1, 1, show_help);
        if (choice >= 0) perform_tool(tool_bar()[static_cast<std::size_t>(choice)]);
        return;
    }
    // Left and Right go from one menu of the bar to the next, passing over the titles that
    // are commands of their own.
    const int count = static_cast<int>(bar.size());
    // Adding count keeps a step of -1 from 0 non-negative: with count 5, -1 from 0 goes to 4 and
    // +1 from 4 goes to 0. A title that is a command and not a popup runs when it is reached
    // directly, but Left and Right skip over it.
    while (index >= 0 && index < count) {
        open_menu_ = index;
        const MenuEntry& menu = bar[static_cast<std::size_t>(index)];
        if (!menu.popup()) {
            perform(menu.command);
            return;
        }
        const int step = run_popup(index);
        if (step == 0) return;
        do {
            index = (index + step + count) % count;
        } while (!bar[static_cast<std::size_t>(index)].popup());
    }
}

int StationConsole::run_popup(int index) {
    const std::span<const MenuEntry> bar = menu_bar();
    const auto show_help = [this](std::optional<std::string> help) {
        menu_help_ = std::move(help);
    };
    // Each earlier title takes its text plus 2 columns, from column 1: before the third title,
    // "File" and "Edit" give 1+6+6 = 13.
    int column = 1;
    for (int i = 0; i < index; ++i)
        column +=
            static_cast<int>(without_mnemonic(bar[static_cast<std::size_t>(i)].text).size()) + 2;
    int row = 1;
    const MenuEntry* menu = &bar[static_cast<std::size_t>(index)];
    while (menu != nullptr) {
        std::size_t width = 0;
        // Measured on the raw text, '&' and tab included, plus 4, so the width is never narrower
        // than a line menu_line builds.
        for (const MenuEntry& item : menu->items) width = std::max(width, item.text.size() + 4);
        DropDownEntries entries;
        for (const MenuEntry& item : menu->items) {
            std::string line = menu_line(item.text, width);
            if (item.popup()) line += " \x10";
            entries.add(std::move(line), item.help, mnemonic_of(item.text));
        }
        const int choice = drop_down(entries, row, column, show_help, SidewaysKeys::leave);
        // Left and Right from a submenu leave the whole chain and move along the bar.
        if (choice == kMenuWentLeft) return -1;
        if (choice == kMenuWentRight) return 1;
        if (choice < 0) return 0;
        const MenuEntry& chosen = menu->items[static_cast<std::size_t>(choice)];
        if (!chosen.popup()) {
            perform(chosen.command);
            return 0;
        }
        menu = &chosen;
        // A submenu opens beside the line chosen: choice 2 in a box at row 1 puts it at row 4,
        // width+2 columns further right.
        row += choice + 1;
        column += static_cast<int>(width) + 2;
    }
    return 0;
}

// Built again on every draw and compared with last_chrome_, so anything shown must come from here
// to be redrawn.
ConsoleChrome StationConsole::chrome() const {
    ConsoleChrome chrome;
    for (const MenuEntry& entry : menu_bar()) chrome.menus.push_back(without_mnemonic(entry.text));
    chrome.highlighted_menu = open_menu_;
    for (const ToolButton& tool : tool_bar()) chrome.tools.emplace_back(short_tool_label(tool));

    const std::vector<Task*> tasks = scheduler_.named_tasks();
    // const_cast is needed only because hooks() is reached through a non-const Scheduler.
    const SchedulerHooks& scheduler_hooks = const_cast<Scheduler&>(scheduler_).hooks();
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        ConsoleTab tab;
        const GData* data = tasks[i]->data.get();
        if (data != nullptr) {
            tab.kind = kind_text(data->kind);
            // The last named task's tab never gets a callsign.
            if (i + 1 < tasks.size() && scheduler_hooks.connected_callsign)
                tab.callsign = scheduler_hooks.connected_callsign(*data);
        }
        tab.foreground = tasks[i]->foreground;
        chrome.tabs.push_back(std::move(tab));
    }

    const StatusFigures figures = hooks_.status ? hooks_.status() : StatusFigures{};
    chrome.upper_panels = {
        {figures.connected_to.empty() ? std::string() : connected_panel_text(figures.connected_to),
         0, false},
        {tx_panel_text(figures.queued), 6, false},
        {ack_panel_text(figures.awaiting_ack), 7, false},
        {retry_panel_text(figures.retries), 7, false},
        {figures.sounds_on ? "\x0EON" : "\x0EOFF", 5, false},
        {figures.mail_waiting ? "MAIL" : "", 5, figures.mail_waiting},
        {spool_panel_text(figures.spool, figures.spool_bytes), 13, figures.spool_paused},
        {printer_panel_text(figures.printer_on), 13, false},
    };
    std::optional<std::pair<std::string_view, std::string_view>> pair;
    if (figures.monitor_pair) pair = {figures.monitor_pair->first, figures.monitor_pair->second};
    // The help panel prefers the menu help, then a notice, then a device's trouble.
    std::optional<std::string_view> help;
    if (menu_help_)
        help = *menu_help_;
    else if (!notice_.empty())
        help = notice_;
    else if (!figures.port_trouble.empty())
        help = figures.port_trouble;
    chrome.lower_panels = {
        {help_panel_text(help, pair), 0, false},
        // Alt-F9's switch: whether a caller's chat request rings for the sysop.
        {figures.sysop_available ? "CHAT" : "AWAY", 5, false},
        {std::string(caps_lock_panel_text(false)), 5, false},
        {std::string(num_lock_panel_text(false)), 4, false},
        {std::string(insert_panel_text(insert_mode())), 4, false},
        {figures.clock_text
             ? *figures.clock_text
             : clock_panel_text(scheduler_.runtime().clock().wall_time(), bst_hours_),
         9, false},
    };
    return chrome;
}

void StationConsole::end_of_round(bool idle) {
    // Held input goes into the queue before the runtime can sleep.
    if (!held_.empty()) release_held();
    const std::uint64_t now = scheduler_.runtime().clock().now_ms();
    // An idle round always draws; a busy one draws only if 20 ms have passed since the last draw.
    if (!idle && now - last_draw_ms_ < 20) return;
    last_draw_ms_ = now;
    draw();
}

void StationConsole::draw() {
    ConsoleChrome now = chrome();
    // Nothing is sent when the screen, the chrome and the terminal size are all unchanged;
    // take_changes then resets what counts as changed.
    if (!screen().changed() && now == last_chrome_ && !console_->resized()) return;
    console_->draw(screen(), now);
    screen().take_changes();
    last_chrome_ = std::move(now);
}

}  // namespace korvax
