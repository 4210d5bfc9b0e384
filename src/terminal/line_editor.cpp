/*
 * A line editor in a bordered box over a vector of lines. edit_text_file reads a regular file into
 * lines, and edit_text splits a caller's string. Editor::run then loops, drawing and handling one
 * key at a time, until the sysop leaves. On save the lines are joined back, to the file through
 * replace_file_atomically or into the caller's string. In each step act() changes the text and
 * moves the cursor, then clamps the cursor into the text; draw() scrolls the view so the cursor
 * stays visible and repaints every row.
 */
#include "terminal/line_editor.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "console/key_decoder.h"
#include "console/light_bar.h"
#include "console/screen.h"
#include "console/text_window.h"
#include "platform/files.h"
#include "runtime/scheduler.h"
#include "terminal/list_box.h"
#include "terminal/regular_file.h"

namespace korvax::terminal {

namespace {

// Tab stops fall every 8 columns, counted from the start of the line.
constexpr int kTabWidth = 8;
constexpr std::string_view kEditorHint =
    " Esc Save or Discard  Ins Insert/Overwrite  Enter New Line ";
constexpr std::string_view kEditorShortHint = " Esc Save or Discard  Ins Insert/Overwrite ";

class Editor {
  public:
    // An empty text becomes one empty line, so row 0 always exists. Longer lines are cut to
    // kEditorLineLimit so the length checks hold from the start.
    explicit Editor(std::vector<std::string> lines) : lines_(std::move(lines)) {
        if (lines_.empty()) lines_.emplace_back();
        for (std::string& line : lines_)
            if (line.size() > kEditorLineLimit) line.resize(kEditorLineLimit);
    }

    // Runs the box until the sysop leaves; true when the text is to be saved.
    bool run(const std::string& title, int rows, int columns, int top_row, int left_column) {
        // At least 3 by 3, so the inner area, two smaller each way, is at least 1 by 1.
        rows = std::clamp(rows, 3, screen().rows());
        columns = std::clamp(columns, 3, kScreenColumns);
        screen().current_attribute = colour(kColourMainText);
        TextWindowPtr box = create_window(rows, columns);
        // The text area lies inside the border and is shown one row and one column in from the
        // box.
        area_ = create_window(rows - 2, columns - 2);
        screen().current_attribute = colour(kColourBorder);
        draw_box(*box, 1, 1, rows, columns);
        screen().current_attribute = 7;
        write_centred(*box, title, 1, colour(kColourTitle));
        // The keys that are not plain typing, on the bottom line, where the box has room.
        for (std::string_view hint : {kEditorHint, kEditorShortHint}) {
            // The full hint is 59 characters and needs a box of at least 63 columns; the short one
            // is 43 and needs 47. A narrower box shows no hint.
            if (static_cast<int>(hint.size()) <= columns - 4) {
                write_centred(*box, std::string(hint), rows, colour(kColourTitle));
                break;
            }
        }
        show_window(*box, top_row, left_column);
        show_window(*area_, top_row + 1, left_column + 1);
        const ScreenFocus focus(*box);
        screen().show_cursor(true);

        bool save = false;
        for (bool done = false; !done;) {
            draw();
            const std::int32_t key = getkey(0);
            // Key 0 leaves at once without asking, and so does Escape when nothing has changed. In
            // both cases nothing is saved.
            if (key == key::kEscape || key == 0) {
                if (!changed_ || key == 0) break;
                const int answer =
                    ask_yes_no("Save Changes ?", 0, "Save The Text", "Leave Without Saving");
                if (answer == 0) save = true;
                // Answer 0 means save. Any answer of 0 or more ends the loop. A negative answer
                // returns to editing unless quit_requested() is true.
                done = answer >= 0 || quit_requested();
                continue;
            }
            act(key);
        }
        destroy_window(area_);
        destroy_window(box);
        return save;
    }

    const std::vector<std::string>& lines() const { return lines_; }

  private:
    std::string& line() { return lines_[static_cast<std::size_t>(row_)]; }
    int length() const { return static_cast<int>(lines_[static_cast<std::size_t>(row_)].size()); }
    int last_row() const { return static_cast<int>(lines_.size()) - 1; }

    void insert_character(char c) {
        // Overwrite replaces the character under the cursor without making the line longer.
        // Otherwise the character goes in only while the line is shorter than kEditorLineLimit; a
        // key on a full line is dropped.
        if (!insert_mode() && column_ < length()) {
            line()[static_cast<std::size_t>(column_++)] = c;
            changed_ = true;
        } else if (line().size() < kEditorLineLimit) {
            line().insert(static_cast<std::size_t>(column_++), 1, c);
            changed_ = true;
        }
    }

    void act(std::int32_t key) {
        // A page is one less than the visible rows, so one line stays in view across the step. An
        // area one row high still moves by 1.
        const int page = std::max(area_->height - 1, 1);
        switch (key) {
            case key::kUp:
                --row_;
                break;
            case key::kDown:
                ++row_;
                break;
            case key::kPageUp:
                // Moving top_ together with row_ keeps the cursor at the same place in the view.
                // row_ is clamped at the end of act() and top_ in draw().
                row_ -= page;
                top_ -= page;
                break;
            case key::kPageDown:
                row_ += page;
                top_ += page;
                break;
            case key::kLeft:
                if (column_ > 0) {
                    --column_;
                } else if (row_ > 0) {
                    --row_;
                    column_ = length();
                }
                break;
            case key::kRight:
                if (column_ < length()) {
                    ++column_;
                } else if (row_ < last_row()) {
                    ++row_;
                    column_ = 0;
                }
                break;
            case key::kHome:
                column_ = 0;
                break;
            case key::kEnd:
                column_ = length();
                break;
            case key::kInsert:
                set_insert_mode(!insert_mode());
                break;
            case key::kEnter: {
                // The line is split at the cursor, and the part after it becomes a new line below.
                // Neither part can be longer than the original, so no length check is needed.
                std::string rest = line().substr(static_cast<std::size_t>(column_));
                line().erase(static_cast<std::size_t>(column_));
                lines_.insert(lines_.begin() + row_ + 1, std::move(rest));
                ++row_;
                column_ = 0;
                changed_ = true;
                break;
            }
            case key::kBackspace:
                if (column_ > 0) {
                    line().erase(static_cast<std::size_t>(--column_), 1);
                    changed_ = true;
                } else if (row_ > 0) {
                    // At column 0 the line joins the one above. If the two together would pass the
                    // limit, nothing changes.
                    join_with_next(row_ - 1);
                }
                break;
            case key::kDelete:
                if (column_ < length()) {
                    line().erase(static_cast<std::size_t>(column_), 1);
                    changed_ = true;
                } else if (row_ < last_row()) {
                    join_with_next(row_);
                }
                break;
            case key::kTab:
                // Adds at least one space, then more up to the next multiple of 8; from column 3,
                // five spaces reach column 8. The loop also stops once the line holds
                // kEditorLineLimit characters.
                do insert_character(' ');
                while (column_ % kTabWidth != 0 && line().size() < kEditorLineLimit);
                break;
            default:
                // Printable ASCII and bytes 128-255 are typed. Control codes and 127 that no case
                // above takes are ignored.
                if ((key >= 32 && key < 127) || (key >= 128 && key <= 255))
                    insert_character(static_cast<char>(key));
                break;
        }
        // Clamping here keeps each case above simple. Up on the first row, or Page Down past the
        // end, lands on the nearest line, and the column is pulled back to the new line's length.
        row_ = std::clamp(row_, 0, last_row());
        column_ = std::clamp(column_, 0, length());
    }

    // Line `at` takes the one after it; the cursor goes to the joint.
    void join_with_next(int at) {
        std::string& first = lines_[static_cast<std::size_t>(at)];
        const std::string& second = lines_[static_cast<std::size_t>(at) + 1];
        // When the joined line would be too long, both lines and the cursor stay as they were.
        if (first.size() + second.size() > kEditorLineLimit) return;
        row_ = at;
        column_ = static_cast<int>(first.size());
        first += second;
        lines_.erase(lines_.begin() + at + 1);
        changed_ = true;
    }

    void draw() {
        const int height = area_->height;
        const int width = area_->width;
        // top_ stays while the cursor row is within the visible rows; otherwise it moves only as
        // far as needed. Example: height 20, row 30, top 0 gives top 11.
        top_ = std::clamp(top_, std::max(row_ - height + 1, 0), row_);
        left_ = std::clamp(left_, std::max(column_ - width + 1, 0), column_);
        const std::uint8_t text = colour(kColourMainText);
        for (int i = 0; i < height; ++i) {
            const std::size_t index = static_cast<std::size_t>(top_ + i);
            std::string shown;
            // Rows past the text, and lines that end before the left edge, show as blanks. Each
            // row is padded to the full width so that old text is overwritten.
            if (index < lines_.size() && lines_[index].size() > static_cast<std::size_t>(left_))
                shown = lines_[index].substr(static_cast<std::size_t>(left_),
                                             static_cast<std::size_t>(width));
            shown.resize(static_cast<std::size_t>(width), ' ');
            write_string(*area_, shown, i + 1, 1, text);
        }
        // Window coordinates are 1-based, hence the + 1 on the cursor's offset into the view.
        set_window_cursor(*area_, row_ - top_ + 1, column_ - left_ + 1);
    }

    std::vector<std::string> lines_;
    TextWindowPtr area_;
    int row_ = 0;  // the cursor in the text, 0-based
    int column_ = 0;
    int top_ = 0;  // the first line and column shown
    int left_ = 0;
    bool changed_ = false;
};

// The saved form: CR LF after every line; a text of one empty line is empty.
std::string saved_text(const std::vector<std::string>& lines) {
    if (lines.size() == 1 && lines.front().empty()) return "";
    return join_text_lines(lines);
}

}  // namespace

void edit_text_file(const std::string& path, const std::string& title, int rows, int columns,
                    int top_row, int left_column) {
    std::string contents;
    // A missing file is edited as an empty text. The other failures show a message and open no
    // editor.
    switch (read_regular_file(path, contents, kEditorFileLimit)) {
        case ReadResult::ok:
        case ReadResult::missing:
            break;
        case ReadResult::too_large:
            message_box("Editor", "File Too Large - " + path);
            return;
        case ReadResult::not_regular:
            message_box("Editor", "Not A Text File - " + path);
            return;
        case ReadResult::failed:
            message_box("Editor", "Unable To Open " + path);
            return;
    }
    Editor editor(split_text_lines(contents));
    if (!editor.run(title, rows, columns, top_row, left_column)) return;
    // The whole saved text goes to replace_file_atomically. When that fails the sysop is told, and
    // the edited text is not kept.
    if (!platform::replace_file_atomically(path, saved_text(editor.lines())))
        message_box("Editor", "Unable To Save " + path);
}

bool edit_text(std::string& text, const std::string& title) {
    Editor editor(split_text_lines(text));
    // The box fills the whole screen. The caller's text changes only when the sysop chooses to
    // save.
    if (!editor.run(title, screen().rows(), kScreenColumns, 1, 1)) return false;
    text = saved_text(editor.lines());
    return true;
}

}  // namespace korvax::terminal
