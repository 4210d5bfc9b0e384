#include "console/key_decoder.h"

#include <algorithm>
#include <array>
#include <optional>

#include "console/cp437.h"

namespace korvax {

namespace {

constexpr char kEsc = '\x1b';

// --- the keys a sequence can name, and their BIOS codes ---

enum Modifier { kShift = 1, kAlt = 2, kCtrl = 4 };

enum class Key {
    up,
    down,
    left,
    right,
    home,
    end,
    page_up,
    page_down,
    insert,
    del,
    f1,
    f2,
    f3,
    f4,
    f5,
    f6,
    f7,
    f8,
    f9,
    f10,
    f11,
    f12
};

Key function_key(int n) {  // n from 1
    return static_cast<Key>(static_cast<int>(Key::f1) + n - 1);
}

// Plain, Ctrl and Alt codes of the keys of the editing and cursor pads; Shift does not change
// them.
struct PadCodes {
    std::int32_t plain, ctrl, alt;
};
constexpr PadCodes kPad[] = {
    {-72, -141, -152},  // up
    {-80, -145, -160},  // down
    {-75, -115, -155},  // left
    {-77, -116, -157},  // right
    {-71, -119, -151},  // home
    {-79, -117, -159},  // end
    {-73, -132, -153},  // page up
    {-81, -118, -161},  // page down
    {-82, -146, -162},  // insert
    {-83, -147, -163},  // delete
};

// Alt outranks Ctrl, which outranks Shift, as with a BIOS keyboard.
std::int32_t code_of(Key key, int modifiers) {
    const int k = static_cast<int>(key);
    if (key < Key::f1) {
        const PadCodes& pad = kPad[k];
        if (modifiers & kAlt) return pad.alt;
        if (modifiers & kCtrl) return pad.ctrl;
        return pad.plain;
    }
    const int n = k - static_cast<int>(Key::f1);  // 0 for F1
    if (n < 10) {
        if (modifiers & kAlt) return -104 - n;
        if (modifiers & kCtrl) return -94 - n;
        if (modifiers & kShift) return -84 - n;
        return -59 - n;
    }
    const int m = n - 10;  // F11, F12
    if (modifiers & kAlt) return -139 - m;
    if (modifiers & kCtrl) return -137 - m;
    if (modifiers & kShift) return -135 - m;
    return -133 - m;
}

// The xterm modifier parameter is one more than a bit set of Shift 1, Alt 2, Ctrl 4, Meta 8.
int modifiers_of_parameter(int parameter) {
    if (parameter < 2) return 0;
    const int bits = parameter - 1;
    int modifiers = bits & (kShift | kAlt | kCtrl);
    if (bits & 8) modifiers |= kAlt;
    return modifiers;
}

// The number before "~" in the VT220 style: the editing pad and the function keys. Above F12 the
// rxvt and Linux console convention holds, where F13 is Shift+F3 up to F20 as Shift+F10 (Shift+F1
// and F2 send F11 and F12 there, so those cannot be told apart).
struct TildeKey {
    Key key;
    int modifiers;
};
std::optional<TildeKey> tilde_key(int number) {
    switch (number) {
        case 1:
        case 7:
            return TildeKey{Key::home, 0};
        case 2:
            return TildeKey{Key::insert, 0};
        case 3:
            return TildeKey{Key::del, 0};
        case 4:
        case 8:
            return TildeKey{Key::end, 0};
        case 5:
            return TildeKey{Key::page_up, 0};
        case 6:
            return TildeKey{Key::page_down, 0};
        case 11:
        case 12:
        case 13:
        case 14:
        case 15:
            return TildeKey{function_key(number - 10), 0};
        case 17:
        case 18:
        case 19:
        case 20:
        case 21:
            return TildeKey{function_key(number - 11), 0};
        case 23:
        case 24:
            return TildeKey{function_key(number - 12), 0};
        case 25:
        case 26:
            return TildeKey{function_key(number - 22), kShift};
        case 28:
        case 29:
            return TildeKey{function_key(number - 23), kShift};
        case 31:
        case 32:
        case 33:
        case 34:
            return TildeKey{function_key(number - 24), kShift};
        default:
            return std::nullopt;
    }
}

// The letter that ends a CSI or SS3 sequence for a cursor, Home/End or F1-F4 key.
std::optional<Key> letter_key(char final) {
    switch (final) {
        case 'A':
            return Key::up;
        case 'B':
            return Key::down;
        case 'C':
            return Key::right;
        case 'D':
            return Key::left;
        case 'H':
            return Key::home;
        case 'F':
            return Key::end;
        case 'P':
            return Key::f1;
        case 'Q':
            return Key::f2;
        case 'R':
            return Key::f3;
        case 'S':
            return Key::f4;
        default:
            return std::nullopt;
    }
}

// rxvt sends Shift+arrows as CSI a-d and Ctrl+arrows as SS3 a-d.
std::optional<Key> rxvt_arrow(char final) {
    switch (final) {
        case 'a':
            return Key::up;
        case 'b':
            return Key::down;
        case 'c':
            return Key::right;
        case 'd':
            return Key::left;
        default:
            return std::nullopt;
    }
}

// Alt with a key of the top row; the BIOS has codes for the digits, minus and equals only.
std::optional<std::int32_t> alt_code(char c) {
    if (const std::int32_t letter = key::alt_letter(c)) return letter;
    if (c >= '1' && c <= '9') return -120 - (c - '1');
    if (c == '0') return -129;
    if (c == '-') return -130;
    if (c == '=') return -131;
    return std::nullopt;
}

bool is_parameter_byte(unsigned char c) {
    return c >= 0x30 && c <= 0x3F;
}
bool is_intermediate_byte(unsigned char c) {
    return c >= 0x20 && c <= 0x2F;
}
bool is_final_byte(unsigned char c) {
    return c >= 0x40 && c <= 0x7E;
}

// Longer than any key or pointer report; what goes past it is noise, not a key.
constexpr std::size_t kLongestSequence = 32;

// The numbers of a parameter string "1;5" (":" sub-parameters are ignored); a missing number
// is 0.
std::vector<int> parameters_of(std::string_view text) {
    std::vector<int> out(1, 0);
    bool in_sub_parameter = false;
    for (char c : text) {
        if (c == ';') {
            out.push_back(0);
            in_sub_parameter = false;
        } else if (c == ':') {
            in_sub_parameter = true;
        } else if (c >= '0' && c <= '9' && !in_sub_parameter) {
            out.back() = std::min(out.back() * 10 + (c - '0'), 99999);
        }
    }
    return out;
}

MouseEvent mouse_of_button_byte(int b) {
    MouseEvent m;
    if (b & 64) {
        m.button = 64 + (b & 3);
    } else {
        m.button = b & 3;
    }
    m.shift = (b & 4) != 0;
    m.alt = (b & 8) != 0;
    m.ctrl = (b & 16) != 0;
    m.drag = (b & 32) != 0;
    return m;
}

}  // namespace

bool KeyDecoder::add_sequence(std::string_view sequence, std::int32_t code) {
    if (sequence.empty()) return false;
    const auto first = static_cast<unsigned char>(sequence[0]);
    if (first >= 0x20 && first != 0x7F) return false;
    terminal_sequences_.insert_or_assign(std::string(sequence), code);
    return true;
}

void KeyDecoder::add_sequences(const std::vector<std::pair<std::string, std::int32_t>>& sequences) {
    for (const auto& [sequence, code] : sequences) add_sequence(sequence, code);
}

std::vector<InputEvent> KeyDecoder::feed(std::string_view bytes) {
    pending_.append(bytes);
    return decode(false);
}

std::vector<InputEvent> KeyDecoder::flush() {
    return decode(true);
}

std::vector<InputEvent> KeyDecoder::decode(bool final) {
    std::vector<InputEvent> out;
    const std::string_view all(pending_);
    std::size_t used = 0;
    while (used < all.size()) {
        Step s = step(all.substr(used), final, out);
        if (s.kind == Step::Kind::need_more) {
            if (!final) break;
            s.length = all.size() - used;  // never kept past a flush
        }
        used += std::max<std::size_t>(s.length, 1);
    }
    pending_.erase(0, std::min(used, pending_.size()));
    return out;
}

KeyDecoder::Step KeyDecoder::step(std::string_view in, bool final,
                                  std::vector<InputEvent>& out) const {
    const auto c = static_cast<unsigned char>(in[0]);
    if (!terminal_sequences_.empty() && (c < 0x20 || c == 0x7F)) {
        const Step s = terminal_sequence(in, final, out);
        if (s.kind == Step::Kind::need_more || s.length > 0) return s;
    }
    if (c == 0x1B) return escape(in, final, out);
    if (c >= 0x80) return utf8(in, final, out);
    switch (c) {
        case 0:
            break;  // Ctrl+Space: no code of its own
        case '\n':
        case '\r':
            out.push_back(InputEvent::of_key(13));
            break;
        case 0x7F:
        case '\b':
            out.push_back(InputEvent::of_key(8));
            break;
        default:
            out.push_back(InputEvent::of_key(c));
            break;
    }
    return {Step::Kind::consumed, 1};
}

// A consumed step of length 0 means that no terminal sequence starts here.
KeyDecoder::Step KeyDecoder::terminal_sequence(std::string_view in, bool final,
                                               std::vector<InputEvent>& out) const {
    if (!final) {
        // Every sequence that starts with `in` sorts right after it.
        auto longer = terminal_sequences_.lower_bound(in);
        if (longer != terminal_sequences_.end() && longer->first == in) ++longer;
        if (longer != terminal_sequences_.end() && std::string_view(longer->first).starts_with(in))
            return {Step::Kind::need_more, 0};
    }
    for (std::size_t length = std::min(in.size(), kLongestSequence); length > 0; --length) {
        const auto match = terminal_sequences_.find(in.substr(0, length));
        if (match != terminal_sequences_.end()) {
            out.push_back(InputEvent::of_key(match->second));
            return {Step::Kind::consumed, length};
        }
    }
    return {Step::Kind::consumed, 0};
}

KeyDecoder::Step KeyDecoder::escape(std::string_view in, bool final,
                                    std::vector<InputEvent>& out) const {
    if (in.size() == 1) {
        if (!final) return {Step::Kind::need_more, 0};
        out.push_back(InputEvent::of_key(27));
        return {Step::Kind::consumed, 1};
    }
    const char next = in[1];
    if (next == '[') return control_sequence(in, final, out);
    if (next == 'O') return single_shift(in, final, out);
    if (next == kEsc) {
        // Escape pressed twice, or Alt with a key that sends a sequence: either way the first
        // ESC is the Escape key.
        out.push_back(InputEvent::of_key(27));
        return {Step::Kind::consumed, 1};
    }
    const auto n = static_cast<unsigned char>(next);
    if (n >= 0x20 && n < 0x7F) {
        // Alt held with a character key.
        const auto alt = alt_code(next);
        out.push_back(InputEvent::of_key(alt ? *alt : n));
        return {Step::Kind::consumed, 2};
    }
    // Alt with a control or non-ASCII key: the BIOS codes have nothing for most of them, so the
    // key goes on without the Alt.
    return {Step::Kind::consumed, 1};
}

KeyDecoder::Step KeyDecoder::control_sequence(std::string_view in, bool final,
                                              std::vector<InputEvent>& out) const {
    // in begins ESC [
    if (in.size() == 2) {
        if (!final) return {Step::Kind::need_more, 0};
        out.push_back(InputEvent::of_key('['));  // Alt+[
        return {Step::Kind::consumed, 2};
    }
    const auto third = static_cast<unsigned char>(in[2]);

    if (third == '[') {  // Linux console F1-F5: ESC [ [ A .. E
        if (in.size() == 3) {
            if (!final) return {Step::Kind::need_more, 0};
            return {Step::Kind::consumed, 3};
        }
        const auto fourth = static_cast<unsigned char>(in[3]);
        if (!is_final_byte(fourth)) return {Step::Kind::consumed, 3};
        if (fourth >= 'A' && fourth <= 'E')
            out.push_back(InputEvent::of_key(code_of(function_key(fourth - 'A' + 1), 0)));
        return {Step::Kind::consumed, 4};
    }

    if (third == 'M') {  // X10 pointer report: ESC [ M button column row, each plus 32
        if (in.size() < 6) {
            if (!final) return {Step::Kind::need_more, 0};
            return {Step::Kind::consumed, in.size()};
        }
        const int b = static_cast<unsigned char>(in[3]) - 32;
        MouseEvent m = mouse_of_button_byte(b);
        if ((b & 3) == 3 && !(b & 64)) {
            m.button = -1;
            m.press = false;
        }
        m.column = std::max(0, static_cast<unsigned char>(in[4]) - 33);
        m.row = std::max(0, static_cast<unsigned char>(in[5]) - 33);
        out.push_back(InputEvent::of_mouse(m));
        return {Step::Kind::consumed, 6};
    }

    // ESC [ parameters intermediates final. rxvt ends some keys with "$", which is an
    // intermediate byte by the standard, so "$" after plain numbers counts as final.
    std::size_t i = 2;
    const std::size_t end = std::min(in.size(), kLongestSequence);
    while (i < end && is_parameter_byte(static_cast<unsigned char>(in[i]))) ++i;
    const std::string_view parameter_text = in.substr(2, i - 2);
    const bool plain_numbers =
        parameter_text.find_first_not_of("0123456789;") == std::string_view::npos;
    const std::size_t intermediates = i;
    if (!(i < end && in[i] == '$' && plain_numbers && !parameter_text.empty()))
        while (i < end && is_intermediate_byte(static_cast<unsigned char>(in[i]))) ++i;
    if (i == kLongestSequence) return {Step::Kind::consumed, i};  // noise, not a key
    if (i == in.size()) {
        if (!final) return {Step::Kind::need_more, 0};
        return {Step::Kind::consumed, in.size()};
    }
    const auto final_byte = static_cast<unsigned char>(in[i]);
    if (!is_final_byte(final_byte) && final_byte != '$') {
        // Broken off by something that is not part of a sequence: drop what came before it and
        // read it afresh.
        return {Step::Kind::consumed, i};
    }
    const std::size_t length = i + 1;
    const bool has_intermediates = i > intermediates;

    if (!parameter_text.empty() && parameter_text[0] == '<') {  // SGR pointer report
        if (has_intermediates || (final_byte != 'M' && final_byte != 'm'))
            return {Step::Kind::consumed, length};
        const std::vector<int> p = parameters_of(parameter_text.substr(1));
        if (p.size() != 3) return {Step::Kind::consumed, length};
        MouseEvent m = mouse_of_button_byte(p[0]);
        m.column = std::max(0, p[1] - 1);
        m.row = std::max(0, p[2] - 1);
        m.press = final_byte == 'M';
        out.push_back(InputEvent::of_mouse(m));
        return {Step::Kind::consumed, length};
    }
    // Replies to queries, focus reports, paste brackets and the like carry no key.
    if (!plain_numbers || has_intermediates) return {Step::Kind::consumed, length};

    const std::vector<int> p = parameters_of(parameter_text);
    const int given = parameter_text.empty() ? 0 : static_cast<int>(p.size());

    std::optional<std::int32_t> code;
    if (final_byte == '~' || final_byte == '^' || final_byte == '$' || final_byte == '@') {
        if (const auto key = tilde_key(p[0])) {
            int modifiers = key->modifiers | (given >= 2 ? modifiers_of_parameter(p[1]) : 0);
            if (final_byte == '^' || final_byte == '@') modifiers |= kCtrl;
            if (final_byte == '$' || final_byte == '@') modifiers |= kShift;
            code = code_of(key->key, modifiers);
        }
    } else if (final_byte == 'Z') {
        code = -15;  // Shift+Tab
    } else if (const auto key = letter_key(static_cast<char>(final_byte))) {
        // xterm puts the modifier second (ESC [ 1 ; 5 C); older versions put it alone.
        const int modifier = given >= 2 ? p[1] : (given == 1 ? p[0] : 1);
        code = code_of(*key, modifiers_of_parameter(modifier));
    } else if (const auto arrow = rxvt_arrow(static_cast<char>(final_byte))) {
        code = code_of(*arrow, kShift);
    }
    if (code) out.push_back(InputEvent::of_key(*code));
    return {Step::Kind::consumed, length};
}

KeyDecoder::Step KeyDecoder::single_shift(std::string_view in, bool final,
                                          std::vector<InputEvent>& out) const {
    // in begins ESC O
    if (in.size() == 2) {
        if (!final) return {Step::Kind::need_more, 0};
        out.push_back(InputEvent::of_key(key::alt_letter('O')));
        return {Step::Kind::consumed, 2};
    }
    // Some xterms put a modifier between the O and the letter (ESC O 5 P).
    std::size_t i = 2;
    const std::size_t end = std::min(in.size(), kLongestSequence);
    while (i < end && ((in[i] >= '0' && in[i] <= '9') || in[i] == ';')) ++i;
    if (i == kLongestSequence) return {Step::Kind::consumed, i};  // noise, not a key
    if (i == in.size()) {
        if (!final) return {Step::Kind::need_more, 0};
        return {Step::Kind::consumed, in.size()};
    }
    const auto final_byte = static_cast<unsigned char>(in[i]);
    if (!is_final_byte(final_byte)) {
        if (i == 2) {  // Alt+O, then a key that is read afresh
            out.push_back(InputEvent::of_key(key::alt_letter('O')));
            return {Step::Kind::consumed, 2};
        }
        return {Step::Kind::consumed, i};
    }
    const std::size_t length = i + 1;
    const std::vector<int> p = parameters_of(in.substr(2, i - 2));
    const int modifiers = modifiers_of_parameter(p.back());

    const char f = static_cast<char>(final_byte);
    if (const auto key = letter_key(f)) {
        out.push_back(InputEvent::of_key(code_of(*key, modifiers)));
    } else if (const auto arrow = rxvt_arrow(f)) {
        out.push_back(InputEvent::of_key(code_of(*arrow, kCtrl)));
    } else if (f == 'M') {
        out.push_back(InputEvent::of_key(13));  // keypad Enter
    } else if (f == 'X') {
        out.push_back(InputEvent::of_key('='));
    } else if (f >= 'j' && f <= 'y') {
        // The keypad in application mode: * + , - . / and the digits.
        out.push_back(InputEvent::of_key("*+,-./0123456789"[f - 'j']));
    }
    return {Step::Kind::consumed, length};
}

KeyDecoder::Step KeyDecoder::utf8(std::string_view in, bool final,
                                  std::vector<InputEvent>& out) const {
    const auto lead = static_cast<unsigned char>(in[0]);
    std::size_t length;
    char32_t character;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        character = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        character = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        character = lead & 0x07;
    } else {
        return {Step::Kind::consumed, 1};  // not a lead byte
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (i >= in.size()) {
            if (!final) return {Step::Kind::need_more, 0};
            return {Step::Kind::consumed, in.size()};
        }
        const auto c = static_cast<unsigned char>(in[i]);
        if ((c & 0xC0) != 0x80) return {Step::Kind::consumed, i};  // cut short: drop it
        character = (character << 6) | (c & 0x3F);
    }
    const bool overlong =
        (length == 3 && character < 0x800) || (length == 4 && character < 0x10000);
    const bool invalid =
        overlong || character > 0x10FFFF || (character >= 0xD800 && character <= 0xDFFF);
    if (!invalid) {
        // Of the glyphs the code page keeps among the control codes only the pilcrow and the
        // section sign are on keyboards; a pasted smiley must not become Ctrl+A.
        const int code = cp437_from_unicode(character);
        if (code >= 0x80 || code == 20 || code == 21) out.push_back(InputEvent::of_key(code));
    }
    return {Step::Kind::consumed, length};
}

}  // namespace korvax
