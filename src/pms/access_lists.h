// src/pms: who may use the mailbox. Two lists in the pms folder, one callsign or prefix a line:
//   pms/pms.bad   stations turned away
//   pms/pms.ok    when the file exists, the only stations let in (an empty file lets nobody in)
// A callsign matches a line that it begins with, so "G" matches every G call. Lines are taken
// trimmed and upper-cased, so a list written with CR LF ends or in lower case still holds; blank
// lines are ignored. The ban list wins over the allow list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pms/store_records.h"

namespace korvax::pms {

class MessageStore;

enum class Screening : std::uint8_t {
    Known = 0,       // a user record was found
    New = 1,         // let in, no record yet
    Banned = 2,      // pms.bad matches
    NotAllowed = 3,  // pms.ok exists and nothing in it matches
};

// The entries of a list file, trimmed and upper-cased; nullopt when the file does not exist.
std::optional<std::vector<std::string>> read_access_list(const std::string& path);
// True when call (upper-cased) begins with one of the entries.
bool matches_access_list(const std::vector<std::string>& entries, std::string_view call);

// The lists alone: Banned, NotAllowed or New.
Screening screen_call(const std::string& pms_folder, std::string_view call);

struct FoundUser {
    Screening result = Screening::New;
    std::optional<std::uint32_t> index;  // set for Known
    UserRecord record;                   // the record for Known
};
// The lists, then the user file.
FoundUser find_user(const MessageStore& store, std::string_view call);

}  // namespace korvax::pms
