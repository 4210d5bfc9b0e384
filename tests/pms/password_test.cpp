#include "pms/password.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pms/md2.h"

namespace korvax::pms {
namespace {

// Hands out the given numbers in turn, over and over.
RandomSource sequence(std::vector<unsigned> numbers) {
    return [numbers = std::move(numbers), next = std::size_t{0}]() mutable {
        return numbers[next++ % numbers.size()];
    };
}

// The generator is the one of the Borland C run-time's rand(): after starting from 1 it gives the
// well-known 346, 130, 10982, ...; the state wraps at 32 bits.
TEST(PasswordRandomTest, LinearCongruentialSequence) {
    PasswordRandom random(1);
    for (int expected : {346, 130, 10982, 1090, 11656}) EXPECT_EQ(random.next(), expected);
    random.restart(0xFFFFFFFF);
    for (int expected : {32421, 561, 22046}) EXPECT_EQ(random.next(), expected);
}

// Expected passwords worked out apart from this code from the rule: start from secret % 32767 (a
// C remainder, so -5 stays -5 and starts at 2^32 - 5), fold each callsign byte into a, restart with
// a % 32767, 64 times '#' + next() % 88.
TEST(SysopPasswordTest, DerivedFromCallsignAndSecret) {
    struct Case {
        std::string_view callsign;
        std::int32_t secret;
        std::string_view password;
    };
    const Case cases[] = {
        {"N0CALL", 12345, R"(=0:]H7vthZ<0&DGs]*H'JKHlhYTuWo%m^Zn&O=hB\?t5OpGK/$CEHOL*ZIZkokU?)"},
        {"N0CALL", 12345 + 32767,
         R"(=0:]H7vthZ<0&DGs]*H'JKHlhYTuWo%m^Zn&O=hB\?t5OpGK/$CEHOL*ZIZkokU?)"},
        {std::string_view("N0CALL\0XY", 9), 12345,
         R"(=0:]H7vthZ<0&DGs]*H'JKHlhYTuWo%m^Zn&O=hB\?t5OpGK/$CEHOL*ZIZkokU?)"},
        {"G4ABC", 12345, R"(I?W[I+,oa3`RQ0oRA`36?k&D'&1>:nJ&zp1xl`Kh&83m+*.5%W^Azix[*G).paf&)"},
        {"N0CALL", -5, R"(j8r]@uYZ&MyXl'?4V_;Y#%zpD+2Yi+(9ox4\5S)Li@6r%)yM6kmq_YbA2NE_/vY*)"},
        {"N0CALL", 0, R"(J?i\1VT03+yQ]X]?98#q#C6Wwklb7.`O$]APBEA<1EP9qizW]5V@k\iNRZyLu8.p)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(make_sysop_password(c.callsign, c.secret), c.password)
            << c.callsign << " " << c.secret;
    }
}

TEST(SysopChallengeTest, TwentyFourDistinctPositionsInThreeRows) {
    PasswordRandom random(1000);
    const SysopChallenge challenge = make_sysop_challenge([&random] { return random.next(); });
    const std::array<std::array<int, 8>, 3> expected = {{{1, 46, 35, 57, 48, 32, 62, 54},
                                                         {4, 22, 12, 10, 38, 53, 11, 15},
                                                         {49, 51, 19, 63, 58, 40, 50, 45}}};
    EXPECT_EQ(challenge.rows, expected);
    EXPECT_EQ(sysop_challenge_text(challenge),
              "01 46 35 57 48 32 62 54 \r04 22 12 10 38 53 11 15 \r"
              "49 51 19 63 58 40 50 45 \r");

    // Numbers are taken modulo 64, and a position already used anywhere is drawn again.
    std::vector<unsigned> numbers = {64, 0, 1, 65, 129};
    for (unsigned n = 2; n < 64; ++n) numbers.push_back(n);
    const SysopChallenge drawn = make_sysop_challenge(sequence(numbers));
    std::set<int> seen;
    for (const auto& row : drawn.rows) seen.insert(row.begin(), row.end());
    EXPECT_EQ(seen.size(), 24u);
    EXPECT_EQ(drawn.rows[0][0], 0);
    EXPECT_EQ(drawn.rows[0][1], 1);
    EXPECT_EQ(drawn.rows[0][2], 2);
    EXPECT_EQ(drawn.rows[2][7], 23);
}

TEST(SysopChallengeTest, AnswerMustBeginWithTheCharactersOfOneRow) {
    const std::string password = make_sysop_password("N0CALL", 12345);
    PasswordRandom random(1000);
    const SysopChallenge challenge = make_sysop_challenge([&random] { return random.next(); });
    auto row = [&](std::size_t r) {
        std::string text;
        for (int position : challenge.rows[r]) text += password[static_cast<std::size_t>(position)];
        return text;
    };
    std::string one_wrong = row(1);
    one_wrong[3] = one_wrong[3] == 'A' ? 'B' : 'A';
    const std::string mixed = row(0).substr(0, 4) + row(1).substr(4);
    const std::string last_row = row(2);
    const std::string reversed(last_row.rbegin(), last_row.rend());
    struct Case {
        std::string answer;
        bool accepted;
    };
    const Case cases[] = {
        {row(0), true},    {row(1) + " and more", true},
        {row(2), true},    {row(0).substr(0, 7), false},
        {"", false},       {one_wrong, false},
        {mixed, false},    {" " + row(0), false},
        {reversed, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sysop_answer_accepted(challenge, password, c.answer), c.accepted) << c.answer;
    EXPECT_FALSE(sysop_answer_accepted(challenge, password.substr(0, 50), row(0)))
        << "positions beyond a short password match nothing";
}

TEST(Md2ChallengeTest, TenDigitsThenThePasswordWithNothingBetweenOrAfter) {
    EXPECT_EQ(md2_challenge_text(42, "secret"), "0000000042secret");
    EXPECT_EQ(md2_challenge_text(0, ""), "0000000000");
    EXPECT_EQ(md2_challenge_text(1234567890, "pw"), "1234567890pw");
    EXPECT_EQ(md2_challenge_text(12345678901, "pw"), "12345678901pw");
    // Taken with Perl's Digest::MD2 of "0000000042secret".
    EXPECT_EQ(md2_challenge_digest(42, "secret"), "7a7924b03dd5c0e7931fa1d06eb9c4c2");
}

TEST(Md2ChallengeTest, AnswersTheLineWithThePromptAndABracketedNumber) {
    const std::string answer = "7a7924b03dd5c0e7931fa1d06eb9c4c2\r";
    struct Case {
        std::string_view line;
        std::optional<std::string> sent;
    };
    const Case cases[] = {
        {"GB7XYZ Password 3 1 4 1 5 [0000000042]", answer},
        {"Password[42]", answer},
        {"Password [ 42] [99]", answer},
        {"Password 3 1 4 1 5", std::nullopt},
        {"GB7XYZ [0000000042]", std::nullopt},
        {"[0000000042] Password", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(answer_md2_challenge(c.line, "Password", "secret"), c.sent) << c.line;
}

TEST(FbbPickTest, SendsTheCharactersAtTheFivePositionsCountedFromOne) {
    struct Case {
        std::string_view line;
        std::optional<std::string> sent;
    };
    const Case cases[] = {
        {"BBS> 1 2 3 4 5", "ABCDE\r"},
        // The connect filter's line carries both challenges; the bracket is no sixth number.
        {"de GB7XYZ BBS>   10 1  3 3 2 [0000000042]", "JACCB\r"},
        {"BBS> 0 11 2 99 1", "BA\r"},
        {"BBS> 4 x 5", "D\r"},
        {"BBS>", "\r"},
        {"GB7XYZ> 1 2 3 4 5", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(answer_fbb_pick(c.line, "BBS>", "ABCDEFGHIJ"), c.sent) << c.line;
}

TEST(FbbFillerTest, FillerAroundTheCharactersOfARandomLine) {
    EXPECT_TRUE(starts_filler_challenge("Password>"));
    EXPECT_FALSE(starts_filler_challenge("pass"));
    EXPECT_FALSE(starts_filler_challenge(" Pass"));

    // Positions count from 0 here: each number names itself in this password up to 61.
    const std::string_view password =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    // The numbers stand in columns 10, 14, 18, 22 and 26; only 40 characters of a line are kept,
    // which cuts the last number of line 4 down to zeros.
    const std::vector<std::string> lines = {
        "Password>",
        "Pass 1 : 001 002 003 004 005",
        "Pass 2 : 010 036 000 061 007",
        "Pass 3 : 3",
        "Pass 4 : 001 002 003 004 0000000000000009",
    };
    // Filler count 0 + 5, five characters, the line, count 1 + 5, six characters; numbers beyond
    // 61 are taken modulo 62.
    auto random_for_line = [](unsigned line) {
        return sequence({0, 0, 25, 26, 51, 52, line, 1, 61, 62, 1000, 123, 5, 30});
    };
    struct Case {
        unsigned random_line;
        std::string_view picked;
    };
    const Case cases[] = {{2, "aA0Z7"}, {7, "aA0Z7"}, {1, "12345"},
                          {0, ""},      {3, "3"},     {4, "12340"}};
    for (const Case& c : cases) {
        EXPECT_EQ(answer_fbb_filler(lines, password, random_for_line(c.random_line)),
                  "AZaz0" + std::string(c.picked) + "9AI9Fe\r")
            << "line " << c.random_line;
    }
}

}  // namespace
}  // namespace korvax::pms
