/*
 * Builds and parses the proposal lines of forwarding: FBB "FA"/"FB" offers with their "F>" batch
 * checksum line and "FS" answer line, and plain "SP"/"SB" send lines. The parsers upper-case the
 * line, split it at blanks, reject control characters and check kFromWidth, kBidWidth and
 * kToWidth, so an accepted proposal fits the store's record. fbb_proposal_for and
 * plain_proposal_for derive a proposal from an IndexRecord: the sender call before the from
 * field's "@", the BBS after the to field's "@", and the addressee through addressee_call.
 */
#include "pms/forward_proposals.h"

#include <cctype>

#include "pms/text.h"

namespace korvax::pms {

namespace {

// A word of an offer: printable, no blank, something in it.
bool printable_word(std::string_view word) {
    if (word.empty()) return false;
    for (const char c : word) {
        const auto byte = static_cast<unsigned char>(c);
        // Only space, control characters and DEL are refused; bytes above 0x7F pass.
        if (byte <= ' ' || byte == 0x7F) return false;
    }
    return true;
}

// Runs of blank characters separate words, so leading, trailing and doubled blanks make no empty
// words.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && blank(line[at])) ++at;
        const std::size_t start = at;
        while (at < line.size() && !blank(line[at])) ++at;
        if (at > start) out.push_back(line.substr(start, at - start));
    }
    return out;
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
    // Ten digits at most keeps the uint64 accumulation from overflowing; "4294967295" is accepted,
    // "4294967296" refused. No sign or blank is allowed.
    if (text.empty() || text.size() > 10) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 0xFFFFFFFFu) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// Whether a to field built from these parts fits the store's record.
bool fits_to_field(const std::string& to, const std::string& at) {
    // The 3 counts the " @ " that PlainProposal::addressee puts between the parts: "TO" at "BBS"
    // gives 2 + 3 + 3 = 8, which must stay below kToWidth.
    const std::size_t length = at.empty() ? to.size() : to.size() + 3 + at.size();
    return length < kToWidth;
}

// The to field's BBS: what follows its "@", blanks trimmed.
std::string bbs_part(const std::string& to) {
    const std::size_t at = to.find('@');
    // A to field without "@" gives an empty BBS.
    return at == std::string::npos ? std::string() : std::string(trimmed(to.substr(at + 1)));
}

// A from field cut at its "@", blanks trimmed.
std::string sender_call(std::string_view from) {
    // Without "@", find gives npos and the whole field is kept.
    return std::string(trimmed(from.substr(0, from.find('@'))));
}

std::string_view without_line_end(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    return line;
}

}  // namespace

std::string format_fbb_proposal(const FbbProposal& proposal) {
    // No field is checked here; the output reads "FA P FROM BBS TO BID 1500\r" for kind 'A', type
    // 'P' and size 1500.
    return format("F%c %c %s %s %s %s %u\r", proposal.kind, proposal.type, proposal.from.c_str(),
                  proposal.bbs.c_str(), proposal.to.c_str(), proposal.bid.c_str(),
                  static_cast<unsigned>(proposal.size));
}

bool is_fbb_proposal_line(std::string_view line) {
    line = trimmed(line);
    // Only the prefix is tested: "fa " and "FB\t" match, "FAX" and "FC " do not.
    return line.size() >= 3 && (line[0] == 'F' || line[0] == 'f') &&
           (line[1] == 'A' || line[1] == 'a' || line[1] == 'B' || line[1] == 'b') && blank(line[2]);
}

std::optional<FbbProposal> parse_fbb_proposal(std::string_view line) {
    // The length limit applies to the line as given, before trimming. The seven words are the
    // "FA"/"FB" word, the type, from, BBS, to, BID and size; the first word is already vetted by
    // the prefix test, so the loop starts at 1.
    if (line.size() > kProposalLineMax || !is_fbb_proposal_line(line)) return std::nullopt;
    const std::string text = upper(line);
    const std::vector<std::string_view> word = words(text);
    if (word.size() != 7 || word[1].size() != 1) return std::nullopt;
    for (std::size_t i = 1; i < 6; ++i)
        if (!printable_word(word[i])) return std::nullopt;
    const auto size = parse_u32(word[6]);
    if (!size) return std::nullopt;
    FbbProposal proposal{.kind = word[0][1],
                         .type = word[1][0],
                         .from = std::string(word[2]),
                         .bbs = std::string(word[3]),
                         .to = std::string(word[4]),
                         .bid = std::string(word[5]),
                         .size = *size};
    // The widths are exclusive: a from field of kFromWidth - 1 characters is the longest accepted.
    if (proposal.from.size() >= kFromWidth || proposal.bid.size() >= kBidWidth ||
        !fits_to_field(proposal.to, proposal.bbs))
        return std::nullopt;
    return proposal;
}

std::optional<FbbProposal> fbb_proposal_for(const IndexRecord& record, std::uint32_t size) {
    // Every field must be a non-empty printable word, so a record whose to field has no "@" (empty
    // BBS) or whose BID is empty gives nullopt.
    FbbProposal proposal{.kind = 'A',
                         .type = record.is_private() ? 'P' : 'B',
                         .from = sender_call(record.from),
                         .bbs = bbs_part(record.to),
                         .to = addressee_call(record.to),
                         .bid = record.bid,
                         .size = size};
    // Blanks inside a field would shift the partner's reading of every word after it.
    if (!printable_word(proposal.from) || !printable_word(proposal.bbs) ||
        !printable_word(proposal.to) || !printable_word(proposal.bid))
        return std::nullopt;
    return proposal;
}

std::uint8_t fbb_batch_checksum(std::span<const std::string> lines) {
    // Each line counts without its own line end plus one CR, so lines with or without "\r" give
    // the same sum. The result makes sum plus checksum a multiple of 256: a low byte of 0x3C gives
    // 0xC4, and a low byte of 0 gives 0.
    unsigned sum = 0;
    for (const std::string& line : lines) {
        for (const char c : without_line_end(line)) sum += static_cast<unsigned char>(c);
        sum += '\r';
    }
    return static_cast<std::uint8_t>(0x100 - (sum & 0xFF));
}

std::string format_fbb_batch_end(std::uint8_t checksum) {
    return format("F> %02X\r", static_cast<unsigned>(checksum));
}

std::optional<FbbBatchEnd> parse_fbb_batch_end(std::string_view line) {
    line = trimmed(line);
    // "F>" must be upper case, unlike the FA and FS prefixes. "F>" alone gives an FbbBatchEnd with
    // no checksum; "F> c4" gives 0xC4; one or three digits are refused.
    if (line.size() < 2 || line[0] != 'F' || line[1] != '>') return std::nullopt;
    const std::string_view rest = trimmed(line.substr(2));
    if (rest.empty()) return FbbBatchEnd{};
    if (rest.size() != 2 || !std::isxdigit(static_cast<unsigned char>(rest[0])) ||
        !std::isxdigit(static_cast<unsigned char>(rest[1])))
        return std::nullopt;
    const auto digit = [](char c) {
        return static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c))
                                         ? c - '0'
                                         : std::toupper(static_cast<unsigned char>(c)) - 'A' + 10);
    };
    return FbbBatchEnd{static_cast<std::uint8_t>(digit(rest[0]) * 16 + digit(rest[1]))};
}

std::string format_fbb_answers(std::span<const FbbAnswer> answers) {
    std::string line = "FS ";
    for (const FbbAnswer answer : answers) {
        switch (answer) {
            case FbbAnswer::accept:
                line += '+';
                break;
            case FbbAnswer::have_it:
                line += '-';
                break;
            // Defer, unknown and missing all go out as "=".
            case FbbAnswer::defer:
            case FbbAnswer::unknown:
            case FbbAnswer::missing:
                line += '=';
                break;
        }
    }
    return line + '\r';
}

std::optional<std::vector<FbbAnswer>> parse_fbb_answers(std::string_view line, std::size_t count) {
    line = trimmed(line);
    if (line.size() < 2 || (line[0] != 'F' && line[0] != 'f') || (line[1] != 'S' && line[1] != 's'))
        return std::nullopt;
    const std::string_view marks = trimmed(line.substr(2));
    // "FSx" glued to something else is another command.
    if (line.size() > 2 && !blank(line[2])) return std::nullopt;
    std::vector<FbbAnswer> answers(count, FbbAnswer::missing);
    // Marks are read one character each: with count 3, "FS +-" gives accept, have_it, missing, and
    // "FS + -" gives accept, unknown, have_it. Marks beyond count are ignored.
    for (std::size_t i = 0; i < count && i < marks.size(); ++i) {
        switch (marks[i]) {
            case '+':
                answers[i] = FbbAnswer::accept;
                break;
            case '-':
                answers[i] = FbbAnswer::have_it;
                break;
            case '=':
                answers[i] = FbbAnswer::defer;
                break;
            default:
                answers[i] = FbbAnswer::unknown;
                break;
        }
    }
    return answers;
}

std::string PlainProposal::addressee() const {
    return at.empty() ? to : to + " @ " + at;
}

std::string format_plain_proposal(const PlainProposal& proposal) {
    // Any type other than 'P' is written as "SB". The from field is cut at its "@", and " $"
    // appears only with a BID.
    std::string line = proposal.type == 'P' ? "SP " : "SB ";
    line += proposal.addressee();
    line += " < ";
    line += sender_call(proposal.from);
    if (!proposal.bid.empty()) line += " $" + proposal.bid;
    return line + '\r';
}

std::optional<PlainProposal> parse_plain_proposal(std::string_view line) {
    if (line.size() > kProposalLineMax) return std::nullopt;
    const std::string text = upper(trimmed(line));
    // The second letter may be any letter, so "ST" and "SP" both parse; the type check is left to
    // the caller.
    if (text.size() < 3 || text[0] != 'S' || !std::isalpha(static_cast<unsigned char>(text[1])) ||
        !blank(text[2]))
        return std::nullopt;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Tab is the only control character allowed anywhere in the line.
        if ((byte < ' ' && c != '\t') || byte == 0x7F) return std::nullopt;
    }
    PlainProposal proposal;
    proposal.type = text[1];
    std::string_view rest = std::string_view(text).substr(3);
    // "$" is split off first, then "<" in what precedes it, then "@": "SP TO @ BBS < FROM $BID"
    // gives to TO, at BBS, from FROM and BID BID.
    if (const std::size_t dollar = rest.find('$'); dollar != std::string_view::npos) {
        proposal.bid = std::string(trimmed(rest.substr(dollar + 1)));
        rest = rest.substr(0, dollar);
        if (!printable_word(proposal.bid)) return std::nullopt;
    }
    if (const std::size_t from = rest.find('<'); from != std::string_view::npos) {
        proposal.from = std::string(trimmed(rest.substr(from + 1)));
        rest = rest.substr(0, from);
        // The sender may be absent or empty; to, and at and bid when present, must each be one
        // printable word.
        if (!proposal.from.empty() && !printable_word(proposal.from)) return std::nullopt;
    }
    std::string_view to = rest;
    if (const std::size_t at = rest.find('@'); at != std::string_view::npos) {
        proposal.at = std::string(trimmed(rest.substr(at + 1)));
        to = rest.substr(0, at);
        if (!printable_word(proposal.at)) return std::nullopt;
    }
    proposal.to = std::string(trimmed(to));
    if (!printable_word(proposal.to)) return std::nullopt;
    if (proposal.from.size() >= kFromWidth || proposal.bid.size() >= kBidWidth ||
        !fits_to_field(proposal.to, proposal.at))
        return std::nullopt;
    return proposal;
}

PlainProposal plain_proposal_for(const IndexRecord& record) {
    // Nothing is checked here, unlike fbb_proposal_for; an empty BBS leaves "@" out of
    // addressee().
    return PlainProposal{.type = record.is_private() ? 'P' : 'B',
                         .to = addressee_call(record.to),
                         .at = bbs_part(record.to),
                         .from = sender_call(record.from),
                         .bid = record.bid};
}

}  // namespace korvax::pms
