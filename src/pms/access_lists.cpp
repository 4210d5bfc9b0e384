/*
 * Decides from the pms.bad and pms.ok files whether a callsign may use the mailbox, then looks up
 * the caller's user record. read_access_list loads a file into trimmed, upper-cased entries.
 * matches_access_list does prefix matching. screen_call applies the ban list before the allow
 * list, and find_user reads the user file only for calls the lists let in. The lists are read from
 * disk again on every screening.
 */
#include "pms/access_lists.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "pms/message_store.h"
#include "pms/text.h"

namespace korvax::pms {

namespace {

// This is the same set as std::isspace in the C locale, but without depending on the locale.
bool white_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

}  // namespace

std::optional<std::vector<std::string>> read_access_list(const std::string& path) {
    std::error_code error;
    // When exists() itself fails, the file is treated as absent.
    if (!std::filesystem::exists(path, error)) return std::nullopt;
    std::vector<std::string> entries;
    std::ifstream in(path, std::ios::binary);
    // A list that exists but cannot be read lets nobody in (pms.ok) and bans nobody (pms.bad):
    // the same as an empty file.
    if (!in) return entries;
    std::string line;
    while (std::getline(in, line)) {
        std::string_view entry(line);
        while (!entry.empty() && white_space(entry.front())) entry.remove_prefix(1);
        while (!entry.empty() && white_space(entry.back())) entry.remove_suffix(1);
        // Entries are stored upper-cased and the call is upper-cased too, so matching ignores case
        // on both sides.
        if (!entry.empty()) entries.push_back(upper(entry));
    }
    return entries;
}

bool matches_access_list(const std::vector<std::string>& entries, std::string_view call) {
    const std::string wanted = upper(call);
    for (const std::string& entry : entries) {
        // This is a prefix match: the entry "G4" matches "G4ABC" and "g4abc". Blank lines were
        // dropped, so no empty entry can match everything.
        if (wanted.starts_with(entry)) return true;
    }
    return false;
}

Screening screen_call(const std::string& pms_folder, std::string_view call) {
    // The ban list is checked first, so a call listed in both files is Banned.
    if (auto bad = read_access_list(pms_folder + "pms.bad"); bad && matches_access_list(*bad, call))
        return Screening::Banned;
    if (auto ok = read_access_list(pms_folder + "pms.ok"); ok && !matches_access_list(*ok, call))
        return Screening::NotAllowed;
    return Screening::New;
}

FoundUser find_user(const MessageStore& store, std::string_view call) {
    FoundUser found;
    found.result = screen_call(store.pms_path(""), call);
    if (found.result != Screening::New) return found;
    // A call with no record, or with a record that cannot be read, stays New and has no index.
    if (auto index = store.users().find(call)) {
        if (auto record = store.users().read(*index)) {
            found.result = Screening::Known;
            found.index = index;
            found.record = std::move(*record);
        }
    }
    return found;
}

}  // namespace korvax::pms
