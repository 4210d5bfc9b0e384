// The text lines by which two mailboxes offer each other messages, written and read without I/O.
//
//   plain  "SP G4ABC @ GB7XYZ < M0KRV $1234_GB7KRV\r"        one offer, answered OK or N
//   FBB    "FA P M0KRV GB7XYZ G4ABC 1234_GB7KRV 5120\r" ...  up to five offers,
//          "F> 3C\r"                                          then a checksum over them,
//          "FS +-=\r"                                         answered one character each
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pms/store_records.h"

namespace korvax::pms {

// At most this many offers make one FBB batch; more before "F>" cannot be answered.
inline constexpr std::size_t kFbbBatchMax = 5;
// The longest proposal line we read whole.
inline constexpr std::size_t kProposalLineMax = 255;

// One FBB offer: "F<kind> <type> <from> <bbs> <to> <bid> <size>".
struct FbbProposal {
    char kind = 'A';  // 'A' for a text message, 'B' for a binary one
    char type = 'P';  // 'P' private, 'B' bulletin, others as the partner sends them
    std::string from;
    std::string bbs;  // where the message goes: the part after "@" of its to field
    std::string to;
    std::string bid;
    std::uint32_t size = 0;  // a partner may send 4294967295 for an empty message

    bool operator==(const FbbProposal&) const = default;
};

// The line with its CR.
std::string format_fbb_proposal(const FbbProposal& proposal);
// A line that starts "FA " or "FB " (in any case), well formed or not.
bool is_fbb_proposal_line(std::string_view line);
// Reads an offer, upper-cased, from a line without its end. Nothing when a word is missing or
// extra, the size is not an unsigned 32-bit decimal, or a field would not fit the store's record
// (to and bbs together as "TO @ BBS").
std::optional<FbbProposal> parse_fbb_proposal(std::string_view line);
// The offer of a stored message of `size` bytes; nothing when its from, to call or BBS is empty
// (such a message cannot be routed by the partner and stays unsent).
std::optional<FbbProposal> fbb_proposal_for(const IndexRecord& record, std::uint32_t size);

// The checksum that closes a batch: minus the byte sum of the lines, each counted with one CR
// whatever line end it came with, modulo 256. Lines may be given with or without their end.
std::uint8_t fbb_batch_checksum(std::span<const std::string> lines);
// "F> %02X\r".
std::string format_fbb_batch_end(std::uint8_t checksum);

// An "F>" line: the checksum when one follows.
struct FbbBatchEnd {
    std::optional<std::uint8_t> checksum;
};
// Nothing when the line is not "F>" (blanks around allowed) or what follows is not two
// hexadecimal digits.
std::optional<FbbBatchEnd> parse_fbb_batch_end(std::string_view line);

enum class FbbAnswer {
    accept,   // '+': send it
    have_it,  // '-': the partner has it already
    defer,    // '=': later
    unknown,  // any other character: treated as not accepted
    missing,  // the FS line was shorter than the batch
};

// "FS " and one character per answer ('+', '-', '='; unknown and missing are written '='), CR.
std::string format_fbb_answers(std::span<const FbbAnswer> answers);
// Exactly `count` answers from an "FS" line without its end; nothing when it is not one.
std::optional<std::vector<FbbAnswer>> parse_fbb_answers(std::string_view line, std::size_t count);

// One plain offer: "S<type> <to>[ @ <at>] < <from>[ $<bid>]".
struct PlainProposal {
    char type = 'P';  // 'P' private; any other letter a bulletin
    std::string to;
    std::string at;  // the BBS, empty when none was given
    std::string from;
    std::string bid;  // empty when none was given

    // The store's to field: "TO @ AT", or "TO" alone.
    std::string addressee() const;
    bool operator==(const PlainProposal&) const = default;
};

// The line with its CR; "SP" when private, "SB" otherwise; the from field cut at its "@"; the
// " $<bid>" part left out when there is no bid.
std::string format_plain_proposal(const PlainProposal& proposal);
// Reads an offer, upper-cased, from a line without its end. Nothing when it does not start with
// "S" and a letter and a blank, has no addressee, or a field would not fit the store's record.
// A missing "< from" leaves from empty (the caller knows who is on the link).
std::optional<PlainProposal> parse_plain_proposal(std::string_view line);
// The plain offer of a stored message.
PlainProposal plain_proposal_for(const IndexRecord& record);

}  // namespace korvax::pms
