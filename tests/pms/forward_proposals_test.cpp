/*
 * Tests the free functions that read and write forwarding offers and answers: the FA/FB proposal
 * line, the "F>" batch end with its checksum, the "FS" answer line and the plain "S" command. Most
 * tests run a table of lines through a parser and compare the result with a filled-in struct, or
 * compare a formatter's string with the exact bytes expected. The "for" functions build an offer
 * from a stored IndexRecord, and their formatted output is parsed back to check that the two
 * directions agree. Every formatted line ends with a single CR.
 */
#include "pms/forward_proposals.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace korvax::pms {
namespace {

// Parsing upper-cases the type and every field ("fb b g4abc" becomes 'B', 'B', "G4ABC") and
// tolerates doubled and trailing spaces; the size field holds up to 4294967295, while 4294967296
// is refused below.
TEST(FbbProposal, ParsesRealOffers) {
    const struct {
        const char* line;
        FbbProposal proposal;
    } cases[] = {
        {"FA P F0SYS F0PMS F0PMS 101_F0FBB 69",
         {'A', 'P', "F0SYS", "F0PMS", "F0PMS", "101_F0FBB", 69}},
        {"FA B F0SYS WW TEST 102_F0FBB 52", {'A', 'B', "F0SYS", "WW", "TEST", "102_F0FBB", 52}},
        // FBB offers an empty message with the size of -1 written unsigned.
        {"FA P F0SYS F0PMS F0PMS 107_F0FBB 4294967295",
         {'A', 'P', "F0SYS", "F0PMS", "F0PMS", "107_F0FBB", 4294967295u}},
        {"fb b g4abc gb7xyz.#23.gbr.euro all 12_gb7abc  0 ",
         {'B', 'B', "G4ABC", "GB7XYZ.#23.GBR.EURO", "ALL", "12_GB7ABC", 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_TRUE(is_fbb_proposal_line(c.line));
        EXPECT_EQ(parse_fbb_proposal(c.line), c.proposal);
    }
}

// Each line breaks a single rule: missing or extra words, a size that is out of range or not a
// number, a two-letter type, an overlong field or line, a control byte, a head other than FA/FB,
// or no space after the head.
TEST(FbbProposal, RefusesMalformedOffers) {
    const std::string long_to =
        "FA P A " + std::string(30, 'B') + " " + std::string(8, 'C') + " X 1";
    const std::string long_line = "FA P A B C D " + std::string(250, '1');
    for (const std::string& line : {
             std::string("FA P F0SYS F0PMS F0PMS 101_F0FBB"),       // no size
             std::string("FA P F0SYS F0PMS F0PMS 101_F0FBB 69 X"),  // a word too many
             std::string("FA P F0SYS F0PMS F0PMS 101_F0FBB 4294967296"),
             std::string("FA P F0SYS F0PMS F0PMS 101_F0FBB -1"),
             std::string("FA P F0SYS F0PMS F0PMS 101_F0FBB 6x"),
             std::string("FA PB F0SYS F0PMS F0PMS 101_F0FBB 69"),
             std::string("FA P F0SYS F0PMS F0PMS 123456789012345678901 1"),  // bid over the store's
             long_to,
             long_line,
             std::string("FA P F0S\x01YS F0PMS F0PMS 1_X 1"),
             std::string("FC EM 1 2 3 4 5"),
             std::string("FAP F0SYS F0PMS F0PMS 1_X 1"),
         }) {
        SCOPED_TRACE(line);
        EXPECT_FALSE(parse_fbb_proposal(line));
    }
    // A line without its size still counts as a proposal line, because only its head is checked;
    // the next step can then refuse it.
    EXPECT_TRUE(is_fbb_proposal_line("FA P F0SYS F0PMS F0PMS 101_F0FBB"));
    EXPECT_FALSE(is_fbb_proposal_line("FF"));
    EXPECT_FALSE(is_fbb_proposal_line("FAX"));
}

// The offer's from is the call before the record's "@", and the BBS and to come from the record's
// to; kFlagPrivate gives type 'P', and no flags give 'B'.
TEST(FbbProposal, OfferOfAStoredMessage) {
    IndexRecord record;
    record.flags = kFlagPrivate;
    record.to = "F0SYS @ F0FBB";
    record.from = "F0PMS @ F0PMS.FRA.EU ";
    record.bid = "D1_F0PMS";
    const auto proposal = fbb_proposal_for(record, 144);
    ASSERT_TRUE(proposal);
    EXPECT_EQ(format_fbb_proposal(*proposal), "FA P F0PMS F0FBB F0SYS D1_F0PMS 144\r");
    // The formatted line parses back to an equal proposal, so whatever the station sends it can
    // also read.
    EXPECT_EQ(parse_fbb_proposal("FA P F0PMS F0FBB F0SYS D1_F0PMS 144"), proposal);

    record.flags = 0;
    record.to = "ALL@WW";
    EXPECT_EQ(format_fbb_proposal(*fbb_proposal_for(record, 0)), "FA B F0PMS WW ALL D1_F0PMS 0\r");

    // Without a BBS, a sender or a bid the partner cannot route or check it: it stays unsent.
    for (const auto& [to, from, bid] :
         {std::tuple{"F0SYS", "F0PMS", "D1_F0PMS"}, std::tuple{"F0SYS @ ", "F0PMS", "D1_F0PMS"},
          std::tuple{" @ F0FBB", "F0PMS", "D1_F0PMS"},
          std::tuple{"F0SYS @ F0FBB", "@F0PMS", "D1_F0PMS"},
          std::tuple{"F0SYS @ F0FBB", "F0PMS", ""},
          std::tuple{"F0 SYS @ F0FBB", "F0PMS", "D1_F0PMS"}}) {
        // The cases are a to without "@", an empty BBS, an empty call, an empty sender call, an
        // empty bid, and a space inside the call.
        record.to = to;
        record.from = from;
        record.bid = bid;
        SCOPED_TRACE(record.to + "|" + record.from + "|" + record.bid);
        EXPECT_FALSE(fbb_proposal_for(record, 10));
    }
}

// The checksum is chosen so that adding it to the bytes of every line, each line ending counted as
// one CR whatever the line carries, gives a multiple of 256; it is printed as two upper-case hex
// digits.
TEST(FbbBatchChecksum, MatchesWhatRealFbbSentAndAccepted) {
    const struct {
        std::vector<std::string> lines;
        const char* end;
    } cases[] = {
        {{"FA P F0SYS F0PMS F0PMS 101_F0FBB 69", "FA B F0SYS WW TEST 102_F0FBB 52"}, "F> E9\r"},
        {{"FA P F0SYS F0PMS F0PMS 105_F0FBB 64"}, "F> 7C\r"},
        // FBB ends its lines with CR LF on TCP but sums one CR each.
        {{"FA P F0SYS F0PMS F0PMS 109_F0FBB 49\r\n"}, "F> 75\r"},
        {{"FA P F0PMS F0FBB F0SYS D1_F0PMS 144\r", "FA P F0PMS F0FBB F0SYS D2_F0PMS 5120\r"},
         "F> AC\r"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.end);
        const std::uint8_t sum = fbb_batch_checksum(c.lines);
        EXPECT_EQ(format_fbb_batch_end(sum), c.end);
        // This loop recomputes that sum without the library, so an error in the formatting or in
        // the sum shows here.
        unsigned total = sum;
        for (const std::string& line : c.lines) {
            for (const char ch : line)
                if (ch != '\r' && ch != '\n') total += static_cast<unsigned char>(ch);
            total += '\r';
        }
        EXPECT_EQ(total % 256, 0u);
    }
    // A batch whose bytes sum to a multiple of 256 sends "00", not 256 or "0".
    EXPECT_EQ(format_fbb_batch_end(fbb_batch_checksum(std::vector<std::string>{"FAl"})), "F> 00\r");
}

TEST(FbbBatchChecksum, ParsesTheBatchEnd) {
    const struct {
        const char* line;
        // An empty outer optional means "not an F> line". An inner one left empty means the line
        // ends with no checksum.
        std::optional<std::optional<int>> result;  // outer: an F> line; inner: its checksum
    } cases[] = {
        {"F> E9", std::optional<int>(0xE9)},
        {"F> 0a ", std::optional<int>(0x0A)},
        {"F>", std::optional<int>()},
        {" F>  ", std::optional<int>()},
        {"F> E", std::nullopt},
        {"F> E9X", std::nullopt},
        {"F> GG", std::nullopt},
        {"FF", std::nullopt},
        {"F< 123", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto end = parse_fbb_batch_end(c.line);
        ASSERT_EQ(end.has_value(), c.result.has_value());
        if (!end) continue;
        // A lone "F>" is a batch end without a checksum, and lower-case hex with trailing spaces
        // is accepted; one hex digit, trailing junk or non-hex digits make the line unreadable.
        ASSERT_EQ(end->checksum.has_value(), c.result->has_value());
        if (end->checksum) {
            EXPECT_EQ(*end->checksum, **c.result);
        }
    }
}

// The count is the number of offers that were made: answers short of it are filled with missing,
// extra ones are dropped ("FS ++-" with 2), unrecognised characters give unknown, and the head may
// be lower case.
TEST(FbbAnswers, ReadsEveryAnswerAndCountsTheMissingOnes) {
    using enum FbbAnswer;
    const struct {
        const char* line;
        std::size_t count;
        std::vector<FbbAnswer> answers;
    } cases[] = {
        {"FS ++", 2, {accept, accept}},
        {"FS -=+", 3, {have_it, defer, accept}},
        {"FS -+", 2, {have_it, accept}},
        {"fs +", 3, {accept, missing, missing}},
        {"FS", 1, {missing}},
        {"FS YN!", 3, {unknown, unknown, unknown}},
        {"FS ++-", 2, {accept, accept}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(parse_fbb_answers(c.line, c.count), c.answers);
    }
    for (const char* line : {"FF", "FSX", "F> 12", "FQ", ""}) {
        SCOPED_TRACE(line);
        EXPECT_FALSE(parse_fbb_answers(line, 1));
    }

    // Defer, unknown and missing are all written as '=', so only '+', '-' and '=' go out; for
    // example {accept, have_it, defer, unknown, missing} gives "+-===".
    const std::vector<FbbAnswer> ours = {accept, have_it, defer, unknown, missing};
    EXPECT_EQ(format_fbb_answers(ours), "FS +-===\r");
    EXPECT_EQ(format_fbb_answers(std::vector<FbbAnswer>{}), "FS \r");
}

// Fields are type, to, BBS, from and bid. The "@" and "<" may have spaces around them or none, the
// "$bid" part is optional, and the from keeps its own "@" route.
TEST(PlainProposal, ParsesRealAndOlderForms) {
    const struct {
        const char* line;
        PlainProposal proposal;
    } cases[] = {
        {"SP F0SYS @ F0FBB < F0PMS $P1_F0PMS", {'P', "F0SYS", "F0FBB", "F0PMS", "P1_F0PMS"}},
        // What FBB sent when it had not seen our identifier: no bid.
        {"SP F0PMS @ F0PMS < F0SYS", {'P', "F0PMS", "F0PMS", "F0SYS", ""}},
        {"SB ALL@WW <G4ABC $12_GB7ABC", {'B', "ALL", "WW", "G4ABC", "12_GB7ABC"}},
        {"st 12345 @ ntsca < w1aw $t1", {'T', "12345", "NTSCA", "W1AW", "T1"}},
        {"SP G4ABC", {'P', "G4ABC", "", "", ""}},
        {"SP G4ABC < G8XYZ@GB7XYZ.#23.GBR.EU", {'P', "G4ABC", "", "G8XYZ@GB7XYZ.#23.GBR.EU", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(parse_plain_proposal(c.line), c.proposal);
    }
}

// The overlong cases are a 41-character to, a 33-character BBS, and bids of 21 and 260 characters.
TEST(PlainProposal, RefusesMalformedOffers) {
    for (const std::string& line : {
             std::string("SPX G4ABC < G8XYZ"),
             std::string("S"),
             std::string("SP"),
             std::string("SP "),
             std::string("SP  < G8XYZ"),
             std::string("SP @ GB7XYZ < G8XYZ"),
             std::string("SP G4ABC @ < G8XYZ"),
             std::string("SP G4ABC < G8XYZ $"),
             std::string("SP G4ABC < G8 XYZ"),
             std::string("SP G4 ABC < G8XYZ"),
             std::string("SP G4ABC @ A @ B < G8XYZ"),
             std::string("SP G4ABC < G8XYZ $1_X\x01"),
             std::string("S1 G4ABC"),
             std::string("SEND"),
             std::string("SP ") + std::string(41, 'A'),
             std::string("SP G4ABC @ ") + std::string(33, 'B'),
             std::string("SP G4ABC < G8XYZ $") + std::string(21, '1'),
             std::string("SP G4ABC < G8XYZ $") + std::string(260, '1'),
         }) {
        SCOPED_TRACE(line);
        EXPECT_FALSE(parse_plain_proposal(line));
    }
}

// Unlike the FA case, the to keeps the record's " @ " spacing exactly, as addressee() shows; the
// from becomes the call before "@".
TEST(PlainProposal, OfferOfAStoredMessage) {
    IndexRecord record;
    record.flags = kFlagPrivate;
    record.to = "F0SYS @ F0FBB";
    record.from = "F0PMS@F0PMS.FRA.EU";
    record.bid = "P1_F0PMS";
    const PlainProposal proposal = plain_proposal_for(record);
    EXPECT_EQ(format_plain_proposal(proposal), "SP F0SYS @ F0FBB < F0PMS $P1_F0PMS\r");
    EXPECT_EQ(proposal.addressee(), record.to);
    EXPECT_EQ(parse_plain_proposal("SP F0SYS @ F0FBB < F0PMS $P1_F0PMS"), proposal);

    record.flags = 0;
    record.to = "ALL";
    record.bid.clear();
    // With no bid the "$" part is left out, and with no "@" in the to no route is written.
    EXPECT_EQ(format_plain_proposal(plain_proposal_for(record)), "SB ALL < F0PMS\r");
}

}  // namespace
}  // namespace korvax::pms
