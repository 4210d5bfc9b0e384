// The station's unattended scripts: the timetable of tnc.tim, whose lines "HH:MM name" start a
// script of the script folder at that time of day, and the queue of scripts waiting for the
// last terminal channel to be free (timed ones and the mail collections the monitor asks for).
#pragma once

#include <cstddef>
#include <ctime>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvax::terminal {

// A script name from a file or the air: letters, digits, ".", "-" and "_", not starting with
// ".", up to 64 characters; nothing that could leave the script folder.
bool is_safe_script_name(std::string_view name);

struct TimedLine {
    int minute_of_day = 0;  // hour * 60 + minute
    std::string script;
};

struct Timetable {
    std::vector<TimedLine> lines;      // in the file's order
    std::vector<std::string> refused;  // one text per line that was skipped, for the sysop
};

// Reads the text of tnc.tim: "%02d:%02d %s" per line, CR LF, LF or CR ends, empty lines and
// comment lines (";" first) skipped. A line whose time cannot be (25:00, 12:61), that does not
// parse or whose name is not a safe script name is skipped and described in `refused`.
Timetable parse_timetable(std::string_view text);

// Decides which timed lines are due. Times are seconds of the station's clock (local time
// less the BST hours, as seconds since the epoch of that shifted clock). Every line fires at
// most once for each time of day it names: a check that comes late (a busy or suspended
// machine) fires what was missed since the previous check, once, in order of time.
class TimedEventClock {
  public:
    // Looks at the file `path` (re-read when it changed, at most once per call) and returns
    // the scripts due since the last call, oldest first. `now` is the station's clock as
    // above. The first call only notes the time: lines earlier than the start never fire.
    std::vector<std::string> due(const std::string& path, std::time_t now);
    // Texts about lines skipped in the file since the last call; emptied by the call.
    std::vector<std::string> take_refused();
    bool has_table() const { return !table_.lines.empty(); }

  private:
    void reload(const std::string& path);

    Timetable table_;
    std::optional<std::time_t> last_check_;
    // What the file was when it was last read: reread only when one of them changes.
    std::time_t file_mtime_ = 0;
    long long file_mtime_ns_ = -1;
    long long file_size_ = -1;
    unsigned long long file_inode_ = 0;
    std::vector<std::string> refused_;
};

// `wall` (seconds since the epoch) as the station's clock for the timetable: local time less
// `bst_hours`, counted in seconds from a local midnight.
std::time_t station_clock_seconds(std::time_t wall, int bst_hours);

// The longest wait a late check makes up for: a clock that jumped by more (set by hand, a
// machine off for days) starts afresh instead of firing a day's lines at once.
inline constexpr std::time_t kLongestCatchUp = 6 * 3600;

enum class StationEventKind { mail_collection, timed_script };

struct StationEvent {
    StationEventKind kind = StationEventKind::timed_script;
    std::string name;  // the callsign (mail collection) or the script's name (timed)
};

// The scripts waiting for the last terminal channel, oldest first. Bounded; one event per
// mail-collection callsign at a time; names that could leave the script folder are refused.
class StationEvents {
  public:
    static constexpr std::size_t kLimit = 32;
    // False when the event was refused (bad name, already waiting, list full).
    bool add(StationEventKind kind, std::string_view name);
    std::optional<StationEvent> take();
    std::size_t size() const { return events_.size(); }

  private:
    std::deque<StationEvent> events_;
};

// The file an event runs, below the station directory `home` (ending with "/"):
// script/<CALL>.mai for a mail collection, script/<name> for a timed script.
std::string station_event_path(const std::string& home, const StationEvent& event);
// The screen line for an event whose file does not open:
// "error : cannot open mail snatch file '<PATH IN UPPER CASE>'" or "... timed script file ...".
std::string station_event_missing_text(const StationEvent& event, const std::string& path);

}  // namespace korvax::terminal
