/*
 * Reads the tnc.tim timetable, decides when its scripts are due, and queues the station's
 * unattended scripts. due calls reload, which reads and parses the file again only when its stat
 * changes. due then walks whole days from the previous check to now and returns each line's
 * instants in between, oldest first. Texts about skipped lines collect in refused_ until
 * take_refused hands them over. StationEvents is a bounded FIFO of checked names, which
 * station_event_path turns into files under the script folder.
 */
#include "terminal/timed_events.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>

#include "monitor/file_call.h"
#include "platform/files.h"

namespace korvax::terminal {
namespace {

constexpr std::size_t kScriptNameMax = 64;
// A timetable is a handful of lines; a file far larger is not one, and is not read whole.
constexpr std::size_t kTimetableBytesMax = 64 * 1024;
constexpr std::size_t kRefusedLineShown = 40;
constexpr std::time_t kSecondsPerDay = 86400;

bool digit(char c) {
    return c >= '0' && c <= '9';
}

// One or two digits, as "%02d" reads them.
std::optional<int> two_digits(std::string_view text, std::size_t& at) {
    if (at >= text.size() || !digit(text[at])) return std::nullopt;
    int value = text[at++] - '0';
    if (at < text.size() && digit(text[at])) value = value * 10 + (text[at++] - '0');
    return value;
}

// Keeps at most kRefusedLineShown characters and shows each unprintable byte as '?', so the
// refusal text for a binary line stays one short screen line.
std::string shown(std::string_view line) {
    std::string text;
    for (char c : line.substr(0, kRefusedLineShown))
        text.push_back(std::isprint(static_cast<unsigned char>(c)) ? c : '?');
    return text;
}

// Opens without following a final symlink and without blocking, and reads only when fstat shows a
// regular file. Reading stops once the text holds at least kTimetableBytesMax bytes, and a read
// error ends the text early. The stat stays in `info` for the caller's change check.
std::optional<std::string> read_small_file(const std::string& path, struct stat& info) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::string text;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
            if (text.size() >= kTimetableBytesMax) break;
        }
    }
    ::close(fd);
    if (!S_ISREG(info.st_mode)) return std::nullopt;
    return text;
}

}  // namespace

// Adds the zone's offset from UTC for that instant, daylight saving included, and subtracts
// bst_hours. A wall time of 12:00 UTC with an offset of +3600 and bst_hours 1 gives a value whose
// time of day is 12:00.
std::time_t station_clock_seconds(std::time_t wall, int bst_hours) {
    std::tm local{};
    ::localtime_r(&wall, &local);
    return wall + local.tm_gmtoff - static_cast<std::time_t>(bst_hours) * 3600;
}

bool is_safe_script_name(std::string_view name) {
    // A leading '.' rules out "." and ".." and hidden names, and '/' never passes the character
    // test below.
    if (name.empty() || name.size() > kScriptNameMax || name.front() == '.') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
    });
}

Timetable parse_timetable(std::string_view text) {
    Timetable table;
    int number = 0;
    // number counts every line the split yields, blank and comment lines included, so a refusal
    // names the line as it stands in the file.
    for (std::string_view line : platform::split_text_lines(text)) {
        ++number;
        const std::size_t first = line.find_first_not_of(" \t");
        // The sample timetable explains itself in comment lines.
        if (first == std::string_view::npos || line[first] == ';') continue;
        auto refuse = [&](const char* why) {
            table.refused.push_back("tnc.tim line " + std::to_string(number) + " skipped (" + why +
                                    "): " + shown(line));
        };
        std::size_t at = 0;
        const std::optional<int> hour = two_digits(line, at);
        if (!hour || at >= line.size() || line[at] != ':') {
            refuse("not HH:MM name");
            continue;
        }
        ++at;
        const std::optional<int> minute = two_digits(line, at);
        // Exactly one space must follow the minute: "7:5 x" passes as 07:05, but "07:05" followed
        // by a tab is refused.
        if (!minute || at >= line.size() || line[at] != ' ') {
            refuse("not HH:MM name");
            continue;
        }
        if (*hour > 23 || *minute > 59) {
            refuse("no such time of day");
            continue;
        }
        // Only the first word after the blanks is the name, and the rest of the line is ignored.
        // An all-blank remainder leaves the name empty, which the check below refuses.
        std::string_view name = line.substr(at);
        name.remove_prefix(std::min(name.find_first_not_of(" \t"), name.size()));
        name = name.substr(0, name.find_first_of(" \t"));
        if (!is_safe_script_name(name)) {
            refuse("not a script name");
            continue;
        }
        // For example, 13:45 is stored as minute 825.
        table.lines.push_back({*hour * 60 + *minute, std::string(name)});
    }
    return table;
}

void TimedEventClock::reload(const std::string& path) {
    struct stat info {};
    // When stat fails, the table is cleared without a refusal text. file_size_ and file_mtime_ns_
    // at -1 make any file that appears later look changed, so it is read.
    if (::stat(path.c_str(), &info) != 0) {
        // No file: timed events are off until one appears.
        table_ = {};
        file_size_ = -1;
        file_mtime_ns_ = -1;
        return;
    }
    // When seconds, nanoseconds, size and inode all match, the file is taken as unchanged and is
    // neither read nor parsed again.
    if (info.st_mtim.tv_sec == file_mtime_ && info.st_mtim.tv_nsec == file_mtime_ns_ &&
        info.st_size == file_size_ && info.st_ino == file_inode_)
        return;
    const std::optional<std::string> text = read_small_file(path, info);
    // The stat is stored even when reading fails, so an unreadable file is reported once rather
    // than on every call, until it changes.
    file_mtime_ = info.st_mtim.tv_sec;
    file_mtime_ns_ = info.st_mtim.tv_nsec;
    file_size_ = info.st_size;
    file_inode_ = info.st_ino;
    if (!text) {
        table_ = {};
        refused_.push_back("tnc.tim is not a readable file: timed events are off");
        return;
    }
    table_ = parse_timetable(*text);
    // refused_ keeps growing across reloads until take_refused empties it.
    for (std::string& refused : table_.refused) refused_.push_back(std::move(refused));
    table_.refused.clear();
}

std::vector<std::string> TimedEventClock::due(const std::string& path, std::time_t now) {
    reload(path);
    std::vector<std::string> scripts;
    // With no earlier check, a clock that went back, or a gap over kLongestCatchUp, only the time
    // is noted. A last check at 10:00 and now at 17:00 fires nothing, not even the lines between
    // them.
    const bool fresh_start =
        !last_check_ || now < *last_check_ || now - *last_check_ > kLongestCatchUp;
    if (fresh_start) {
        last_check_ = now;
        return scripts;
    }
    // Each line's instants in (last check, now], walking the days the interval touches.
    struct Due {
        std::time_t at;
        std::size_t line;
    };
    std::vector<Due> found;
    // Days start at multiples of 86400 on the station clock. With a last check at 23:58 on day D
    // and now at 00:03 on day D+1, a 00:00 line fires only at D+1's midnight.
    const std::time_t first_day = (*last_check_ / kSecondsPerDay) * kSecondsPerDay;
    for (std::time_t day = first_day; day <= now; day += kSecondsPerDay) {
        for (std::size_t i = 0; i < table_.lines.size(); ++i) {
            const std::time_t at = day + table_.lines[i].minute_of_day * 60;
            if (at > *last_check_ && at <= now) found.push_back({at, i});
        }
    }
    // A stable sort keeps file order for lines due at the same instant, and two identical lines
    // both fire.
    std::stable_sort(found.begin(), found.end(),
                     [](const Due& a, const Due& b) { return a.at < b.at; });
    for (const Due& d : found) scripts.push_back(table_.lines[d.line].script);
    last_check_ = now;
    return scripts;
}

std::vector<std::string> TimedEventClock::take_refused() {
    std::vector<std::string> out;
    out.swap(refused_);
    return out;
}

bool StationEvents::add(StationEventKind kind, std::string_view name) {
    const bool safe = kind == StationEventKind::mail_collection ? monitor::is_file_safe_call(name)
                                                                : is_safe_script_name(name);
    // Mail collections are checked with the monitor's callsign rule and timed scripts with the
    // script-name rule. Only mail collections are refused as duplicates, so the same timed script
    // may wait twice.
    if (!safe || events_.size() >= kLimit) return false;
    if (kind == StationEventKind::mail_collection &&
        std::any_of(events_.begin(), events_.end(),
                    [&](const StationEvent& e) { return e.kind == kind && e.name == name; }))
        return false;
    events_.push_back({kind, std::string(name)});
    return true;
}

std::optional<StationEvent> StationEvents::take() {
    if (events_.empty()) return std::nullopt;
    StationEvent event = std::move(events_.front());
    events_.pop_front();
    return event;
}

std::string station_event_path(const std::string& home, const StationEvent& event) {
    // Plain concatenation, so `home` must already end with '/'.
    if (event.kind == StationEventKind::mail_collection)
        return home + "script/" + event.name + ".mai";
    return home + "script/" + event.name;
}

std::string station_event_missing_text(const StationEvent& event, const std::string& path) {
    std::string upper = path;
    // The whole path is upper-cased, home directory included.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return std::string(event.kind == StationEventKind::mail_collection
                           ? "error : cannot open mail snatch file '"
                           : "error : cannot open timed script file '") +
           upper + "'";
}

}  // namespace korvax::terminal
