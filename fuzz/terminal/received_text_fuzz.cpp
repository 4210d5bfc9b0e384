// Everything a remote station sends reaches the terminal's line collection and, when the sysop
// asks, the password answer; function-key and script texts go
// through the keystroke parser. Any bytes must give bounded lines and reports and never hang.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "console/key_decoder.h"
#include "terminal/keystroke_string.h"
#include "terminal/password_answer.h"
#include "terminal/received_text.h"

namespace terminal = korvax::terminal;

namespace {

constexpr std::string_view kTable =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!?";
constexpr std::string_view kPassword = "secretword";

void check_line(const std::string& line, std::vector<std::string>& challenge) {
    if (line.size() > terminal::kReceivedLineMax) __builtin_trap();
    for (const char c : line) {
        if (static_cast<unsigned char>(c) <= 31) __builtin_trap();
    }
    challenge.push_back(line.substr(0, 40));
    if (challenge.size() == 3) {
        for (unsigned random = 0; random < 3; ++random) {
            const auto answer =
                terminal::answer_password_challenge(challenge, kTable, kPassword, random);
            if (answer && answer->size() > 40) __builtin_trap();
        }
        challenge.clear();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    terminal::LineAssembler lines;
    terminal::MatchBuffer match;
    std::vector<std::string> challenge;
    for (std::size_t i = 0; i < size; ++i) {
        // A byte 0xFF switches the binary transfer flag on for the next byte.
        const bool binary = i > 0 && data[i - 1] == 0xFF;
        if (auto line = lines.feed(data[i], binary)) check_line(*line, challenge);
        if (lines.current().size() > terminal::kReceivedLineMax) __builtin_trap();
        match.feed(data[i]);
        if (match.text().size() > terminal::kMatchBufferMax) __builtin_trap();
        if (match.text().find('\r') != std::string_view::npos) __builtin_trap();
    }
    check_line(lines.current(), challenge);

    // The same bytes as a function-key text that holds itself: Shift-F1 expands its own text
    // until the depth or size limit refuses.
    std::size_t at = 0;
    while (at < size) {
        const std::size_t before = at;
        terminal::next_keystroke(text, at);
        if (at <= before || at > size) __builtin_trap();
    }
    terminal::TypedText typed;
    typed.prepend(text);
    std::size_t taken = 0;
    while (auto keystroke = typed.next()) {
        if (typed.pending_bytes() > terminal::kTypedTextLimit) __builtin_trap();
        if (++taken > 64 * terminal::kTypedTextLimit) __builtin_trap();
        if (keystroke->code == korvax::key::shift_f(1)) typed.prepend(text, true);
    }
    return 0;
}
