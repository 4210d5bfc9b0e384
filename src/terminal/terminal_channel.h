// The sysop's terminal channel: a task that works its channel as a host computer works a TNC.
// What arrives on the channel (link data and the TNC's own answers and reports) scrolls in the
// received-text window and into the history; what the sysop types is edited on an input line
// and written to the channel a line at a time. Around that: capture to a file, ASCII upload,
// printer echo, replay of a file as received text, the scroll-back viewer, dumps, function-key
// texts and the hot keys.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "terminal/script.h"

namespace korvax {

// A terminal channel's state that the rest of the station shows (status panels, clock); its
// task's GDATA->tdata points here while the task runs.
struct TData {
    bool full_screen = false;
    bool printer_echo = false;
    bool capture_on = false;
    bool capture_paused = false;
    long capture_bytes = 0;
    bool sending = false;
    long send_remaining = 0;
    bool connect_timer = false;
    std::time_t connected_at = 0;
    std::string remote_call;  // noted from the last connect report, up to 10 characters
    std::string status_text;  // the rest of that report, 62 characters
};

}  // namespace korvax

namespace korvax::terminal {

// The terminal's screen and keyboard lent to a service the sysop runs at the keyboard (the
// mailbox entered locally): its text shows as received text, its keys come from the terminal's
// keyboard source.
class TerminalConsole {
  public:
    virtual ~TerminalConsole() = default;
    // Shows text as if it had been received (a CR ends a line).
    virtual void show(std::string_view text) = 0;
    // The next key, or 0 when there is none yet; never waits.
    virtual std::int32_t key() = 0;
};

struct FunctionKeyText {
    std::string shift_text, shift_help, ctrl_text, ctrl_help;
};

struct TerminalSettings {
    std::string home;   // the station directory, ending with "/"
    int tnc_size = 11;  // rows of received text in split screen
    int mon_size = 5;   // rows of the monitor window
    bool justify = true;
    int bst_hours = 0;
    std::array<FunctionKeyText, 10> function_keys;
    std::string password_table;  // 64 characters, row by row of 8
    std::string sysop_password;
    int last_channel = 0;        // the last terminal channel checks for unread mail
    std::string startup_script;  // named on the command line; empty: script/tncinit.<channel>
};

// What the terminal asks of the station around it. Every member may be empty.
struct TerminalServices {
    // Plays a sound event of section [Sounds] ("ConnectTNC", "DisconnectTNC", "NewMail").
    std::function<void(const std::string& event)> play_sound;
    // Alt-X: true when the sysop confirmed that the program ends.
    std::function<bool()> confirm_exit;
    // Ctrl-End: the channel's TNC goes to command mode.
    std::function<void()> command_mode;
    // Alt-R: asks the home mailbox on this port to repeat its broadcasts.
    std::function<void(int port)> fbb_resync;
    // True when the sysop has unread mail (the last terminal channel asks at its start).
    std::function<bool()> unread_mail;
    // A key whose function lives outside the terminal (the mailbox, the coders, the locator,
    // the information box, YAPP, the bulletin list).
    std::function<void(std::int32_t key)> station_key;
    // Alt-O: the mailbox entered at the keyboard, on this terminal's screen. Empty: Alt-O goes
    // to station_key.
    std::function<void(TerminalConsole& console)> local_mailbox;
    // Page Down: the home mailbox's bulletin listing ("" when there is none), and the fetch of
    // the lines marked in it (their positions, oldest first) over this channel's link.
    std::function<std::string()> bulletin_listing;
    std::function<void(TerminalConsole& console, const std::vector<std::uint64_t>& positions)>
        grab_bulletins;
    // The TNC's command character, which an upload must never type.
    std::function<std::uint8_t()> command_character;
    // Changes the windows this task shows (split and full screen, the monitor): while it is in
    // front, its windows are taken off the screen, `change` runs, and they are shown again.
    std::function<void(const std::function<void()>& change)> rearrange;
    // What the channel's scripts ask of the mailbox.
    ScriptServices script;
    // The last terminal channel's source of mail collections: the callsign of a station the
    // monitor heard announce mail for the sysop, oldest first; nullopt when none waits.
    std::function<std::optional<std::string>()> take_mail_event;
};

// The switches every terminal channel shares.
struct StationSwitches {
    bool sounds_on = true;
    bool sysop_available = true;
    bool mail_waiting = false;
};
StationSwitches& station_switches();

// The terminal channel task's body: runs on the current task's channel until the program ends.
void run_terminal_channel(const TerminalSettings& settings, const TerminalServices& services);

// "%02d-%3s-%02d  %02d:%02d:%02d^M" of Alt-T.
std::string date_time_text(const std::tm& local);
// The clock line while connected: "%02ld:%02ld:%02ld" of the time since the connect.
std::string connect_timer_text(long seconds);

}  // namespace korvax::terminal
