/*
 * Takes received bytes one at a time into two separate buffers: LineAssembler hands back each line
 * as it is finished, and MatchBuffer keeps the tail of the current line for pattern matching.
 */
#include "terminal/received_text.h"

namespace korvax::terminal {

namespace {

constexpr std::uint8_t kCarriageReturn = 13;

}  // namespace

std::optional<std::string> LineAssembler::feed(std::uint8_t byte, bool binary) {
    // CR is tested before binary, so lines still end while binary keeps their text out.
    if (byte == kCarriageReturn) {
        std::string finished;
        finished.swap(line_);
        return finished;
    }
    if (byte <= 31 || binary) return std::nullopt;
    if (line_.size() < kReceivedLineMax) {
        line_ += static_cast<char>(byte);
        return std::nullopt;
    }
    std::string finished;
    finished.swap(line_);
    line_ += static_cast<char>(byte);
    return finished;
}

void MatchBuffer::feed(std::uint8_t byte) {
    if (byte == kCarriageReturn) {
        text_.clear();
        return;
    }
    // Drops bytes from the front so that after the append at most 255 remain; control bytes other
    // than CR are kept.
    if (text_.size() >= kMatchBufferMax) text_.erase(0, text_.size() - kMatchBufferMax + 1);
    text_ += static_cast<char>(byte);
}

}  // namespace korvax::terminal
