// Feeds arbitrary INI text and names to the profile reader and writer, and checks that a value
// written can be read back whenever the names and value can be represented in a key line.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/profile.h"

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

bool has_any_of(std::string_view s, std::string_view chars) {
    return s.find_first_of(chars) != std::string_view::npos;
}

bool has_outer_blank(std::string_view s) {
    return !s.empty() && (is_blank(s.front()) || is_blank(s.back()));
}

// Characters that end a line or the text cannot be inside one line.
constexpr std::string_view kLineBreakers("\r\n\x1a", 3);

// "[section]" must read back as a header with exactly this name.
bool section_is_representable(std::string_view section) {
    return !has_any_of(section, kLineBreakers) && section.find(']') == std::string_view::npos &&
           !has_outer_blank(section);
}

// "key=value" must read back as a key line, not a comment or a header, with exactly this key.
bool key_is_representable(std::string_view key) {
    return !has_any_of(key, kLineBreakers) && key.find('=') == std::string_view::npos &&
           !has_outer_blank(key) && (key.empty() || (key.front() != ';' && key.front() != '['));
}

bool value_is_representable(std::string_view value) {
    if (has_any_of(value, kLineBreakers) || has_outer_blank(value)) return false;
    bool quoted = value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
                  value.back() == value.front();
    return !quoted;
}

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using korvax::platform::profile_get_from_text;
    using korvax::platform::profile_set_in_text;

    FuzzedDataProvider input(data, size);
    const std::size_t buffer = input.ConsumeIntegralInRange<std::size_t>(0, 64);
    const std::string section = input.ConsumeRandomLengthString(24);
    const std::string key = input.ConsumeRandomLengthString(24);
    const bool deleting = input.ConsumeBool();
    const std::string value = input.ConsumeRandomLengthString(32);
    const std::string text = input.ConsumeRemainingBytesAsString();

    const std::string read = profile_get_from_text(text, section, key, "default", buffer);
    check(buffer == 0 ? read.empty() : read.size() < buffer);

    std::optional<std::string_view> new_value;
    if (!deleting) new_value = value;
    const std::string written = profile_set_in_text(text, section, key, new_value);

    if (!deleting && section_is_representable(section) && key_is_representable(key) &&
        value_is_representable(value)) {
        check(profile_get_from_text(written, section, key, "\x01missing", value.size() + 1) ==
              value);
        // Setting the same value again finds the line just written.
        check(profile_set_in_text(written, section, key, new_value) == written);
    }
    return 0;
}
