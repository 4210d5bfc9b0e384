// The line the sysop types on a terminal: edited locally and sent a line at a time, wrapped
// at a word when it fills up (justified if the sysop wants), and the ring of lines sent.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvax::terminal {

// The line the sysop types; `width` is the input window's width, the line holds width - 1.
class InputLine {
  public:
    explicit InputLine(int width, bool justify);

    struct Sent {
        std::string text;  // a line to send, a CR follows it on the link
        // The line filled up and was cut at its last word (justified when asked for); the
        // word it cut off starts text(). The screen line shows the typing before the cut.
        bool wrapped = false;
    };

    // One key: a positive byte, Backspace (8), Enter (13), or the editing keys key::kLeft,
    // kRight, kHome, kEnd, kInsert (toggles console insert_mode()), kDelete. Other keys are
    // ignored. A byte goes in at the cursor, inserted or over the character there as the
    // console's insert mode says. Returns the lines the key sent (0 to 2). Full line + space
    // at its end: the space is appended and the line sent. Line overflows: the partial last
    // word is carried to the new line; with justify the sent line is justified to the line's
    // width (extra spaces between words, alternately from the left and from the right on
    // successive lines). A full line without a space is sent as it stands, the key starting
    // the new line.
    std::vector<Sent> type(std::int32_t key);

    const std::string& text() const { return text_; }
    int cursor() const { return static_cast<int>(cursor_); }
    std::size_t capacity() const { return capacity_; }
    // History recall: the text, cut to the line's width, with the cursor at its end.
    void set_text(std::string text);
    // The last call of type() sent "@" alone: the sysop asks to answer a password challenge.
    bool last_was_password_request() const { return password_request_; }

  private:
    Sent wrap();

    std::size_t capacity_;
    bool justify_;
    bool justify_from_left_ = true;
    std::string text_;
    std::size_t cursor_ = 0;
    bool password_request_ = false;
};

// Widens a line to `width` by adding spaces to the gaps between its words, the same number to
// each and the rest one each from the left or from the right end. Leading blanks stay as they
// are, trailing ones go. A line of one word, or one already as wide, comes back unchanged
// (trailing blanks cut).
std::string justify_line(std::string_view line, int width, bool from_left);

inline constexpr std::size_t kSentHistoryEntries = 8;
inline constexpr std::size_t kSentHistoryLineMax = 80;

// The last 8 lines sent (80 characters each at most); a line equal to the newest is not
// stored again. recall() steps backwards one entry each call, wrapping within the 8 (slots
// never filled give ""); adding a line starts the recall again from the newest.
// older() and newer() browse as a shell's Up and Down do: from the line being edited back to
// the oldest line kept, and forward again to the line being edited, which comes back as it was.
class SentHistory {
  public:
    void add(std::string_view line);
    std::string recall();
    void reset_recall() { recall_ = next_; }

    // The entry before the one shown; `editing` is the input line, kept when browsing starts.
    // nullopt at the oldest line.
    std::optional<std::string> older(std::string_view editing);
    // The entry after the one shown, or the kept input line after the newest; nullopt when not
    // browsing.
    std::optional<std::string> newer();
    // The input line is the sysop's own again (sent or emptied): browsing starts afresh.
    void stop_browsing() { back_ = 0; }

  private:
    const std::string& entry_back(std::size_t steps) const;

    std::array<std::string, kSentHistoryEntries> lines_;
    std::size_t next_ = 0;
    std::size_t recall_ = 0;
    bool any_ = false;
    std::size_t stored_ = 0;
    std::size_t back_ = 0;  // entries back from the newest shown; 0 the line being edited
    std::string editing_;
};

}  // namespace korvax::terminal
