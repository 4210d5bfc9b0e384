/*
 * Checks next_keystroke, which reads one key at a time from a string written in caret and brace
 * notation. It also checks TypedText, which queues such strings to be typed, with new text going
 * in front of what is pending. tokens() walks a whole string and fails the test if a call does not
 * advance the position, so a parser stuck on some input cannot loop forever. TypedText limits how
 * deep one text's keys may expand into further texts, how many bytes expansions may add in total,
 * and how many bytes may be pending.
 */
#include "terminal/keystroke_string.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "console/key_decoder.h"

namespace korvax::terminal {
namespace {

using Kind = Keystroke::Kind;

Keystroke k(std::int32_t code) {
    return {Kind::key, code};
}
const Keystroke kPause{Kind::pause, 0};
const Keystroke kNothing{Kind::nothing, 0};

std::vector<Keystroke> tokens(std::string_view text) {
    std::vector<Keystroke> out;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t before = at;
        out.push_back(next_keystroke(text, at));
        if (at <= before) {
            ADD_FAILURE() << "no progress at " << before;
            break;
        }
    }
    return out;
}

std::vector<Keystroke> drain(TypedText& typed) {
    std::vector<Keystroke> out;
    while (auto next = typed.next()) out.push_back(*next);
    return out;
}

TEST(KeystrokeStringTest, CaretTokens) {
    struct Case {
        const char* what;
        std::string_view text;
        std::vector<Keystroke> keys;
    };
    const Case cases[] = {
        {"Enter", "^M", {k(13)}},
        {"lower-case letter", "^c", {k(3)}},
        {"NUL is no key", "^@", {kNothing}},
        {"brackets, backslash, caret, underscore", "^[^\\^]^_", {k(27), k(28), k(29), k(31)}},
        {"doubled caret is a caret", "^^M", {k('^'), k('M')}},
        {"pause", "a^.b", {k('a'), kPause, k('b')}},
        {"before a digit the caret is itself", "^1", {k('^'), k('1')}},
        {"before a blank the caret is itself", "^ x", {k('^'), k(' '), k('x')}},
        {"before a brace the caret is itself", "^{F1}", {k('^'), k(key::f(1))}},
        {"a caret at the end is itself", "ab^", {k('a'), k('b'), k('^')}},
        {"high bytes are themselves", "\xe9\xff", {k(0xe9), k(0xff)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(tokens(c.text), c.keys);
    }
}

TEST(KeystrokeStringTest, BraceTokens) {
    struct Case {
        std::string_view text;
        std::vector<Keystroke> keys;
    };
    // Names are case-insensitive: F1 to F10, with an S, C or A prefix for the shift_f, ctrl_f and
    // alt_f codes, plus names such as AX or PU that map to negative codes. A doubled brace is a
    // brace. An unknown name or number consumes its braces and gives no key, and an unclosed brace
    // is typed as it stands.
    const Case cases[] = {
        {"{F2}", {k(key::f(2))}},
        {"{F10}", {k(key::f(10))}},
        {"{SF1}{CF10}{AF3}", {k(key::shift_f(1)), k(key::ctrl_f(10)), k(key::alt_f(3))}},
        {"{AF}", {k(-33)}},
        {"{AX}{ar}", {k(-45), k(-19)}},
        {"{PU}{PD}", {k(-73), k(-81)}},
        {"{CU}{CD}{CL}{CR}{CH}{CE}", {k(-72), k(-80), k(-75), k(-77), k(-71), k(-79)}},
        {"{f2}{cr}", {k(key::f(2)), k(-77)}},
        {"{{F2}", {k('{'), k('F'), k('2'), k('}')}},
        {"{F0}{F11}{SF}{XYZ}{}", {kNothing, kNothing, kNothing, kNothing, kNothing}},
        {"{A1}", {kNothing}},
        {"x{F2", {k('x'), k('{'), k('F'), k('2')}},
        {"{", {k('{')}},
        {"}", {k('}')}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(tokens(c.text), c.keys);
    }
}

TEST(KeystrokeStringTest, AtTheEndThereIsNothingAndNoProgress) {
    std::size_t at = 2;
    EXPECT_EQ(next_keystroke("ab", at), kNothing);
    EXPECT_EQ(at, 2u);
}

TEST(TypedTextTest, PrependedTextRunsBeforeWhatWasPending) {
    TypedText typed;
    EXPECT_FALSE(typed.next().has_value());
    ASSERT_TRUE(typed.prepend("abc"));
    EXPECT_EQ(typed.next(), k('a'));
    ASSERT_TRUE(typed.prepend("^M"));
    // The pending size counts unread source bytes: two for "^M" plus two for "bc".
    EXPECT_EQ(typed.pending_bytes(), 4u);
    EXPECT_EQ(drain(typed), (std::vector<Keystroke>{k(13), k('b'), k('c')}));
    EXPECT_TRUE(typed.empty());

    ASSERT_TRUE(typed.prepend("xyz"));
    typed.clear();
    EXPECT_TRUE(typed.empty());
    EXPECT_FALSE(typed.next().has_value());
}

// Shift-F1's text holds Shift-F1 itself: the terminal expands it each time the key comes out
// of typed text, until the depth limit refuses.
TEST(TypedTextTest, ATextHoldingItsOwnKeyStopsAtTheDepthLimit) {
    const std::string text = "x{SF1}";
    TypedText typed;
    ASSERT_TRUE(typed.prepend(text));
    // The count starts at 1 for the top-level text; each accepted expansion is one level deeper
    // and types one more x.
    int expansions = 1;
    std::string typed_out;
    for (int guard = 0; guard < 1000; ++guard) {
        const auto next = typed.next();
        if (!next) break;
        if (next->code == key::shift_f(1)) {
            if (typed.prepend(text, true)) ++expansions;
        } else {
            typed_out += static_cast<char>(next->code);
        }
    }
    EXPECT_EQ(expansions, kTypedTextDepthLimit);
    EXPECT_EQ(typed_out, std::string(kTypedTextDepthLimit, 'x'));

    // A key pressed by the sysop starts again at the top level.
    EXPECT_TRUE(typed.prepend(text));
}

TEST(TypedTextTest, TheDepthIsThatOfTheTextTheKeyCameFrom) {
    TypedText typed;
    ASSERT_TRUE(typed.prepend("{SF1}{SF2}"));
    int expansions = 0;
    // Each Shift-F1 comes from the text just prepended, so its expansion goes one level deeper,
    // and the top level uses up one of the allowed levels.
    for (auto next = typed.next(); next == k(key::shift_f(1)); next = typed.next()) {
        if (!typed.prepend("{SF1}", true)) {
            // Refused at the bottom; what is left is the rest of the sysop's own text.
            EXPECT_EQ(typed.next(), k(key::shift_f(2)));
            break;
        }
        ++expansions;
    }
    EXPECT_EQ(expansions, kTypedTextDepthLimit - 1);
    // Shift-F2 came from the top-level text: its expansion is one level down, not nine.
    EXPECT_TRUE(typed.prepend("{SF1}", true));
}

// Each expansion of "{SF1}{SF1}xx" asks for two more: 2^8 texts without a limit on the total.
TEST(TypedTextTest, ATextHoldingItsOwnKeyTwiceStopsAtTheExpansionLimit) {
    const std::string text = "{SF1}{SF1}" + std::string(500, 'x');
    TypedText typed;
    ASSERT_TRUE(typed.prepend(text));
    std::size_t added = 0;
    std::size_t typed_out = 0;
    for (auto next = typed.next(); next; next = typed.next()) {
        if (next->code == key::shift_f(1)) {
            // Both Shift-F1 keys of every text try to expand; once the total added would pass the
            // expansion limit, further texts are refused.
            if (typed.prepend(text, true)) added += text.size();
        } else {
            ++typed_out;
        }
        ASSERT_LE(typed.pending_bytes(), kTypedTextLimit);
    }
    EXPECT_LE(added, kTypedTextExpansionLimit);
    EXPECT_GT(added, kTypedTextExpansionLimit - text.size());
    // Every accepted text, plus the top-level one, is typed out whole, giving 500 x for each.
    EXPECT_EQ(typed_out, (added / text.size() + 1) * 500);

    // Once it has run out, the sysop's next key expands afresh.
    ASSERT_TRUE(typed.prepend("{SF1}"));
    ASSERT_EQ(typed.next(), k(key::shift_f(1)));
    EXPECT_TRUE(typed.prepend(text, true));
}

TEST(TypedTextTest, PendingTextIsCappedAt4K) {
    TypedText typed;
    // A text too big for the cap is refused whole and leaves the queue as it was. The cap can be
    // reached exactly, and reading one key frees room for one more byte.
    EXPECT_FALSE(typed.prepend(std::string(kTypedTextLimit + 1, 'a')));
    EXPECT_TRUE(typed.empty());
    ASSERT_TRUE(typed.prepend(std::string(kTypedTextLimit - 1, 'a')));
    EXPECT_FALSE(typed.prepend("bc"));
    EXPECT_TRUE(typed.prepend("b"));
    EXPECT_EQ(typed.pending_bytes(), kTypedTextLimit);
    EXPECT_EQ(typed.next(), k('b'));
    EXPECT_TRUE(typed.prepend("c"));
}

}  // namespace
}  // namespace korvax::terminal
