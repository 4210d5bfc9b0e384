/*
 * Reads keystroke strings one token at a time and feeds them from a stack of segments.
 * next_keystroke decodes one token and moves the position past it. TypedText stores each prepended
 * text as a new segment on top and always reads the top one, so a function key's expansion is
 * typed before the rest of the text that produced it. prepend checks the depth, pending-byte and
 * expansion limits before storing. next drops finished segments and records the depth of each
 * token's segment, so the next prepend builds on that depth.
 */
#include "terminal/keystroke_string.h"

#include "console/key_decoder.h"

namespace korvax::terminal {

namespace {

// Only ASCII a-z are changed; every other byte passes through unchanged.
char upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Only `name` is upper-cased, so `wanted` must be written in capitals, as every table entry here
// is.
bool same_name(std::string_view name, std::string_view wanted) {
    if (name.size() != wanted.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (upper(name[i]) != wanted[i]) return false;
    }
    return true;
}

// "1" to "10"; 0 for anything else.
int function_key_number(std::string_view digits) {
    if (digits == "10") return 10;
    if (digits.size() == 1 && digits[0] >= '1' && digits[0] <= '9') return digits[0] - '0';
    return 0;
}

// The key a brace token names (the text between the braces), 0 for none.
std::int32_t brace_key(std::string_view name) {
    struct Named {
        std::string_view name;
        std::int32_t code;
    };
    static constexpr Named kNamed[] = {
        {"PU", key::kPageUp}, {"PD", key::kPageDown}, {"CU", key::kUp},
        {"CD", key::kDown},   {"CL", key::kLeft},     {"CR", key::kRight},
        {"CH", key::kHome},   {"CE", key::kEnd},      {"AF", key::alt_letter('F')},
    };
    // Whole names are tried before the prefixes. Since same_name upper-cases, {af} matches the
    // {AF} entry and gives the same key.
    for (const Named& named : kNamed) {
        if (same_name(name, named.name)) return named.code;
    }
    struct Prefixed {
        std::string_view prefix;
        std::int32_t (*code)(int);
    };
    // Longest prefixes first: "SF2" is Shift-F2, not a token "S".
    static constexpr Prefixed kPrefixed[] = {
        {"SF", key::shift_f}, {"CF", key::ctrl_f}, {"AF", key::alt_f}, {"F", key::f}};
    for (const Prefixed& prefixed : kPrefixed) {
        // A prefix must be followed by at least one character. Once a prefix matches, a bad number
        // gives 0 without trying shorter prefixes, so {SF11} stands for nothing.
        if (name.size() <= prefixed.prefix.size() ||
            !same_name(name.substr(0, prefixed.prefix.size()), prefixed.prefix)) {
            continue;
        }
        const int n = function_key_number(name.substr(prefixed.prefix.size()));
        return n == 0 ? 0 : prefixed.code(n);
    }
    // Example: {AX} gives alt_letter('X'). The second letter is passed as written, not
    // upper-cased.
    if (name.size() == 2 && upper(name[0]) == 'A') return key::alt_letter(name[1]);
    return 0;
}

bool control_letter(char c) {
    return c == '@' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '[' || c == '\\' ||
           c == ']' || c == '^' || c == '_';
}

Keystroke key_of(std::int32_t code) {
    return code == 0 ? Keystroke{} : Keystroke{Keystroke::Kind::key, code};
}

}  // namespace

Keystroke next_keystroke(std::string_view text, std::size_t& position) {
    if (position >= text.size()) return {};
    const char c = text[position];
    const bool last = position + 1 == text.size();
    const char following = last ? '\0' : text[position + 1];
    if (c == '^' && !last) {
        if (following == '^') {
            position += 2;
            return key_of('^');
        }
        if (following == '.') {
            position += 2;
            return {Keystroke::Kind::pause, 0};
        }
        if (control_letter(following)) {
            position += 2;
            // The control code is the upper-cased character minus 64: ^M gives 77 - 64 = 13 and ^[
            // gives 27. ^@ gives 0, which key_of turns into nothing.
            return key_of(upper(following) - 64);
        }
    }
    if (c == '{' && !last) {
        if (following == '{') {
            position += 2;
            return key_of('{');
        }
        // The name runs to the first closing brace. position moves past it even when the name is
        // unknown, so the whole token is used up.
        const std::size_t close = text.find('}', position + 1);
        if (close != std::string_view::npos) {
            const std::string_view name = text.substr(position + 1, close - position - 1);
            position = close + 1;
            return key_of(brace_key(name));
        }
    }
    ++position;
    // Going through unsigned char keeps bytes 128-255 positive. A NUL byte gives code 0, which
    // becomes nothing.
    return key_of(static_cast<unsigned char>(c));
}

bool TypedText::prepend(std::string_view text, bool from_typed_text) {
    // Text that did not come from typed text always starts at depth 1.
    const int depth = from_typed_text ? last_depth_ + 1 : 1;
    if (depth > kTypedTextDepthLimit) return false;
    // Written as a subtraction so the sum cannot overflow. pending_ never passes the limit,
    // because every stored text passed this check.
    if (text.size() > kTypedTextLimit - pending_) return false;
    if (from_typed_text && text.size() > kTypedTextExpansionLimit - expanded_) return false;
    if (text.empty()) return true;
    if (from_typed_text) {
        expanded_ += text.size();
    } else if (segments_.empty()) {
        // The expansion budget starts afresh only when an outside text arrives while nothing is
        // pending.
        expanded_ = 0;
    }
    segments_.push_back(Segment{std::string(text), 0, depth});
    pending_ += text.size();
    return true;
}

std::optional<Keystroke> TypedText::next() {
    while (!segments_.empty()) {
        Segment& segment = segments_.back();
        if (segment.position >= segment.text.size()) {
            segments_.pop_back();
            continue;
        }
        const std::size_t before = segment.position;
        const Keystroke keystroke = next_keystroke(segment.text, segment.position);
        // pending_ falls by exactly the bytes the token used, so pending_bytes() counts only
        // unread bytes.
        pending_ -= segment.position - before;
        last_depth_ = segment.depth;
        // A segment leaves as soon as its last token is read, so a text prepended now sits on the
        // segment below rather than on an exhausted one.
        if (segment.position >= segment.text.size()) segments_.pop_back();
        return keystroke;
    }
    return std::nullopt;
}

void TypedText::clear() {
    segments_.clear();
    pending_ = 0;
    last_depth_ = 0;
    expanded_ = 0;
}

}  // namespace korvax::terminal
