// Turns the bytes a terminal sends into the station's key codes: a character as its code page 437
// code (1-255), an extended key as the negative PC BIOS code the tasks expect (Up -72, F1 -59,
// Alt+F3 -106, ...). Terminals disagree on what they send for the extended keys, so the decoder
// knows the xterm (CSI and SS3, with modifier parameters), rxvt, Linux console and tmux/screen
// forms, and takes the terminal's own definitions from its terminfo entry on top of them.
//
// Bytes may arrive in any pieces. A lone ESC cannot be told from the start of a sequence until
// the terminal has been quiet for a moment, so the decoder holds such bytes back until either
// more arrive or the caller says, through flush(), that nothing came for kEscapeWaitMs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvax {

// Station key codes with names, for the code that queues or acts on them.
namespace key {
inline constexpr std::int32_t kBackspace = 8;
inline constexpr std::int32_t kTab = 9;
inline constexpr std::int32_t kEnter = 13;
inline constexpr std::int32_t kEscape = 27;
inline constexpr std::int32_t kShiftTab = -15;
inline constexpr std::int32_t kUp = -72;
inline constexpr std::int32_t kDown = -80;
inline constexpr std::int32_t kLeft = -75;
inline constexpr std::int32_t kRight = -77;
inline constexpr std::int32_t kHome = -71;
inline constexpr std::int32_t kEnd = -79;
inline constexpr std::int32_t kPageUp = -73;
inline constexpr std::int32_t kPageDown = -81;
inline constexpr std::int32_t kInsert = -82;
inline constexpr std::int32_t kDelete = -83;
inline constexpr std::int32_t kCtrlLeft = -115;
inline constexpr std::int32_t kCtrlRight = -116;
inline constexpr std::int32_t kCtrlUp = -141;
inline constexpr std::int32_t kCtrlDown = -145;
inline constexpr std::int32_t kF11 = -133;
inline constexpr std::int32_t kF12 = -134;
// F1 to F10 alone and with Shift, Ctrl or Alt; n from 1 to 10.
constexpr std::int32_t f(int n) {
    return -58 - n;
}
constexpr std::int32_t shift_f(int n) {
    return -83 - n;
}
constexpr std::int32_t ctrl_f(int n) {
    return -93 - n;
}
constexpr std::int32_t alt_f(int n) {
    return -103 - n;
}
// Alt with a letter of either case; 0 for anything else.
constexpr std::int32_t alt_letter(char letter) {
    constexpr std::int32_t codes[26] = {
        -30, -48, -46, -32, -18, -33, -34, -35, -23, -36, -37, -38, -50,  // A-M
        -49, -24, -25, -16, -19, -31, -20, -22, -47, -17, -45, -21, -44,  // N-Z
    };
    if (letter >= 'a' && letter <= 'z') return codes[letter - 'a'];
    if (letter >= 'A' && letter <= 'Z') return codes[letter - 'A'];
    return 0;
}
}  // namespace key

// How long a terminal may pause inside one key's sequence. Longer than this, and an ESC
// was the Escape key (or an Alt chord) on its own.
inline constexpr int kEscapeWaitMs = 50;

// A pointer report (xterm SGR or the older X10 form).
struct MouseEvent {
    // 0 left, 1 middle, 2 right; 64 and 65 the wheel up and down; -1 a release whose button
    // the terminal did not say (X10 form).
    int button = 0;
    // Zero-based screen cell.
    int column = 0;
    int row = 0;
    bool press = true;
    // The pointer moved with the button held.
    bool drag = false;
    bool shift = false;
    bool alt = false;
    bool ctrl = false;
    bool operator==(const MouseEvent&) const = default;
};

struct InputEvent {
    enum class Type { key, mouse };
    Type type = Type::key;
    std::int32_t key = 0;  // the station key code when type is key
    MouseEvent mouse{};    // when type is mouse

    static InputEvent of_key(std::int32_t code) { return {Type::key, code, {}}; }
    static InputEvent of_mouse(const MouseEvent& m) { return {Type::mouse, 0, m}; }
    bool operator==(const InputEvent&) const = default;
};

class KeyDecoder {
  public:
    // Adds a sequence the terminal sends for a key, e.g. its terminfo kf1 with -59. These are
    // matched before the built-in forms, so a terminal's own meaning wins where the two differ.
    // A sequence must begin with a control byte (ESC, DEL, ...); one that begins with a
    // printable character would swallow typing and is refused (false).
    bool add_sequence(std::string_view sequence, std::int32_t code);
    void add_sequences(const std::vector<std::pair<std::string, std::int32_t>>& sequences);

    // Decodes what can be decoded of everything fed so far; bytes that may still be the start
    // of a longer sequence are kept for the next call.
    std::vector<InputEvent> feed(std::string_view bytes);
    // The terminal has been quiet for kEscapeWaitMs: whatever is held back is decided now (a
    // lone ESC is the Escape key, ESC O is Alt+O, a broken sequence is dropped).
    std::vector<InputEvent> flush();
    // Bytes are held back: the caller should flush() if nothing more comes within
    // kEscapeWaitMs.
    bool waiting() const { return !pending_.empty(); }

  private:
    // Outcome of trying to read one key at the front of the pending bytes.
    struct Step {
        enum class Kind { need_more, consumed } kind = Kind::need_more;
        std::size_t length = 0;  // bytes used when consumed
    };
    Step step(std::string_view in, bool final, std::vector<InputEvent>& out) const;
    Step escape(std::string_view in, bool final, std::vector<InputEvent>& out) const;
    Step control_sequence(std::string_view in, bool final, std::vector<InputEvent>& out) const;
    Step single_shift(std::string_view in, bool final, std::vector<InputEvent>& out) const;
    Step utf8(std::string_view in, bool final, std::vector<InputEvent>& out) const;
    Step terminal_sequence(std::string_view in, bool final, std::vector<InputEvent>& out) const;
    std::vector<InputEvent> decode(bool final);

    std::string pending_;
    std::map<std::string, std::int32_t, std::less<>> terminal_sequences_;
};

}  // namespace korvax
