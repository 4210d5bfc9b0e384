// src/pms: choosing bulletins to fetch from the home mailbox's announcement listing.
//
// The monitor captures the mailbox's announcements into log/<NAME>.fbb (97-byte records: a
// 16-character time stamp, then the announcement, so the number starts at offset 16 and the
// type stands at offset 23) and keeps log/<NAME>.idx ("%ld\n%ld\n": the last announcement
// captured, then the highest bulletin already fetched, which this module keeps). A script's
// READFBB works on log/readfbb.<channel>, the mailbox's own list lines, 82 bytes each.
//
// Names come from the configuration and from scripts: only letters, digits and "-" name a file,
// so nothing can reach outside the log folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvax::pms {

inline constexpr std::size_t kMaxSelectedBulletins = 250;
inline constexpr std::size_t kReadFbbRecordBytes = 82;

// A grab name or callsign fit to name a file: 1 to 16 letters, digits or "-".
bool valid_grab_name(std::string_view name);

// log/<NAME>.idx. Missing or unreadable numbers count as 0.
struct GrabIndex {
    std::int64_t captured = 0;  // the monitor's
    std::int64_t fetched = 0;   // the highest bulletin fetched
};
GrabIndex read_grab_index(const std::string& home, std::string_view name);
// Rewrites the file crash-safely; false when it cannot be written or the name is refused.
bool write_grab_index(const std::string& home, std::string_view name, const GrabIndex& index);

// What the fetch needs of one bulletin: its number and the proposal to receive it under.
struct GrabbedBulletin {
    std::int64_t number = 0;
    char type = 'B';
    std::string from;
    std::string bbs;
    std::string to;
    std::string bid;  // "<number>_<name or call>"
};

// A listing line (stamp included), upper-cased or not. Nothing when it carries no number.
std::optional<GrabbedBulletin> bulletin_from_listing(std::string_view line, std::string_view name);
// A readfbb line: the number at its start, then the mailbox's list columns.
std::optional<GrabbedBulletin> bulletin_from_list_line(std::string_view line,
                                                       std::string_view call);

// FBBCOLLECT: the byte positions of the listing lines whose number is above the index's
// fetched number and that hold one of the words (compared in upper case), oldest first, at most
// kMaxSelectedBulletins. report gets "Found message number %ld\r" per line and "Total messages
// %d\r" at the end when given (the console's verbose setting).
std::vector<std::uint64_t> select_bulletins(
    const std::string& home, std::string_view name, const std::vector<std::string>& words,
    const std::function<void(const std::string&)>& report = {});

// The listing line that starts at a byte position (without its line end); nothing when the
// file or the position is gone.
std::optional<std::string> listing_line_at(const std::string& home, std::string_view name,
                                           std::uint64_t position);

// log/readfbb.<channel>: written afresh (truncated) with one "%-80.80s\r\n" record per line.
bool write_list_lines(const std::string& home, int channel, const std::vector<std::string>& lines);
// The record at entry index × 82, its padding kept; nothing past the end of the file.
std::optional<std::string> list_line_at(const std::string& home, int channel, std::size_t index);

}  // namespace korvax::pms
