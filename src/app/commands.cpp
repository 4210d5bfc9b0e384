/*
 * Keeps the menu tree, the accelerator chords and the tool bar as tables, and answers lookups by
 * walking them. Names and help texts come from a depth-first search through the pop-ups.
 * command_action sorts commands into those that act at once and those that queue a key, and
 * command_key_code turns the queued ones back into key codes. The status panels are fixed formats
 * built with snprintf. The Alt-key summary is built from command_name over the Alt-letter range.
 */
#include "app/commands.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

#include "console/key_decoder.h"
#include "platform/clock.h"

namespace korvax {

namespace {

using namespace command;

// Capture and Close both show F1, because the same key starts and ends a capture.
constexpr MenuEntry kAsciiTransfer[] = {
    {"&Send...\tF2", kAsciiSend, "Send an ASCII file"},
    {"&Capture...\tF1", kAsciiCapture, "Capture ASCII file to disc"},
    {"&Pause\tF3", kAsciiPause, "Pause ASCII capture"},
    {"&Close\tF1", kAsciiClose, "Close ASCII capture file"},
};

constexpr MenuEntry kYappTransfer[] = {
    {"&Send...\tF5", kYappSend, "Send file using YAPP protocol"},
    {"&Receive...\tF4", kYappReceive, "Receive file using YAPP protocol"},
};

constexpr MenuEntry kFileMenu[] = {
    {"&ASCII Transfer", 0, "Perform ASCII file transfers", kAsciiTransfer},
    {"&YAPP Transfer", 0, "Perform Yapp file transfers", kYappTransfer},
    {"&Edit File\tAlt+E", kEditFile, "Edit file or clipboard"},
    {"&Perform Script\tAlt+G", kPerformScript, "Run a script file"},
    {"&TNC I/P From File\tAlt+Q", kInputFromFile, "Replay captured text as though received live"},
    {"Encode/&Decode File\tAlt+U", kEncodeDecode, "Perform 7PLUS and UUEncoding/Decoding of files"},
    {"E&xit Program\tAlt+X", kExit, "Exit the program"},
};

constexpr MenuEntry kGeneralMenu[] = {
    {"Toggle Connect &Bell\tAlt+B", kConnectBell, "Toggle the connect bell"},
    {"&Connect Directory\tAlt+C", kConnectDirectory, "Display the connect directory"},
    {"&Directory Browser\tAlt+D", kDirectoryBrowser, "Display the directory browser"},
    {"&Monitor Connects\tAlt+J", kMonitorConnects,
     "Monitor packet transmissions between two users"},
    {"&Locator Calculations...\tAlt+L", kLocator, "Perform locator calculations"},
    {"Enter &PMS Locally\tAlt+O", kEnterPms, "Enter the PMS locally"},
    {"&Toggle Printer\tAlt+P", kTogglePrinter, "Toggle printer output"},
    {"Send FBB &Resync\tAlt+R", kFbbResync, "Send a FBB resync request"},
    {"Change &Setup...\tAlt+S", kSetup, "Change the configuration of the program"},
    {"Send D&ate/Time\tAlt+T", kSendDateTime, "Send current date and time (for message stamping)"},
};

constexpr MenuEntry kWindowsMenu[] = {
    {"&Switch Task\tF12", kSwitchTask, "Switch to a different task"},
    {"&Help Screen\tAlt+H", kHelpScreen, "Display a summary of the Alt key functions"},
    {"&Info Screen\tAlt+I", kInfoScreen, "Display the information screen"},
    {"Toggle &Monitor Window\tAlt+M", kToggleMonitorWindow, "Toggle the on-screen monitor window"},
    {"&Note Pad\tAlt+N", kNotePad, "Bring up the node pad editor"},
};

constexpr MenuEntry kHelpMenu[] = {
    {"&Index", kHelpIndex, "Display the index for the help system"},
    {"&About", kAbout, ""},
};

// Stats is a plain command on the bar; Help is a pop-up kept at the right end.
constexpr MenuEntry kMenuBar[] = {
    {"&File", 0, "Manage files (File Transfers, Edit Files, etc.)", kFileMenu},
    {"&General", 0, "Miscellaneous program functions", kGeneralMenu},
    {"&Windows", 0, "Screen related functions", kWindowsMenu},
    {"&Stats", kStats, "Display packet stats for Baycom modem"},
    {"&Help", 0, "View online help", kHelpMenu, true},
};

// Chords with no menu item still explain themselves on the help line.
struct HelpOnly {
    // The command number, the name command_name gives it, and its help line.
    int command;
    std::string_view name;
    std::string_view help;
};
constexpr HelpOnly kHelpWithoutItem[] = {
    {kConnectStatusBar, "Connect Status Bar", "Toggle the connect status bar"},
    {kSplitScreen, "Full/Split Screen", "Toggle between split screen and full screen operation"},
};

// Keeps the text before the tab, drops '&' and strips trailing dots: "&Send...\tF2" becomes
// "Send".
std::string shown_text(std::string_view text) {
    std::string name;
    for (char c : text.substr(0, text.find('\t')))
        if (c != '&') name += c;
    while (!name.empty() && name.back() == '.') name.pop_back();
    return name;
}

// The item's name, with the first word of its pop-up for an item of a pop-up inside a menu
// ("ASCII Send" beside "YAPP Send").
std::string name_in(std::span<const MenuEntry> entries, int command, std::string_view prefix) {
    // Depth first in menu order; the first item with the command wins.
    for (const MenuEntry& entry : entries) {
        if (!entry.popup() && entry.command == command)
            return std::string(prefix) + shown_text(entry.text);
        if (!entry.popup()) continue;
        std::string inner;
        // Pop-ups that sit directly on the bar add no prefix; a pop-up one level down adds the
        // first word of its own text, so "&ASCII Transfer" turns kAsciiSend into "ASCII Send". The
        // level is told apart by comparing addresses with kMenuBar's first entry.
        if (&entries.front() != &kMenuBar[0]) {
            const std::string popup = shown_text(entry.text);
            inner = popup.substr(0, popup.find(' ')) + " ";
        }
        if (std::string name = name_in(entry.items, command, inner); !name.empty()) return name;
    }
    return {};
}

// A matching item's help is returned even when it is empty, so About gives "".
std::string_view help_in(std::span<const MenuEntry> entries, int command) {
    for (const MenuEntry& entry : entries) {
        if (!entry.popup() && entry.command == command) return entry.help;
        if (entry.popup()) {
            const std::string_view help = help_in(entry.items, command);
            if (!help.empty()) return help;
        }
    }
    return {};
}

// A half-open range: in_range(v, 100, 10) holds for 100 to 109.
bool in_range(int value, int first, int count) {
    return value >= first && value < first + count;
}

// 26 Alt letters, 7 single keys (F1 to F5, F10, F12), three sets of ten modified F keys, and four
// Ctrl arrows: 67 entries in all, which fill the table exactly.
constexpr std::size_t kAcceleratorCount = 26 + 7 + 3 * 10 + 4;

std::array<Accelerator, kAcceleratorCount> make_accelerators() {
    std::array<Accelerator, kAcceleratorCount> table{};
    std::size_t n = 0;
    for (int letter = 0; letter < 26; ++letter)
        table[n++] = {key::alt_letter(static_cast<char>('A' + letter)), kAltA + letter};
    table[n++] = {key::f(1), kAsciiCapture};
    table[n++] = {key::f(2), kAsciiSend};
    table[n++] = {key::f(3), kAsciiPause};
    table[n++] = {key::f(4), kYappReceive};
    table[n++] = {key::f(5), kYappSend};
    table[n++] = {key::f(10), kF10};
    table[n++] = {key::kF12, kSwitchTask};
    // Alt+F3 gives kAltF1 + 2 = 102; the Shift and Ctrl rows follow the same scheme from their own
    // bases.
    for (int i = 1; i <= 10; ++i) table[n++] = {key::alt_f(i), kAltF1 + i - 1};
    for (int i = 1; i <= 10; ++i) table[n++] = {key::shift_f(i), kShiftF1 + i - 1};
    for (int i = 1; i <= 10; ++i) table[n++] = {key::ctrl_f(i), kCtrlF1 + i - 1};
    table[n++] = {key::kCtrlLeft, kCtrlLeft};
    table[n++] = {key::kCtrlRight, kCtrlRight};
    table[n++] = {key::kCtrlUp, kCtrlUp};
    table[n++] = {key::kCtrlDown, kCtrlDown};
    return table;
}

using Action = ToolButton::Action;
// Each button's left x, control id, tooltip and action. Most buttons queue the key of the matching
// menu item; Locator, Disconnect User and Help Screen act directly.
constexpr ToolButton kToolBar[] = {
    {2, 5, "Yapp Send", Action::key, key::f(5)},
    {25, 6, "Yapp Receive", Action::key, key::f(4)},
    {56, 7, "ASCII Send", Action::key, key::f(2)},
    {79, 8, "ASCII Receive", Action::key, key::f(1)},
    {102, 9, "ASCII Pause", Action::key, key::f(3)},
    {133, 10, "Edit File", Action::key, key::alt_letter('E')},
    {156, 11, "Run Script File", Action::key, key::alt_letter('G')},
    {179, 12, "Encode/Decode File", Action::key, key::alt_letter('U')},
    {210, 21, "Enter PMS Locally", Action::key, key::alt_letter('O')},
    {233, 1, "Directory Browser", Action::key, key::alt_letter('D')},
    {256, 13, "Connect Directory", Action::key, key::alt_letter('C')},
    {279, 4, "Locator Calculations", Action::locator},
    {302, 14, "Toggle Monitor Window", Action::key, key::alt_letter('M')},
    {325, 20, "Toggle Full/Split Screen", Action::key, key::alt_letter('Z')},
    {348, 15, "Send Date/Time", Action::key, key::alt_letter('T')},
    {371, 22, "Disconnect User", Action::disconnect},
    {402, 3, "Info Screen", Action::key, key::alt_letter('I')},
    {425, 2, "Help Screen", Action::help_file},
};

// Formats one long into a 48-byte buffer; snprintf truncates anything longer.
std::string formatted(const char* format, long value) {
    char text[48];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

}  // namespace

std::span<const MenuEntry> menu_bar() {
    return kMenuBar;
}

// Commands that have no menu item are checked before the menu tree is searched.
std::string_view help_text_of(int command) {
    for (const HelpOnly& extra : kHelpWithoutItem)
        if (extra.command == command) return extra.help;
    return help_in(kMenuBar, command);
}

// The switch runs before the range tests. kHelpScreen (15) and kLocator (19) lie inside the
// Alt-letter range, so Alt+H and Alt+L act at once instead of queuing their keys.
CommandAction command_action(int command) {
    switch (command) {
        case kSwitchTask:
            return CommandAction::select_task;
        case kHelpScreen:
            return CommandAction::help_file;
        case kLocator:
            return CommandAction::locator;
        case kStats:
            return CommandAction::stats_box;
        case kHelpIndex:
            return CommandAction::help_index;
        case kAbout:
            return CommandAction::about;
        default:
            break;
    }
    // kAsciiSend plus 6 covers commands 2 to 7, the ASCII and YAPP items. Any number outside every
    // range, such as 35, gives none.
    if (in_range(command, kAsciiSend, 6) || in_range(command, kAltA, 26) || command == kF10 ||
        in_range(command, kAltF1, 10) || in_range(command, kShiftF1, 10) ||
        in_range(command, kCtrlF1, 10) || in_range(command, kCtrlLeft, 4))
        return CommandAction::queue_key;
    return CommandAction::none;
}

std::int32_t command_key_code(int command) {
    // Only queue_key commands have a key code; every other command gives 0.
    if (command_action(command) != CommandAction::queue_key) return 0;
    switch (command) {
        case kAsciiSend:
            return key::f(2);
        case kAsciiCapture:
        case kAsciiClose:  // closing the capture is the same F1 that started it
            return key::f(1);
        case kAsciiPause:
            return key::f(3);
        case kYappReceive:
            return key::f(4);
        case kYappSend:
            return key::f(5);
        case kF10:
            return key::f(10);
        case kCtrlLeft:
            return key::kCtrlLeft;
        case kCtrlRight:
            return key::kCtrlRight;
        case kCtrlUp:
            return key::kCtrlUp;
        case kCtrlDown:
            return key::kCtrlDown;
        default:
            break;
    }
    // The letter is recovered from the command's offset: command 12 gives Alt+E.
    if (in_range(command, kAltA, 26))
        return key::alt_letter(static_cast<char>('A' + command - kAltA));
    if (in_range(command, kAltF1, 10)) return key::alt_f(command - kAltF1 + 1);
    if (in_range(command, kShiftF1, 10)) return key::shift_f(command - kShiftF1 + 1);
    // Every queue_key command not handled above is in the Ctrl+F range, so no further range test
    // is needed.
    return key::ctrl_f(command - kCtrlF1 + 1);
}

std::span<const Accelerator> accelerators() {
    // The table is built once, on the first call, by the static local initialisation.
    static const std::array<Accelerator, kAcceleratorCount> table = make_accelerators();
    return table;
}

// A linear search that returns the first chord matching the key, or 0 when none does.
int accelerator_command(std::int32_t key) {
    for (const Accelerator& accelerator : accelerators())
        if (accelerator.key == key) return accelerator.command;
    return 0;
}

std::span<const ToolButton> tool_bar() {
    return kToolBar;
}

// The tick counter comes first, then four handle lines whose counters are the literal 0L values.
std::string stats_box_text(long timer_count) {
    std::string text = formatted("Timer Count = %ld\n", timer_count);
    for (int handle = 0; handle < 4; ++handle) {
        char line[128];
        std::snprintf(line, sizeof line,
                      "Handle %d - Int Count = %ld, Good = %ld, Bad = %ld, Sent Packets = %ld\n",
                      handle, 0L, 0L, 0L, 0L);
        text += line;
    }
    return text;
}

std::string printer_panel_text(bool printer_echo_on) {
    // "Printer: ON " carries a trailing space, so both texts are 12 characters wide.
    return printer_echo_on ? "Printer: ON " : "Printer: OFF";
}

std::string spool_panel_text(SpoolState state, long bytes) {
    switch (state) {
        case SpoolState::capturing:
            // The count is right-aligned in six places; the sending form adds a trailing space
            // that the capturing form lacks.
            return formatted("Spool:%6ld", bytes);
        case SpoolState::sending:
            return formatted("Spool:%6ld ", bytes);
        case SpoolState::off:
            break;
    }
    return "Spool: OFF  ";
}

std::string retry_panel_text(int retries) {
    // The int widens to long for %ld and is padded to two digits: 3 gives "RET:03".
    return formatted("RET:%02ld", retries);
}

std::string ack_panel_text(int awaiting_acknowledgement) {
    return formatted("ACK:%02ld", awaiting_acknowledgement);
}

std::string tx_panel_text(int queued_for_transmission) {
    return formatted("TX:%02ld", queued_for_transmission);
}

std::string connected_panel_text(std::string_view callsign) {
    return "Connected To: " + std::string(callsign);
}

std::string clock_panel_text(std::time_t now, int bst_hours) {
    // The hour shown is local time less the given summer-time hours.
    const std::tm t = platform::local_time_less_bst(now, bst_hours);
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}

std::string_view insert_panel_text(bool insert_mode) {
    return insert_mode ? "INS" : "OVR";
}

std::string_view num_lock_panel_text(bool num_lock_on) {
    return num_lock_on ? "NUM" : "";
}

std::string_view caps_lock_panel_text(bool caps_lock_on) {
    return caps_lock_on ? "CAPS" : "";
}

std::string help_panel_text(
    std::optional<std::string_view> menu_item_help,
    std::optional<std::pair<std::string_view, std::string_view>> monitor_pair) {
    // A menu item's help wins over the monitored pair; with neither there is no text.
    if (menu_item_help) return std::string(*menu_item_help);
    if (!monitor_pair) return {};
    return "Monitoring " + std::string(monitor_pair->first) + " <> " +
           std::string(monitor_pair->second);
}

std::string command_name(int command) {
    for (const HelpOnly& extra : kHelpWithoutItem)
        if (extra.command == command) return std::string(extra.name);
    return name_in(kMenuBar, command, "");
}

std::string not_available_notice(int command) {
    // Still to come: the screens of the connects monitor and the connect status bar.
    static constexpr int kNotYet[] = {kMonitorConnects, kConnectStatusBar};
    // Only the commands listed above get a notice; every other command gives "".
    if (std::find(std::begin(kNotYet), std::end(kNotYet), command) == std::end(kNotYet)) return {};
    const std::string name = command_name(command);
    return name.empty() ? std::string() : name + ": not available yet";
}

std::string alt_key_summary() {
    // Two columns, so that the whole list fits the smallest screen the station shows.
    std::vector<std::string> entries;
    // Covers commands 8 to 33, which are Alt+A to Alt+Z. The letter is 'A' plus the command's
    // offset from kAltA, and letters without a name are left out.
    for (int command = command::kAltA; command <= command::kSplitScreen; ++command) {
        const std::string name = command_name(command);
        if (name.empty()) continue;
        entries.push_back("Alt-" + std::string(1, static_cast<char>('A' + (command - kAltA))) +
                          "  " + name);
    }
    std::size_t width = 0;
    for (const std::string& entry : entries) width = std::max(width, entry.size());
    // Rows are half the entry count rounded up, and the first half fills the left column. With 5
    // entries there are 3 rows; entries 3 and 4 go on the right, and row 2 has no partner and gets
    // no padding.
    const std::size_t rows = (entries.size() + 1) / 2;
    std::string text;
    for (std::size_t row = 0; row < rows; ++row) {
        std::string line = entries[row];
        if (row + rows < entries.size()) {
            // Pads the left entry to the longest entry plus four spaces, so the right column lines
            // up.
            line.resize(width + 4, ' ');
            line += entries[row + rows];
        }
        text += line + '\n';
    }
    return text + "\nF9  Menus     F12  Select Task\n";
}

}  // namespace korvax
