/*
 * Pure helpers for the mail commands: they split addressees, match callsigns against the viewing
 * caller, decide which index records may be listed or read, and format list entries and numbers.
 * They keep no state, so callers may use them repeatedly on the same record. The open-mail setting
 * and sysop mode reach them only through the Viewer, and a record's private flag limits open mail.
 */
#include "pms/mail_filters.h"
#include "pms/text.h"

#include <cstdio>
#include <limits>

namespace korvax::pms {

namespace {

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

}  // namespace

// "CALL @ BBS" gives call "CALL" and bbs "BBS", and text without "@" leaves bbs empty.
Address split_address(std::string_view to) {
    Address address;
    const std::size_t at = to.find('@');
    address.call = std::string(trimmed(to.substr(0, at)));
    if (at != std::string_view::npos) address.bbs = std::string(trimmed(to.substr(at + 1)));
    return address;
}

// The sender's callsign ends at the first blank or "@". For example, "CALL @ BBS" and "CALL Name"
// both give "CALL".
std::string sender_call(std::string_view from) {
    from = trimmed(from.substr(0, from.find('@')));
    return std::string(from.substr(0, from.find(' ')));
}

bool to_me(const IndexRecord& record, const Viewer& viewer) {
    return split_address(record.to).call == viewer.me;
}

bool from_me(const IndexRecord& record, const Viewer& viewer) {
    return sender_call(record.from) == viewer.me;
}

bool may_list(const IndexRecord& record, const Viewer& viewer, ListKind kind,
              std::string_view text) {
    // Killed records appear only in the killed list, and live ones only elsewhere.
    if (record.killed() != (kind == ListKind::Killed)) return false;
    const Address to = split_address(record.to);
    const bool mine = to.call == viewer.me;
    const bool sent = from_me(record, viewer);
    const bool open = viewer.open_mail && !record.is_private();
    switch (kind) {
        case ListKind::Mine:
            return mine;
        case ListKind::From:
            if (!contains(record.from, text)) return false;
            return sent || mine || viewer.sysop_mode || open;
        case ListKind::To:
            // L> matches its text as a substring of either the callsign or the BBS, while L<
            // matches anywhere in the whole from field.
            if (!contains(to.call, text) && !contains(to.bbs, text)) return false;
            return mine || sent || viewer.sysop_mode || open;
        case ListKind::All:
        case ListKind::Killed:
            break;
    }
    return may_read(record, viewer);
}

bool may_read(const IndexRecord& record, const Viewer& viewer) {
    if (split_address(record.to).call == "ALL" || to_me(record, viewer) ||
        from_me(record, viewer) || viewer.sysop_mode)
        return true;
    // Open mail exposes only records without the private flag.
    return viewer.open_mail && !record.is_private();
}

std::string list_line(const IndexRecord& record) {
    const Address to = split_address(record.to);
    // Only the first label of a dotted BBS name is shown, and only the part of the sender before
    // the first blank.
    const std::string bbs = to.bbs.substr(0, to.bbs.find('.'));
    const std::string from = record.from.substr(0, record.from.find(' '));
    // Fields cut to their widths fit the buffer; anything longer gets a second, exact pass.
    char buffer[512];
    const auto print = [&](char* out, std::size_t size) {
        return std::snprintf(out, size, "%5u %c%c%c %5u %7s %7s %7s %9s %s\r", record.number,
                             record.read() ? 'R' : ' ', record.forwarded() ? 'F' : ' ',
                             record.is_private() ? 'P' : ' ', record.size, to.call.c_str(),
                             bbs.c_str(), from.c_str(), record.date.c_str(),
                             record.subject.c_str());
    };
    const int length = print(buffer, sizeof buffer);
    if (length < 0) return {};
    // snprintf returns the full length even when it truncates, so a length of 512 or more means
    // the buffer held only a cut-off line.
    if (static_cast<std::size_t>(length) < sizeof buffer)
        return std::string(buffer, static_cast<std::size_t>(length));
    std::string line(static_cast<std::size_t>(length), '\0');
    // The size passed is one more than the length, leaving room for the terminating null inside
    // the string's storage.
    print(line.data(), line.size() + 1);
    return line;
}

// Digits are read up to the first other character. "12abc" gives 12, and text without a leading
// digit gives 0.
std::uint32_t number_of(std::string_view text) {
    text = trimmed(text);
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Saturates rather than wraps, so "4294967296" gives the largest uint32 value.
        if (value > std::numeric_limits<std::uint32_t>::max())
            return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace korvax::pms
