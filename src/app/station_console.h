// The sysop's console: draws the emulated screen with the menu row, the tab bar and the status
// lines around it, and turns what is typed and clicked into the key codes the tasks read (or
// into the commands of the menu and the tool bar).
//
// The menus and tools are on the top row. F9 opens the menu bar from the keyboard (F9 itself is
// no key of the station's), a click on a title opens that menu, a click on a tool runs it. A
// click on a tab brings its task to the front; F12 asks for Select Task.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/commands.h"
#include "console/console.h"
#include "console/key_decoder.h"
#include "platform/activity.h"
#include "runtime/scheduler.h"

namespace korvax {

// What the status panels show; the station fills it in from the displayed channel and its
// services.
struct StatusFigures {
    bool printer_on = false;
    SpoolState spool = SpoolState::off;
    long spool_bytes = 0;
    bool spool_paused = false;
    bool mail_waiting = false;
    bool sounds_on = true;
    bool sysop_available = true;  // for a caller's chat (Alt-F9)
    int retries = 0;
    int awaiting_ack = 0;
    int queued = 0;
    std::string connected_to;  // empty when the displayed link is not connected
    std::optional<std::pair<std::string, std::string>> monitor_pair;
    // Shown in place of the time of day: the displayed terminal's time since its connect.
    std::optional<std::string> clock_text;
    // A device that did not open; shown while no menu help or notice takes the place.
    std::string port_trouble;
};

struct StationConsoleHooks {
    std::function<StatusFigures()> status;
    // The tool bar's "Disconnect User".
    std::function<void()> disconnect_displayed;
    // The locator calculator, the help file and its index, the About box; run by the idle task
    // with the keyboard held, like a menu, while every other task goes on.
    std::function<void(CommandAction)> open_other;
    std::function<long()> timer_count;
};

class StationConsole {
  public:
    StationConsole(std::unique_ptr<Console> console, Scheduler& scheduler, int bst_hours,
                   StationConsoleHooks hooks);
    ~StationConsole();
    StationConsole(const StationConsole&) = delete;
    StationConsole& operator=(const StationConsole&) = delete;

    // Starts watching the terminal and the one-second clock.
    void start();
    // Draws what changed since the last call; cheap when nothing did.
    void draw();
    // At the end of a round: draws before the runtime sleeps, and at most every 20 ms while
    // the station is busy.
    void end_of_round(bool idle);
    // Run by the idle task: a menu asked for by F9 or a click runs there, holding the keyboard.
    void run_pending_menu();

    Console& console() { return *console_; }
    // The text shown in the lower status line for the menu item under the light bar.
    void set_menu_help(std::optional<std::string> help) { menu_help_ = std::move(help); }

    // Input as the terminal sent it (the runtime calls this when the terminal is readable;
    // tests call it directly).
    void take_input(std::string_view bytes);
    // The terminal has been quiet: a held-back ESC is the Escape key.
    void input_quiet();
    // The terminal was closed (hang-up, or its input ended).
    void terminal_closed();

    // A one-line note on the status line until the next key or click.
    void show_notice(std::string notice) {
        notice_ = std::move(notice);
        platform::note_activity();
    }

    // Runs a command of the menus, the chords or the tool bar. One whose work is not written
    // yet says so on the status line until the next key or click.
    void perform(int command);

  private:
    void handle_key(std::int32_t key);
    void handle_mouse(const MouseEvent& mouse);
    void perform_tool(const ToolButton& tool);
    void run_menu_at(int index);
    // Runs the drop-down menu of the bar's entry `index` and what is chosen in it; -1 or 1 when
    // Left or Right asked for the menu beside it, else 0.
    int run_popup(int index);
    ConsoleChrome chrome() const;
    void on_readable();
    void hold_or_deliver(const InputEvent& event);
    void deliver(const InputEvent& event);
    void release_held();

    std::unique_ptr<Console> console_;
    Scheduler& scheduler_;
    int bst_hours_;
    StationConsoleHooks hooks_;
    KeyDecoder decoder_;
    std::optional<std::string> menu_help_;
    std::string notice_;       // a command not available yet, shown until the next key or click
    int open_menu_ = -1;       // the menu shown open in the top row
    int pending_menu_ = -2;    // -2 none, -1 the menu bar, else a menu index
    std::string pending_box_;  // the Stats box text waiting to be shown
    CommandAction pending_action_ = CommandAction::none;
    std::uint64_t last_draw_ms_ = 0;
    ConsoleChrome last_chrome_;
    bool watching_ = false;
    // Input read while the key queue was full (a paste runs ahead of the channel it is typed
    // into). Until it has gone into the queue the terminal is not read: what waits there is
    // held back by the terminal itself, and nothing typed is ever dropped.
    std::deque<InputEvent> held_;
    bool holding_ = false;
};

}  // namespace korvax
