// src/pms: who may see which message, and how a message shows in a listing. Pure functions of
// an index record and the viewer, shared by the list, read, kill and copy commands.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pms/store_records.h"

namespace korvax::pms {

// A to field split at its "@", the blanks around the "@" removed: "G4ABC @ GB7XYZ.#23" gives
// {"G4ABC", "GB7XYZ.#23"}; without "@" the BBS is empty.
struct Address {
    std::string call;
    std::string bbs;
};
Address split_address(std::string_view to);

// The call part of a from field: cut at its "@" and at its first blank.
std::string sender_call(std::string_view from);

struct Viewer {
    std::string me;  // the caller's callsign
    bool sysop_mode = false;
    bool open_mail = false;  // [PMS] 3rdParty: users may mail and read each other
};

bool to_me(const IndexRecord& record, const Viewer& viewer);
bool from_me(const IndexRecord& record, const Viewer& viewer);

// Which listing asks: every message, only mine, only from or only to someone, only killed ones.
enum class ListKind : std::uint8_t { All, Mine, From, To, Killed };

// The listing rules. `text` is the L< / L> search text (a part of the from field, or of the
// addressee's call or BBS). Killed messages show only in ListKind::Killed, live ones only
// elsewhere.
bool may_list(const IndexRecord& record, const Viewer& viewer, ListKind kind,
              std::string_view text = {});

// May the viewer read it: to ALL, to me, from me, sysop mode, or open mail and not private.
bool may_read(const IndexRecord& record, const Viewer& viewer);

// " Msg# STA  Size    To    @ BBS    From  Date/Time Title" header, with its "\r\r" before.
inline constexpr std::string_view kListHeader =
    "\r\r Msg# STA  Size    To    @ BBS    From  Date/Time Title\r";

// "%5u %c%c%c %5u %7s %7s %7s %9s %s\r": number, R, F, P, size, the addressee's call, its BBS
// up to the first dot, the from field up to its first blank, the date, the subject.
std::string list_line(const IndexRecord& record);

// Leading digits as a number (blanks before them skipped); anything else reads as 0, a value too
// big for 32 bits as the largest.
std::uint32_t number_of(std::string_view text);

}  // namespace korvax::pms
