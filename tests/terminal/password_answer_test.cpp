/*
 * Checks answer_password_challenge against a 64-character table and a ten-character password. A
 * table challenge is a line of numbers: the tens digit picks a row of eight and the units digit a
 * column. A password challenge follows a prompt word and picks password characters by their
 * 1-based position, and the random value chooses which received line is answered. Any number
 * outside the table or the password, or a line with no numbers, gives nullopt.
 */
#include "terminal/password_answer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace korvax::terminal {
namespace {

// Eight rows of eight: challenge number 23 is row 2, column 3.
constexpr std::string_view kTable =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!?";
// Positions count from 1: 1 is 's', 3 is 'c' and 10 is 'd'.
constexpr std::string_view kPassword = "secretword";

// Worked table numbers: 11 is row 1, column 1, so 8 * 1 + 1 = 9, which is 'J'. 77 gives 63, the
// last character, '?'. 18 gives 8 + 8 = 16, which is 'Q', because column 8 runs into the next row.
TEST(PasswordAnswerTest, AnswersFromTheTableOrThePassword) {
    const std::vector<std::string> three = {"N0ABC> 3 1 4 1 5", "2 7 1 8 10 two", "9 9 9 9 9 9"};
    struct Case {
        const char* what;
        std::vector<std::string> lines;
        unsigned random;
        std::optional<std::string> answer;
    };
    // In the password cases the leading "N0ABC>" and words such as "two" are passed over. The
    // numbers 3 1 4 1 5 of "secretword" spell "csrse". The random values 0, 1 and 5 pick the
    // first, second and third of three lines, and 7 with a single line still picks that line.
    const Case cases[] = {
        {"table: row and column", {"11 0 77", "ignored"}, 0, "JA?"},
        {"table: a column past 7 runs into the next row", {"8 18"}, 0, "IQ"},
        {"table: one number", {"23"}, 2, "T"},
        {"password: first line chosen, prompt passed over", three, 0, "csrse"},
        {"password: second line, word passed over", three, 1, "ewsod"},
        {"password: third line", three, 5, "rrrrrr"},
        {"password: one line only", {"N0ABC> 10 1 10"}, 7, "dsd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(answer_password_challenge(c.lines, kTable, kPassword, c.random), c.answer);
    }
}

TEST(PasswordAnswerTest, PositionsOutsideTheTableOrPasswordAnswerNothing) {
    struct Case {
        const char* what;
        std::vector<std::string> lines;
        std::string_view table;
        std::string_view password;
    };
    // A single bad number spoils the whole answer: "1 0 2 3" gives nothing, although 2 and 3 are
    // valid. 80 is row 8, column 0, which is 64, one past the table's end. Position 11 is one past
    // the ten-character password.
    const Case cases[] = {
        {"no lines", {}, kTable, kPassword},
        {"no numbers", {"hello"}, kTable, kPassword},
        {"table: past its end", {"11 80"}, kTable, kPassword},
        {"table: short table", {"5"}, "ABC", kPassword},
        {"table: none configured", {"0"}, "", kPassword},
        {"table: huge number", {"999999999"}, kTable, kPassword},
        {"password: position 0", {"N0ABC> 1 0 2 3"}, kTable, kPassword},
        {"password: past its end", {"N0ABC> 1 11 2 3"}, kTable, kPassword},
        {"password: none configured", {"N0ABC> 1 2 3 4"}, kTable, ""},
        {"password: huge number", {"N0ABC> 99999999999999999999999"}, kTable, kPassword},
        {"password: no numbers", {"this is no challenge"}, kTable, kPassword},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The random value is fixed at 0, so each case uses its first line.
        EXPECT_EQ(answer_password_challenge(c.lines, c.table, c.password, 0), std::nullopt);
    }
}

}  // namespace
}  // namespace korvax::terminal
