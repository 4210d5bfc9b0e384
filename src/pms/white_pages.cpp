#include "pms/white_pages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "ax25/callsign.h"
#include "platform/files.h"
#include "pms/durable_file.h"

namespace korvax::pms {

namespace {

// Indexed by std::tm::tm_mon (0 = January) for the wp.log stamps.
constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Routing lines sit at the head of a message; a head this long is not a message's.
constexpr std::size_t kMaxMessageHead = 64 * 1024;

// ASCII letters and digits only, so the outcome does not depend on the locale.
bool is_alnum(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Only ASCII lower-case letters change; every other byte passes through unchanged.
char upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Skips spaces only; a leading tab is not skipped.
std::string_view skip_blanks(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    return text;
}

// Up to the first blank; the line-reading of the mailbox leaves no other separator in a line.
std::string_view cut_at_blank(std::string_view text) {
    std::size_t end = text.find_first_of(" \t\r\n");
    return end == std::string_view::npos ? text : text.substr(0, end);
}

// The first blank-separated word, e.g. "  AB1 XY" gives "AB1".
std::string_view first_word(std::string_view text) {
    return cut_at_blank(skip_blanks(text));
}

// The text after the first word, with its leading blanks kept: "  AB1 XY" gives " XY".
std::string_view after_first_word(std::string_view text) {
    text = skip_blanks(text);
    return text.substr(cut_at_blank(text).size());
}

// A fixed-width field read up to its first NUL, or to its full width if there is none.
std::string field_text(std::string_view field) {
    std::size_t end = field.find('\0');
    return std::string(end == std::string_view::npos ? field : field.substr(0, end));
}

// Reads at most limit bytes; true on end of file or once the limit is reached. out is cleared
// first, so a file that cannot be opened leaves it empty and errno tells why.
bool read_file(const std::string& path, std::string& out, std::size_t limit) {
    out.clear();
    platform::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return false;
    char buffer[8192];
    // Each read asks for no more than the room left, so out never grows past limit.
    while (out.size() < limit) {
        ssize_t got = ::read(file.get(), buffer, std::min(sizeof buffer, limit - out.size()));
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) break;
        out.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
}

// The single ordering used by every sort and lower_bound here: byte-wise std::string comparison of
// callsigns.
bool callsign_less(const WpRecord& a, const WpRecord& b) {
    return a.callsign < b.callsign;
}

// printf-style formatting with one or two %s arguments. A format with one %s ignores the second
// argument.
std::string format_text(const char* format, std::string_view a, std::string_view b = {}) {
    std::string first(a), second(b);
    // The first pass writes nothing and only measures the output length.
    int size = std::snprintf(nullptr, 0, format, first.c_str(), second.c_str());
    if (size < 0) return {};
    // One extra byte holds the NUL that snprintf writes, and it is cut off again by the resize
    // below.
    std::string out(static_cast<std::size_t>(size) + 1, '\0');
    std::snprintf(out.data(), out.size(), format, first.c_str(), second.c_str());
    out.resize(static_cast<std::size_t>(size));
    return out;
}

}  // namespace

// Both fields start zero-filled and are cut to one byte short of their width, so each always ends
// with a NUL: the callsign at offset 0, the home BBS at kWpCallsignField.
std::string encode_wp_record(const WpRecord& record) {
    std::string bytes(kWpRecordSize, '\0');
    std::memcpy(bytes.data(), record.callsign.data(),
                std::min(record.callsign.size(), kWpMaxCallsign));
    std::memcpy(bytes.data() + kWpCallsignField, record.home_bbs.data(),
                std::min(record.home_bbs.size(), kWpMaxHomeBbs));
    return bytes;
}

// Input shorter than a record gives an empty record.
WpRecord decode_wp_record(std::string_view bytes) {
    WpRecord record;
    if (bytes.size() < kWpRecordSize) return record;
    // A field that lost its NUL still stops one short of its end, as the writer leaves it.
    record.callsign = field_text(bytes.substr(0, kWpMaxCallsign));
    record.home_bbs = field_text(bytes.substr(kWpCallsignField, kWpMaxHomeBbs));
    return record;
}

// A '-' means an SSID, which is rejected instead of stripped, so "AB1-2" gives nothing rather than
// "AB1".
std::optional<std::string> clean_wp_callsign(std::string_view text) {
    if (text.find('-') != std::string_view::npos || !ax25::plausible_callsign(text))
        return std::nullopt;
    std::string out;
    for (char c : text) out += upper(c);
    return out;
}

namespace {

// The start of a callsign that a listing asks for: letters and digits, up to 6.
std::optional<std::string> clean_wp_prefix(std::string_view text) {
    // A prefix longer than a callsign cannot match any record, so it is rejected.
    if (text.empty() || text.size() > kWpMaxCallsign) return std::nullopt;
    std::string out;
    for (char c : text) {
        if (!is_alnum(c)) return std::nullopt;
        out += upper(c);
    }
    return out;
}

}  // namespace

// Trailing dots are removed before the checks, so "ab.cd." becomes "AB.CD", and the 30-character
// limit applies to the text after trimming.
std::optional<std::string> clean_wp_home_bbs(std::string_view text) {
    while (!text.empty() && text.back() == '.') text.remove_suffix(1);
    if (text.empty() || text.size() > kWpMaxHomeBbs || !is_alnum(text.front())) {
        return std::nullopt;
    }
    std::string out;
    for (char c : text) {
        if (!is_alnum(c) && c != '.' && c != '#' && c != '-' && c != '_') return std::nullopt;
        out += upper(c);
    }
    return out;
}

std::string routing_home_bbs(std::string_view message_text) {
    // Everything from the first Ctrl-Z on is ignored.
    std::size_t ctrl_z = message_text.find('\x1a');
    if (ctrl_z != std::string_view::npos) message_text = message_text.substr(0, ctrl_z);

    // last ends up as the last line of the leading run of "R:" lines and before_last as the line
    // before it; the flags tell an empty view apart from a missing line.
    std::string_view last, before_last;
    bool have_last = false, have_before = false;
    while (!message_text.empty()) {
        std::size_t end = message_text.find('\n');
        std::string_view line = message_text.substr(0, end);
        message_text =
            end == std::string_view::npos ? std::string_view{} : message_text.substr(end + 1);
        // The run ends at the first line that does not begin with "R:", so routing lines after the
        // body are never read.
        if (line.substr(0, 2) != "R:") break;
        before_last = last;
        have_before = have_last;
        last = line;
        have_last = true;
    }
    if (!have_last) return {};

    // The address is the word after the first '@', with an optional ':' skipped. In "R:x @:ONE.TWO
    // z" that is "ONE.TWO"; a trailing CR is cut off with the word.
    auto address = [](std::string_view line) -> std::string_view {
        std::size_t at = line.find('@');
        if (at == std::string_view::npos) return {};
        line.remove_prefix(at + 1);
        if (!line.empty() && line.front() == ':') line.remove_prefix(1);
        return cut_at_blank(line);
    };
    std::string_view bbs = address(last);
    // When the last line's address ends in a dot, the line before it is used. If there is no line
    // before it, the dotted address is returned as it stands.
    if (!bbs.empty() && bbs.back() == '.' && have_before) bbs = address(before_last);
    return std::string(bbs);
}

WhitePages::WhitePages(WhitePagesSettings settings) : settings_(std::move(settings)) {}

// settings_.home must end with "/", because the paths are joined without adding a separator.
std::string WhitePages::data_path() const {
    return settings_.home + "pms/wp.dat";
}
std::string WhitePages::log_path() const {
    return settings_.home + "pms/wp.log";
}
std::string WhitePages::temp_path() const {
    return settings_.home + "pms/wp.tmp";
}

// Without a report callback, start-up repairs are made but nobody is told about them.
void WhitePages::tell(const std::string& text) const {
    if (settings_.report) settings_.report(text);
}

std::optional<std::vector<WpRecord>> WhitePages::load() const {
    std::string bytes;
    // No size limit is applied here: static_cast<std::size_t>(-1) is the largest size_t.
    if (!read_file(data_path(), bytes, static_cast<std::size_t>(-1))) {
        // errno still holds the open failure at this point, and read_file clears bytes, so a
        // missing file counts as an empty store while any other failure gives nullopt.
        if (errno == ENOENT) return std::vector<WpRecord>{};
        return std::nullopt;
    }
    std::vector<WpRecord> records;
    // Integer division drops a partial tail, e.g. 80 bytes hold 2 records of 38 and 4 stray bytes.
    records.reserve(bytes.size() / kWpRecordSize);
    // A tail shorter than a record is no record.
    for (std::size_t at = 0; at + kWpRecordSize <= bytes.size(); at += kWpRecordSize) {
        records.push_back(decode_wp_record(std::string_view(bytes).substr(at, kWpRecordSize)));
    }
    return records;
}

// Writes the whole store to wp.tmp, forces it to disk, closes it, then renames it over wp.dat.
// Because the rename is the last step, wp.dat is never seen half written.
bool WhitePages::save(const std::vector<WpRecord>& records) const {
    std::string bytes;
    bytes.reserve(records.size() * kWpRecordSize);
    for (const WpRecord& record : records) bytes += encode_wp_record(record);

    const std::string temp = temp_path();
    platform::FileDescriptor file(
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!file.valid()) return false;
    // The && chain stops at the first step that fails, and the rename happens only after the data
    // has been synced and the descriptor closed.
    bool ok = platform::write_all(file.get(), bytes) && ::fsync(file.get()) == 0 && file.close() &&
              ::rename(temp.c_str(), data_path().c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    // Syncing the parent directory makes the rename itself persist across a crash. Its result is
    // not checked, and save still returns true.
    sync_directory(parent_directory(data_path()));
    return true;
}

// Appends one "Added" line to wp.log, with the time stamp shifted back by bst_hours.
void WhitePages::log_added(const WpRecord& record) const {
    std::time_t now = settings_.clock ? settings_.clock->wall_time() : std::time(nullptr);
    // The stamp is taken from now minus bst_hours hours, e.g. bst_hours 1 takes 3600 seconds off.
    std::time_t shifted = now - static_cast<std::time_t>(settings_.bst_hours) * 3600;
    std::tm local{};
    localtime_r(&shifted, &local);
    // Guards the kMonthNames index so an out-of-range tm_mon can never read outside the array.
    int month = (local.tm_mon >= 0 && local.tm_mon < 12) ? local.tm_mon : 0;
    char stamp[48];
    // Produces "dd-Mon-yy hh:mm : ", where the year is reduced to its last two digits with % 100.
    std::snprintf(stamp, sizeof stamp, "%02d-%3s-%02d %02d:%02d : ", local.tm_mday,
                  kMonthNames[month], (local.tm_year + 1900) % 100, local.tm_hour, local.tm_min);
    std::string line = stamp;
    line += format_text("Added %-6s @ %s\r\n", record.callsign, record.home_bbs);

    platform::FileDescriptor file(
        ::open(log_path().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
    // The log is a record of what happened; failing to write it must not undo the store.
    if (file.valid()) platform::write_all(file.get(), line);
}

// Each of the three repairs is independent: a failure sets ok to false, but the later checks still
// run, except that a wp.dat that cannot be read ends start-up at once.
bool WhitePages::start_up() {
    bool ok = true;
    const std::string temp = temp_path();
    // A wp.tmp left behind only means a save never reached its rename; wp.dat still holds the last
    // complete state.
    if (::access(temp.c_str(), F_OK) == 0) {
        if (::unlink(temp.c_str()) == 0) {
            tell("White pages: removed " + temp + " left by an interrupted update");
        } else {
            ok = false;
        }
    }

    struct stat info {};
    if (::stat(data_path().c_str(), &info) != 0) return ok;
    auto size = static_cast<std::size_t>(info.st_size);
    // A stat failure returned earlier, so a missing wp.dat needs no repair.
    if (size % kWpRecordSize != 0) {
        // Rounds down to whole records, e.g. 80 bytes become 76, two records.
        std::size_t whole = size - size % kWpRecordSize;
        if (::truncate(data_path().c_str(), static_cast<off_t>(whole)) == 0) {
            tell("White pages: " + data_path() + " cut back from " + std::to_string(size) + " to " +
                 std::to_string(whole) + " bytes");
        } else {
            ok = false;
        }
    }

    // Lookups search by halves, which only works on a file in order without repeats.
    std::optional<std::vector<WpRecord>> records = load();
    if (!records) return false;
    // Finds any neighbouring pair that is not strictly increasing, which catches both wrong order
    // and a repeated callsign.
    bool in_order = std::adjacent_find(records->begin(), records->end(),
                                       [](const WpRecord& a, const WpRecord& b) {
                                           return !(a.callsign < b.callsign);
                                       }) == records->end();
    if (!in_order) {
        // The stable sort keeps records with the same callsign in file order, and unique then
        // keeps the first of each run, which is the one that came earliest in the file.
        std::stable_sort(records->begin(), records->end(), callsign_less);
        records->erase(std::unique(records->begin(), records->end(),
                                   [](const WpRecord& a, const WpRecord& b) {
                                       return a.callsign == b.callsign;
                                   }),
                       records->end());
        if (save(*records)) {
            tell("White pages: " + data_path() + " was out of order and has been sorted");
        } else {
            ok = false;
        }
    }
    return ok;
}

// Searches the sorted vector by halves on the cleaned callsign, so lower case input finds an upper
// case record; text that fails cleaning or a file that cannot be read gives nothing.
std::optional<WpRecord> WhitePages::lookup(std::string_view callsign) const {
    std::optional<std::string> call = clean_wp_callsign(callsign);
    if (!call) return std::nullopt;
    std::optional<std::vector<WpRecord>> records = load();
    if (!records) return std::nullopt;
    WpRecord key{*call, {}};
    auto found = std::lower_bound(records->begin(), records->end(), key, callsign_less);
    if (found == records->end() || found->callsign != *call) return std::nullopt;
    return *found;
}

// A record stored without a home BBS counts as unknown here.
std::optional<std::string> WhitePages::complete_address(std::string_view callsign) const {
    std::optional<WpRecord> record = lookup(callsign);
    if (!record || record->home_bbs.empty()) return std::nullopt;
    return format_text("%s @ %s", record->callsign, record->home_bbs);
}

// An empty home_bbs is allowed and is stored as empty; one that is given but fails cleaning
// rejects the whole call.
bool WhitePages::store(std::string_view callsign, std::string_view home_bbs) {
    std::optional<std::string> call = clean_wp_callsign(callsign);
    if (!call) return false;
    std::string bbs;
    if (!home_bbs.empty()) {
        std::optional<std::string> cleaned = clean_wp_home_bbs(home_bbs);
        if (!cleaned) return false;
        bbs = *cleaned;
    }
    return store_clean(WpRecord{*call, bbs});
}

// Expects a record that is already cleaned. It inserts at the lower-bound position, which keeps
// the file sorted and free of duplicates, then saves and logs.
bool WhitePages::store_clean(const WpRecord& record) {
    std::optional<std::vector<WpRecord>> records = load();
    if (!records) return false;
    auto at = std::lower_bound(records->begin(), records->end(), record, callsign_less);
    if (at != records->end() && at->callsign == record.callsign) {
        // No write and no log line when the new record would change nothing, or when it has an
        // empty home BBS and the callsign is already known. Both cases report success.
        if (record.home_bbs.empty() || at->home_bbs == record.home_bbs) return true;
        at->home_bbs = record.home_bbs;
    } else {
        records->insert(at, record);
    }
    if (!save(*records)) return false;
    log_added(record);
    return true;
}

// Unlike store, a removal writes no wp.log line.
bool WhitePages::remove(std::string_view callsign) {
    std::optional<std::string> call = clean_wp_callsign(callsign);
    if (!call) return false;
    std::optional<std::vector<WpRecord>> records = load();
    if (!records) return false;
    WpRecord key{*call, {}};
    auto at = std::lower_bound(records->begin(), records->end(), key, callsign_less);
    if (at == records->end() || at->callsign != *call) return false;
    records->erase(at);
    return save(*records);
}

std::size_t WhitePages::count() const {
    struct stat info {};
    if (::stat(data_path().c_str(), &info) != 0) return 0;
    return static_cast<std::size_t>(info.st_size) / kWpRecordSize;
}

// A prefix sorts before every longer string that starts with it, so the matches form one run
// beginning at its lower bound. For example, "AB" over AA1, AB1, AB2X, AC1 gives AB1 and AB2X.
std::vector<WpRecord> WhitePages::starting_with(std::string_view prefix) const {
    std::optional<std::string> start = clean_wp_prefix(prefix);
    if (!start) return {};
    std::optional<std::vector<WpRecord>> records = load();
    if (!records) return {};
    std::vector<WpRecord> found;
    WpRecord key{*start, {}};
    for (auto at = std::lower_bound(records->begin(), records->end(), key, callsign_less);
         at != records->end() && at->callsign.starts_with(*start); ++at) {
        found.push_back(*at);
    }
    return found;
}

// With a '@' in the sender, call is the first word before it and bbs the first word after it.
// Otherwise the home BBS comes from the routing lines.
bool WhitePages::learn_from_message(std::string_view sender, std::string_view message_text) {
    std::size_t at = sender.find('@');
    std::string_view call;
    std::string bbs;
    // In this case the routing lines are never looked at, even if message_text holds them.
    if (at != std::string_view::npos) {
        call = first_word(sender.substr(0, at));
        bbs = std::string(first_word(sender.substr(at + 1)));
    } else {
        call = first_word(sender);
        bbs = routing_home_bbs(message_text);
    }
    std::optional<std::string> clean_call = clean_wp_callsign(call);
    if (!clean_call) return false;
    // An address that cannot be kept is no address: the sender is still worth knowing.
    return store_clean(WpRecord{*clean_call, clean_wp_home_bbs(bbs).value_or("")});
}

// Reads the message only when it is needed, and at most kMaxMessageHead bytes of it.
bool WhitePages::learn_from_message_file(std::string_view sender, const std::string& message_path) {
    std::string text;
    // The read's result is not checked: whatever text it leaves, possibly none, is passed on, and
    // with no text the sender is stored without a home BBS.
    if (sender.find('@') == std::string_view::npos) {
        read_file(message_path, text, kMaxMessageHead);
    }
    return learn_from_message(sender, text);
}

// Both values must clean: an empty or unusable home BBS stores nothing and returns false.
bool WhitePages::learn_from_logon(std::string_view callsign, std::string_view home_bbs) {
    std::optional<std::string> call = clean_wp_callsign(first_word(callsign));
    std::optional<std::string> bbs = clean_wp_home_bbs(first_word(home_bbs));
    if (!call || !bbs) return false;
    return store_clean(WpRecord{*call, *bbs});
}

std::string white_pages_command(WhitePages& pages, std::string_view line, bool sysop_mode) {
    // args is everything after the leading I. Its first character selects the subcommand, e.g. "ID
    // AB1" gives 'D', and a blank or any other letter falls to the listing.
    std::string_view args = line.empty() ? line : line.substr(1);
    char selector = args.empty() ? '\0' : args.front();

    // Without sysop mode, ID and IE are answered as unknown commands, quoting the whole line.
    if ((selector == 'D' || selector == 'E') && !sysop_mode) {
        return format_text("\r\rUnrecognised command '%s'\r", line);
    }
    switch (selector) {
        case 'D': {
            // The callsign is the first word after the selector letter: " AB1" in "ID AB1".
            std::string_view call = first_word(args.substr(1));
            if (call.empty()) return "\r\rYou forgot to tell me who to delete !!\r";
            std::optional<WpRecord> record = pages.lookup(call);
            if (!record) return format_text("\r\rThere is no record for %s\r", call);
            if (!pages.remove(record->callsign)) {
                return "\r\rSorry - the white pages cannot be written\r";
            }
            return format_text("\r\rDeleted user %s\r", record->callsign);
        }
        case 'E': {
            std::string_view call = first_word(args.substr(1));
            // The home BBS is the second word after the selector, so in "IE AB1 XY.Z" call is
            // "AB1" and bbs is "XY.Z".
            std::string_view bbs = first_word(after_first_word(args.substr(1)));
            if (call.empty()) return "\r\rYou forgot to tell me who to edit !!\r";
            if (bbs.empty()) return "\r\rYou forgot to specify the homebbs !!\r";
            std::optional<std::string> clean_call = clean_wp_callsign(call);
            if (!clean_call) return format_text("\r\rInvalid callsign %s !!\r", call);
            std::optional<std::string> clean_bbs = clean_wp_home_bbs(bbs);
            if (!clean_bbs) return format_text("\r\rInvalid home BBS %s !!\r", bbs);
            // store cleans both values a second time; cleaning does not change text that is
            // already clean, so the record is the one checked above.
            if (!pages.store(*clean_call, *clean_bbs)) {
                return "\r\rSorry - the white pages cannot be written\r";
            }
            return format_text("\r\rUser %-6s is @ %s\r", *clean_call, *clean_bbs);
        }
        // Any text after IS is ignored.
        case 'S':
            return "\r\rThere are " + std::to_string(pages.count()) +
                   " record(s) in the database\r";
        // With no selector letter, "I AB" gives prefix "AB". A letter other than D, E or S is kept
        // as the start of the prefix, so "IAB" also lists "AB".
        default: {
            std::string_view prefix = first_word(args);
            if (prefix.empty()) return "\r\rYou forgot to tell me who to show !!\r";
            std::vector<WpRecord> found = pages.starting_with(prefix);
            if (found.empty()) return format_text("\r\rThere is no record for %s\r", prefix);
            std::string text = "\r\r";
            for (const WpRecord& record : found) {
                text += format_text("User %-6s is @ %s\r", record.callsign, record.home_bbs);
            }
            return text;
        }
    }
}

}  // namespace korvax::pms
