// The layout shared by the consoles that draw cells: where the chrome and the screen go on a
// terminal of a given size, how each chrome row looks, and the drawing of only what changed.
// A backend supplies the few primitives at the bottom of CellConsole.
#pragma once

#include <cstdint>
#include <vector>

#include "console/console.h"

namespace korvax {

struct ConsoleCell {
    char32_t character = U' ';
    std::uint8_t attribute = 0x07;
    bool operator==(const ConsoleCell&) const = default;
};

using ConsoleRow = std::vector<ConsoleCell>;

// Chrome colours, in the screen's attribute format: black on light grey like a windowed
// station's frame, the marked menu and foreground tab white on blue, a highlighted panel text
// white on light grey.
inline constexpr std::uint8_t kChromeAttribute = 0x70;
inline constexpr std::uint8_t kChromeMarkedAttribute = 0x1F;
inline constexpr std::uint8_t kChromeHighlightAttribute = 0x7F;
// What a cleared terminal holds.
inline constexpr std::uint8_t kBlankAttribute = 0x07;

struct ConsoleGeometry {
    int columns = 0;
    int rows = 0;
    bool chrome = false;
    int menu_row = -1;  // these four are -1 without chrome
    int tab_row = -1;
    int upper_row = -1;
    int lower_row = -1;
    int screen_top = 0;  // terminal row of the viewport's first row
    int view_rows = 0;   // screen rows and columns the viewport shows
    int view_columns = 0;
    bool operator==(const ConsoleGeometry&) const = default;
};

ConsoleGeometry fit_console(int columns, int rows, int screen_rows);

// A run of terminal columns [begin, end) that one chrome item covers.
struct ConsoleSpan {
    int begin = 0;
    int end = 0;
};

ConsoleRow render_menu_row(const ConsoleChrome& chrome, int columns,
                           std::vector<ConsoleSpan>& menus, std::vector<ConsoleSpan>& tools);
ConsoleRow render_tab_row(const std::vector<ConsoleTab>& tabs, int columns,
                          std::vector<ConsoleSpan>& spans);
ConsoleRow render_panel_row(const std::vector<ConsolePanel>& panels, int columns,
                            std::vector<ConsoleSpan>& spans);

class CellConsole : public Console {
  public:
    void draw(const Screen& screen, const ConsoleChrome& chrome) final;
    int columns() const final { return columns_; }
    int rows() const final { return rows_; }
    bool resized() final;
    void invalidate() final { repaint_ = true; }
    ConsoleHit hit(int row, int column) const final;

  protected:
    CellConsole(int columns, int rows) : columns_(columns), rows_(rows) {}

    // Backends call this from poll_size() or wherever they learn a new size; the size a
    // backend starts with is no resize (report false).
    void adopt_size(int columns, int rows, bool report = true);

    // Looks for a size change and adopts it.
    virtual void poll_size() {}
    // Blanks the whole terminal (kBlankAttribute) before a repaint.
    virtual void clear_terminal() = 0;
    virtual void put_cells(int row, int column, const ConsoleCell* cells, int count) = 0;
    // Where the cursor goes once everything is drawn; hidden when visible is false.
    virtual void put_cursor(int row, int column, bool visible) = 0;
    virtual void flush() = 0;

  private:
    // Moves the viewport so that the pop-up in focus, else the screen cursor, is inside it;
    // true when it moved.
    bool follow_cursor(const Screen& screen);
    void draw_chrome_row(int row, ConsoleRow cells, ConsoleRow& last, bool repaint);

    int columns_;
    int rows_;
    bool size_changed_ = false;
    bool repaint_ = true;
    ConsoleGeometry geometry_;
    int first_row_ = 0;  // the viewport's scroll offset in the screen
    int first_column_ = 0;
    ConsoleChrome chrome_;
    ConsoleRow menu_cells_, tab_cells_, upper_cells_, lower_cells_;
    std::vector<ConsoleSpan> menu_spans_, tool_spans_, tab_spans_, upper_spans_, lower_spans_;
};

}  // namespace korvax
