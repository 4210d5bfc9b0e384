// Callsigns heard on the air that end up naming files: a station's mail-collection script and
// the listing files of a mailbox's broadcasts. The address bytes of a frame can hold anything,
// so only plain callsign characters may reach a path.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace korvax::monitor {

inline constexpr std::size_t kMaxCallText = 9;  // "CALLSN-15"

// A plausible callsign (the rule every service applies to a link's callsign) in upper case:
// nothing else can climb out of a folder or hide a second extension.
bool is_file_safe_call(std::string_view call);

// Refuses the callsigns that may not name a file and logs each refused text once: a station
// repeating its frames leaves one line in the log, not one a frame.
class FileCallGuard {
  public:
    // True when `call` may name a file. `use` says what the file was for, in the log line.
    bool allow(std::string_view call, std::string_view use);

  private:
    static constexpr std::size_t kRemembered = 32;
    std::deque<std::string> logged_;  // the texts already refused, the oldest first
};

}  // namespace korvax::monitor
