// The sysop's remote file commands (after "*"). Paths are resolved here, inside the station
// directory, by walking one folder at a time with openat() and O_NOFOLLOW: ".." stops at the
// top, and a symbolic link is never entered, so nothing outside the root is reached.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>

#include "platform/files.h"
#include "pms/file_areas.h"
#include "pms/message_store.h"
#include "pms/text.h"

namespace korvax::pms {

namespace {

// Sent for HELP; its lines end with CR alone, like the rest of the session's text.
constexpr std::string_view kHelp =
    "\r\rDOS Commands Available :\r\r"
    "*DIR  [path][mask]  list a folder (also *.)\r"
    "*TIME [h[:m[:s]]]   show or set the time\r"
    "*DATE [d[-m[-y]]]   show or set the date\r"
    "*CD   [path]        show or change the current folder\r"
    "*MD   path          make a folder\r"
    "*RD   path          remove an empty folder\r"
    "*TYPE file          show a text file\r"
    "*DEL  file          delete a file\r"
    "*REN  old new       rename or move a file\r"
    "*COPY old new       copy a file\r";

// A path below the root: its folder names, each neither empty, "." nor "..".
using Parts = std::vector<std::string>;

// Joins the parts with backslashes for display; no parts gives "", so the root shows as "C:\".
std::string shown(const Parts& parts) {
    std::string text;
    for (const std::string& part : parts) {
        if (!text.empty()) text += '\\';
        text += part;
    }
    return text;
}

// Both "/" and "\" separate, and empty pieces are dropped, so "\a//b\" gives {"a","b"}. Running up
// to start == size makes sure the last piece is taken.
Parts split(std::string_view path) {
    Parts parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) parts.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// The typed path against the session's current folder: a drive letter is dropped, a leading
// separator starts at the root, ".." never climbs above it. Nothing for a name holding a
// control character.
std::optional<Parts> resolve(Session& session, std::string_view typed) {
    // A drive prefix is dropped only after a letter, so "C:foo" becomes "foo" and is resolved
    // against the current folder.
    if (typed.size() >= 2 && typed[1] == ':' && std::isalpha(static_cast<unsigned char>(typed[0])))
        typed.remove_prefix(2);
    if (std::any_of(typed.begin(), typed.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 32 || c == 127; }))
        return std::nullopt;
    Parts parts;
    // A relative or empty path starts from the session's folder, so an empty path resolves to the
    // current folder itself.
    if (typed.empty() || (typed.front() != '/' && typed.front() != '\\'))
        parts = split(session.dos_folder());
    for (std::string& part : split(typed)) {
        if (part == ".") continue;
        // ".." at the root is ignored: from folder "a", "..\..\x" gives {"x"}.
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(std::move(part));
    }
    return parts;
}

// The folder of parts[0 .. count), opened through real folders only; -1 when it is not one.
int open_folder(const std::string& root, const Parts& parts, std::size_t count) {
    // Each step opens one name relative to the previous descriptor with O_DIRECTORY and
    // O_NOFOLLOW, so a link or a file anywhere on the way gives -1. Only one descriptor is held at
    // a time, and count 0 returns the root itself.
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (std::size_t i = 0; i < count && fd >= 0; ++i) {
        const int next =
            ::openat(fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(fd);
        fd = next;
    }
    return fd;
}

// The folder holding the last part, and that part's name.
struct Place {
    // Owned by the Place and closed when it goes out of scope.
    int folder = -1;
    std::string name;
    ~Place() {
        if (folder >= 0) ::close(folder);
    }
};
// An empty result, the root itself, is refused, so no command renames, deletes or creates the
// root. name is set even when opening the folder fails.
bool place(Session& session, std::string_view typed, Place& out) {
    const std::optional<Parts> parts = resolve(session, typed);
    if (!parts || parts->empty()) return false;
    out.folder = open_folder(session.store().config().home, *parts, parts->size() - 1);
    out.name = parts->back();
    return out.folder >= 0;
}

int open_file_in(const Place& at, int flags) {
    // O_NONBLOCK keeps a FIFO or device from blocking the open before the regular-file check; it
    // is cleared afterwards so reads block normally. O_NOFOLLOW refuses a link as the last part.
    const int fd =
        ::openat(at.folder, at.name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0) return -1;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// Only the first two blank-separated words count, and a missing word is empty: "a.txt  b.txt c"
// gives ("a.txt", "b.txt").
std::pair<std::string, std::string> two_words(std::string_view args) {
    args = trimmed(args);
    std::size_t end = 0;
    while (end < args.size() && !blank(args[end])) ++end;
    std::string first(args.substr(0, end));
    std::string_view rest = trimmed(args.substr(end));
    end = 0;
    while (end < rest.size() && !blank(rest[end])) ++end;
    return {first, std::string(rest.substr(0, end))};
}

// Interprets one typed command for the session; root_ is the station directory from which every
// path is opened.
class Dos {
  public:
    Dos(Session& session) : s_(session), root_(session.store().config().home) {}

    CommandOutcome run(std::string_view typed);

  private:
    void say(std::string_view text) { s_.send(text); }
    void dir(std::string_view args);
    void copy(std::string_view args);
    void del(std::string_view args);
    void md(std::string_view args);
    void ren(std::string_view args);
    void rd(std::string_view args);
    void type(std::string_view args);
    void time(std::string_view args);
    void date(std::string_view args);
    void cd(std::string_view args);
    std::tm now() const;
    bool set_clock(const std::tm& wanted);

    Session& s_;
    std::string root_;
};

CommandOutcome Dos::run(std::string_view typed) {
    s_.set_state(SessionState::DosCommands);
    typed = trimmed(typed);
    std::size_t end = 0;
    // The word is the run of leading letters, so "CD.." splits into "CD" and ".."; a leading "."
    // is a word by itself and lists like DIR.
    if (!typed.empty() && typed.front() == '.') {
        end = 1;
    } else {
        while (end < typed.size() && std::isalpha(static_cast<unsigned char>(typed[end]))) ++end;
    }
    std::string word(typed.substr(0, end));
    for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string_view args = trimmed(typed.substr(end));
    if (word == "DIR" || word == ".")
        dir(args);
    else if (word == "COPY")
        copy(args);
    else if (word == "DEL")
        del(args);
    else if (word == "MD")
        md(args);
    else if (word == "REN")
        ren(args);
    else if (word == "RD")
        rd(args);
    else if (word == "TYPE")
        type(args);
    else if (word == "HELP")
        say(kHelp);
    else if (word == "TIME")
        time(args);
    else if (word == "DATE")
        date(args);
    else if (word == "CD")
        cd(args);
    else
        say(format("\r\rUnrecognised DOS command '%s'\r", std::string(typed).c_str()));
    // LogOff when the link went away during the command's output.
    return s_.io().gone() ? CommandOutcome::LogOff : CommandOutcome::Continue;
}

void Dos::dir(std::string_view args) {
    std::optional<Parts> parts = resolve(s_, args);
    if (!parts) {
        say("\r\rSorry - File Unavailable\r");
        return;
    }
    std::string mask = "*.*";
    // The last part is a mask unless it names a folder.
    if (!parts->empty()) {
        // When the whole path opens as a folder, it is listed with "*.*". Otherwise its last part
        // is the mask, so "games\*.zip" lists games with the mask "*.zip".
        const int whole = open_folder(root_, *parts, parts->size());
        if (whole >= 0) {
            ::close(whole);
        } else {
            mask = parts->back();
            parts->pop_back();
        }
    }
    const int folder = open_folder(root_, *parts, parts->size());
    // The text path is for list_folder and free_bytes. An unreachable folder lists nothing but
    // still prints the header and the totals.
    std::string path = root_;
    for (const std::string& part : *parts) path += part + "/";
    if (folder >= 0) ::close(folder);
    const std::vector<FolderEntry> entries =
        folder >= 0 ? list_folder(path, mask, true) : std::vector<FolderEntry>{};
    if (s_.send(format("\rDirectory of C:\\%s\r\r", shown(*parts).c_str())) != SessionIo::kSent)
        return;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const FolderEntry& entry = entries[i];
        std::string text = entry.folder ? format("%-12s <DIR>    ", entry.name.c_str())
                                        : format("%-12s %8llu ", entry.name.c_str(),
                                                 static_cast<unsigned long long>(entry.size));
        if (!entry.folder) total += entry.size;
        std::tm when{};
        const std::time_t modified = entry.modified;
        ::localtime_r(&modified, &when);
        // 12-hour clock: hour 0 shows as 12am and hour 13 as 1pm.
        const int hour = when.tm_hour % 12 == 0 ? 12 : when.tm_hour % 12;
        text += format("%2d-%02d-%02d %2d:%02d%s", when.tm_mday, when.tm_mon + 1,
                       when.tm_year % 100, hour, when.tm_min, when.tm_hour < 12 ? "am" : "pm");
        // Two entries per line: each is padded to 39 characters, and an even index is followed by
        // a blank, an odd one by CR.
        if (s_.send(format("%-39s%c", text.c_str(), i % 2 == 0 ? ' ' : '\r')) != SessionIo::kSent)
            return;
    }
    // An odd count leaves the last line open, so it is ended here.
    if (entries.size() % 2 != 0 && s_.send("\r") != SessionIo::kSent) return;
    // Only files add to the total, which is shown in whole KiB rounded down.
    say(format("\rTotal %d file(s) in %6lluK, %8lluK free\r", static_cast<int>(entries.size()),
               static_cast<unsigned long long>(total / 1024),
               static_cast<unsigned long long>(free_bytes(path) / 1024)));
}

void Dos::copy(std::string_view args) {
    const auto [from, to] = two_words(args);
    if (from.empty() || to.empty()) {
        say("\r\rYou forgot to specify the filename(s) !!\r");
        return;
    }
    Place source;
    // The source is opened, and owned by `in`, before the destination is looked at.
    const int in_fd = place(s_, from, source) ? open_file_in(source, O_RDONLY) : -1;
    if (in_fd < 0) {
        say("\r\rSorry - Could Not Open Source File\r");
        return;
    }
    platform::FileDescriptor in(in_fd);
    Place target;
    if (!place(s_, to, target)) {
        say("\r\rSorry - Could Not Create Destination File\r");
        return;
    }
    struct stat existing {};
    // Looked at without following links: an existing link or folder is refused, and a regular file
    // needs a Y to be overwritten; any other answer cancels silently.
    if (::fstatat(target.folder, target.name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(existing.st_mode)) {
            say("\r\rSorry - Could Not Create Destination File\r");
            return;
        }
        if (s_.io().send_prompt(format("\r\rDestination File '%s' exists - Overwrite (Y/N) ?\r",
                                       to.c_str())) != SessionIo::kSent)
            return;
        std::string answer;
        if (s_.read_line(answer) != SessionIo::kLine) return;
        const std::string_view said = trimmed(answer);
        if (said.empty() || std::toupper(static_cast<unsigned char>(said.front())) != 'Y') return;
    }
    // The copy is made beside the destination and renamed over it when complete, so a failed
    // copy never leaves a half-written destination.
    const std::string temp = "." + target.name + ".copy";
    ::unlinkat(target.folder, temp.c_str(), 0);
    // O_EXCL after removing any stale copy, so only a fresh file is written; "notes.txt" is
    // written as ".notes.txt.copy" first.
    const int out_fd = ::openat(target.folder, temp.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out_fd < 0) {
        say("\r\rSorry - Could Not Create Destination File\r");
        return;
    }
    platform::FileDescriptor out(out_fd);
    bool ok = true;
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(in.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        // A read error fails the copy, while a zero read is the normal end.
        if (got < 0) ok = false;
        if (got <= 0) break;
        if (!platform::write_all(out.get(),
                                 std::string_view(buffer, static_cast<std::size_t>(got)))) {
            ok = false;
            break;
        }
    }
    // The && chain stops at the first failure, and fsync comes before the rename so the renamed
    // file holds the data. On any failure the temporary file is removed.
    ok = ok && ::fsync(out.get()) == 0 && out.close() &&
         ::renameat(target.folder, temp.c_str(), target.folder, target.name.c_str()) == 0;
    if (!ok) {
        ::unlinkat(target.folder, temp.c_str(), 0);
        say("\r\rSorry - Cannot Complete Copy\r");
        return;
    }
    say("\r\rFile Successfully Copied\r");
}

void Dos::del(std::string_view args) {
    if (args.empty()) {
        say("\r\rYou forgot to specify the file to delete !!\r");
        return;
    }
    Place at;
    struct stat info {};
    // Only the first word is used, and a folder is refused. A link is deleted itself, not what it
    // points to, because neither call follows it.
    const bool ok = place(s_, two_words(args).first, at) &&
                    ::fstatat(at.folder, at.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                    !S_ISDIR(info.st_mode) && ::unlinkat(at.folder, at.name.c_str(), 0) == 0;
    say(ok ? "\r\rFile Successfully Deleted\r" : "\r\rSorry - Could Not Delete File\r");
}

void Dos::md(std::string_view args) {
    if (args.empty()) {
        say("\r\rYou forgot to specify the directory to create !!\r");
        return;
    }
    Place at;
    // mkdirat fails when the name already exists; 0755 is further limited by the process umask.
    const bool ok =
        place(s_, two_words(args).first, at) && ::mkdirat(at.folder, at.name.c_str(), 0755) == 0;
    say(ok ? "\r\rDirectory Successfully Created\r" : "\r\rSorry - Could Not Create Directory\r");
}

void Dos::rd(std::string_view args) {
    if (args.empty()) {
        say("\r\rYou forgot to specify the directory to delete !!\r");
        return;
    }
    Place at;
    // AT_REMOVEDIR fails on a folder that is not empty and on anything that is not a folder.
    const bool ok = place(s_, two_words(args).first, at) &&
                    ::unlinkat(at.folder, at.name.c_str(), AT_REMOVEDIR) == 0;
    say(ok ? "\r\rDirectory Successfully Deleted\r" : "\r\rSorry - Could Not Delete Directory\r");
}

void Dos::ren(std::string_view args) {
    const auto [from, to] = two_words(args);
    if (from.empty() || to.empty()) {
        say("\r\rYou forgot to specify the file(s) to rename !!\r");
        return;
    }
    // The two names may lie in different folders. The target must not exist in any form, not even
    // as a link.
    Place source, target;
    struct stat existing {};
    // Renaming never replaces a file that is already there.
    const bool ok =
        place(s_, from, source) && place(s_, to, target) &&
        ::fstatat(target.folder, target.name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0 &&
        ::renameat(source.folder, source.name.c_str(), target.folder, target.name.c_str()) == 0;
    say(ok ? "\r\rFile Successfully Renamed\r" : "\r\rSorry - Could Not Rename File\r");
}

void Dos::type(std::string_view args) {
    Place at;
    const int fd =
        !args.empty() && place(s_, two_words(args).first, at) ? open_file_in(at, O_RDONLY) : -1;
    if (fd < 0) {
        say("\r\rSorry - File Unavailable\r");
        return;
    }
    platform::FileDescriptor file(fd);
    if (s_.send("\r\r") != SessionIo::kSent) return;
    std::string line;
    char buffer[4096];
    // after_cr swallows the LF that follows a CR, even across reads, so CR LF, LF and CR each end
    // exactly one line.
    bool after_cr = false;
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        for (ssize_t i = 0; i < got; ++i) {
            const char c = buffer[i];
            if (c == '\n' && after_cr) {
                after_cr = false;
                continue;
            }
            after_cr = c == '\r';
            const bool end = c == '\r' || c == '\n';
            if (!end) line.push_back(c);
            // Long lines are broken at 299 characters: a 650-character line goes out as 299, 299
            // and 52.
            if (!end && line.size() < 299) continue;
            if (s_.send(line + "\r") != SessionIo::kSent) return;
            line.clear();
        }
    }
    // A last line without an end is still shown.
    if (!line.empty()) s_.send(line + "\r");
}

std::tm Dos::now() const {
    // The wall clock minus bst_hours, shown in local time; set_clock adds the same hours back, so
    // showing and setting agree.
    const std::time_t at = s_.mailbox().clock.wall_time() -
                           static_cast<std::time_t>(s_.store().config().bst_hours) * 3600;
    std::tm when{};
    ::localtime_r(&at, &when);
    return when;
}

bool Dos::set_clock(const std::tm& wanted) {
    std::tm copy = wanted;
    // -1 lets mktime decide whether summer time applies.
    copy.tm_isdst = -1;
    const std::time_t local = std::mktime(&copy);
    if (local == -1) return false;
    const FileAreaOptions& options = file_area_options();
    // Fails when no clock-setting hook is configured.
    return options.set_clock &&
           options.set_clock(local +
                             static_cast<std::time_t>(s_.store().config().bst_hours) * 3600);
}

// Up to three numbers separated by `separator`; nothing when a field is not a number or out
// of its range.
std::optional<std::vector<int>> fields(std::string_view text, char separator) {
    // Each field must be 1 to 4 digits, so atoi cannot overflow. An empty field, including one
    // after a trailing separator as in "12:", refuses the whole text.
    std::vector<int> values;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view field = text.substr(start, end - start);
        if (field.empty() || field.size() > 4 ||
            !std::all_of(field.begin(), field.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        values.push_back(std::atoi(std::string(field).c_str()));
        start = end + 1;
    }
    if (values.size() > 3) return std::nullopt;
    return values;
}

void Dos::time(std::string_view args) {
    if (!args.empty()) {
        const std::optional<std::vector<int>> given = fields(two_words(args).first, ':');
        std::tm wanted = now();
        // Only upper limits are checked, since digit-only fields cannot be negative.
        const int limits[] = {23, 59, 59};
        bool valid = given.has_value();
        for (std::size_t i = 0; valid && i < given->size(); ++i) valid = (*given)[i] <= limits[i];
        // Fields that are not given keep their current values: "9" sets the hour to 9 and leaves
        // the minutes and seconds unchanged.
        if (valid) {
            wanted.tm_hour = (*given)[0];
            if (given->size() > 1) wanted.tm_min = (*given)[1];
            if (given->size() > 2) wanted.tm_sec = (*given)[2];
        }
        if (!valid || !set_clock(wanted)) say("\r\rSorry - Could Not Set Time\r");
    }
    // The time is shown whether or not it was set.
    const std::tm when = now();
    say(format("\r\rCurrent Time is %02d:%02d:%02d\r", when.tm_hour, when.tm_min, when.tm_sec));
}

void Dos::date(std::string_view args) {
    if (!args.empty()) {
        const std::optional<std::vector<int>> given = fields(two_words(args).first, '-');
        std::tm wanted = now();
        bool valid = given.has_value();
        if (valid) {
            wanted.tm_mday = (*given)[0];
            if (given->size() > 1) wanted.tm_mon = (*given)[1] - 1;
            if (given->size() > 2) {
                const int year = (*given)[2];
                // Two-digit years below 80 are 2000s and 80 to 99 are 1900s; other years are taken
                // as written. So 24 gives tm_year 124, 85 gives 85 and 1999 gives 99.
                wanted.tm_year = year < 100 ? (year < 80 ? year + 100 : year) : year - 1900;
            }
            // A day that does not exist in that month (31-02) is refused, not rolled over.
            std::tm check = wanted;
            check.tm_isdst = -1;
            // The month range is checked first. Comparing after mktime's normalisation catches any
            // day past the month's end, 99 included.
            valid = wanted.tm_mon >= 0 && wanted.tm_mon < 12 && wanted.tm_mday >= 1 &&
                    std::mktime(&check) != -1 && check.tm_mday == wanted.tm_mday &&
                    check.tm_mon == wanted.tm_mon;
        }
        if (!valid || !set_clock(wanted)) say("\r\rSorry - Could Not Set Date\r");
    }
    const std::tm when = now();
    say(format("\r\rCurrent Date is %02d-%02d-%02d\r", when.tm_mday, when.tm_mon + 1,
               when.tm_year % 100));
}

void Dos::cd(std::string_view args) {
    if (args.empty()) {
        // With no argument, the current folder is shown.
        say(format("\r\rCurrent Directory is C:\\%s\r", shown(split(s_.dos_folder())).c_str()));
        return;
    }
    const std::optional<Parts> parts = resolve(s_, two_words(args).first);
    // Only a real folder, reached without links, becomes the current folder.
    const int folder = parts ? open_folder(root_, *parts, parts->size()) : -1;
    if (folder < 0) {
        say("\r\rSorry - Could Not Change Directory\r");
        return;
    }
    ::close(folder);
    std::string relative;
    // Stored with "/" separators and no leading one, the form that resolve splits again; empty
    // means the root.
    for (const std::string& part : *parts) relative += (relative.empty() ? "" : "/") + part;
    s_.dos_folder() = relative;
    say(format("\r\rCurrent Directory set to C:\\%s\r", shown(*parts).c_str()));
}

}  // namespace

// A fresh Dos for each command; nothing is kept between commands except the session's dos_folder.
CommandOutcome run_dos_command(Session& session, const std::string& typed) {
    Dos dos(session);
    return dos.run(typed);
}

}  // namespace korvax::pms
