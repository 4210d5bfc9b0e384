// The console on a real terminal, through ncursesw. Curses keeps what the terminal shows and
// sends only the cells that differ, so drawing the rows the layout marks changed and refreshing
// once per draw keeps the traffic down to what actually changed. Keys are read as raw bytes
// (keypad off), since the station decodes them itself.
#define NCURSES_WIDECHAR 1
#define NCURSES_NOMACROS 1
#include <curses.h>
#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "console/console_layout.h"
#include "console/console_text.h"
#include "console/cp437.h"
#include "console/key_decoder.h"

namespace korvax {

std::unique_ptr<Console> make_headless_console();
std::string terminal_type_problem(const char* type, int descriptor);

namespace {

volatile std::sig_atomic_t g_window_changed = 0;

void note_window_change(int) {
    g_window_changed = 1;
}

// SGR mouse reports carry coordinates past column 223, which the old encoding cannot.
constexpr std::string_view kSgrMouseOn = "\x1b[?1006h";
constexpr std::string_view kSgrMouseOff = "\x1b[?1006l";

bool locale_is_utf8() {
    const char* codeset = nl_langinfo(CODESET);
    return codeset && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
}

// Curses writes wide characters through the locale the sysop's environment names, which is
// also what the terminal expects; true when that is UTF-8. Anything else gets ASCII alone.
bool use_environment_locale() {
    std::setlocale(LC_CTYPE, "");
    return locale_is_utf8();
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

struct CellStyle {
    attr_t attributes = A_NORMAL;
    short pair = 0;
};

class CursesConsole;
CursesConsole* g_active = nullptr;

class CursesConsole final : public CellConsole {
  public:
    static std::unique_ptr<CursesConsole> open(int input, int output, const char* type,
                                               std::string* problem);
    ~CursesConsole() override { shutdown(); }
    CursesConsole(const CursesConsole&) = delete;
    CursesConsole& operator=(const CursesConsole&) = delete;

    int input_descriptor() const override { return input_fd_; }
    std::string read_input() override;
    std::vector<std::pair<std::string, std::int32_t>> key_sequences() const override {
        return key_sequences_;
    }
    void bell() override;
    void suspend() override;
    void shutdown() override;

  protected:
    void poll_size() override;
    void clear_terminal() override;
    void put_cells(int row, int column, const ConsoleCell* cells, int count) override;
    void put_cursor(int row, int column, bool visible) override;
    void flush() override;

  private:
    CursesConsole() : CellConsole(0, 0) {}
    bool start(int input, int output, const char* type, std::string* problem);
    void set_up_colours();
    void read_key_sequences();
    void release();

    SCREEN* screen_ = nullptr;
    std::FILE* in_ = nullptr;
    std::FILE* out_ = nullptr;
    int input_fd_ = -1;
    int output_fd_ = -1;
    bool input_open_ = true;
    bool mouse_ = false;
    bool suspended_ = false;
    bool handler_installed_ = false;
    struct sigaction previous_winch_ {};
    std::array<CellStyle, 256> styles_{};
    std::vector<std::pair<std::string, std::int32_t>> key_sequences_;
    int cursor_row_ = 0;
    int cursor_column_ = 0;
    bool cursor_visible_ = false;
    bool utf8_ = true;
};

std::unique_ptr<CursesConsole> CursesConsole::open(int input, int output, const char* type,
                                                   std::string* problem) {
    std::unique_ptr<CursesConsole> console(new CursesConsole());
    if (!console->start(input, output, type, problem)) return nullptr;
    return console;
}

bool CursesConsole::start(int input, int output, const char* type, std::string* problem) {
    auto refuse = [&](std::string why) {
        release();
        if (problem) *problem = std::move(why);
        return false;
    };
    if (g_active) return refuse("another console has the terminal");
    utf8_ = use_environment_locale();

    // Ours must be in place before curses looks, or curses installs its own and resizes behind
    // the layout's back.
    struct sigaction action {};
    action.sa_handler = note_window_change;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    handler_installed_ = sigaction(SIGWINCH, &action, &previous_winch_) == 0;
    g_window_changed = 0;

    const int in_copy = ::fcntl(input, F_DUPFD_CLOEXEC, 3);
    const int out_copy = ::fcntl(output, F_DUPFD_CLOEXEC, 3);
    in_ = in_copy >= 0 ? ::fdopen(in_copy, "r") : nullptr;
    out_ = out_copy >= 0 ? ::fdopen(out_copy, "w") : nullptr;
    if (!in_ && in_copy >= 0) ::close(in_copy);
    if (!out_ && out_copy >= 0) ::close(out_copy);
    if (!in_ || !out_) return refuse("the terminal cannot be opened");
    input_fd_ = in_copy;
    output_fd_ = out_copy;

    // The window size from the terminal itself, not from LINES and COLUMNS left in the
    // environment by a shell that has since been resized.
    use_tioctl(TRUE);
    // A terminal type without a description is found out first: curses keeps memory of a
    // screen it failed to open.
    if (std::string why = terminal_type_problem(type, output_fd_); !why.empty())
        return refuse(std::move(why));
    screen_ = newterm(type, out_, in_);
    if (!screen_) return refuse("curses cannot drive the terminal");
    set_term(screen_);
    g_active = this;

    raw();
    noecho();
    nonl();
    meta(stdscr, TRUE);
    keypad(stdscr, FALSE);
    nodelay(stdscr, TRUE);
    intrflush(stdscr, FALSE);
    scrollok(stdscr, FALSE);
    // Input is read by the station, not by curses; pending input must not cut a refresh short.
    typeahead(-1);
    set_up_colours();
    read_key_sequences();

    constexpr mmask_t kClicks = BUTTON1_PRESSED | BUTTON1_RELEASED | BUTTON3_PRESSED |
                                BUTTON3_RELEASED | BUTTON4_PRESSED | BUTTON5_PRESSED;
    if (mousemask(kClicks, nullptr) != 0 && has_mouse()) {
        mouse_ = true;
        write_all(output_fd_, kSgrMouseOn);
    }

    adopt_size(getmaxx(stdscr), getmaxy(stdscr), false);
    static const bool registered = std::atexit(restore_terminal) == 0;
    (void)registered;
    return true;
}

void CursesConsole::set_up_colours() {
    // Without colour: reverse video for a coloured background, bold for an intense foreground.
    for (int attribute = 0; attribute < 256; ++attribute) {
        CellStyle& style = styles_[static_cast<std::size_t>(attribute)];
        style.attributes = A_NORMAL;
        if ((attribute & 0x70) != 0) style.attributes |= A_REVERSE;
        if ((attribute & 0x08) != 0 && (attribute & 0x07) != 0) style.attributes |= A_BOLD;
        style.pair = 0;
    }
    if (!has_colors() || start_color() == ERR) return;

    // The PC's colour bits are blue 1, green 2, red 4; curses counts red 1, green 2, blue 4.
    static constexpr short kCursesColour[8] = {COLOR_BLACK,  COLOR_BLUE, COLOR_GREEN,
                                               COLOR_CYAN,   COLOR_RED,  COLOR_MAGENTA,
                                               COLOR_YELLOW, COLOR_WHITE};
    const bool sixteen = COLORS >= 16 && COLOR_PAIRS >= 256;
    const int shades = sixteen ? 16 : 8;
    if (!sixteen && (COLORS < 8 || COLOR_PAIRS < 64)) return;

    // Pair 0 cannot be redefined, so it becomes light grey on black, the commonest cell, and
    // the pair number that light grey on black would have had takes black on black.
    assume_default_colors(COLOR_WHITE, COLOR_BLACK);
    auto pair_number = [shades](int foreground, int background) {
        const int number = foreground + shades * background;
        return static_cast<short>(number == 7 ? 0 : number == 0 ? 7 : number);
    };
    // Intensity brightens a colour but is none by itself: 8 is black, not dark grey.
    auto curses_colour = [](int nibble) {
        const bool intense = (nibble & 8) != 0 && (nibble & 7) != 0;
        return static_cast<short>(kCursesColour[nibble & 7] + (intense ? 8 : 0));
    };
    for (int background = 0; background < shades; ++background)
        for (int foreground = 0; foreground < shades; ++foreground) {
            const short pair = pair_number(foreground, background);
            if (pair != 0) init_pair(pair, curses_colour(foreground), curses_colour(background));
        }
    for (int attribute = 0; attribute < 256; ++attribute) {
        CellStyle& style = styles_[static_cast<std::size_t>(attribute)];
        const int foreground = attribute & 0x0F;
        const int background = attribute >> 4;
        if (sixteen) {
            style = {A_NORMAL, pair_number(foreground, background)};
        } else {
            // Eight colours: an intense foreground shows bold, an intense background as its
            // plain colour.
            const bool intense = (foreground & 8) != 0 && (foreground & 7) != 0;
            style = {intense ? A_BOLD : A_NORMAL, pair_number(foreground & 7, background & 7)};
        }
    }
}

void CursesConsole::read_key_sequences() {
    auto add = [this](const char* name, std::int32_t code) {
        // Not a string capability: (char*)-1; absent: null.
        const char* value = tigetstr(name);
        if (value && value != reinterpret_cast<char*>(-1) && *value)
            key_sequences_.emplace_back(value, code);
    };
    add("kcuu1", key::kUp);
    add("kcud1", key::kDown);
    add("kcub1", key::kLeft);
    add("kcuf1", key::kRight);
    add("khome", key::kHome);
    add("kend", key::kEnd);
    add("kpp", key::kPageUp);
    add("knp", key::kPageDown);
    add("kich1", key::kInsert);
    add("kdch1", key::kDelete);
    add("kcbt", key::kShiftTab);
    add("kbs", key::kBackspace);
    add("kLFT5", key::kCtrlLeft);
    add("kRIT5", key::kCtrlRight);
    add("kUP5", key::kCtrlUp);
    add("kDN5", key::kCtrlDown);
    char name[8];
    for (int n = 1; n <= 10; ++n) {
        std::snprintf(name, sizeof name, "kf%d", n);
        add(name, key::f(n));
    }
    add("kf11", key::kF11);
    add("kf12", key::kF12);
    // Terminals of the xterm family number the modified function keys in blocks of twelve:
    // Shift from F13, Ctrl from F25, Alt from F49. Others (the Linux console counts Shift+F3 as
    // F13) have no F49, and their modified keys are left to the decoder's own forms.
    const char* f49 = tigetstr("kf49");
    if (!f49 || f49 == reinterpret_cast<char*>(-1)) return;
    for (int n = 1; n <= 10; ++n) {
        std::snprintf(name, sizeof name, "kf%d", 12 + n);
        add(name, key::shift_f(n));
        std::snprintf(name, sizeof name, "kf%d", 24 + n);
        add(name, key::ctrl_f(n));
        std::snprintf(name, sizeof name, "kf%d", 48 + n);
        add(name, key::alt_f(n));
    }
}

void CursesConsole::poll_size() {
    if (!screen_ || !g_window_changed) return;
    g_window_changed = 0;
    winsize size{};
    if (::ioctl(output_fd_, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0) return;
    set_term(screen_);
    resize_term(size.ws_row, size.ws_col);
    adopt_size(getmaxx(stdscr), getmaxy(stdscr));
}

void CursesConsole::clear_terminal() {
    if (!screen_) return;
    set_term(screen_);
    wbkgdset(stdscr, ' ' | A_NORMAL);
    werase(stdscr);
    // What the terminal shows may no longer be what curses believes (a resize reflows it, an
    // outside program draws over it), so the repaint starts from a cleared terminal.
    clearok(stdscr, TRUE);
}

void CursesConsole::put_cells(int row, int column, const ConsoleCell* cells, int count) {
    if (!screen_) return;
    for (int i = 0; i < count; ++i) {
        const CellStyle& style = styles_[cells[i].attribute];
        const char32_t character = utf8_ ? cells[i].character : ascii_fallback(cells[i].character);
        const wchar_t text[2] = {static_cast<wchar_t>(character), L'\0'};
        cchar_t cell;
        setcchar(&cell, text, style.attributes, style.pair, nullptr);
        // The bottom right cell reports an error for the wrap it cannot do, but is written.
        mvwadd_wch(stdscr, row, column + i, &cell);
    }
}

void CursesConsole::put_cursor(int row, int column, bool visible) {
    cursor_row_ = row;
    cursor_column_ = column;
    cursor_visible_ = visible;
}

void CursesConsole::flush() {
    if (!screen_) return;
    set_term(screen_);
    if (!cursor_visible_) curs_set(0);
    // A hidden cursor need not be moved back after the update.
    leaveok(stdscr, cursor_visible_ ? FALSE : TRUE);
    if (cursor_visible_) wmove(stdscr, cursor_row_, cursor_column_);
    wnoutrefresh(stdscr);
    doupdate();
    if (cursor_visible_) curs_set(1);
    if (suspended_) {
        suspended_ = false;
        if (mouse_) write_all(output_fd_, kSgrMouseOn);
    }
}

std::string CursesConsole::read_input() {
    std::string bytes;
    while (input_open_ && input_fd_ >= 0) {
        pollfd ready{input_fd_, POLLIN, 0};
        if (::poll(&ready, 1, 0) <= 0) break;
        if ((ready.revents & POLLIN) == 0) {
            input_open_ = false;  // hung up: nothing will come any more
            break;
        }
        char buffer[1024];
        const ssize_t n = ::read(input_fd_, buffer, sizeof buffer);
        if (n > 0) {
            bytes.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            input_open_ = false;
        } else {
            break;
        }
    }
    return bytes;
}

void CursesConsole::bell() {
    if (screen_ && !suspended_) write_all(output_fd_, "\a");
}

void CursesConsole::suspend() {
    if (!screen_ || suspended_) return;
    set_term(screen_);
    endwin();
    if (mouse_) write_all(output_fd_, kSgrMouseOff);
    suspended_ = true;
    invalidate();
}

void CursesConsole::shutdown() {
    if (screen_) {
        set_term(screen_);
        if (!suspended_) {
            mousemask(0, nullptr);
            endwin();
            if (mouse_) write_all(output_fd_, kSgrMouseOff);
        }
    }
    release();
}

void CursesConsole::release() {
    if (screen_) {
        delscreen(screen_);
        screen_ = nullptr;
    }
    if (in_) std::fclose(in_);
    if (out_) std::fclose(out_);
    in_ = out_ = nullptr;
    input_fd_ = output_fd_ = -1;
    input_open_ = false;
    if (handler_installed_) {
        sigaction(SIGWINCH, &previous_winch_, nullptr);
        handler_installed_ = false;
    }
    if (g_active == this) g_active = nullptr;
}

}  // namespace

std::unique_ptr<Console> make_curses_console(int input_descriptor, int output_descriptor,
                                             const char* terminal_type, std::string* problem) {
    return CursesConsole::open(input_descriptor, output_descriptor, terminal_type, problem);
}

std::unique_ptr<Console> make_console(ConsoleKind kind, std::string* problem) {
    switch (kind) {
        case ConsoleKind::text:
            return std::make_unique<TextConsole>();
        case ConsoleKind::headless:
            return make_headless_console();
        case ConsoleKind::curses:
            break;
    }
    std::string why = "standard output is not a terminal";
    if (::isatty(STDOUT_FILENO)) {
        int input = STDIN_FILENO;
        int opened = -1;
        if (!::isatty(input)) input = opened = ::open("/dev/tty", O_RDONLY | O_CLOEXEC);
        std::unique_ptr<Console> console;
        if (input >= 0)
            console = make_curses_console(input, STDOUT_FILENO, nullptr, &why);
        else
            why = "there is no terminal to read the keyboard from";
        if (opened >= 0) ::close(opened);  // the console reads from its own copy
        if (console) return console;
    }
    if (problem) *problem = why;
    return make_headless_console();
}

void restore_terminal() {
    if (g_active) g_active->shutdown();
}

}  // namespace korvax
