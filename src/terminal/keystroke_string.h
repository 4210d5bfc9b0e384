// The keystroke strings of function-key texts and scripts: a text whose tokens stand for keys
// ("^M" Enter, "{F2}" F2, "^." a half-second pause, ...), and the pending typed text of a
// terminal that such strings feed, one key at a time, into its keyboard.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvax::terminal {

// How long the pause token "^." holds the keys back.
inline constexpr int kKeystrokePauseMs = 500;

struct Keystroke {
    // key: `code` is a key code (1-255, or a negative extended key); pause: wait
    // kKeystrokePauseMs before the next token; nothing: a token that stands for no key.
    enum class Kind { key, pause, nothing };
    Kind kind = Kind::nothing;
    std::int32_t code = 0;

    friend bool operator==(const Keystroke&, const Keystroke&) = default;
};

// The token at `position` of a function-key or script text; advances `position` past it.
// "^^" is a caret; "^" before @, A-Z, a-z, [, \, ], ^ or _ is that control code; "^." a pause;
// any other "^", or one at the end, is itself. "{{" is a brace; {PU} {PD} {CU} {CD} {CL} {CR}
// {CH} {CE} the paging and cursor keys; {Fn} {SFn} {CFn} {AFn} (n 1-10) the function keys
// alone and with Shift, Ctrl, Alt; {AF} Alt-F and {A<letter>} Alt with that letter. Names are
// taken in either case. Any other closed "{...}" stands for nothing; an unclosed "{" is
// itself. Every other byte is itself, except NUL, which stands for nothing. At or past the end
// of the text: nothing, and `position` stays.
Keystroke next_keystroke(std::string_view text, std::size_t& position);

// Bytes pending in all segments together, and how deep a function-key text may expand keys
// of its own (a text that holds its own key would otherwise never end).
inline constexpr std::size_t kTypedTextLimit = 4096;
inline constexpr int kTypedTextDepthLimit = 8;
// A text holding its own key twice would double at every level: all expansions of keys that
// came out of typed text together add at most this many bytes, counted afresh when a text
// not from typed text finds nothing pending.
inline constexpr std::size_t kTypedTextExpansionLimit = 65536;

// The pending typed-text string of a terminal. Texts put in front of it are taken before what
// was already pending, each token once.
class TypedText {
  public:
    // Puts text in front of what is pending. `from_typed_text`: the key that asked for it
    // (a function key) itself came out of typed text; its expansion is then one level deeper
    // than that key's. Refused (false, nothing added) beyond 8 levels, when the pending
    // bytes would pass 4 KB, or when the expansions would pass their limit. An empty text is
    // accepted and adds nothing.
    bool prepend(std::string_view text, bool from_typed_text = false);
    // The next token; nullopt when nothing is pending.
    std::optional<Keystroke> next();
    bool empty() const { return pending_bytes() == 0; }
    void clear();
    std::size_t pending_bytes() const { return pending_; }

  private:
    struct Segment {
        std::string text;
        std::size_t position = 0;
        int depth = 1;
    };
    std::vector<Segment> segments_;  // the segment read next is the last one
    std::size_t pending_ = 0;
    int last_depth_ = 0;        // depth of the segment the last token came from
    std::size_t expanded_ = 0;  // bytes added by expansions, see kTypedTextExpansionLimit
};

}  // namespace korvax::terminal
