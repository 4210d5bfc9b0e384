// src/console: the emulated text screen, windows, light-bar menus, key decoding and the
// back-ends that show it (curses, headless, text). Uses src/runtime and src/platform.
//
// The emulated PC text screen that everything inside the station's window is drawn on: 50 rows
// of 80 (character, attribute) cells in the PC text-mode layout, of which the first R rows are
// shown. Characters are code page 437; an attribute holds the foreground in its low nibble and
// the background in its high nibble (blue 1, green 2, red 4, intensity 8 in each).
//
// The console draws from here. Every write marks its cells as changed, so that the console sends
// only what changed since it last drew.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace korvax {

inline constexpr int kScreenColumns = 80;
inline constexpr int kScreenBufferRows = 50;
inline constexpr int kMaxShownRows = 35;
inline constexpr std::size_t kScreenBytes = 2 * kScreenColumns * kScreenBufferRows;  // 8000

struct Rgb {
    std::uint8_t red, green, blue;
    bool operator==(const Rgb&) const = default;
};

// One nibble of an attribute as a colour: a set bit gives 255 with intensity, 192 without.
Rgb nibble_colour(std::uint8_t nibble);
inline Rgb foreground_colour(std::uint8_t attribute) {
    return nibble_colour(attribute & 0x0F);
}
inline Rgb background_colour(std::uint8_t attribute) {
    return nibble_colour(attribute >> 4);
}

// A rectangle of screen cells, 0-based, the bottom row and right column included.
struct ScreenArea {
    int top = 0;
    int left = 0;
    int bottom = 0;
    int right = 0;
    bool operator==(const ScreenArea&) const = default;
};

class Screen {
  public:
    Screen();

    // Row r, column c is at offset 160 r + 2 c: the character, then its attribute.
    std::uint8_t* bytes() { return bytes_.data(); }
    const std::uint8_t* bytes() const { return bytes_.data(); }

    std::uint8_t character(int row, int column) const { return bytes_[offset(row, column)]; }
    std::uint8_t attribute(int row, int column) const { return bytes_[offset(row, column) + 1]; }
    // Cells outside the buffer are ignored.
    void set(int row, int column, std::uint8_t character, std::uint8_t attribute);

    // Rows shown (R, at most 35).
    int rows() const { return rows_; }
    void set_rows(int rows);

    // The screen cursor: a cell position and whether the foreground task shows it.
    int cursor_row() const { return cursor_row_; }
    int cursor_column() const { return cursor_column_; }
    bool cursor_visible() const { return cursor_visible_; }
    void move_cursor(int row, int column);
    void show_cursor(bool visible);

    // The pop-up that holds the keyboard now, if any. A console too small for the whole screen
    // keeps it in view rather than the cursor, which a light bar hides somewhere below it.
    const std::optional<ScreenArea>& focus() const { return focus_; }
    void set_focus(std::optional<ScreenArea> area);

    // --- change tracking for the console ---
    // Cells (or the cursor) changed since the last take_changes().
    bool changed() const { return any_change_; }
    bool row_changed(int row) const {
        return row >= 0 && row < kScreenBufferRows && row_changed_[static_cast<std::size_t>(row)];
    }
    // Marks a rectangle changed without writing it (a window was repainted).
    void invalidate(int top, int left, int bottom, int right);
    void invalidate_all();
    void take_changes();

    // The 28-byte colour table of the screen elements (below); code sets the current
    // attribute from it before creating, clearing and boxing windows, and puts back 7.
    std::uint8_t current_attribute = 7;

  private:
    static std::size_t offset(int row, int column) {
        return static_cast<std::size_t>(160 * row + 2 * column);
    }

    std::array<std::uint8_t, kScreenBytes> bytes_{};
    std::array<bool, kScreenBufferRows> row_changed_{};
    bool any_change_ = true;
    int rows_ = 25;
    int cursor_row_ = 0;
    int cursor_column_ = 0;
    bool cursor_visible_ = true;
    std::optional<ScreenArea> focus_;
};

// The process-wide screen.
Screen& screen();

// --- the colour table ---------------------------------------------------------------------

inline constexpr std::size_t kColourTableSize = 28;
using ColourTable = std::array<std::uint8_t, kColourTableSize>;

// Byte positions of the screen elements.
enum ColourElement : std::size_t {
    kColourHelpBar = 0,
    kColourBorder = 2,
    kColourTitle = 3,
    kColourTncText = 4,
    kColourUserText = 5,
    kColourTimeText = 6,
    kColourConnectText = 7,
    kColourMainText = 8,
    kColourSwapText = 9,
    kColourFlagText = 10,
    kColourHelpHeader = 11,
    kColourHelpFooter = 12,
    kColourHelpText = 13,
    kColourHelpBorder = 14,
    kColourMenuHeader = 15,
    kColourMenuFooter = 16,
    kColourMenuText = 17,
    kColourMenuBorder = 18,
    kColourYappHeader = 19,
    kColourYappMessages = 20,
    kColourYappText = 21,
    kColourYappBorder = 22,
    kColourBrowserHeader = 23,
    kColourBrowserText = 24,
    kColourBrowserBorder = 25,
    kColourViewerHeader = 26,
    kColourViewerText = 27,
};

// The setup dialog's "Default Colour" and "Default Mono"; byte 1 is set by neither and is left
// as it was.
void apply_colour_preset(ColourTable& table);
void apply_mono_preset(ColourTable& table);

// The process-wide table: the mono preset until tnc.clr (read with the configuration) is in.
ColourTable& colours();
inline std::uint8_t colour(ColourElement element) {
    return colours()[element];
}

}  // namespace korvax
