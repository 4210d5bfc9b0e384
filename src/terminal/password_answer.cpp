/*
 * Turns received challenge lines into the reply. challenge_numbers pulls the all-digit words out
 * of one line, and answer_password_challenge picks that line and maps each number either through
 * the password table or to a character of the sysop password. Any number that cannot be mapped
 * makes the whole answer nullopt rather than a partial reply.
 */
#include "terminal/password_answer.h"

#include <cstddef>

namespace korvax::terminal {

namespace {

// A first line shorter than this selects the table form.
constexpr std::size_t kShortChallenge = 10;

// The numbers of a line, each a word of digits only; nullopt for none. Numbers too large for
// any table or password count as -1, out of range everywhere.
std::optional<std::vector<long>> challenge_numbers(std::string_view line) {
    std::vector<long> numbers;
    std::size_t at = 0;
    while (at < line.size()) {
        const std::size_t start = line.find_first_not_of(" \t", at);
        if (start == std::string_view::npos) break;
        std::size_t end = line.find_first_of(" \t", start);
        if (end == std::string_view::npos) end = line.size();
        const std::string_view word = line.substr(start, end - start);
        // start is never a blank, so a word here is never empty; words holding any other character
        // are skipped.
        if (word.find_first_not_of("0123456789") == std::string_view::npos) {
            long value = 0;
            for (const char digit : word) {
                value = value * 10 + (digit - '0');
                // Checked after each digit, so long runs of digits cannot overflow; values up to
                // 1,000,000 are kept, larger ones become -1.
                if (value > 1'000'000) {
                    value = -1;
                    break;
                }
            }
            numbers.push_back(value);
        }
        at = end;
    }
    if (numbers.empty()) return std::nullopt;
    return numbers;
}

}  // namespace

std::optional<std::string> answer_password_challenge(const std::vector<std::string>& lines,
                                                     std::string_view password_table,
                                                     std::string_view sysop_password,
                                                     unsigned random) {
    if (lines.empty()) return std::nullopt;
    const bool table_form = lines.front().size() < kShortChallenge;
    // The table form always reads the first line; the other form picks one received line, as with
    // random 7 and three lines giving lines[1].
    const std::string& line = table_form ? lines.front() : lines[random % lines.size()];
    const auto numbers = challenge_numbers(line);
    if (!numbers) return std::nullopt;

    std::string answer;
    for (const long n : *numbers) {
        if (n < 0) return std::nullopt;
        if (table_form) {
            // The tens select a group of eight and the units a place in it: 23 gives 8*2+3 = 19.
            // Units 8 and 9 reach into the next group, so 19 and 21 both give 17.
            const auto index = static_cast<std::size_t>(8 * (n / 10) + n % 10);
            if (index >= password_table.size()) return std::nullopt;
            answer += password_table[index];
        } else {
            // Positions count from 1, so 0 is refused as well as anything past the password's
            // length.
            if (n < 1 || static_cast<std::size_t>(n) > sysop_password.size()) return std::nullopt;
            answer += sysop_password[static_cast<std::size_t>(n) - 1];
        }
    }
    return answer;
}

}  // namespace korvax::terminal
