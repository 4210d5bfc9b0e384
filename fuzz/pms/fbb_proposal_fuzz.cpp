// FA/FB offers, "F>" and "FS" lines come from other mailboxes: any line must be read or refused
// cleanly, an offer read must fit the store and write back to the same offer, and an answer line
// must give exactly one answer per offer.
// Input: the first byte is the number of offers the FS line answers; the rest is the line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pms/forward_proposals.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace korvax::pms;
    if (size == 0) return 0;
    const std::size_t count = data[0] % 8;
    const std::string_view line(reinterpret_cast<const char*>(data + 1), size - 1);

    if (const auto proposal = parse_fbb_proposal(line)) {
        if (!is_fbb_proposal_line(line)) __builtin_trap();
        if (proposal->from.size() >= kFromWidth || proposal->bid.size() >= kBidWidth ||
            proposal->to.size() + 3 + proposal->bbs.size() >= kToWidth)
            __builtin_trap();
        std::string written = format_fbb_proposal(*proposal);
        if (written.back() != '\r') __builtin_trap();
        written.pop_back();
        if (parse_fbb_proposal(written) != proposal) __builtin_trap();
    }

    if (const auto answers = parse_fbb_answers(line, count)) {
        if (answers->size() != count) __builtin_trap();
    }

    if (const auto end = parse_fbb_batch_end(line); end && end->checksum) {
        const std::string text = format_fbb_batch_end(*end->checksum);
        const auto again = parse_fbb_batch_end(std::string_view(text).substr(0, text.size() - 1));
        if (!again || again->checksum != end->checksum) __builtin_trap();
    }

    // Whatever the lines, the batch sum and its checksum add up to 0.
    std::vector<std::string> lines;
    std::string current;
    for (const char c : line) {
        if (c == '\r') {
            lines.push_back(current);
            current.clear();
        } else if (c != '\n') {
            current += c;
        }
    }
    lines.push_back(current);
    unsigned sum = fbb_batch_checksum(lines);
    for (const std::string& l : lines) {
        for (const char c : l) sum += static_cast<unsigned char>(c);
        sum += '\r';
    }
    if (sum % 256 != 0) __builtin_trap();
    return 0;
}
