// src/pms: the on-disk records of the message base, shared byte for byte with the companion
// programs that read the base.
//
//   pms/pms.sys   SystemCounters, 12 bytes: user count, last message number, active count,
//                 each a little-endian unsigned 32-bit word.
//   pms/pms.idx   IndexRecord, 206 bytes each, appended in creation order.
//   pms/pms.usr   UserRecord, 75 bytes each; record 0 is the first user ever registered.
//
// Text fields are NUL-terminated inside a fixed width. Encoding cuts a longer text to the width
// less one, so the NUL always fits; decoding takes at most the width, so a field without its NUL
// (a damaged file) never reads past its end. Every integer is little-endian whatever the host.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace korvax::pms {

inline constexpr std::size_t kCountersSize = 12;
inline constexpr std::size_t kIndexRecordSize = 206;
inline constexpr std::size_t kUserRecordSize = 75;

// Bits of IndexRecord::flags.
inline constexpr std::uint32_t kFlagRead = 1;       // shown R: read by its addressee
inline constexpr std::uint32_t kFlagForwarded = 2;  // shown F
inline constexpr std::uint32_t kFlagKilled = 4;
inline constexpr std::uint32_t kFlagPrivate = 8;  // shown P

// Bits of UserRecord::flags.
inline constexpr std::uint8_t kUserSysop = 1;      // S
inline constexpr std::uint8_t kUserExpert = 2;     // X
inline constexpr std::uint8_t kUserBbs = 4;        // B
inline constexpr std::uint8_t kUserColour = 8;     // wants colour
inline constexpr std::uint8_t kUserExcluded = 16;  // E
inline constexpr std::uint8_t kUserPaging = 32;    // P

// Field widths including the terminating NUL.
inline constexpr std::size_t kToWidth = 41;
inline constexpr std::size_t kFromWidth = 41;
inline constexpr std::size_t kDateWidth = 10;
inline constexpr std::size_t kSubjectWidth = 81;
inline constexpr std::size_t kBidWidth = 21;
inline constexpr std::size_t kCallWidth = 8;
inline constexpr std::size_t kNameWidth = 10;
inline constexpr std::size_t kHomeBbsWidth = 31;

struct SystemCounters {
    std::uint32_t users = 0;
    std::uint32_t last_number = 0;  // the next message gets this plus one
    std::uint32_t active = 0;       // messages not killed

    bool operator==(const SystemCounters&) const = default;
};

struct IndexRecord {
    std::uint32_t size = 0;  // body bytes, line ends not counted
    std::uint32_t flags = 0;
    std::uint32_t number = 0;
    std::string to;  // "CALL" or "CALL @ BBS"
    std::string from;
    std::string date;     // "%02d%02d/%02d%02d": day, month / hour, minute
    std::string subject;  // a leading "/" addresses a server
    std::string bid;

    bool killed() const { return (flags & kFlagKilled) != 0; }
    bool read() const { return (flags & kFlagRead) != 0; }
    bool forwarded() const { return (flags & kFlagForwarded) != 0; }
    bool is_private() const { return (flags & kFlagPrivate) != 0; }

    bool operator==(const IndexRecord&) const = default;
};

struct UserRecord {
    std::string call;     // without SSID
    std::string name;     // at most 9 characters
    std::string homebbs;  // at most 30 characters
    std::uint8_t flags = 0;
    std::uint32_t lastcall = 0;  // seconds since 1970, station clock less the summer-time offset
    std::uint32_t calls = 0;
    std::uint32_t upfiles = 0;
    std::uint32_t upbytes = 0;
    std::uint32_t downfiles = 0;
    std::uint32_t downbytes = 0;

    bool operator==(const UserRecord&) const = default;
};

using CountersBytes = std::array<std::uint8_t, kCountersSize>;
using IndexBytes = std::array<std::uint8_t, kIndexRecordSize>;
using UserBytes = std::array<std::uint8_t, kUserRecordSize>;

CountersBytes encode(const SystemCounters& counters);
IndexBytes encode(const IndexRecord& record);
UserBytes encode(const UserRecord& record);

// Each takes exactly the record's size in bytes; a shorter span gives a zero record.
SystemCounters decode_counters(std::span<const std::uint8_t> bytes);
IndexRecord decode_index(std::span<const std::uint8_t> bytes);
UserRecord decode_user(std::span<const std::uint8_t> bytes);

// The addressee of a to field: cut at its "@", blanks before it trimmed ("G4ABC @ GB7XYZ" gives
// "G4ABC").
std::string addressee_call(const std::string& to);

}  // namespace korvax::pms
