/*
 * Keeps the sysop's typed line as a string with a cursor and turns each key into zero or more
 * lines to send. Editing keys change the text in place, and Enter sends the whole line. A byte
 * that pushes the line one past its capacity hands it to wrap(), which cuts at the last word and
 * can widen the sent part with justify_line. SentHistory holds sent lines in an eight-slot ring
 * written at next_ and read two ways: recall() steps its own index backwards and wraps, while
 * older() and newer() count steps back from the newest and stop at both ends.
 */
#include "terminal/input_line.h"

#include <algorithm>

#include "console/key_decoder.h"
#include "console/light_bar.h"

namespace korvax::terminal {

// A width of 1 or less still gives a capacity of 1.
InputLine::InputLine(int width, bool justify)
    : capacity_(static_cast<std::size_t>(std::max(width - 1, 1))), justify_(justify) {}

void InputLine::set_text(std::string text) {
    text_ = std::move(text);
    if (text_.size() > capacity_) text_.resize(capacity_);
    cursor_ = text_.size();
}

std::vector<InputLine::Sent> InputLine::type(std::int32_t key) {
    password_request_ = false;
    std::vector<Sent> sent;
    switch (key) {
        case key::kLeft:
            if (cursor_ > 0) --cursor_;
            return sent;
        case key::kRight:
            if (cursor_ < text_.size()) ++cursor_;
            return sent;
        case key::kHome:
            cursor_ = 0;
            return sent;
        case key::kEnd:
            cursor_ = text_.size();
            return sent;
        case key::kInsert:
            set_insert_mode(!insert_mode());
            return sent;
        case key::kDelete:
            if (cursor_ < text_.size()) text_.erase(cursor_, 1);
            return sent;
        default:
            break;
    }
    // Codes outside 1-255 that the editing keys above did not take are dropped here.
    if (key <= 0 || key > 255) return sent;

    if (key == key::kBackspace) {
        if (cursor_ > 0) text_.erase(--cursor_, 1);
        return sent;
    }
    if (key == key::kEnter) {
        sent.push_back(Sent{std::move(text_)});
        text_.clear();
        cursor_ = 0;
        // Only an exact "@" sets the flag. Each call clears it first, so the flag reflects the
        // latest key alone.
        password_request_ = sent.back().text == "@";
        return sent;
    }
    const char c = static_cast<char>(key);
    // Example: capacity 79, a 79-character line, cursor at its end. The space makes 80 characters,
    // and the line goes out at once instead of through wrap(), so nothing carries to the next
    // line.
    if (c == ' ' && text_.size() >= capacity_ && cursor_ == text_.size()) {
        text_ += ' ';
        sent.push_back(Sent{std::move(text_)});
        text_.clear();
        cursor_ = 0;
        return sent;
    }
    if (cursor_ < text_.size() && !insert_mode()) {
        text_[cursor_++] = c;
    } else {
        text_.insert(cursor_++, 1, c);
    }
    // The line is now capacity + 1 long, the single extra character that wrap() expects.
    if (text_.size() > capacity_) sent.push_back(wrap());
    return sent;
}

// The line holds one character more than it may: the part before its last word goes, the
// word stays. Without a space there is no word to keep, and the overflowing character alone
// stays.
InputLine::Sent InputLine::wrap() {
    std::size_t cut = text_.rfind(' ');
    // The cut needs a space that is not the first character, with a non-blank before it. A line of
    // only leading blanks and one word is therefore cut as if it had no space.
    const bool at_word = cut != std::string::npos && cut > 0 && text_.find_first_not_of(' ') < cut;
    Sent sent;
    std::size_t kept_from;
    if (at_word) {
        sent.text = text_.substr(0, cut);
        // Blanks just before the cut leave the sent line, and the space at the cut itself belongs
        // to neither part.
        sent.text.erase(sent.text.find_last_not_of(' ') + 1);
        if (justify_) {
            sent.text = justify_line(sent.text, static_cast<int>(capacity_), justify_from_left_);
            justify_from_left_ = !justify_from_left_;
        }
        sent.wrapped = true;
        kept_from = cut + 1;
    } else {
        sent.text = text_.substr(0, capacity_);
        kept_from = capacity_;
    }
    const std::size_t cursor = cursor_;
    text_.erase(0, kept_from);
    // Example: capacity 10, text "hello worl" with the cursor at 10, then 'd' gives "hello world".
    // The cut is at 5, "hello" is sent, "world" stays, and the cursor goes to 11 - 6 = 5. A cursor
    // that sat before the cut goes to the end of what stays.
    cursor_ = cursor >= kept_from ? cursor - kept_from : text_.size();
    return sent;
}

std::string justify_line(std::string_view line, int width, bool from_left) {
    const std::size_t end = line.find_last_not_of(' ');
    if (end == std::string_view::npos) return {};
    line = line.substr(0, end + 1);
    const std::size_t start = line.find_first_not_of(' ');

    // Every run of blanks between two words is a gap.
    std::vector<std::size_t> gaps;  // where each gap ends
    for (std::size_t at = start; at < line.size(); ++at) {
        // line[at + 1] stays in range because trailing blanks were cut, so the last character is
        // never a blank. A gap ends where the next word starts.
        if (line[at] == ' ' && line[at + 1] != ' ') gaps.push_back(at + 1);
    }
    const auto wanted = static_cast<std::size_t>(std::max(width, 0));
    if (gaps.empty() || line.size() >= wanted) return std::string(line);

    // Example: "a b c" widened to 8 from the left. extra is 3 across two gaps, so each is 1 and
    // rest is 1. The first gap gets two more blanks and the second one, giving "a   b  c".
    const std::size_t extra = wanted - line.size();
    const std::size_t each = extra / gaps.size();
    const std::size_t rest = extra % gaps.size();
    std::string out;
    out.reserve(wanted);
    std::size_t copied = 0;
    for (std::size_t gap = 0; gap < gaps.size(); ++gap) {
        out.append(line.substr(copied, gaps[gap] - copied));
        copied = gaps[gap];
        // From the right, the last `rest` gaps are the ones that get the extra blank.
        const bool gets_one = from_left ? gap < rest : gap >= gaps.size() - rest;
        out.append(each + (gets_one ? 1 : 0), ' ');
    }
    out.append(line.substr(copied));
    return out;
}

void SentHistory::add(std::string_view line) {
    line = line.substr(0, kSentHistoryLineMax);
    // newest is the slot just before next_. any_ keeps the first line from being compared against
    // an unused slot.
    const std::size_t newest = (next_ + kSentHistoryEntries - 1) % kSentHistoryEntries;
    if (!(any_ && lines_[newest] == line)) {
        lines_[next_] = line;
        next_ = (next_ + 1) % kSentHistoryEntries;
        any_ = true;
        stored_ = std::min(stored_ + 1, kSentHistoryEntries);
    }
    // Every add, whether stored or skipped as a duplicate, restarts both readers from the newest
    // end.
    recall_ = next_;
    back_ = 0;
}

const std::string& SentHistory::entry_back(std::size_t steps) const {
    // One step back is the newest entry. Eight steps reach the slot at next_, which is the oldest
    // once the ring is full.
    return lines_[(next_ + kSentHistoryEntries - steps) % kSentHistoryEntries];
}

std::optional<std::string> SentHistory::older(std::string_view editing) {
    // stored_ bounds browsing, so slots never filled are not offered by older().
    if (back_ >= stored_) return std::nullopt;
    // The edited line is kept only on the first step back, so later steps cannot overwrite it with
    // a history entry.
    if (back_ == 0) editing_ = editing;
    return entry_back(++back_);
}

std::optional<std::string> SentHistory::newer() {
    if (back_ == 0) return std::nullopt;
    return --back_ == 0 ? editing_ : entry_back(back_);
}

std::string SentHistory::recall() {
    recall_ = (recall_ + kSentHistoryEntries - 1) % kSentHistoryEntries;
    return lines_[recall_];
}

}  // namespace korvax::terminal
