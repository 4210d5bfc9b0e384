/*
 * Decides which heard callsigns may name a file and logs each refused text once. is_file_safe_call
 * is the test on its own, and FileCallGuard::allow applies it while remembering the texts it has
 * already logged.
 */
#include "monitor/file_call.h"

#include <algorithm>
#include <cstdio>

#include "ax25/callsign.h"
#include "runtime/log.h"

namespace korvax::monitor {
namespace {

// The refused text goes into the log as readable bytes only.
std::string printable(std::string_view text) {
    std::string out;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // The backslash is escaped too, so a literal "\x07" in a call cannot be read as the
        // escaped control byte 0x07.
        if (byte >= 0x20 && byte < 0x7F && c != '\\') {
            out.push_back(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            out += escaped;
        }
    }
    return out;
}

}  // namespace

bool is_file_safe_call(std::string_view call) {
    // Upper case only, so that one station never has two files.
    return ax25::plausible_callsign(call) &&
           std::none_of(call.begin(), call.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

bool FileCallGuard::allow(std::string_view call, std::string_view use) {
    if (is_file_safe_call(call)) return true;
    if (std::find(logged_.begin(), logged_.end(), call) != logged_.end()) return false;
    // Only 32 refused texts are remembered; a 33rd distinct one pushes out the oldest, which is
    // logged again if it returns.
    if (logged_.size() == kRemembered) logged_.pop_front();
    logged_.emplace_back(call);
    const std::string shown = printable(call);
    logprintf("Refused callsign \"%s\" as a file name for %.*s\r\n", shown.c_str(),
              static_cast<int>(use.size()), use.data());
    return false;
}

}  // namespace korvax::monitor
