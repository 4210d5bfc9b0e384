/*
 * Converts between the record structs and their fixed byte layouts. Each encode starts from a
 * zero-filled array and writes integers with put32 and text with put_text at fixed offsets. Each
 * decode first checks that the span holds a whole record, then reads the same offsets back with
 * get32 and get_text. The offsets here and the widths in the header must add up to the record
 * sizes. addressee_call works on the text of a to field.
 */
#include "pms/store_records.h"

#include <algorithm>
#include <cstring>

namespace korvax::pms {
namespace {

// Writes the low byte first: 0x01020304 is stored as 04 03 02 01, whatever the host's own byte
// order.
void put32(std::uint8_t* at, std::uint32_t value) {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
    at[2] = static_cast<std::uint8_t>(value >> 16);
    at[3] = static_cast<std::uint8_t>(value >> 24);
}

// The inverse of put32: byte 0 is the lowest, byte 3 the highest.
std::uint32_t get32(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

// The rest of the field stays zero, as the companion programs expect of a fresh record.
void put_text(std::uint8_t* at, std::size_t width, const std::string& text) {
    // Copies at most width less one, so the field's last byte keeps the zero from the caller's
    // zero-filled array: a 50-character to field is cut to 40 bytes and byte 40 of the field stays
    // NUL.
    std::size_t length = std::min(text.size(), width - 1);
    length = std::min(length, std::strlen(text.c_str()));  // an embedded NUL ends the field
    std::memcpy(at, text.data(), length);
}

std::string get_text(const std::uint8_t* at, std::size_t width) {
    // Without a NUL inside the field, the text is the whole width and nothing past the field is
    // read.
    const auto* end = std::find(at, at + width, std::uint8_t{0});
    return std::string(reinterpret_cast<const char*>(at), static_cast<std::size_t>(end - at));
}

}  // namespace

CountersBytes encode(const SystemCounters& counters) {
    CountersBytes bytes{};
    put32(&bytes[0], counters.users);
    put32(&bytes[4], counters.last_number);
    put32(&bytes[8], counters.active);
    return bytes;
}

// Each text field starts where the one before it ends: 12+41=53, 53+41=94, 94+10=104, 104+81=185,
// and 185+21=206, which is kIndexRecordSize.
IndexBytes encode(const IndexRecord& record) {
    IndexBytes bytes{};
    put32(&bytes[0], record.size);
    put32(&bytes[4], record.flags);
    put32(&bytes[8], record.number);
    put_text(&bytes[12], kToWidth, record.to);
    put_text(&bytes[53], kFromWidth, record.from);
    put_text(&bytes[94], kDateWidth, record.date);
    put_text(&bytes[104], kSubjectWidth, record.subject);
    put_text(&bytes[185], kBidWidth, record.bid);
    return bytes;
}

UserBytes encode(const UserRecord& record) {
    UserBytes bytes{};
    put_text(&bytes[0], kCallWidth, record.call);
    put_text(&bytes[8], kNameWidth, record.name);
    put_text(&bytes[18], kHomeBbsWidth, record.homebbs);
    // Byte 50 is a spare byte kept zero, so the six words that follow start at 51 and end at
    // 51+6*4=75, which is kUserRecordSize.
    bytes[49] = record.flags;
    bytes[50] = 0;
    put32(&bytes[51], record.lastcall);
    put32(&bytes[55], record.calls);
    put32(&bytes[59], record.upfiles);
    put32(&bytes[63], record.upbytes);
    put32(&bytes[67], record.downfiles);
    put32(&bytes[71], record.downbytes);
    return bytes;
}

SystemCounters decode_counters(std::span<const std::uint8_t> bytes) {
    SystemCounters counters;
    // A short span gives the default record, with zero counters.
    if (bytes.size() < kCountersSize) return counters;
    counters.users = get32(&bytes[0]);
    counters.last_number = get32(&bytes[4]);
    counters.active = get32(&bytes[8]);
    return counters;
}

IndexRecord decode_index(std::span<const std::uint8_t> bytes) {
    IndexRecord record;
    if (bytes.size() < kIndexRecordSize) return record;
    const std::uint8_t* at = bytes.data();
    record.size = get32(at);
    record.flags = get32(at + 4);
    record.number = get32(at + 8);
    record.to = get_text(at + 12, kToWidth);
    record.from = get_text(at + 53, kFromWidth);
    record.date = get_text(at + 94, kDateWidth);
    record.subject = get_text(at + 104, kSubjectWidth);
    record.bid = get_text(at + 185, kBidWidth);
    return record;
}

UserRecord decode_user(std::span<const std::uint8_t> bytes) {
    UserRecord record;
    if (bytes.size() < kUserRecordSize) return record;
    const std::uint8_t* at = bytes.data();
    record.call = get_text(at, kCallWidth);
    record.name = get_text(at + 8, kNameWidth);
    record.homebbs = get_text(at + 18, kHomeBbsWidth);
    record.flags = at[49];
    record.lastcall = get32(at + 51);
    record.calls = get32(at + 55);
    record.upfiles = get32(at + 59);
    record.upbytes = get32(at + 63);
    record.downfiles = get32(at + 67);
    record.downbytes = get32(at + 71);
    return record;
}

// With no "@", find gives npos and substr keeps the whole text; only trailing blanks are trimmed,
// so leading blanks stay.
std::string addressee_call(const std::string& to) {
    std::string call = to.substr(0, to.find('@'));
    while (!call.empty() && call.back() == ' ') call.pop_back();
    return call;
}

}  // namespace korvax::pms
