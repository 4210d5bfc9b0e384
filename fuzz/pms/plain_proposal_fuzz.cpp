// Plain "S" offers come from other mailboxes: any line must be read or refused cleanly, and an
// offer read must fit the store and write back to an offer that reads the same (the sender cut
// at its "@", the type letter P or B).
// Input: the line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pms/forward_proposals.h"
#include "pms/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace korvax::pms;
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const auto proposal = parse_plain_proposal(line);
    if (!proposal) return 0;
    if (proposal->to.empty() || proposal->from.size() >= kFromWidth ||
        proposal->bid.size() >= kBidWidth || proposal->addressee().size() >= kToWidth)
        __builtin_trap();

    std::string written = format_plain_proposal(*proposal);
    if (written.back() != '\r') __builtin_trap();
    written.pop_back();
    PlainProposal expected = *proposal;
    expected.type = proposal->type == 'P' ? 'P' : 'B';
    expected.from = std::string(trimmed(
        std::string_view(proposal->from).substr(0, std::string_view(proposal->from).find('@'))));
    if (parse_plain_proposal(written) != expected) __builtin_trap();
    return 0;
}
