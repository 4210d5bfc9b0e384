/*
 * Reads and writes the grab files in the station's log folder: the .idx pair of numbers, the
 * captured .fbb listing and the per-channel readfbb records. Every entry point that builds a path
 * from a grab name first passes it through valid_grab_name and upper-cases it, so the path cannot
 * leave log/. select_bulletins scans the listing once and returns byte offsets, not lines;
 * listing_line_at later rereads one line at such an offset and bulletin_from_listing turns it into
 * a GrabbedBulletin. write_list_lines writes fixed-width records so that list_line_at reaches
 * entry n at offset n × kReadFbbRecordBytes without scanning.
 */
#include "pms/bulletin_grab.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "platform/files.h"
#include "pms/text.h"

namespace korvax::pms {

namespace {

// Column where the bulletin number starts in a .fbb line; bulletin_from_listing counts the type
// (23) and the to, bbs and from fields (32, 39, 46) from the same line start, stamp included.
constexpr std::size_t kListingNumberAt = 16;
// listing_line_at reads at most this many bytes from a position, so a longer line comes back cut
// at 256 bytes.
constexpr std::size_t kMaxLineBytes = 256;

// home is joined without a separator, so it must end with "/": "/srv/" and "X.IDX" give
// "/srv/log/X.IDX".
std::string log_path(const std::string& home, std::string_view file) {
    return home + "log/" + std::string(file);
}

// A file of the log folder, never through a link and never anything but a regular file.
int open_regular(const std::string& path) {
    return platform::open_regular_file(path, O_RDONLY | O_NOFOLLOW);
}

bool read_regular(const std::string& path, std::string& out) {
    return platform::read_whole_file(path, out, O_NOFOLLOW);
}

// The field of `width` columns at `at`, trailing blanks removed.
std::string column(std::string_view line, std::size_t at, std::size_t width) {
    // An offset past the end gives an empty field, and substr clamps the width, so a short line
    // yields what it has. The result is upper-cased: column("  ab  ", 0, 6) gives "AB".
    if (at >= line.size()) return {};
    std::string_view field = line.substr(at, width);
    while (!field.empty() && (field.back() == ' ' || field.back() == '\t')) field.remove_suffix(1);
    while (!field.empty() && field.front() == ' ') field.remove_prefix(1);
    return upper(field);
}

// The decimal number at `at` (leading blanks allowed); nothing without digits.
std::optional<std::int64_t> number_at(std::string_view line, std::size_t at) {
    while (at < line.size() && line[at] == ' ') ++at;
    // At most 18 digits are read, so value * 10 + digit stays below the int64 limit; a longer run
    // reads as its first 18 digits. Only spaces are skipped, there is no sign, and "  0042x" gives
    // 42.
    std::int64_t value = 0;
    std::size_t digits = 0;
    while (at < line.size() && std::isdigit(static_cast<unsigned char>(line[at])) != 0 &&
           digits < 18) {
        value = value * 10 + (line[at] - '0');
        ++at;
        ++digits;
    }
    if (digits == 0) return std::nullopt;
    return value;
}

GrabbedBulletin make_bulletin(std::int64_t number, char type, std::string from, std::string bbs,
                              std::string to, std::string_view suffix) {
    GrabbedBulletin bulletin;
    bulletin.number = number;
    // A blank type becomes 'B' and a letter is upper-cased, so 'p' is stored as 'P'.
    bulletin.type =
        static_cast<char>(std::toupper(static_cast<unsigned char>(type == ' ' ? 'B' : type)));
    bulletin.from = std::move(from);
    bulletin.bbs = std::move(bbs);
    bulletin.to = std::move(to);
    // Number 1234 with suffix "gb7abc" gives the bid "1234_GB7ABC".
    bulletin.bid = std::to_string(number) + "_" + upper(suffix);
    return bulletin;
}

}  // namespace

// An empty name is refused; with no "/" or "." allowed a name cannot climb out of log/.
bool valid_grab_name(std::string_view name) {
    if (name.empty() || name.size() > 16) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-';
    });
}

GrabIndex read_grab_index(const std::string& home, std::string_view name) {
    GrabIndex index;
    if (!valid_grab_name(name)) return index;
    std::string text;
    // A refused name or an unreadable file leaves both numbers 0.
    if (!read_regular(log_path(home, upper(name) + ".idx"), text)) return index;
    const std::size_t end = text.find('\n');
    // The first line is the captured number, the second the fetched one: "120\n97\n" gives
    // captured 120 and fetched 97; without a second line fetched stays 0.
    if (auto first = number_at(text, 0)) index.captured = *first;
    if (end != std::string::npos)
        if (auto second = number_at(text, end + 1)) index.fetched = *second;
    return index;
}

bool write_grab_index(const std::string& home, std::string_view name, const GrabIndex& index) {
    if (!valid_grab_name(name)) return false;
    char text[64];
    // Two int64 values take at most 20 characters each, so both lines fit the 64-byte buffer.
    std::snprintf(text, sizeof text, "%" PRId64 "\n%" PRId64 "\n", index.captured, index.fetched);
    return platform::replace_file_atomically(log_path(home, upper(name) + ".idx"), text);
}

std::optional<GrabbedBulletin> bulletin_from_listing(std::string_view line, std::string_view name) {
    const auto number = number_at(line, kListingNumberAt);
    if (!number || *number <= 0) return std::nullopt;
    // A line of 23 characters or fewer has no type column and counts as 'B'.
    const char type = line.size() > 23 ? line[23] : 'B';
    return make_bulletin(*number, type, column(line, 46, 6), column(line, 39, 6),
                         column(line, 32, 6), name);
}

std::optional<GrabbedBulletin> bulletin_from_list_line(std::string_view line,
                                                       std::string_view call) {
    // readfbb lines put the number at column 0, the type at 7, and the to, bbs and from fields at
    // 18, 25 and 32.
    const auto number = number_at(line, 0);
    if (!number || *number <= 0) return std::nullopt;
    const char type = line.size() > 7 ? line[7] : 'B';
    return make_bulletin(*number, type, column(line, 32, 6), column(line, 25, 6),
                         column(line, 18, 6), call);
}

std::vector<std::uint64_t> select_bulletins(const std::string& home, std::string_view name,
                                            const std::vector<std::string>& words,
                                            const std::function<void(const std::string&)>& report) {
    std::vector<std::uint64_t> selected;
    if (!valid_grab_name(name)) return selected;
    std::vector<std::string> wanted;
    for (const std::string& word : words) {
        // Words are trimmed and upper-cased; blank ones are dropped.
        const std::string text = upper(column(word, 0, word.size()));
        if (!text.empty()) wanted.push_back(text);
    }
    const GrabIndex index = read_grab_index(home, name);
    std::string listing;
    // With no usable word nothing is selected, not everything, and report is not called at all,
    // not even for the total.
    if (wanted.empty() || !read_regular(log_path(home, upper(name) + ".fbb"), listing))
        return selected;

    std::size_t at = 0;
    // Scanning stops once kMaxSelectedBulletins positions are found; later matching lines are
    // neither returned nor reported.
    while (at < listing.size() && selected.size() < kMaxSelectedBulletins) {
        std::size_t end = listing.find('\n', at);
        if (end == std::string::npos) end = listing.size();
        // The line is upper-cased so the word test is case-blind. A last line without "\n" runs to
        // the end of the file, and end + 1 then moves at past the size, which ends the loop.
        const std::string line = upper(std::string_view(listing).substr(at, end - at));
        // The offset of the line's start, which listing_line_at takes back.
        const std::uint64_t position = at;
        at = end + 1;
        const auto number = number_at(line, kListingNumberAt);
        // Lines without a number are skipped, as are numbers at or below fetched: with fetched 97,
        // bulletin 97 is skipped and 98 is looked at.
        if (!number || *number <= index.fetched) continue;
        const bool wanted_line = std::any_of(wanted.begin(), wanted.end(), [&](const auto& word) {
            // A word may match anywhere in the line, stamp included, as a substring.
            return line.find(word) != std::string::npos;
        });
        if (!wanted_line) continue;
        selected.push_back(position);
        if (report) {
            char text[64];
            std::snprintf(text, sizeof text, "Found message number %" PRId64 "\r", *number);
            report(text);
        }
    }
    if (report) report("Total messages " + std::to_string(selected.size()) + "\r");
    return selected;
}

std::optional<std::string> listing_line_at(const std::string& home, std::string_view name,
                                           std::uint64_t position) {
    if (!valid_grab_name(name)) return std::nullopt;
    // The file is reopened on each call, so the line read is whatever stands at that offset now;
    // an offset at or past the end reads 0 bytes and gives nothing.
    platform::FileDescriptor fd(open_regular(log_path(home, upper(name) + ".fbb")));
    if (!fd.valid()) return std::nullopt;
    char buffer[kMaxLineBytes];
    const ssize_t got = ::pread(fd.get(), buffer, sizeof buffer, static_cast<off_t>(position));
    if (got <= 0) return std::nullopt;
    std::string line(buffer, static_cast<std::size_t>(got));
    // The line is cut at its first CR or LF; without one in the 256 bytes read, all of them are
    // returned.
    const std::size_t end = line.find_first_of("\r\n");
    if (end != std::string::npos) line.resize(end);
    return line;
}

bool write_list_lines(const std::string& home, int channel, const std::vector<std::string>& lines) {
    std::string text;
    text.reserve(lines.size() * kReadFbbRecordBytes);
    char record[kReadFbbRecordBytes + 1];
    for (const std::string& line : lines) {
        // A line end inside would break the fixed records.
        std::string clean = line.substr(0, line.find_first_of("\r\n"));
        // "%-80.80s" pads short text with blanks and cuts long text to 80, and "\r\n" makes 82
        // bytes; the buffer holds one more byte for the terminating NUL, which append leaves out.
        std::snprintf(record, sizeof record, "%-80.80s\r\n", clean.c_str());
        text.append(record, kReadFbbRecordBytes);
    }
    ::mkdir((home + "log").c_str(), 0755);
    return platform::replace_file_atomically(log_path(home, "readfbb." + std::to_string(channel)),
                                             text);
}

std::optional<std::string> list_line_at(const std::string& home, int channel, std::size_t index) {
    platform::FileDescriptor fd(open_regular(log_path(home, "readfbb." + std::to_string(channel))));
    if (!fd.valid()) return std::nullopt;
    char record[kReadFbbRecordBytes];
    const ssize_t got =
        ::pread(fd.get(), record, sizeof record, static_cast<off_t>(index * kReadFbbRecordBytes));
    // At least the 80 text bytes must be there; the CR LF is dropped and the blank padding kept.
    if (got < static_cast<ssize_t>(kReadFbbRecordBytes - 2)) return std::nullopt;
    return std::string(record, kReadFbbRecordBytes - 2);
}

}  // namespace korvax::pms
