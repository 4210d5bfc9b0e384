/*
 * Implements the 7PLUS line layer on a 216-character alphabet held in two lookup tables built on
 * first use. Encoding cuts each 31-byte group into eight 31-bit numbers and writes each as four
 * base-216 digits, least significant first. A three-digit field of line number and 14-bit data CRC
 * follows, then a two-digit line checksum; decoding checks the field before unpacking. Header
 * lines are closed by a check character and the same checksum. repair_line tries single-character
 * edits, using RunMap tables to test each candidate's line checksum cheaply before the full check.
 */
#include "codecs/sevenplus_lines.h"

#include <charconv>
#include <cstdio>
#include <vector>

#include "codecs/crc16.h"

namespace korvax::codecs::sevenplus {

namespace {

// to_char maps a code value 0-215 to its character; to_value maps every byte to its value or
// kInvalidCode, so both directions are one index.
struct Tables {
    std::array<unsigned char, 216> to_char{};
    std::array<std::uint8_t, 256> to_value{};
};

const Tables& tables() {
    // Initialized once, on the first call, as a function-local static. Values rise with the
    // character across five ranges of 9 + 84 + 17 + 1 + 105 = 216 characters, so to_char is filled
    // exactly.
    static const Tables t = [] {
        Tables built;
        built.to_value.fill(kInvalidCode);
        unsigned value = 0;
        auto add = [&](unsigned from, unsigned to) {
            for (unsigned c = from; c <= to; ++c, ++value) {
                built.to_char[value] = static_cast<unsigned char>(c);
                built.to_value[c] = static_cast<std::uint8_t>(value);
            }
        };
        // Example: '!' (0x21) gets value 0 and '+' (0x2B) gets 9, since 0x2A is skipped; bytes
        // outside the ranges, such as space, keep kInvalidCode.
        add(0x21, 0x29);
        add(0x2B, 0x7E);
        add(0x80, 0x90);
        add(0x92, 0x92);
        add(0x94, 0xFC);
        return built;
    }();
    return t;
}

unsigned char at(std::string_view text, std::size_t i) {
    return static_cast<unsigned char>(text[i]);
}

// Base-216 digits, least significant first; nullopt if any is not a code character.
std::optional<std::uint32_t> read_digits(std::string_view text, std::size_t from, int count) {
    std::uint32_t value = 0;
    // Walks from the last digit back so the most significant is multiplied in first; digits 28,
    // 33, 1 read as (1*216 + 33)*216 + 28 = 53812. The caller must keep from + count within text.
    // Four digits reach at most 2,176,782,335, which fits in 32 bits.
    for (int i = count - 1; i >= 0; --i) {
        const std::uint8_t digit = code_value(at(text, from + static_cast<std::size_t>(i)));
        if (digit == kInvalidCode) return std::nullopt;
        value = value * 216 + digit;
    }
    return value;
}

// Appends exactly count characters, least significant first; any part of value at or above
// 216^count is dropped. For example, 300 with count 2 gives digits 84 and 1.
void write_digits(std::string& out, std::uint32_t value, int count) {
    for (int i = 0; i < count; ++i) {
        out.push_back(static_cast<char>(code_char(value % 216)));
        value /= 216;
    }
}

// 31 bytes as a 248-bit big-endian number, cut into eight 31-bit numbers from the top.
void split_group(const std::uint8_t* in, std::uint32_t* out) {
    // At most 30 leftover bits plus one byte are pending, so 64 bits suffice. After the fourth
    // byte, 32 bits are pending: the top 31 form the first number and 1 carries over. Over 248
    // bits this happens exactly eight times.
    std::uint64_t acc = 0;
    int bits = 0;
    for (int i = 0; i < 31; ++i) {
        acc = (acc << 8) | in[i];
        bits += 8;
        if (bits >= 31) {
            bits -= 31;
            *out++ = static_cast<std::uint32_t>(acc >> bits) & 0x7FFFFFFF;
            // Keeping only unemitted bits stops later shifts from pushing old bits into the next
            // number.
            acc &= (std::uint64_t{1} << bits) - 1;
        }
    }
}

// Inverse of split_group: eight 31-bit numbers give 248 bits, exactly 31 bytes. Each input must be
// below 2^31, which decode_code_line checks before calling.
void join_group(const std::uint32_t* in, std::uint8_t* out) {
    std::uint64_t acc = 0;
    int bits = 0;
    for (int i = 0; i < 8; ++i) {
        acc = (acc << 31) | in[i];
        bits += 31;
        while (bits >= 8) {
            bits -= 8;
            *out++ = static_cast<std::uint8_t>(acc >> bits);
        }
        acc &= (std::uint64_t{1} << bits) - 1;
    }
}

bool is_space(char c) {
    return c == ' ' || c == '\t';
}

// Once limit words are taken, the rest of text is not examined. The views point into text.
std::vector<std::string_view> words(std::string_view text, std::size_t limit) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (out.size() < limit) {
        while (i < text.size() && is_space(text[i])) ++i;
        if (i == text.size()) break;
        const std::size_t start = i;
        while (i < text.size() && !is_space(text[i])) ++i;
        out.push_back(text.substr(start, i - start));
    }
    return out;
}

// What a fixed run of bytes does to a CRC state: the update is linear over GF(2), so the run
// maps any start state s to zero_run XOR L(s), and L is tabled by the low and high byte of s.
// Repair tries some fourteen thousand candidates a line; this keeps each one to a few lookups.
struct RunMap {
    std::uint16_t zero_run = 0;
    std::array<std::uint16_t, 256> low{};
    std::array<std::uint16_t, 256> high{};

    // Since the run is linear, L of the bit-th unit vector is run(1 << bit) XOR zero_run. With
    // count 0 the run is empty, so apply returns its input.
    RunMap(std::string_view line, std::size_t count) {
        // The run is line[count - 1] down to line[0], as the line checksum takes them.
        auto run = [&](std::uint16_t crc) {
            for (std::size_t i = count; i-- > 0;) crc = crc_update(crc, at(line, i));
            return crc;
        };
        zero_run = run(0);
        std::array<std::uint16_t, 16> basis{};
        for (int bit = 0; bit < 16; ++bit) {
            basis[static_cast<std::size_t>(bit)] =
                run(static_cast<std::uint16_t>(1u << bit)) ^ zero_run;
        }
        // Each entry reuses the one for i with its lowest set bit cleared. For example, low[6] =
        // low[4] ^ basis[1] and low[4] = low[0] ^ basis[2]. i is never 0, as __builtin_ctz
        // requires.
        for (unsigned i = 1; i < 256; ++i) {
            const unsigned lowest = static_cast<unsigned>(__builtin_ctz(i));
            low[i] = low[i & (i - 1)] ^ basis[lowest];
            high[i] = high[i & (i - 1)] ^ basis[lowest + 8];
        }
    }
    std::uint16_t apply(std::uint16_t crc) const {
        return zero_run ^ low[crc & 0xFF] ^ high[crc >> 8];
    }
};

// The test after the line checksum: code lines need decode_code_line's CRC and range checks, other
// kinds the check character.
bool passes(std::string_view candidate, LineKind kind) {
    return kind == LineKind::kCode ? decode_code_line(candidate).has_value()
                                   : check_char_ok(candidate);
}

// Only called after upper-casing, so lower-case letters never reach it; bytes at or above 0x80 are
// rejected.
bool dos_name_char(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("_-$#!%{}^~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string_view after_directory(std::string_view name) {
    const std::size_t slash = name.find_last_of("/\\");
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

}  // namespace

unsigned char code_char(unsigned value) {
    return tables().to_char[value % 216];
}

std::uint8_t code_value(unsigned char c) {
    return tables().to_value[c];
}

// The old low byte moves up and the new byte enters at the bottom before the table entry for the
// old high byte is mixed in.
std::uint16_t crc_update(std::uint16_t crc, unsigned char byte) {
    return static_cast<std::uint16_t>(((crc & 0xFF) << 8 | byte) ^ crc16_ccitt_table()[crc >> 8]);
}

std::uint16_t crc_of(std::string_view text, std::uint16_t crc) {
    for (const char c : text) crc = crc_update(crc, static_cast<unsigned char>(c));
    return crc;
}

// The mask keeps the result below 32768, which two base-216 digits (up to 46655) can hold.
std::uint16_t line_checksum(std::string_view line) {
    if (line.size() < 67) return 0xFFFF;  // matches no stored checksum
    std::uint16_t crc = 0;
    for (std::size_t i = 67; i-- > 0;) crc = crc_update(crc, at(line, i));
    return crc & 0x7FFF;
}

bool line_checksum_ok(std::string_view line) {
    if (line.size() < kLineLength) return false;
    const auto stored = read_digits(line, 67, 2);
    return stored && *stored == line_checksum(line);
}

std::string encode_code_line(std::span<const std::uint8_t, kBytesPerLine> bytes,
                             unsigned line_number) {
    std::uint32_t numbers[16];
    split_group(bytes.data(), numbers);
    split_group(bytes.data() + 31, numbers + 8);
    std::string line;
    line.reserve(kLineLength);
    for (const std::uint32_t n : numbers) write_digits(line, n, 4);
    const std::uint16_t crc = crc_of(line);
    write_digits(line, ((line_number & 0x1FF) << 14) + (crc & 0x3FFFu), 3);
    write_digits(line, line_checksum(line), 2);
    return line;
}

std::optional<CodeLine> decode_code_line(std::string_view line) {
    if (line.size() < kDataChars + 3) return std::nullopt;
    const auto field = read_digits(line, kDataChars, 3);
    // Three digits reach 10,077,695, whose top part reaches 615, so line numbers of 512 and above
    // are rejected.
    if (!field || (*field >> 14) >= kLineNumberModulus) return std::nullopt;
    if ((crc_of(line.substr(0, kDataChars)) & 0x3FFF) != (*field & 0x3FFF)) return std::nullopt;
    std::uint32_t numbers[16];
    for (std::size_t i = 0; i < 16; ++i) {
        const auto n = read_digits(line, i * 4, 4);
        // Four digits can exceed 0x7FFFFFFF, and join_group needs 31-bit inputs.
        if (!n || *n > 0x7FFFFFFF) return std::nullopt;
        numbers[i] = *n;
    }
    CodeLine decoded;
    decoded.number = *field >> 14;
    join_group(numbers, decoded.bytes.data());
    join_group(numbers + 8, decoded.bytes.data() + 31);
    return decoded;
}

bool check_char_ok(std::string_view line) {
    if (line.size() < 67) return false;
    return code_value(at(line, 66)) == crc_of(line.substr(0, 66)) % 216;
}

std::string make_header_line(const HeaderFields& f) {
    char text[160];
    // With every field in its width this text is 62 characters. The high bytes and flag bring it
    // to 66, so the check character lands at index 66 and the line ends at 69. A wider field
    // shifts both.
    std::snprintf(text, sizeof text, " go_7+. %03d of %03d %-12s %07ld %04X %03X (7PLUS v1.6) ",
                  f.part, f.parts, f.name.c_str(), f.size, f.data_chars, f.lines_per_part);
    std::string line(text);
    line += kHighBytes;
    line += kPlainFlag;
    line.push_back(static_cast<char>(code_char(crc_of(line) % 216)));
    write_digits(line, line_checksum(line), 2);
    return line;
}

bool has_extended_name_flag(std::string_view header) {
    const std::size_t high = header.find(kHighBytes);
    return high != std::string_view::npos && high + 3 < header.size() &&
           header[high + 3] == kExtendedNameFlag;
}

std::optional<HeaderFields> parse_header(std::string_view header) {
    if (!header.starts_with(kHeaderStart)) return std::nullopt;
    // Word 1 ("of") is not checked. Because the name is a single word, a blank in it shifts every
    // later field.
    const auto w = words(header.substr(kHeaderStart.size()), 7);
    if (w.size() < 7) return std::nullopt;
    HeaderFields f;
    f.name = std::string(w[3]);
    if (!parse_number(w[0], f.part, 10) || !parse_number(w[2], f.parts, 10) ||
        !parse_number(w[4], f.size, 10) || !parse_number(w[5], f.data_chars, 16) ||
        !parse_number(w[6], f.lines_per_part, 16)) {
        return std::nullopt;
    }
    return f;
}

std::optional<std::string> parse_extended_name(std::string_view line) {
    // Only 60 characters after the slash are considered. "/Long Name.txt/" gives "Long Name.txt";
    // "//" gives nullopt.
    if (!line.starts_with('/')) return std::nullopt;
    const std::string_view rest = line.substr(1, 60);
    const std::string_view name = rest.substr(0, rest.find('/'));
    if (name.empty()) return std::nullopt;
    return std::string(name);
}

std::optional<std::string> repair_line(std::string_view line, LineKind kind) {
    // Read in the damaged line, the candidate's character i sits at i + shift past the change.
    int shift;
    if (line.size() == kLineLength - 1) {
        shift = -1;  // one character lost: insert
    } else if (line.size() == kLineLength) {
        shift = 0;  // one character changed: replace
    } else if (line.size() == kLineLength + 1) {
        shift = 1;  // one character doubled or added: delete
    } else {
        return std::nullopt;
    }
    const auto stored = read_digits(line, static_cast<std::size_t>(67 + shift), 2);
    if (!stored) return std::nullopt;
    // The edit is at p: shift 1 drops line[p]; shift 0 replaces it with value's character; shift
    // -1 inserts that character before line[p]. value is unused when deleting.
    auto candidate_at = [&](std::size_t p, int value) {
        std::string c;
        c.reserve(kLineLength);
        c.append(line.substr(0, p));
        if (shift == 1) {
            c.append(line.substr(p + 1));
        } else {
            c.push_back(static_cast<char>(code_char(static_cast<unsigned>(value))));
            c.append(line.substr(shift == 0 ? p + 1 : p));
        }
        return c;
    };
    std::uint16_t suffix = 0;  // the checksum state after characters 66 down to p + 1
    for (std::size_t p = 67; p-- > 0;) {
        // The unchanged characters before p are line[p-1] down to line[0] in every edit kind, so
        // one RunMap covers them.
        const RunMap prefix(line, p);
        if (shift == 1) {
            // Deleting line[p] makes line[p + 1] the candidate's character p, so each position has
            // a single candidate.
            if ((prefix.apply(crc_update(suffix, at(line, p + 1))) & 0x7FFF) == *stored) {
                std::string c = candidate_at(p, 0);
                if (passes(c, kind)) return c;
            }
        } else {
            // At most 67 × 216 = 14,472 checksum tests; only matches are built as strings and
            // checked fully.
            for (int value = 0; value < 216; ++value) {
                const std::uint16_t crc =
                    crc_update(suffix, code_char(static_cast<unsigned>(value)));
                if ((prefix.apply(crc) & 0x7FFF) != *stored) continue;
                std::string c = candidate_at(p, value);
                if (passes(c, kind)) return c;
            }
        }
        // Stopping at 0 keeps p unsigned and avoids reading index p + shift = -1.
        if (p == 0) break;
        // For the next position, p - 1, the candidate's character p is line[p + shift], so it
        // joins the suffix.
        suffix =
            crc_update(suffix, at(line, static_cast<std::size_t>(static_cast<int>(p) + shift)));
    }
    return std::nullopt;
}

// "docs/my.report.txt" splits at the last dot, and the inner dot is dropped from the base, giving
// "MYREPORT.TXT". A base that cleans to nothing becomes "NONAME".
std::string header_file_name(std::string_view file_name) {
    const std::string_view name = after_directory(file_name);
    std::size_t dot = name.rfind('.');
    if (dot == 0) dot = std::string_view::npos;  // ".profile" is a base, not an extension
    auto clean = [](std::string_view part, std::size_t limit) {
        std::string out;
        for (const char ch : part) {
            unsigned char c = static_cast<unsigned char>(ch);
            if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
            if (dos_name_char(c) && out.size() < limit) out.push_back(static_cast<char>(c));
        }
        return out;
    };
    std::string base = clean(name.substr(0, dot), 8);
    const std::string extension =
        dot == std::string_view::npos ? std::string() : clean(name.substr(dot + 1), 3);
    if (base.empty()) base = "NONAME";
    return extension.empty() ? base : base + "." + extension;
}

// Only a dot after the first character starts an extension. "Report (v2).TXT" gives "reportv2".
std::string part_base_name(std::string_view file_name) {
    std::string_view name = after_directory(file_name);
    const std::size_t dot = name.rfind('.');
    if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
    std::string out;
    for (const char ch : to_lower(name)) {
        const unsigned char c = static_cast<unsigned char>(ch) & 0x7F;
        if (c < 0x20 || c == 0x7F) continue;
        if (std::string_view(" <>=,;:*?&[]()/.\\\"~+@").find(static_cast<char>(c)) !=
            std::string_view::npos) {
            continue;
        }
        out.push_back(static_cast<char>(c));
    }
    return out.empty() ? "noname" : out;
}

// Only part's low 8 bits are used, so part 10 gives ".p0a"; a single part ignores part.
std::string part_file_name(std::string_view base, int part, int parts) {
    if (parts == 1) return std::string(base) + ".7pl";
    char extension[8];
    std::snprintf(extension, sizeof extension, ".p%02x", part & 0xFF);
    return std::string(base) + extension;
}

// Control characters become '_'. Stripping leading and trailing blanks and dots turns "." and ".."
// into empty names; " ..a b. " gives "a b".
std::string safe_file_name(std::string_view name) {
    std::string out;
    for (const char ch : after_directory(name)) {
        const unsigned char c = static_cast<unsigned char>(ch);
        out.push_back(c < 0x20 || c == 0x7F ? '_' : ch);
    }
    while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
    std::size_t lead = 0;
    while (lead < out.size() && (out[lead] == ' ' || out[lead] == '.')) ++lead;
    return out.substr(lead);
}

// Only ASCII letters change; other bytes pass through.
std::string to_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string to_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

}  // namespace korvax::codecs::sevenplus
