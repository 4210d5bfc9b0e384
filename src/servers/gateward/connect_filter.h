// The connect filter's two steps: the challenge put to a known user at logon, and the check of
// his answer. The station runs the filter once per step and shows the caller what it wrote into
// the work file; everything the filter keeps between the steps is the user's answer file in the
// mailbox folder.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvax::gateward {

// What the filter reports to the station.
enum class FilterCode : int {
    kLetIn = 0,       // no challenge for this user
    kChallenged = 1,  // challenge in the work file; the caller's answer comes back in it
    kRefused = 2,     // refusal in the work file (or a malformed command line)
    kAccepted = 3,    // right answer
};

struct FilterRequest {
    std::string mailbox_folder;  // ends with "/": pms.usr, gateward.psw and answer files
    std::int64_t user_offset = 0;
    std::string work_file;
    int attempt = 0;
};

// Draws the five positions into the password; any non-negative numbers will do.
using PositionSource = std::function<unsigned()>;

// The line the caller sees when refused, and after which the station disconnects.
inline constexpr std::string_view kRefusalText = "\r\nPassword Incorrect - Disconnecting\r\n";

// Callsigns name the answer file, so only letters, digits and "-" are taken.
bool callsign_usable(std::string_view call);

// The entry of the password file for a callsign: the prompt (first line that is neither empty
// nor a comment) and the password after the first "," of the first line beginning with the
// callsign. nullopt when there is no such line or it has no ",".
struct PasswordEntry {
    std::string prompt;
    std::string password;
};
std::optional<PasswordEntry> find_password_entry(std::string_view file_text, std::string_view call);

FilterCode run_filter(const FilterRequest& request, std::int64_t now,
                      const PositionSource& positions);

}  // namespace korvax::gateward
