/*
 * Lays out a console that draws cells, and draws only what changed. fit_console divides a terminal
 * into menu, tab, screen and two panel rows; the render functions build each chrome row as cells
 * and record the columns each item covers. CellConsole::draw polls the size, refits the geometry,
 * moves the viewport with follow_cursor, redraws chrome rows when the chrome or geometry changed,
 * redraws screen rows that changed, then places the cursor and flushes. hit reads the spans and
 * geometry that the last draw stored, so a click maps to what was last shown.
 */
#include "console/console_layout.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "console/cp437.h"

namespace korvax {

namespace {

// Writes code page 437 text from column x, stopping short of column end.
void put_text(ConsoleRow& row, int x, std::string_view text, std::uint8_t attribute, int end) {
    // Clamping end to the row width keeps every write inside the row; columns left of zero are
    // stepped over, so text starting off the left edge loses its head but keeps its place.
    end = std::min(end, static_cast<int>(row.size()));
    for (char c : text) {
        if (x >= end) return;
        if (x >= 0)
            row[static_cast<std::size_t>(x)] = {unicode_from_cp437(static_cast<std::uint8_t>(c)),
                                                attribute};
        ++x;
    }
}

// Both bounds are clamped to the row, so an empty or reversed range writes nothing.
void fill(ConsoleRow& row, int begin, int end, std::uint8_t attribute) {
    for (int x = std::max(begin, 0); x < std::min(end, static_cast<int>(row.size())); ++x)
        row[static_cast<std::size_t>(x)] = {U' ', attribute};
}

int length(std::string_view text) {
    return static_cast<int>(text.size());
}

}  // namespace

// Example: 80x25 terminal and a 30-row screen give chrome with screen_top 2, upper_row 23,
// lower_row 24 and view_rows min(30, 21) = 21. A 4-row terminal gets no chrome, keeps the chrome
// rows at -1 and shows min(screen_rows, 4) rows from row 0.
ConsoleGeometry fit_console(int columns, int rows, int screen_rows) {
    ConsoleGeometry g;
    g.columns = std::max(columns, 0);
    g.rows = std::max(rows, 0);
    screen_rows = std::max(screen_rows, 0);
    // Chrome only where it leaves at least one screen row.
    if (g.rows >= 5) {
        g.chrome = true;
        g.menu_row = 0;
        g.tab_row = 1;
        g.screen_top = 2;
        g.upper_row = g.rows - 2;
        g.lower_row = g.rows - 1;
        g.view_rows = std::min(screen_rows, g.rows - 4);
    } else {
        g.view_rows = std::min(screen_rows, g.rows);
    }
    // The viewport is never wider than the screen, however wide the terminal.
    g.view_columns = std::min(kScreenColumns, g.columns);
    return g;
}

ConsoleRow render_menu_row(const ConsoleChrome& chrome, int columns,
                           std::vector<ConsoleSpan>& menus, std::vector<ConsoleSpan>& tools) {
    ConsoleRow row(static_cast<std::size_t>(std::max(columns, 0)), {U' ', kChromeAttribute});
    menus.assign(chrome.menus.size(), {});
    tools.assign(chrome.tools.size(), {});
    int x = 0;
    // Items are shown whole or not at all, so that a click never lands on half a title.
    for (std::size_t i = 0; i < chrome.menus.size(); ++i) {
        // One blank column on each side of the title: "File" takes 6 columns, with text from x+1.
        const int width = length(chrome.menus[i]) + 2;
        // Stopping at the first item that does not fit also drops any shorter item after it; their
        // spans stay empty {0,0}, which hit never matches.
        if (x + width > columns) break;
        const bool marked = static_cast<int>(i) == chrome.highlighted_menu;
        const std::uint8_t attribute = marked ? kChromeMarkedAttribute : kChromeAttribute;
        fill(row, x, x + width, attribute);
        put_text(row, x + 1, chrome.menus[i], attribute, x + width);
        menus[i] = {x, x + width};
        x += width;
    }
    // The separator takes one column before the tools, and only when there are tools and room for
    // it.
    if (!chrome.tools.empty() && x < columns) {
        put_text(row, x, std::string_view("\xB3", 1), kChromeAttribute, columns);
        ++x;
    }
    for (std::size_t i = 0; i < chrome.tools.size(); ++i) {
        const int width = length(chrome.tools[i]) + 2;
        if (x + width > columns) break;
        put_text(row, x + 1, chrome.tools[i], kChromeAttribute, x + width);
        tools[i] = {x, x + width};
        x += width;
    }
    return row;
}

ConsoleRow render_tab_row(const std::vector<ConsoleTab>& tabs, int columns,
                          std::vector<ConsoleSpan>& spans) {
    ConsoleRow row(static_cast<std::size_t>(std::max(columns, 0)), {U' ', kChromeAttribute});
    spans.assign(tabs.size(), {});
    if (tabs.empty() || columns <= 0) return row;
    const int count = static_cast<int>(tabs.size());
    // Example: 80 columns and 3 tabs give width 26, so the spans are [0,26), [26,52) and [52,80).
    const int width = columns / count;
    for (int i = 0; i < count; ++i) {
        const ConsoleTab& tab = tabs[static_cast<std::size_t>(i)];
        const bool last = i == count - 1;
        // The last tab takes the columns the division leaves over.
        const int begin = i * width;
        const int end = last ? columns : begin + width;
        // With more tabs than columns the width is 0, so every tab but the last is skipped with an
        // empty span; the last begins at 0 and takes the whole row.
        if (end <= begin) continue;
        spans[static_cast<std::size_t>(i)] = {begin, end};
        // A tab other than the last gives up its final column to the separator drawn below.
        const int inner_end = last ? end : end - 1;
        std::string label = tab.kind;
        // Only the part of the callsign before the first '-' is shown; with no dash find gives
        // npos and the min keeps the whole callsign, so "K1ABC-7" shows "K1ABC".
        const std::string_view call =
            std::string_view(tab.callsign)
                .substr(0, std::min(tab.callsign.find('-'), tab.callsign.size()));
        if (!call.empty()) label.append(" ").append(call);
        const int room = inner_end - begin;
        const int shown = std::min(length(label), room);
        const std::uint8_t attribute = tab.foreground ? kChromeMarkedAttribute : kChromeAttribute;
        fill(row, begin, inner_end, attribute);
        // The label is centred and cut to the room: room 25 and a 9-character label start at begin
        // + 8.
        const int start = begin + (room - shown) / 2;
        put_text(row, start, label, attribute, start + shown);
        if (!last) put_text(row, end - 1, "\xB3", kChromeAttribute, end);
    }
    return row;
}

ConsoleRow render_panel_row(const std::vector<ConsolePanel>& panels, int columns,
                            std::vector<ConsoleSpan>& spans) {
    ConsoleRow row(static_cast<std::size_t>(std::max(columns, 0)), {U' ', kChromeAttribute});
    spans.assign(panels.size(), {});
    // Fixed-width panels are placed from the right edge leftward in reverse order; a panel of
    // width 0 or less takes what is left on the left. Example: 80 columns and widths {0, 20, 10}
    // give [0,50), [50,70) and [70,80).
    int right = std::max(columns, 0);
    int fill_panel = -1;
    for (int i = static_cast<int>(panels.size()) - 1; i >= 0; --i) {
        const int width = panels[static_cast<std::size_t>(i)].width;
        if (width <= 0) {
            fill_panel = i;  // ends on the first one
            continue;
        }
        // Once the row is used up, begin is clamped to 0, so remaining panels get empty spans and
        // are not drawn.
        const int begin = std::max(right - width, 0);
        spans[static_cast<std::size_t>(i)] = {begin, right};
        right = begin;
    }
    if (fill_panel >= 0) spans[static_cast<std::size_t>(fill_panel)] = {0, right};
    for (std::size_t i = 0; i < panels.size(); ++i) {
        const ConsoleSpan span = spans[i];
        if (span.end <= span.begin) continue;
        // A line between panels; the panel at the left edge needs none.
        if (span.begin > 0) put_text(row, span.begin, "\xB3", kChromeAttribute, span.end);
        const std::uint8_t attribute =
            panels[i].highlighted ? kChromeHighlightAttribute : kChromeAttribute;
        put_text(row, span.begin + 1, panels[i].text, attribute, span.end);
    }
    return row;
}

// ---------------------------------------------------------------------------------------------

void CellConsole::adopt_size(int columns, int rows, bool report) {
    // An unchanged size keeps the current picture; any change forces a full repaint, and report
    // decides whether resized() will announce it.
    if (columns == columns_ && rows == rows_) return;
    columns_ = columns;
    rows_ = rows;
    size_changed_ = report;
    repaint_ = true;
}

// The flag is cleared as it is read, so each size change is reported once.
bool CellConsole::resized() {
    poll_size();
    const bool changed = size_changed_;
    size_changed_ = false;
    return changed;
}

bool CellConsole::follow_cursor(const Screen& screen) {
    if (geometry_.view_rows <= 0 || geometry_.view_columns <= 0) return false;
    // Example: first 0, cursor 25, view 21, total 30: the cursor is past the view, so first
    // becomes 25 - 21 + 1 = 5, within the limit of 30 - 21 = 9.
    auto follow = [](int first, int cursor, int view, int total) {
        const int last_first = std::max(total - view, 0);
        cursor = std::clamp(cursor, 0, std::max(total - 1, 0));
        first = std::clamp(first, 0, last_first);
        if (cursor < first) first = cursor;
        if (cursor >= first + view) first = cursor - view + 1;
        return std::clamp(first, 0, last_first);
    };
    int row = first_row_;
    int column = first_column_;
    bool cursor_wanted = true;
    if (const std::optional<ScreenArea>& focus = screen.focus()) {
        // The far corner first, so that the near one wins when the pop-up is larger than the
        // view; the cursor only where it is inside the pop-up (an input field).
        row = follow(follow(row, focus->bottom, geometry_.view_rows, screen.rows()), focus->top,
                     geometry_.view_rows, screen.rows());
        column = follow(follow(column, focus->right, geometry_.view_columns, kScreenColumns),
                        focus->left, geometry_.view_columns, kScreenColumns);
        // Inside a pop-up, the cursor pulls the viewport only when it is visible and inside the
        // pop-up's area.
        cursor_wanted = screen.cursor_visible() && screen.cursor_row() >= focus->top &&
                        screen.cursor_row() <= focus->bottom &&
                        screen.cursor_column() >= focus->left &&
                        screen.cursor_column() <= focus->right;
    }
    if (cursor_wanted) {
        row = follow(row, screen.cursor_row(), geometry_.view_rows, screen.rows());
        column = follow(column, screen.cursor_column(), geometry_.view_columns, kScreenColumns);
    }
    // A moved viewport shows different screen rows in every terminal row, so draw then redraws
    // them all.
    const bool moved = row != first_row_ || column != first_column_;
    first_row_ = row;
    first_column_ = column;
    return moved;
}

// The row is taken by value so it can be moved into the cache that the next comparison uses.
void CellConsole::draw_chrome_row(int row, ConsoleRow cells, ConsoleRow& last, bool repaint) {
    if (repaint || cells != last) put_cells(row, 0, cells.data(), static_cast<int>(cells.size()));
    last = std::move(cells);
}

void CellConsole::draw(const Screen& screen, const ConsoleChrome& chrome) {
    poll_size();
    const ConsoleGeometry geometry = fit_console(columns_, rows_, screen.rows());
    // A changed geometry moves every region, so it forces the same full repaint as invalidate() or
    // a resize.
    const bool repaint = repaint_ || geometry != geometry_;
    geometry_ = geometry;
    const bool moved = follow_cursor(screen);
    // The terminal is cleared before anything is put, so the puts below land on a blank terminal.
    if (repaint) clear_terminal();

    // Without chrome the spans are emptied, so no stale chrome item can be hit.
    if (!geometry.chrome) {
        menu_spans_.clear();
        tool_spans_.clear();
        tab_spans_.clear();
        upper_spans_.clear();
        lower_spans_.clear();
    } else if (repaint || chrome != chrome_) {
        const int width = geometry.columns;
        draw_chrome_row(geometry.menu_row, render_menu_row(chrome, width, menu_spans_, tool_spans_),
                        menu_cells_, repaint);
        draw_chrome_row(geometry.tab_row, render_tab_row(chrome.tabs, width, tab_spans_),
                        tab_cells_, repaint);
        draw_chrome_row(geometry.upper_row,
                        render_panel_row(chrome.upper_panels, width, upper_spans_), upper_cells_,
                        repaint);
        draw_chrome_row(geometry.lower_row,
                        render_panel_row(chrome.lower_panels, width, lower_spans_), lower_cells_,
                        repaint);
        chrome_ = chrome;
    }

    // One buffer of viewport width is reused for every row.
    ConsoleRow cells(static_cast<std::size_t>(geometry.view_columns));
    for (int r = 0; r < geometry.view_rows; ++r) {
        const int screen_row = first_row_ + r;
        // A row is skipped unless a repaint, a viewport move or the screen's own change mark calls
        // for it.
        if (!repaint && !moved && !screen.row_changed(screen_row)) continue;
        for (int c = 0; c < geometry.view_columns; ++c)
            cells[static_cast<std::size_t>(c)] = {
                unicode_from_cp437(screen.character(screen_row, first_column_ + c)),
                screen.attribute(screen_row, first_column_ + c)};
        put_cells(geometry.screen_top + r, 0, cells.data(), geometry.view_columns);
    }

    // Screen coordinates become viewport coordinates; the cursor is shown only when it is visible
    // and inside both the screen and the viewport.
    const int cursor_row = screen.cursor_row() - first_row_;
    const int cursor_column = screen.cursor_column() - first_column_;
    const bool cursor_shown = screen.cursor_visible() && screen.cursor_row() < screen.rows() &&
                              cursor_row >= 0 && cursor_row < geometry.view_rows &&
                              cursor_column >= 0 && cursor_column < geometry.view_columns;
    // The terminal row adds screen_top back; the position is passed even when the cursor is
    // hidden.
    put_cursor(geometry.screen_top + cursor_row, cursor_column, cursor_shown);
    flush();
    repaint_ = false;
}

ConsoleHit CellConsole::hit(int row, int column) const {
    auto find = [column](const std::vector<ConsoleSpan>& spans) {
        for (std::size_t i = 0; i < spans.size(); ++i)
            if (column >= spans[i].begin && column < spans[i].end) return static_cast<int>(i);
        return -1;
    };
    using Area = ConsoleHit::Area;
    const ConsoleGeometry& g = geometry_;
    // Without chrome the chrome rows are -1, so after this check a row can never match them.
    if (row < 0 || column < 0) return {};
    if (row == g.menu_row) {
        if (const int i = find(menu_spans_); i >= 0) return {Area::menu, i};
        if (const int i = find(tool_spans_); i >= 0) return {Area::tool, i};
        return {};
    }
    if (row == g.tab_row) {
        const int i = find(tab_spans_);
        return i >= 0 ? ConsoleHit{Area::tab, i} : ConsoleHit{};
    }
    if (row == g.upper_row || row == g.lower_row) {
        const int i = find(row == g.upper_row ? upper_spans_ : lower_spans_);
        if (i < 0) return {};
        return {row == g.upper_row ? Area::upper_panel : Area::lower_panel, i};
    }
    // A screen hit returns screen coordinates: terminal row 5 with screen_top 2 and first_row_ 5
    // is screen row 8.
    if (row >= g.screen_top && row < g.screen_top + g.view_rows && column < g.view_columns)
        return {Area::screen, -1, row - g.screen_top + first_row_, column + first_column_};
    return {};
}

}  // namespace korvax
