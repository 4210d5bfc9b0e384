// The station's commands as data: the menu bar, the accelerator chords, the tool bar, the help
// line texts, and what each command does. Nearly every command ends up as a key code queued for
// the foreground task, so that a menu choice, a chord and a button all reach the tasks exactly
// like a typed key; the few that act at once are told apart by command_action().
//
// Also here: the texts of the status panels, so that every front end words them alike.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace korvax {

namespace command {
inline constexpr int kSwitchTask = 1;
inline constexpr int kAsciiSend = 2;
inline constexpr int kAsciiCapture = 3;
inline constexpr int kAsciiPause = 4;
inline constexpr int kAsciiClose = 5;
inline constexpr int kYappSend = 6;
inline constexpr int kYappReceive = 7;
// Alt+A to Alt+Z are commands 8 to 33 in letter order.
inline constexpr int kAltA = 8;
inline constexpr int kConnectBell = 9;
inline constexpr int kConnectDirectory = 10;
inline constexpr int kDirectoryBrowser = 11;
inline constexpr int kEditFile = 12;
inline constexpr int kPerformScript = 14;
inline constexpr int kHelpScreen = 15;
inline constexpr int kInfoScreen = 16;
inline constexpr int kMonitorConnects = 17;
inline constexpr int kLocator = 19;
inline constexpr int kToggleMonitorWindow = 20;
inline constexpr int kNotePad = 21;
inline constexpr int kEnterPms = 22;
inline constexpr int kTogglePrinter = 23;
inline constexpr int kInputFromFile = 24;
inline constexpr int kFbbResync = 25;
inline constexpr int kSetup = 26;
inline constexpr int kSendDateTime = 27;
inline constexpr int kEncodeDecode = 28;
inline constexpr int kConnectStatusBar = 30;
inline constexpr int kExit = 31;
inline constexpr int kSplitScreen = 33;
inline constexpr int kStats = 34;
inline constexpr int kF10 = 99;
inline constexpr int kAltF1 = 100;  // to Alt+F10, 109
inline constexpr int kShiftF1 = 200;
inline constexpr int kCtrlF1 = 300;
inline constexpr int kCtrlLeft = 400;
inline constexpr int kCtrlRight = 401;
inline constexpr int kCtrlUp = 402;
inline constexpr int kCtrlDown = 403;
inline constexpr int kHelpIndex = 512;
inline constexpr int kAbout = 516;
}  // namespace command

// A menu bar entry or an item of a pop-up. Text marks the mnemonic with "&" and shows the
// accelerator after a tab.
struct MenuEntry {
    std::string_view text;
    int command = 0;  // 0 for a pop-up
    std::string_view help;
    std::span<const MenuEntry> items{};  // a pop-up's items
    bool right_aligned = false;          // a pop-up kept at the right end of the bar

    bool popup() const { return command == 0; }
};

// The five entries of the menu bar, left to right.
std::span<const MenuEntry> menu_bar();

// The help line text of a command, "" for one without.
std::string_view help_text_of(int command);

// What a command does when chosen.
enum class CommandAction {
    queue_key,    // queues command_key_code() for the foreground task
    select_task,  // sets the scheduler's select-task request
    help_file,    // opens the help file at context 1
    locator,      // opens the locator calculator
    stats_box,    // shows the "Monitor Status" box
    help_index,   // opens the help file's index
    about,        // opens the About dialog, unless a modeless dialog is open
    none,         // not a command
};
CommandAction command_action(int command);
// The key code a command queues; 0 for a command that queues none.
std::int32_t command_key_code(int command);

// Closing the main window queues Alt-X, so that it goes through the exit confirmation.
inline constexpr std::int32_t kCloseRequestKey = -45;

// A chord, named by the key code it would give, and the command it stands for.
struct Accelerator {
    std::int32_t key;
    int command;
};
std::span<const Accelerator> accelerators();
// The command of a chord; 0 when the key is not an accelerator.
int accelerator_command(std::int32_t key);

// --- tool bar ---

inline constexpr int kToolButtonY = 4;
inline constexpr int kToolButtonSize = 23;
inline constexpr int kToolBarHeight = 30;

struct ToolButton {
    enum class Action {
        key,         // queues `key` as if typed
        locator,     // opens the locator calculator
        disconnect,  // disconnects the displayed channel, if any
        help_file,   // opens the help file at context 1
    };
    int x;
    int control_id;  // also the number of its bitmap
    std::string_view tooltip;
    Action action;
    std::int32_t key = 0;
};
// The 18 buttons, left to right.
std::span<const ToolButton> tool_bar();

// --- Stats box ---

inline constexpr std::string_view kStatsBoxTitle = "Monitor Status";
// The tick counter, then the four modem handles, whose counters are all 0.
std::string stats_box_text(long timer_count);

// --- status panels ---

std::string printer_panel_text(bool printer_echo_on);

enum class SpoolState { off, capturing, sending };
// `bytes` is the capture file's size while capturing and what remains to send while sending.
std::string spool_panel_text(SpoolState state, long bytes);

std::string retry_panel_text(int retries);
std::string ack_panel_text(int awaiting_acknowledgement);
std::string tx_panel_text(int queued_for_transmission);
// `callsign` is empty while the displayed channel's link is not connected.
std::string connected_panel_text(std::string_view callsign);
// The station clock runs on local time less the summer-time hours of key BST.
std::string clock_panel_text(std::time_t now, int bst_hours);
std::string_view insert_panel_text(bool insert_mode);
std::string_view num_lock_panel_text(bool num_lock_on);
std::string_view caps_lock_panel_text(bool caps_lock_on);

// While a menu is open the lower help panel explains the item under the pointer; otherwise it
// names the monitored pair, if one is selected.
std::string help_panel_text(
    std::optional<std::string_view> menu_item_help,
    std::optional<std::pair<std::string_view, std::string_view>> monitor_pair);

// A command's name as its menu item shows it ("Locator Calculations"), "" for one without.
std::string command_name(int command);

// The commands whose work is not written yet answer "Edit File: not available yet" when chosen,
// so that no menu item, tool or Alt key does nothing without a word; "" for a command that is
// available, and for a key that has no function at all.
std::string not_available_notice(int command);

// The help screen of a console that has no help file: the Alt-letter keys that have a name, as
// "Alt-X  Exit Program" in two columns, and the keys of the menus and of Select Task.
std::string alt_key_summary();

}  // namespace korvax
