// The white pages: for every callsign seen as a message sender, the home BBS at which that station
// can be reached. The mailbox fills them from the routing lines of each new message and from
// logons, the sysop edits them, and the send commands use them to complete addressees.
//
// pms/wp.dat holds 38-byte records sorted byte-wise by callsign: the callsign NUL-terminated in 7
// bytes, the home BBS NUL-terminated in 31. Other mailbox programs read the file, so its layout
// stays exactly that. Every change is written to pms/wp.tmp, synced and renamed over wp.dat, so a
// station killed at any instant leaves either the old file or the new one.
#pragma once

#include <cstddef>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"

namespace korvax::pms {

inline constexpr std::size_t kWpRecordSize = 38;
inline constexpr std::size_t kWpCallsignField = 7;  // at most 6 characters and the NUL
inline constexpr std::size_t kWpHomeBbsField = 31;  // at most 30 characters and the NUL
inline constexpr std::size_t kWpMaxCallsign = kWpCallsignField - 1;
inline constexpr std::size_t kWpMaxHomeBbs = kWpHomeBbsField - 1;

struct WpRecord {
    std::string callsign;
    std::string home_bbs;  // may be empty: the sender was seen without a routing line
    bool operator==(const WpRecord&) const = default;
};

// The 38 bytes of a record as they stand in wp.dat, and back. Decoding never reads past a field:
// a field without its NUL ends at the field's end.
std::string encode_wp_record(const WpRecord& record);
WpRecord decode_wp_record(std::string_view bytes);

// A callsign from outside as the white pages keep it: upper case, a plausible callsign (1 to 6
// letters and digits, at least one digit) without SSID. Anything else gives nothing.
std::optional<std::string> clean_wp_callsign(std::string_view text);

// A home BBS from outside, upper case: letters, digits and the '.', '#', '-', '_' of hierarchical
// addresses, starting with a letter or digit, trailing dots dropped, at most 30 characters.
// Anything else gives nothing.
std::optional<std::string> clean_wp_home_bbs(std::string_view text);

// The home BBS a message's routing lines give for its sender, before cleaning: the address of the
// last leading "R:" line (the originating BBS), or, when that one ends with a dot (a mailbox that
// had no hierarchical address of its own), the address of the line before it. The text is read as
// a message file: CR LF or LF ends a line, the first Ctrl-Z ends the text. Empty when the message
// has no routing line or the line has no '@'.
std::string routing_home_bbs(std::string_view message_text);

struct WhitePagesSettings {
    std::string home;  // program directory ending with "/"; the files live in its pms/ folder
    const platform::Clock* clock = nullptr;  // null: the system's wall time
    int bst_hours = 0;                       // summer-time hours taken off the wp.log stamps
    // Told, in a line of text, about every repair made at start-up.
    std::function<void(const std::string&)> report;
};

class WhitePages {
  public:
    explicit WhitePages(WhitePagesSettings settings);

    // At start-up, before anything else: removes a wp.tmp left by a station killed while
    // writing, cuts a wp.dat that is not a whole number of records back to whole records, and
    // puts a file that is out of order (or holds a callsign twice) back in order. Each repair is
    // reported. Returns false when a needed repair could not be written.
    bool start_up();

    std::optional<WpRecord> lookup(std::string_view callsign) const;

    // The addressee "%s @ %s" for a callsign without '@' whose home BBS is known; nothing for an
    // unknown callsign or one stored without a home BBS.
    std::optional<std::string> complete_address(std::string_view callsign) const;

    // Stores the record, replacing the callsign's old one, and logs "Added" in wp.log. An empty
    // home BBS never replaces a known one, and a record that would not change is not rewritten
    // (nor logged). Returns false when the callsign or home BBS is not acceptable or the file
    // cannot be written.
    bool store(std::string_view callsign, std::string_view home_bbs);

    // Removes the callsign's record; false when there was none or the file cannot be written.
    bool remove(std::string_view callsign);

    std::size_t count() const;

    // Every record whose callsign begins with the prefix, in callsign order.
    std::vector<WpRecord> starting_with(std::string_view prefix) const;

    // The new-message hook: from the message's sender field and its text (or file). A sender
    // "CALL @ BBS" gives its BBS without the routing lines being read; a bare sender takes the
    // BBS of the routing lines (see routing_home_bbs), or is stored without one.
    bool learn_from_message(std::string_view sender, std::string_view message_text);
    bool learn_from_message_file(std::string_view sender, const std::string& message_path);

    // A logon: the caller's user record names its home BBS. An empty one teaches nothing.
    bool learn_from_logon(std::string_view callsign, std::string_view home_bbs);

    std::string data_path() const;
    std::string log_path() const;
    std::string temp_path() const;

  private:
    // Nothing when wp.dat exists but cannot be read; a missing file holds no records.
    std::optional<std::vector<WpRecord>> load() const;
    bool save(const std::vector<WpRecord>& records) const;
    bool store_clean(const WpRecord& record);
    void log_added(const WpRecord& record) const;
    void tell(const std::string& text) const;

    WhitePagesSettings settings_;
};

// The mailbox's I command with an argument. `line` is the command line as the mailbox dispatches
// it (upper case, starting with the I); the letter right after the I selects ID (delete), IE
// (edit), IS (count), and anything else shows the records that begin with the text after it. ID
// and IE need sysop mode. Returns the exact text to send; each listed record ends with a carriage
// return, so a sender that stops on abort may send it line by line.
std::string white_pages_command(WhitePages& pages, std::string_view line, bool sysop_mode);

}  // namespace korvax::pms
