/*
 * Keeps the screen's cells with one changed flag per row, plus a single flag that also covers the
 * cursor, the focus and the shown row count. Setters skip writes that change nothing, so a
 * repeated redraw marks nothing. The console draws what is marked and then calls take_changes to
 * clear the marks. This file also holds the process-wide screen and colour table and turns
 * attribute nibbles into RGB.
 */
#include "console/screen.h"

#include <algorithm>

namespace korvax {

Rgb nibble_colour(std::uint8_t nibble) {
    // Red is bit 4, green bit 2 and blue bit 1. Nibble 0x0E gives (255, 255, 0) and 0x06 gives
    // (192, 192, 0). The intensity bit alone gives black, because no colour bit is set.
    const bool intense = (nibble & 8) != 0;
    auto component = [intense](bool set) -> std::uint8_t {
        if (!set) return 0;
        return intense ? 255 : 192;
    };
    return Rgb{component((nibble & 4) != 0), component((nibble & 2) != 0),
               component((nibble & 1) != 0)};
}

Screen::Screen() {
    // The buffer starts as blanks with attribute 0, and every row is marked so that the first draw
    // sends the whole screen.
    for (std::size_t i = 0; i < kScreenBytes; i += 2) {
        bytes_[i] = ' ';
        bytes_[i + 1] = 0;
    }
    row_changed_.fill(true);
}

void Screen::set(int row, int column, std::uint8_t character, std::uint8_t attribute) {
    // Bounds are checked against all 50 buffer rows, not just the shown ones.
    if (row < 0 || row >= kScreenBufferRows || column < 0 || column >= kScreenColumns) return;
    const std::size_t at = offset(row, column);
    if (bytes_[at] == character && bytes_[at + 1] == attribute) return;
    bytes_[at] = character;
    bytes_[at + 1] = attribute;
    row_changed_[static_cast<std::size_t>(row)] = true;
    any_change_ = true;
}

void Screen::set_rows(int rows) {
    // Clamped to 1-35. Every row is marked because the shown area has changed.
    rows_ = std::clamp(rows, 1, kMaxShownRows);
    invalidate_all();
}

void Screen::move_cursor(int row, int column) {
    if (row == cursor_row_ && column == cursor_column_) return;
    cursor_row_ = row;
    cursor_column_ = column;
    any_change_ = true;
}

void Screen::show_cursor(bool visible) {
    if (visible == cursor_visible_) return;
    cursor_visible_ = visible;
    any_change_ = true;
}

void Screen::set_focus(std::optional<ScreenArea> area) {
    if (area == focus_) return;
    focus_ = area;
    any_change_ = true;
}

// Marks whole rows; the columns are not used, and rows are clipped to the buffer.
void Screen::invalidate(int top, int /*left*/, int bottom, int /*right*/) {
    for (int row = std::max(top, 0); row <= std::min(bottom, kScreenBufferRows - 1); ++row)
        row_changed_[static_cast<std::size_t>(row)] = true;
    any_change_ = true;
}

void Screen::invalidate_all() {
    row_changed_.fill(true);
    any_change_ = true;
}

void Screen::take_changes() {
    row_changed_.fill(false);
    any_change_ = false;
}

Screen& screen() {
    static Screen the_screen;
    return the_screen;
}

void apply_colour_preset(ColourTable& table) {
    static constexpr std::pair<std::size_t, std::uint8_t> kPreset[] = {
        {0, 0x4E},  {2, 0x06},  {3, 0x0E},  {4, 0x0F},  {5, 0x03},  {6, 0x0E},  {7, 0x03},
        {8, 0x03},  {9, 0x1F},  {10, 0x4F}, {11, 0x24}, {12, 0x4F}, {13, 0x4F}, {14, 0x4E},
        {15, 0x4E}, {16, 0x74}, {17, 0x4F}, {18, 0x4F}, {19, 0x4E}, {20, 0x4E}, {21, 0x4F},
        {22, 0x4F}, {23, 0x1F}, {24, 0x1E}, {25, 0x1F}, {26, 0x70}, {27, 0x0E},
    };
    // Only the listed indexes are written; any other keeps its earlier value.
    for (const auto& [index, value] : kPreset) table[index] = value;
}

void apply_mono_preset(ColourTable& table) {
    static constexpr std::pair<std::size_t, std::uint8_t> kPreset[] = {
        {0, 0x70},  {2, 0x07},  {3, 0x07},  {4, 0x07},  {5, 0x07},  {6, 0x70},  {7, 0x07},
        {8, 0x07},  {9, 0x07},  {10, 0x07}, {11, 0x70}, {12, 0xF0}, {13, 0x07}, {14, 0x07},
        {15, 0x70}, {16, 0xF0}, {17, 0x07}, {18, 0x07}, {19, 0x07}, {20, 0x07}, {21, 0x07},
        {22, 0x07}, {23, 0x07}, {24, 0x07}, {25, 0x07}, {26, 0x70}, {27, 0x07},
    };
    for (const auto& [index, value] : kPreset) table[index] = value;
}

ColourTable& colours() {
    // Built once, on first use, from a zeroed table, so bytes the preset skips start at 0.
    static ColourTable table = [] {
        ColourTable t{};
        apply_mono_preset(t);
        return t;
    }();
    return table;
}

}  // namespace korvax
