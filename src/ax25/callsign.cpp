/*
 * Converts callsigns between text and the shifted 7-byte address field, compares fields, and
 * checks text as a user's callsign. field_to_text turns a field written by text_to_field back into
 * upper-cased text. plausible_callsign is the stricter rule that caller_callsign builds on.
 */
#include "ax25/callsign.h"

#include <algorithm>

namespace korvax::ax25 {
namespace {

constexpr std::size_t kCallsignLength = 6;
constexpr std::uint8_t kShiftedSpace = ' ' << 1;

bool is_white(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Only printable ASCII can travel: a byte above 0x7F loses its top bit in the shift, and a
// control character would come back from the field as something else (or not at all).
bool is_callsign_character(char c) {
    // '-' is excluded because it ends the callsign.
    return c > ' ' && c < 0x7F && c != '-';
}

char upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

int text_to_field(CallsignField& field, std::string_view text) {
    std::size_t length = 0;
    // Stops after six characters, so a seventh is seen by the check on what follows.
    while (length < text.size() && length < kCallsignLength && text[length] != '-' &&
           !is_white(text[length])) {
        if (!is_callsign_character(text[length])) return 1;
        ++length;
    }
    // Empty text, or text that starts with '-' or white space, gives length 0 and fails.
    if (length == 0) return 1;

    int ssid = 0;
    std::string_view rest = text.substr(length);
    if (!rest.empty()) {
        if (rest.front() != '-') return 1;  // a seventh character or white space
        const std::string_view digits = rest.substr(1);
        if (digits.empty() || digits.size() > 2) return 1;
        for (char c : digits) {
            if (c < '0' || c > '9') return 1;
            ssid = ssid * 10 + (c - '0');
        }
        if (ssid > 15) return 1;
    }

    CallsignField result;
    result.fill(kShiftedSpace);
    for (std::size_t i = 0; i < length; ++i)
        result[i] = static_cast<std::uint8_t>(static_cast<std::uint8_t>(upper(text[i])) << 1);
    // For "ab1c-7" the field is 'A', 'B', '1' and 'C' shifted left, then two shifted spaces, then
    // 7 << 1 | 0x60 = 0x6E.
    result[6] = static_cast<std::uint8_t>((ssid << 1) | kReservedBits);
    field = result;
    return 0;
}

std::string field_to_text(const CallsignField& field) {
    std::string text;
    for (std::size_t i = 0; i < kCallsignLength; ++i) {
        const char c = static_cast<char>(field[i] >> 1);
        // Stops at the first padding space, so a callsign shorter than six comes back without
        // trailing blanks.
        if (c == ' ') break;
        text.push_back(c);
    }
    const int ssid = (field[6] & kSsidMask) >> 1;
    if (ssid != 0) {
        text.push_back('-');
        text += std::to_string(ssid);
    }
    return text;
}

bool same_callsign(const CallsignField& a, const CallsignField& b) {
    return std::equal(a.begin(), a.begin() + kCallsignLength, b.begin());
}

bool same_address(const CallsignField& a, const CallsignField& b) {
    // Only the SSID bits are compared, so the command, repeated, reserved and extension bits of
    // byte 6 make no difference.
    return same_callsign(a, b) && (a[6] & kSsidMask) == (b[6] & kSsidMask);
}

bool plausible_callsign(std::string_view text) {
    const std::size_t dash = text.find('-');
    const std::string_view call = text.substr(0, dash);
    if (call.empty() || call.size() > kCallsignLength) return false;
    bool digit = false;
    for (char c : call) {
        if (!is_digit(c) && !is_letter(c)) return false;
        digit = digit || is_digit(c);
    }
    // An alias such as "NODE" has no digit and is refused; "G4ABC-15" passes.
    if (!digit) return false;
    if (dash == std::string_view::npos) return true;
    const std::string_view ssid = text.substr(dash + 1);
    if (ssid.empty() || ssid.size() > 2) return false;
    int value = 0;
    for (char c : ssid) {
        if (!is_digit(c)) return false;
        value = value * 10 + (c - '0');
    }
    return value <= 15;
}

std::optional<std::string> caller_callsign(std::string_view remote) {
    // A remote of "g4abc-2 VIA X" becomes "g4abc-2" here, then "G4ABC" below.
    remote = remote.substr(0, remote.find(' '));
    if (!plausible_callsign(remote)) return std::nullopt;
    std::string call(remote.substr(0, remote.find('-')));
    for (char& c : call) c = upper(c);
    return call;
}

std::string shown_callsign(std::string_view text) {
    constexpr std::size_t kShownMax = 16;
    std::string shown;
    for (char c : text.substr(0, kShownMax))
        shown.push_back(is_digit(c) || is_letter(c) || c == '-' ? c : '?');
    return shown;
}

}  // namespace korvax::ax25
