// The line level of the 7PLUS coder: the code alphabet, the augmented CRC, code lines, the
// header and extended-name lines, line repair and the names the coder puts into headers and
// part files. The file operations in sevenplus.h are built from these; tests and fuzz targets
// reach them directly.
#pragma once

#include <charconv>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvax::codecs::sevenplus {

inline constexpr std::size_t kLineLength = 69;  // every header, name and code line
inline constexpr std::size_t kDataChars = 64;
inline constexpr std::size_t kBytesPerLine = 62;
// A code line carries its number in 9 bits, so no part may hold more lines than this.
inline constexpr unsigned kLineNumberModulus = 512;
inline constexpr std::size_t kMaxSectionSize = kLineNumberModulus * kBytesPerLine;  // 31,744
inline constexpr int kMaxParts = 255;
// Other encoders' parts may run past 512 lines; beyond this an error report cannot list them,
// since "FFF" ends a list of "%03X" line numbers.
inline constexpr unsigned kMaxLinesPerPart = 0xFFE;
inline constexpr std::uint8_t kInvalidCode = 255;

inline constexpr std::string_view kHeaderStart = " go_7+. ";
inline constexpr std::string_view kStopStart = " stop_7+.";
inline constexpr std::string_view kHighBytes = "\xB0\xB1\xB2";
inline constexpr char kPlainFlag = '\xDB';
inline constexpr char kExtendedNameFlag = '*';

// The character of code value 0-215, and the value of a character (kInvalidCode if none).
unsigned char code_char(unsigned value);
std::uint8_t code_value(unsigned char c);

// One byte through the augmented CCITT update that every 7PLUS checksum uses.
std::uint16_t crc_update(std::uint16_t crc, unsigned char byte);
std::uint16_t crc_of(std::string_view text, std::uint16_t crc = 0);

// The 15-bit checksum of characters 66 down to 0, and whether a line's last two characters
// hold it.
std::uint16_t line_checksum(std::string_view line);
bool line_checksum_ok(std::string_view line);

using LineBytes = std::array<std::uint8_t, kBytesPerLine>;

// A complete 69-character code line for 62 bytes of file data.
std::string encode_code_line(std::span<const std::uint8_t, kBytesPerLine> bytes,
                             unsigned line_number);

struct CodeLine {
    unsigned number = 0;  // 0-511
    LineBytes bytes{};
};

// The line's data if its first 67 characters pass the data checksum; what follows them is not
// looked at.
std::optional<CodeLine> decode_code_line(std::string_view line);

// Header and extended-name lines end in the three high bytes, a flag, a check character and
// the line checksum; the check character covers everything up to the flag.
bool check_char_ok(std::string_view line);

struct HeaderFields {
    int part = 0;
    int parts = 0;
    std::string name;
    long size = 0;
    unsigned data_chars = 0;
    unsigned lines_per_part = 0;
};

std::string make_header_line(const HeaderFields& fields);
// The extended name's "*" flag sits after the high bytes, wherever damage has moved them.
bool has_extended_name_flag(std::string_view header);
// The fields, if the header reads as numbers where numbers belong; no range checks.
std::optional<HeaderFields> parse_header(std::string_view header);
// The long name of an extended-name line, "/%60[^/]".
std::optional<std::string> parse_extended_name(std::string_view line);

enum class LineKind { kCode, kHeader };

// Undoes one missing, wrong or extra character: the length of the line tells which. The first
// candidate (positions 66 down to 0, code values in order) that passes the line checksum and
// then the data checksum or check character is the answer.
std::optional<std::string> repair_line(std::string_view line, LineKind kind);

// The name in a header: no directory, only characters a DOS name may hold, upper case, the base
// cut to 8 and the extension to 3, so that it always reads back as one word of 12 at most.
std::string header_file_name(std::string_view file_name);
// The base of part, report and correction file names: the source's name without directory or
// extension, lower case, bit 7 cleared, without the characters that trouble a file system or a
// header. Never empty.
std::string part_base_name(std::string_view file_name);
// "<base>.7pl" for a single part, else "<base>.pNN" with the part number in lower-case hex.
std::string part_file_name(std::string_view base, int part, int parts);
// A name from received text made safe to create in a directory: no directory parts, no control
// characters, not "." or "..". Empty if nothing usable is left.
std::string safe_file_name(std::string_view name);

std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

// A whole word as an unsigned number in `base`; false for a sign, other characters or overflow.
template <typename T>
bool parse_number(std::string_view word, T& value, int base) {
    if (word.empty() || word.front() == '-' || word.front() == '+') return false;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value, base);
    return error == std::errc() && end == word.data() + word.size();
}

}  // namespace korvax::codecs::sevenplus
