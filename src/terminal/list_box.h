// Boxes shared by the terminal's screens: a scrolling list (the light bar over more lines than
// fit on the screen, or a plain read-only view) and a one-line choice box with a title.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/screen.h"
#include "console/text_window.h"

namespace korvax::terminal {

enum class ListMode { choose, view };

// A box with `title` at its top and the lines below it, as wide as the longest line
// allows and as high as the screen allows. In choose mode a light bar moves over the lines and
// Enter gives the index of the one under it (a letter jumps to the next line beginning with
// it); in view mode the lines only scroll. Escape gives -1. Browser colours.
int run_list_box(std::string_view title, const std::vector<std::string>& lines, ListMode mode,
                 int initial = 0);

struct Choice {
    std::string text;
    std::string help;  // shown on the box's bottom line while lit
};
// A one-line box titled on its top border: `text`, then the choices as light-bar items.
// The index chosen, or -1 for Escape.
int ask_choice(std::string_view title, std::string_view text, const std::vector<Choice>& choices,
               int initial);

// A hidden copy of `rows` rows of `source` from `first_row` (1-based), cells and colours.
TextWindowPtr copy_window(const TextWindow& source, int first_row, int rows);

// Keeps a console smaller than the screen showing this window while it has the keyboard.
class ScreenFocus {
  public:
    explicit ScreenFocus(const TextWindow& window);
    ~ScreenFocus();
    ScreenFocus(const ScreenFocus&) = delete;
    ScreenFocus& operator=(const ScreenFocus&) = delete;

  private:
    std::optional<ScreenArea> previous_;
};

}  // namespace korvax::terminal
