/*
 * Tests KeyDecoder, which turns raw terminal input bytes into key and mouse InputEvents. Bytes go
 * in through feed, which returns only what it can already settle. flush stands for the terminal
 * falling quiet and settles whatever is still held, and waiting reports whether anything is held.
 * The helpers below always feed and then flush, so most cases see complete input, while the
 * split-input and escape tests drive feed and flush by hand to check what is held back and when.
 * Sequences added with add_sequence or add_sequences take priority over the built-in decoding.
 */
#include "console/key_decoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace korvax {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Everything the bytes give once the terminal has gone quiet after them.
std::vector<InputEvent> events_of(KeyDecoder& decoder, std::string_view bytes) {
    // The flush plays the pause, so a lone ESC or an unfinished prefix at the end of the bytes is
    // settled here instead of staying held inside the decoder.
    std::vector<InputEvent> events = decoder.feed(bytes);
    const std::vector<InputEvent> rest = decoder.flush();
    events.insert(events.end(), rest.begin(), rest.end());
    return events;
}

// EXPECT_EQ fails the test on a mouse event, but its key field is still pushed, so the list keeps
// one entry per event.
std::vector<std::int32_t> keys_of(KeyDecoder& decoder, std::string_view bytes) {
    std::vector<std::int32_t> keys;
    for (const InputEvent& event : events_of(decoder, bytes)) {
        EXPECT_EQ(event.type, InputEvent::Type::key);
        keys.push_back(event.key);
    }
    return keys;
}

// A fresh decoder for each call, so no held bytes or added sequences carry over from an earlier
// case.
std::vector<std::int32_t> keys_of(std::string_view bytes) {
    KeyDecoder decoder;
    return keys_of(decoder, bytes);
}

// One row of kRecorded: a label for the trace, the bytes a terminal sent for one key, and the code
// the first decoded event must have.
struct Recorded {
    const char* terminal_and_key;
    std::string_view bytes;
    std::int32_t code;
};

// Bytes captured from the terminals for one key each.
constexpr Recorded kRecorded[] = {
    {"xterm F1", "\x1bOP", -59},
    {"xterm F4", "\x1bOS", -62},
    {"xterm F5", "\x1b[15~", -63},
    {"xterm F10", "\x1b[21~", -68},
    {"xterm F11", "\x1b[23~", -133},
    {"xterm F12", "\x1b[24~", -134},
    {"xterm Shift+F1", "\x1b[1;2P", -84},
    {"xterm Shift+F10", "\x1b[21;2~", -93},
    {"xterm Ctrl+F1", "\x1b[1;5P", -94},
    {"xterm Ctrl+F10", "\x1b[21;5~", -103},
    {"xterm Alt+F3", "\x1b[1;3R", -106},
    {"xterm Alt+F5", "\x1b[15;3~", -108},
    {"xterm Ctrl+Alt+F1 counts as Alt", "\x1b[1;7P", -104},
    {"xterm Meta+F2 counts as Alt", "\x1b[1;9Q", -105},
    {"old xterm Ctrl+F1", "\x1bO5P", -94},
    {"xterm Up", "\x1b[A", -72},
    {"xterm Up, cursor keys in application mode", "\x1bOA", -72},
    {"xterm Shift+Down is plain Down", "\x1b[1;2B", -80},
    {"xterm Ctrl+Left", "\x1b[1;5D", -115},
    {"xterm Ctrl+Right", "\x1b[1;5C", -116},
    {"xterm Ctrl+Up", "\x1b[1;5A", -141},
    {"xterm Ctrl+Down", "\x1b[1;5B", -145},
    {"xterm Home", "\x1b[H", -71},
    {"xterm Home, application mode", "\x1bOH", -71},
    {"xterm End", "\x1b[F", -79},
    {"xterm Ctrl+Home", "\x1b[1;5H", -119},
    {"xterm Insert", "\x1b[2~", -82},
    {"xterm Delete", "\x1b[3~", -83},
    {"xterm Ctrl+Delete", "\x1b[3;5~", -147},
    {"xterm Page Up", "\x1b[5~", -73},
    {"xterm Page Down", "\x1b[6~", -81},
    {"xterm Shift+Tab", "\x1b[Z", -15},
    {"xterm Alt-x", "\x1bx", -45},
    {"xterm Alt-X with Shift", "\x1bX", -45},
    {"xterm Alt-1",
     "\x1b"
     "1",
     -120},
    {"xterm keypad Enter, application mode", "\x1bOM", 13},
    {"xterm keypad 7, application mode", "\x1bOw", '7'},
    {"Linux console F1", "\x1b[[A", -59},
    {"Linux console F5", "\x1b[[E", -63},
    {"Linux console F6", "\x1b[17~", -64},
    {"Linux console Home", "\x1b[1~", -71},
    {"Linux console End", "\x1b[4~", -79},
    {"Linux console Shift+F3 (sent as F13)", "\x1b[25~", -86},
    {"Linux console Shift+F10 (sent as F20)", "\x1b[34~", -93},
    {"rxvt F1", "\x1b[11~", -59},
    {"rxvt Ctrl+F1", "\x1b[11^", -94},
    {"rxvt Ctrl+Shift+F2 counts as Ctrl", "\x1b[12@", -95},
    {"rxvt Shift+Insert", "\x1b[2$", -82},
    {"rxvt Home", "\x1b[7~", -71},
    {"rxvt End", "\x1b[8~", -79},
    {"rxvt Shift+Up", "\x1b[a", -72},
    {"rxvt Ctrl+Left", "\x1bOd", -115},
    {"rxvt Alt+Up (ESC before the sequence)", "\x1b\x1b[A", 27},
    {"tmux Ctrl+Right", "\x1b[1;5C", -116},
    {"tmux Home", "\x1b[1~", -71},
    {"screen F1", "\x1bOP", -59},
};

TEST(KeyDecoderTest, RecordedSequencesGiveTheBiosCodes) {
    for (const Recorded& r : kRecorded) {
        SCOPED_TRACE(r.terminal_and_key);
        const std::vector<std::int32_t> keys = keys_of(r.bytes);
        // The ASSERT stops this row before front() is read on an empty result. Only the first
        // event of each row is checked; the line after the loop checks the whole result of the
        // rxvt Alt+Up row.
        ASSERT_FALSE(keys.empty());
        EXPECT_EQ(keys.front(), r.code);
    }
    // ESC before a complete sequence gives ESC itself, 27, followed by that sequence's own key,
    // not one combined Alt key.
    EXPECT_THAT(keys_of("\x1b\x1b[A"), ElementsAre(27, -72));
}

TEST(KeyDecoderTest, CharactersGiveTheirCodePage437Codes) {
    struct Case {
        const char* what;
        std::string_view bytes;
        std::vector<std::int32_t> codes;
    };
    // Each case decodes on its own, and codes lists every key expected, so dropped bytes show up
    // as missing entries: bad or cut-short UTF-8, NUL, and characters with no code page 437 code.
    // CR and LF both come out as 13, and DEL and Backspace both come out as 8. A lead byte
    // followed by 'a' is dropped and the 'a' kept. A lead byte left at the end is dropped by the
    // flush.
    const Case cases[] = {
        {"ASCII", "aZ~ ", {'a', 'Z', '~', ' '}},
        {"control keys", "\x01\t\x1a", {1, 9, 26}},
        {"Enter and line feed", "\r\n", {13, 13}},
        {"DEL and Backspace", "\x7f\b", {8, 8}},
        {"accented letters", "\xc3\xa9\xc3\x87\xc3\xbc", {130, 128, 129}},
        {"pound and yen", "\xc2\xa3\xc2\xa5", {156, 157}},
        {"box drawing and blocks", "\xe2\x95\x90\xe2\x94\x8c\xe2\x96\x88", {205, 218, 219}},
        {"Greek beta reads as the sharp s", "\xce\xb2\xc3\x9f", {225, 225}},
        {"section sign and pilcrow", "\xc2\xa7\xc2\xb6", {21, 20}},
        {"no-break space", "\xc2\xa0", {255}},
        {"euro sign has no code",
         "a\xe2\x82\xac"
         "b",
         {'a', 'b'}},
        {"a pasted smiley is not Ctrl+A", "\xe2\x98\xba", {}},
        {"four-byte character", "\xf0\x9f\x98\x80", {}},
        {"NUL", std::string_view("\0x", 2), {'x'}},
        {"stray continuation and bad lead bytes",
         "\x80\xff\xc0\xaf"
         "a",
         {'a'}},
        {"lead byte cut short",
         "\xc3"
         "a",
         {'a'}},
        {"overlong and surrogate forms",
         "\xe0\x80\xaf\xed\xa0\x80"
         "a",
         {'a'}},
        {"lead byte left at the end", "a\xe2\x95", {'a'}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Comparing whole vectors catches extra events as well as missing ones.
        EXPECT_EQ(keys_of(c.bytes), c.codes);
    }
}

TEST(KeyDecoderTest, InputSplitAnywhereDecodesAsWhole) {
    // The stream decodes to 11 events: a, Alt+F3, the accented letter, the Linux-console and xterm
    // F1 forms, the mouse press, Alt+F5, Alt-x, the box character, Shift+Insert and Enter.
    const std::string stream =
        "a\x1b[1;3R\xc3\xa9\x1b[[A\x1bOP\x1b[<0;10;5M\x1b[15;3~\x1bx\xe2\x95\x90\x1b[2$\r";
    KeyDecoder whole_decoder;
    const std::vector<InputEvent> whole = events_of(whole_decoder, stream);
    ASSERT_EQ(whole.size(), 11u);
    // Every cut point, including ones inside an escape sequence or a UTF-8 character, must give
    // the same events as the whole stream. The first feed returns what is already settled, and the
    // second feed plus the flush completes the rest.
    for (std::size_t cut = 1; cut < stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        KeyDecoder decoder;
        std::vector<InputEvent> events = decoder.feed(std::string_view(stream).substr(0, cut));
        const std::vector<InputEvent> rest =
            events_of(decoder, std::string_view(stream).substr(cut));
        events.insert(events.end(), rest.begin(), rest.end());
        EXPECT_EQ(events, whole);
    }
    // One byte at a time, without a pause, nothing is decided before its last byte.
    KeyDecoder decoder;
    std::vector<InputEvent> events;
    // Each one-byte feed settles at most what that byte completes. waiting() being false at the
    // end shows that the final CR left nothing held.
    for (const char byte : stream) {
        const std::vector<InputEvent> got = decoder.feed(std::string_view(&byte, 1));
        events.insert(events.end(), got.begin(), got.end());
    }
    EXPECT_FALSE(decoder.waiting());
    EXPECT_EQ(events, whole);
}

TEST(KeyDecoderTest, EscapeIsHeldUntilThePauseDecidesIt) {
    KeyDecoder decoder;
    // A lone ESC could begin a sequence, so feed returns nothing and the decoder reports that it
    // is waiting. The flush then settles it as the Escape key, 27.
    EXPECT_THAT(decoder.feed("\x1b"), IsEmpty());
    EXPECT_TRUE(decoder.waiting());
    EXPECT_THAT(decoder.flush(), ElementsAre(InputEvent::of_key(27)));
    EXPECT_FALSE(decoder.waiting());
    // A letter typed after the pause is only the letter.
    EXPECT_THAT(decoder.feed("x"), ElementsAre(InputEvent::of_key('x')));

    // Alt+O and Alt+[ send what begins longer sequences; only the pause tells them apart.
    EXPECT_THAT(decoder.feed("\x1bO"), IsEmpty());
    // ESC O with nothing after it settles as the Alt code -24, yet ESC [ settles as the plain '['
    // character.
    EXPECT_THAT(decoder.flush(), ElementsAre(InputEvent::of_key(-24)));
    EXPECT_THAT(decoder.feed("\x1b["), IsEmpty());
    EXPECT_THAT(decoder.flush(), ElementsAre(InputEvent::of_key('[')));

    // A sequence broken off by the pause is dropped whole, and what follows reads normally.
    EXPECT_THAT(decoder.feed("\x1b[1;"), IsEmpty());
    // The flush yields no event at all for the unfinished ESC [ 1 ;, and the decoder is left
    // ready: the next complete Up sequence decodes to -72.
    EXPECT_THAT(decoder.flush(), IsEmpty());
    EXPECT_THAT(keys_of(decoder, "\x1b[A"), ElementsAre(-72));

    // Noise that never ends is not held back without end.
    decoder.feed("\x1b[" + std::string(100, '1'));
    EXPECT_FALSE(decoder.waiting());
}

TEST(KeyDecoderTest, ReportsWithoutAKeyAreDroppedButTheirSurroundingsKept) {
    struct Case {
        const char* what;
        std::string_view bytes;
        std::vector<std::int32_t> codes;
    };
    // Each case checks that a report mapping to no key vanishes while the bytes around it still
    // decode. Paste markers leave the pasted text behind. Focus reports, a mode reply and an
    // unknown number before ~ are dropped. A control byte inside a sequence ends it: the partial
    // sequence is dropped, and the CR still counts as Enter.
    const Case cases[] = {
        {"paste brackets", "\x1b[200~hi\x1b[201~", {'h', 'i'}},
        {"focus in and out", "\x1b[I\x1b[Oa", {'a'}},
        {"private-mode reply", "\x1b[?1;2$yb", {'b'}},
        {"unknown tilde number", "\x1b[99~c", {'c'}},
        {"sequence cut by a control byte", "\x1b[1;\r", {13}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(keys_of(c.bytes), c.codes);
    }
}

TEST(KeyDecoderTest, PointerReportsAreEventsOfTheirOwn) {
    struct Case {
        const char* what;
        std::string_view bytes;
        MouseEvent mouse;
    };
    // SGR reports carry a 1-based column and row in decimal, and MouseEvent holds them 0-based, so
    // ;10;5 gives column 9, row 4. M marks a press and m a release. Button 48 comes out as button
    // 0 with drag and ctrl set, while 65 stays as the button number. X10 reports put each value in
    // one byte, offset by 32 and 1-based: space, * and % are 32, 42 and 37, giving button 0,
    // column 9, row 4. A button byte of # (35, so 3) is a release, reported as button -1 with
    // press false.
    const Case cases[] = {
        {"SGR left press", "\x1b[<0;10;5M", {.button = 0, .column = 9, .row = 4, .press = true}},
        {"SGR right release",
         "\x1b[<2;80;24m",
         {.button = 2, .column = 79, .row = 23, .press = false}},
        {"SGR wheel down", "\x1b[<65;3;4M", {.button = 65, .column = 2, .row = 3}},
        {"SGR drag with Ctrl",
         "\x1b[<48;7;8M",
         {.button = 0, .column = 6, .row = 7, .drag = true, .ctrl = true}},
        {"X10 left press", "\x1b[M *%", {.button = 0, .column = 9, .row = 4}},
        {"X10 release", "\x1b[M#*%", {.button = -1, .column = 9, .row = 4, .press = false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KeyDecoder decoder;
        EXPECT_THAT(events_of(decoder, c.bytes), ElementsAre(InputEvent::of_mouse(c.mouse)));
    }
    KeyDecoder decoder;
    // Events keep stream order around a report, and ;1;1 maps to the top-left cell 0, 0.
    EXPECT_THAT(events_of(decoder, "a\x1b[<0;1;1Mb"),
                ElementsAre(InputEvent::of_key('a'),
                            InputEvent::of_mouse({.button = 0, .column = 0, .row = 0}),
                            InputEvent::of_key('b')));
}

TEST(KeyDecoderTest, TheTerminalsOwnDefinitionsWin) {
    KeyDecoder decoder;
    // Added sequences take priority over the built-in decoding: this F13 form maps to -84 instead
    // of the built-in -86, and DEL maps to 127 instead of 8.
    decoder.add_sequences({
        {"\x1b[25~", -84},  // a terminal whose F13 is Shift+F1
        {"\x1b[99z", -59},  // a form unknown to the built-in decoding
        {"\x7f", 127},
    });
    // add_sequence returns false and adds nothing for a lone printable character or an empty
    // string. The DEL entry above shows that a single control byte is accepted.
    EXPECT_FALSE(decoder.add_sequence("q", -16));
    EXPECT_FALSE(decoder.add_sequence("", -16));

    // Sequences that were not added keep their built-in meaning: ESC [ 26 ~ still decodes to -87.
    EXPECT_THAT(keys_of(decoder, "\x1b[25~\x1b[99z\x1b[26~"), ElementsAre(-84, -59, -87));
    EXPECT_THAT(keys_of(decoder, "\x7fq"), ElementsAre(127, 'q'));

    // Held back while it is still the start of one of them, as with the built-in forms.
    EXPECT_THAT(decoder.feed("\x1b[99"), IsEmpty());
    EXPECT_THAT(decoder.feed("z"), ElementsAre(InputEvent::of_key(-59)));
    // A sequence that is the start of a longer one is only taken once the longer one is ruled
    // out.
    decoder.add_sequence("\x1b[9", -60);
    // Once added, ESC [ 9 is a complete sequence but also the start of ESC [ 99 z, so it stays
    // held. The next byte 'a' rules out the longer sequence, so -60 and 'a' both come out, and a
    // flush settles it the same way.
    EXPECT_THAT(decoder.feed("\x1b[9"), IsEmpty());
    EXPECT_THAT(decoder.feed("a"), ElementsAre(InputEvent::of_key(-60), InputEvent::of_key('a')));
    EXPECT_THAT(decoder.feed("\x1b[9"), IsEmpty());
    EXPECT_THAT(decoder.flush(), ElementsAre(InputEvent::of_key(-60)));
}

}  // namespace
}  // namespace korvax
