/*
 * Wraps the platform's profile calls for INI files, adding a fatal stop for required keys that are
 * absent and truncation to a caller's size.
 */
#include "runtime/ini_keys.h"

#include <limits>

#include "runtime/fatal.h"
#include "platform/profile.h"

namespace korvax {

namespace {

// Read in full before comparing, so that a short buffer cannot turn the marker of a missing key
// into an ordinary value.
constexpr std::size_t kWholeValue = std::numeric_limits<std::size_t>::max();
constexpr std::string_view kMissingMarker = "Not Found";

}  // namespace

std::string read_required_key(const std::string& file, std::string_view section,
                              std::string_view key, std::size_t size) {
    // The marker is the default returned for an absent key, so a missing key and a key whose value
    // equals the marker look the same.
    std::string value = platform::profile_get(file, section, key, kMissingMarker, kWholeValue);
    if (value == kMissingMarker) {
        std::string message;
        message.append("'").append(key).append("' missing in section '").append(section);
        message.append("' in '").append(file).append("'");
        fatal_error(message);
    }
    // Size 0 leaves room for no character, so the result is empty.
    if (size == 0) return {};
    // With the default size 256, a 300-character value is cut to 255.
    if (value.size() > size - 1) value.resize(size - 1);
    return value;
}

std::string read_optional_key(const std::string& file, std::string_view section,
                              std::string_view key, std::size_t size) {
    // The size goes to profile_get, so any truncation of an optional key is the platform's.
    return platform::profile_get(file, section, key, "", size);
}

bool write_key(const std::string& file, std::string_view section, std::string_view key,
               std::string_view value) {
    return platform::profile_set(file, section, key, value);
}

}  // namespace korvax
