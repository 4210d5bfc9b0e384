/*
 * Shows the received-line history in a full-screen window, a page at a time under a header row,
 * and reads keys until one the viewer does not handle closes it. run() builds the window and draws
 * once. Each key then goes to act(), which moves top_ or calls find() or a station action, clamps
 * top_, and lets draw() repaint the whole window. The markers live in the history object, so
 * markers set here outlast the viewer.
 */
#include "terminal/scrollback_viewer.h"

#include <algorithm>
#include <cstdio>

#include "console/key_decoder.h"
#include "console/light_bar.h"
#include "console/screen.h"
#include "console/text_window.h"
#include "runtime/scheduler.h"
#include "terminal/dumps.h"
#include "terminal/list_box.h"
#include "terminal/saved_screens.h"

namespace korvax::terminal {

namespace {

constexpr int kMarkerColumn = 56;
constexpr int kPositionColumn = 71;
constexpr int kNoteColumn = 20;

class Viewer {
  public:
    // body_rows_ leaves the top row for the header and is never below 1. last_top_ is the highest
    // top line that still fills a page: with a 25-row screen it is kHistoryLines - 24, and the
    // viewer opens there on the newest page.
    Viewer(ReceivedHistory& history, const ViewerActions& actions)
        : history_(history),
          actions_(actions),
          body_rows_(std::max(screen().rows() - 1, 1)),
          last_top_(std::max(kHistoryLines - body_rows_, 0)),
          top_(last_top_) {}

    void run() {
        screen().current_attribute = colour(kColourViewerText);
        view_ = create_window(body_rows_ + 1, kScreenColumns);
        screen().current_attribute = 7;
        show_window(*view_, 1, 1);
        screen().show_cursor(false);
        {
            // The focus is scoped so that it ends before the cursor comes back and the window is
            // destroyed.
            const ScreenFocus focus(*view_);
            draw();
            while (act(getkey(0))) draw();
        }
        screen().show_cursor(true);
        destroy_window(view_);
    }

  private:
    void draw() {
        const std::uint8_t header = colour(kColourViewerHeader);
        const std::uint8_t text = colour(kColourViewerText);
        char figures[32];
        write_string(*view_, std::string(kScreenColumns, ' '), 1, 1, header);
        write_string(*view_, " F - Find Text ", 1, 1, header);
        if (history_.has_block()) {
            std::snprintf(figures, sizeof figures, "M = %04d:%04d", history_.start_marker() + 1,
                          history_.end_marker() + 1);
            write_string(*view_, figures, 1, kMarkerColumn, header);
        }
        // Writes top:total first; the later write at the same column overwrites the first four
        // digits with the page's last line. So at top_ 0 with 24 body rows the header reads 0024
        // followed by the total.
        std::snprintf(figures, sizeof figures, "%04d:%04d", top_ + 1, kHistoryLines);
        write_string(*view_, figures, 1, kPositionColumn, header);

        // min and max let the block be marked in either order, with the end above the start.
        const int first_marked = std::min(history_.start_marker(), history_.end_marker());
        const int last_marked = std::max(history_.start_marker(), history_.end_marker());
        int last_drawn = top_;
        for (int i = 0; i < body_rows_; ++i) {
            const int index = top_ + i;
            std::string shown(history_.line(index).substr(0, kScreenColumns));
            shown.resize(kScreenColumns, ' ');
            const bool marked =
                history_.has_block() && index >= first_marked && index <= last_marked;
            write_string(*view_, shown, i + 2, 1, marked ? swap_nibbles(text) : text);
            // Only rows inside the history count, so a page taller than the history still reports
            // kHistoryLines as its last line.
            if (index < kHistoryLines) last_drawn = index;
        }
        std::snprintf(figures, sizeof figures, "%04d", last_drawn + 1);
        write_string(*view_, figures, 1, kPositionColumn, header);
        if (!note_.empty()) write_string(*view_, note_, 1, kNoteColumn, header);
        // Cleared after drawing, so a note shows for exactly one repaint.
        note_.clear();
    }

    // One key; false when it closes the viewer.
    bool act(std::int32_t key) {
        switch (key) {
            case key::kUp:
                --top_;
                break;
            case key::kDown:
                ++top_;
                break;
            case key::kPageUp:
                top_ -= body_rows_;
                break;
            case key::kPageDown:
                top_ += body_rows_;
                break;
            case key::kHome:
                top_ = 0;
                break;
            case key::kEnd:
                top_ = last_top_;
                break;
            case 'F':
            case 'f':
                find();
                break;
            case key::f(10): {
                TextWindowPtr page = copy_window(*view_, 2, body_rows_);
                screen_dump(*page, actions_.station_directory);
                break;
            }
            case key::alt_f(1):
                if (actions_.function_key_help) actions_.function_key_help();
                break;
            case key::alt_f(2):
                history_.set_start_marker(top_);
                break;
            case key::alt_f(3):
                history_.set_end_marker(top_);
                break;
            case key::alt_f(4):
                history_.clear_markers();
                break;
            case key::alt_f(5):
            case key::alt_f(6):
            case key::alt_f(7):
            case key::alt_f(8):
                // Alt-F5 gives slot 1, and each other key's slot follows from its distance from
                // Alt-F5.
                save_screen(key::alt_f(5) - key + 1, *view_);
                break;
            case key::alt_f(10):
                block_dump(history_, actions_.station_directory);
                break;
            case key::alt_letter('N'):
                if (actions_.notepad) actions_.notepad();
                break;
            default:
                return false;
        }
        // Every move, a found line included, is clamped here, so Up at the top or Page Down past
        // the end stays within 0..last_top_.
        top_ = std::clamp(top_, 0, last_top_);
        return true;
    }

    void find() {
        static constexpr std::string_view kPrompt = "Enter Text > ";
        // Border, prompt, field and margin: 2 + 13 + kFindTextLength + 3 columns, which is 42 with
        // a 24-character field.
        const int width = 2 + static_cast<int>(kPrompt.size()) + kFindTextLength + 3;
        TextWindowPtr box = create_menu_box(3, width);
        write_centred(*box, " Find Text ", 1, colour(kColourMenuHeader));
        write_string(*box, kPrompt, 2, 3, colour(kColourMenuText));
        show_centred(*box);
        std::string text;
        const int key =
            edit(*box, text, 2, 3 + static_cast<int>(kPrompt.size()), kFindTextLength, false);
        destroy_window(box);
        screen().show_cursor(false);
        if (key != key::kEnter || text.empty()) return;
        write_string(*view_, "Searching ...", 1, kNoteColumn, colour(kColourViewerHeader));
        // Searches from the line after the top one, then once more from the first line, so the
        // search wraps. A found line becomes the top and is then clamped by act().
        int found = history_.find(text, top_ + 1);
        if (found < 0) found = history_.find(text, 0);
        if (found < 0) {
            note_ = " Text Not Found ";
            return;
        }
        top_ = found;
    }

    ReceivedHistory& history_;
    const ViewerActions& actions_;
    const int body_rows_;
    const int last_top_;
    int top_;
    TextWindowPtr view_;
    std::string note_;  // shown in the header until the next key
};

}  // namespace

void run_scrollback_viewer(ReceivedHistory& history, const ViewerActions& actions) {
    Viewer(history, actions).run();
}

}  // namespace korvax::terminal
