/*
 * Derives a station's 64-character sysop password from a callsign and a secret, sets and checks
 * the sysop challenge over it, and builds the answers a script sends to other systems' password
 * challenges. make_sysop_password owns its own PasswordRandom and seeds it twice, so the same
 * inputs always give the same password. The challenge, filler and answer functions take any
 * RandomSource or received line and return text, sharing two helpers. number_at reads numbers out
 * of challenge lines. append_at copies a password character only for a position inside the
 * password.
 */
#include "pms/password.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cstdio>

#include "pms/md2.h"

namespace korvax::pms {
namespace {

// Both seeds of the password generator are reduced modulo this: first the station secret, then the
// sum built from the callsign.
constexpr int kStartModulus = 32767;

// A decimal number at text[pos], after any blanks, as a C reader of numbers takes it; end is
// left just after it. Nothing there: nullopt.
std::optional<std::int64_t> number_at(std::string_view text, std::size_t pos,
                                      std::size_t* end = nullptr) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    // The starting pos may already be past the end, as a filler column on a short line is; the
    // clamp keeps the pointer in range, and the empty range makes from_chars fail, giving nullopt.
    pos = std::min(pos, text.size());
    std::int64_t value = 0;
    const auto result = std::from_chars(text.data() + pos, text.data() + text.size(), value);
    if (result.ec != std::errc()) return std::nullopt;
    // end lands just after the last digit, so answer_fbb_pick reads its next number from there.
    if (end != nullptr) *end = static_cast<std::size_t>(result.ptr - text.data());
    return value;
}

// The password's character at a position; nothing for a position outside it.
void append_at(std::string& out, std::string_view password, std::int64_t position) {
    // Out-of-range positions add nothing, so the text can come out shorter than the positions
    // asked for; sysop_answer_accepted uses that length to reject the row.
    if (position >= 0 && position < static_cast<std::int64_t>(password.size()))
        out += password[static_cast<std::size_t>(position)];
}

void append_filler(std::string& out, const RandomSource& random) {
    static constexpr std::string_view kFillerCharacters =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // A count of 5 to 14. Each character then takes one more draw, reduced to an index into the
    // 62-character table.
    const unsigned count = random() % 10 + 5;
    for (unsigned i = 0; i < count; ++i) out += kFillerCharacters[random() % 62];
}

}  // namespace

std::string make_sysop_password(std::string_view callsign, std::int32_t station_secret) {
    PasswordRandom random(static_cast<std::uint32_t>(station_secret % kStartModulus));
    std::int32_t a = 0;
    // The loop stops at the first NUL, so b is never zero and the modulo below always has a
    // divisor.
    for (std::size_t i = 0; i < callsign.size() && callsign[i] != '\0'; ++i) {
        const int b = static_cast<unsigned char>(callsign[i]);
        // Sums wrap as the 32-bit signed arithmetic the first passwords were made with; no real
        // callsign is long enough to reach that.
        const std::int64_t sum =
            std::int64_t{random.next() % b + 1} * ((static_cast<std::int64_t>(i) + 1) * 256) + a;
        // Example: 'A' (65) at i=0 adds (next%65+1)*256, which is between 256 and 16640. The
        // modulo then keeps the running total below 1000000 in size.
        a = static_cast<std::int32_t>(static_cast<std::uint32_t>(sum)) % 1000000;
    }
    // The second seed depends on every callsign character, so different callsigns under one secret
    // start the 64 draws from different states.
    random.restart(static_cast<std::uint32_t>(a % kStartModulus));
    std::string password;
    password.reserve(kSysopPasswordLength);
    for (std::size_t i = 0; i < kSysopPasswordLength; ++i)
        password += static_cast<char>(random.next() % 88 + 0x23);
    return password;
}

SysopChallenge make_sysop_challenge(const RandomSource& random) {
    SysopChallenge challenge;
    std::array<bool, kSysopPasswordLength> used{};
    for (auto& row : challenge.rows) {
        for (int& position : row) {
            // The mask keeps each draw in 0 to 63, the password's index range. A position already
            // taken is drawn again, so all 24 positions are distinct.
            do position = static_cast<int>(random() & 63);
            while (used[static_cast<std::size_t>(position)]);
            used[static_cast<std::size_t>(position)] = true;
        }
    }
    return challenge;
}

std::string sysop_challenge_text(const SysopChallenge& challenge) {
    std::string text;
    for (const auto& row : challenge.rows) {
        for (int position : row) {
            char field[8];
            // Positions 0 to 63 need three characters plus the NUL, which fits field's eight; 5
            // prints as "05 ".
            std::snprintf(field, sizeof field, "%02d ", position);
            text += field;
        }
        text += '\r';
    }
    return text;
}

bool sysop_answer_accepted(const SysopChallenge& challenge, std::string_view password,
                           std::string_view answer) {
    // A reply shorter than eight characters can match no row.
    if (answer.size() < 8) return false;
    for (const auto& row : challenge.rows) {
        std::string expected;
        for (int position : row) append_at(expected, password, position);
        // A row that points past a short password gives fewer than eight characters, so that row
        // never matches.
        if (expected.size() == row.size() && answer.substr(0, 8) == expected) return true;
    }
    return false;
}

std::string md2_challenge_text(std::int64_t challenge, std::string_view password) {
    char digits[24];
    // The form on the air is "%010.10ld"; with the precision there the width and the zero flag
    // add nothing.
    std::snprintf(digits, sizeof digits, "%.10" PRId64, challenge);
    return std::string(digits).append(password);
}

std::string md2_challenge_digest(std::int64_t challenge, std::string_view password) {
    return to_hex(md2(md2_challenge_text(challenge, password)));
}

std::optional<std::string> answer_fbb_pick(std::string_view line, std::string_view prompt,
                                           std::string_view password) {
    const std::size_t found = line.find(prompt);
    if (found == std::string_view::npos) return std::nullopt;
    std::string answer;
    std::size_t pos = found + prompt.size();
    // At most five numbers are read, and the first spot without one ends the list. A prompt
    // followed by no numbers is answered with the carriage return alone.
    for (int i = 0; i < 5; ++i) {
        const auto n = number_at(line, pos, &pos);
        if (!n) break;
        // Numbers count from 1, so "3" picks password[2]; 0 and negative numbers add nothing.
        if (*n >= 1) append_at(answer, password, *n - 1);
    }
    return answer + '\r';
}

std::optional<std::string> answer_md2_challenge(std::string_view line, std::string_view prompt,
                                                std::string_view password) {
    const std::size_t found = line.find(prompt);
    if (found == std::string_view::npos) return std::nullopt;
    const std::size_t bracket = line.find('[', found + prompt.size());
    if (bracket == std::string_view::npos) return std::nullopt;
    // When no number follows the bracket, the digest is computed for challenge 0.
    const std::int64_t challenge = number_at(line, bracket + 1).value_or(0);
    return md2_challenge_digest(challenge, password) + '\r';
}

bool starts_filler_challenge(std::string_view line) {
    return line.starts_with("Pass");
}

std::string answer_fbb_filler(std::span<const std::string> lines, std::string_view password,
                              const RandomSource& random) {
    std::string answer;
    append_filler(answer, random);
    if (!lines.empty()) {
        // lines is not empty here, so the modulo is defined, and the pick is cut to
        // kFillerLineKept before columns are read.
        const std::string_view line =
            std::string_view(lines[random() % lines.size()]).substr(0, kFillerLineKept);
        // The columns are 9, 13, 17, 21 and 25, counted from 0. number_at skips blanks from each
        // column, and a column past the kept text yields nothing.
        for (std::size_t column = 9; column <= 25; column += 4) {
            if (const auto n = number_at(line, column)) append_at(answer, password, *n);
        }
    }
    append_filler(answer, random);
    return answer + '\r';
}

}  // namespace korvax::pms
