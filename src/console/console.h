// The terminal the station is shown on. Around the emulated screen it shows the chrome that a
// windowed station has in its frame: a menu and tool row, the tab bar of the named tasks, and
// the two status lines. The console only lays out and draws what it is given; the texts come
// from the parts of the station that own them, and decoding the bytes typed is someone else's
// job too.
//
// Layout on a terminal of C columns and T rows, for a screen of R rows: row 0 holds the menu
// titles and tool labels, row 1 the tabs, rows 2 onwards the screen, and rows T-2 and T-1 the
// status lines. A terminal with more room leaves the rows between the screen and the status
// lines and the columns right of the screen blank. A terminal with too little room shows a
// viewport of the screen that scrolls to keep the pop-up in focus (Screen::focus), or else the
// screen cursor, in view; below five rows it
// shows the viewport alone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "console/screen.h"

namespace korvax {

// All chrome texts are code page 437 bytes, like everything else drawn on the screen.
struct ConsoleTab {
    std::string kind;      // "PMS", "TNC", "NODE" or "MON"
    std::string callsign;  // the station connected on the tab's channel; shown up to its "-"
    bool foreground = false;
    bool operator==(const ConsoleTab&) const = default;
};

struct ConsolePanel {
    std::string text;
    int width = 0;  // in columns, the separator before the text included; 0 takes what is left
    bool highlighted = false;
    bool operator==(const ConsolePanel&) const = default;
};

struct ConsoleChrome {
    std::vector<std::string> menus;  // titles, left to right
    int highlighted_menu = -1;       // index into menus, -1 for none
    std::vector<std::string> tools;  // short tool labels, shown after the menus as room allows
    std::vector<ConsoleTab> tabs;    // in task list order
    // Left to right. Panels with a width are packed against the right edge; the first panel
    // without one takes the columns that are left at the left edge, never fewer than none.
    std::vector<ConsolePanel> upper_panels;
    std::vector<ConsolePanel> lower_panels;
    bool operator==(const ConsoleChrome&) const = default;
};

// What lies under a terminal cell, for turning mouse clicks into actions.
struct ConsoleHit {
    enum class Area { none, menu, tool, tab, upper_panel, lower_panel, screen };
    Area area = Area::none;
    int index = -1;  // into the chrome's list of that area
    int row = -1;    // the screen cell, for Area::screen
    int column = -1;
    bool operator==(const ConsoleHit&) const = default;
};

class Console {
  public:
    virtual ~Console() = default;

    // Sends what changed since the last draw: the cells of the screen rows marked changed, the
    // chrome rows that differ from the ones drawn last, and the cursor. Everything after the
    // first draw, a resize, invalidate() or suspend(). The caller clears the screen's changes
    // (Screen::take_changes) afterwards.
    virtual void draw(const Screen& screen, const ConsoleChrome& chrome) = 0;

    // The terminal's size; 0 when there is none.
    virtual int columns() const = 0;
    virtual int rows() const = 0;
    // True once after the terminal changed size; the new size is in effect from then on and the
    // next draw repaints everything. Drawing notices a resize by itself too.
    virtual bool resized() = 0;
    // The next draw clears the terminal and repaints everything.
    virtual void invalidate() = 0;
    // The terminal cell at (row, column) of the last draw.
    virtual ConsoleHit hit(int row, int column) const = 0;

    // A descriptor that polls readable when input is waiting; -1 when there is none. It stays
    // the same until shutdown, so that a caller can stop watching it.
    virtual int input_descriptor() const = 0;
    // The bytes typed since the last call, exactly as the terminal sent them; never waits.
    // Nothing after the descriptor polled readable means the terminal has gone.
    virtual std::string read_input() = 0;
    // What this terminal's own description says its keys send, with the station key code of
    // each (F1 -59, Up -72, ...); empty when there is no description.
    virtual std::vector<std::pair<std::string, std::int32_t>> key_sequences() const { return {}; }

    // Rings the terminal's bell: the sound of a station without a sound player.
    virtual void bell() {}

    // Hands the terminal back as it was (to run an outside program in it); the next draw takes
    // it again and repaints everything.
    virtual void suspend() = 0;
    // Restores the terminal for good; safe to call more than once. The destructor calls it.
    virtual void shutdown() = 0;
};

enum class ConsoleKind { curses, headless, text };

// The curses console on standard input and output, or the headless one when standard output is
// not a terminal or the terminal cannot be driven, and then why in `problem`; the text console
// is 80 x 30.
std::unique_ptr<Console> make_console(ConsoleKind kind, std::string* problem = nullptr);

// The curses console on the given descriptors and terminal type (null: $TERM); null when the
// terminal cannot be driven (a type without a description, or one that cannot place its cursor,
// as "dumb"), and then why in `problem`. The console takes the character type of the locale the
// environment names; when that is not UTF-8 it draws ASCII look-alikes for lines and other symbols.
std::unique_ptr<Console> make_curses_console(int input_descriptor, int output_descriptor,
                                             const char* terminal_type = nullptr,
                                             std::string* problem = nullptr);

// Restores the terminal if a curses console has it; for error paths that are about to print and
// end the program. Also runs at exit.
void restore_terminal();

}  // namespace korvax
