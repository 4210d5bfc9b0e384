// Callsigns as text ("CALL" or "CALL-N") and as the 7-byte address field used on the air.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvax::ax25 {

// Six callsign characters shifted left by one, padded with shifted spaces (0x40), then the SSID
// byte with the SSID in bits 1-4.
using CallsignField = std::array<std::uint8_t, 7>;

inline constexpr std::uint8_t kSsidMask = 0x1E;
inline constexpr std::uint8_t kCommandBit = 0x80;   // C bit of destination/source
inline constexpr std::uint8_t kRepeatedBit = 0x80;  // H bit of a digipeater
inline constexpr std::uint8_t kReservedBits = 0x60;
inline constexpr std::uint8_t kExtensionBit = 0x01;

// Reads up to six characters (stopping at the end, "-" or white space), upper-cased; then the
// end of the text or "-" and an SSID 0-15 must follow. The SSID byte becomes SSID*2 | 0x60.
// Returns 0 on success; non-zero (field unchanged) on empty text, a callsign character that is
// not printable ASCII, anything else after the callsign, or an SSID above 15 (one or two digits).
int text_to_field(CallsignField& field, std::string_view text);

// "CALL" or "CALL-N" (SSID 0 without suffix).
std::string field_to_text(const CallsignField& field);

// Six callsign bytes equal and SSID bits (byte & 0x1E) equal.
bool same_address(const CallsignField& a, const CallsignField& b);

// Six callsign bytes equal; the SSID is not compared.
bool same_callsign(const CallsignField& a, const CallsignField& b);

// Who a station is, as every service that turns a link's callsign into a user sees it: one to
// six letters and digits with at least one digit, then optionally "-" and an SSID 0-15. Six
// blanks, an alias without a digit or anything that could name a path are no callsign.
bool plausible_callsign(std::string_view text);

// The user a connected station stands for: its address text ("CALL-N", or "CALL-N VIA ...") cut
// at the first blank, upper-cased, without the SSID. Nothing when that is no plausible callsign.
std::optional<std::string> caller_callsign(std::string_view remote);

// A callsign that failed the check, as a log line may show it: at most 16 characters, anything
// but letters, digits and "-" as "?".
std::string shown_callsign(std::string_view text);

// The one line a caller without a plausible callsign gets before he is disconnected.
inline constexpr std::string_view kNotACallsign = "Sorry, your callsign is not valid here\r";

}  // namespace korvax::ax25
