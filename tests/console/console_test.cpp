/*
 * Tests the console layer in three groups. The first covers the code page 437 tables, both ways,
 * and their UTF-8 and ASCII forms. The second covers TextConsole, which lays a Screen and a
 * ConsoleChrome out on a terminal of any size. The layout tests draw, then read back the shown
 * lines, the cell attributes, hit results and which rows were sent. The third drives the curses
 * console over a pseudo-terminal held by TerminalCapture and checks the bytes it writes and the
 * termios modes it leaves. A Screen's take_changes is called after a draw so that the next draw
 * only sees later edits.
 */
#include "console/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <mutex>
#include <string>
#include <thread>

#include "console/console_text.h"
#include "console/cp437.h"
#include "console/key_decoder.h"

namespace korvax {
namespace {

// --- code page 437 -----------------------------------------------------------------------------

TEST(Cp437, EveryByteButNullComesBackFromItsUnicodeCharacter) {
    // Byte 0 is left out because it is shown as a blank, the same character as byte 0x20, so only
    // bytes 1 to 255 can come back unchanged.
    for (int byte = 1; byte < 256; ++byte)
        EXPECT_EQ(cp437_from_unicode(unicode_from_cp437(static_cast<std::uint8_t>(byte))), byte)
            << "byte " << byte;
    EXPECT_EQ(unicode_from_cp437(0x00), U' ');
}

TEST(Cp437, KnownCharacters) {
    struct Case {
        std::uint8_t byte;
        char32_t unicode;
    };
    // A mix of box drawing, accented letters, glyphs for the control bytes 0x01, 0x1B and 0x7F
    // (drawn as symbols, not acted on) and 0xFF as a non-breaking space.
    const Case cases[] = {
        {0xC4, U'\u2500'}, {0xB3, U'\u2502'}, {0xC5, U'\u253C'}, {0xDB, U'\u2588'},
        {0x82, U'\u00E9'}, {0x9C, U'\u00A3'}, {0x01, U'\u263A'}, {0x1B, U'\u2190'},
        {0x7F, U'\u2302'}, {0xE1, U'\u00DF'}, {0xFF, U'\u00A0'}, {0x41, U'A'},
    };
    for (const Case& c : cases) EXPECT_EQ(unicode_from_cp437(c.byte), c.unicode) << int{c.byte};
}

TEST(Cp437, ReverseMapTakesAsciiAsItIsLookAlikesAndRefusesTheRest) {
    // ASCII, control bytes included, maps to its own byte value.
    EXPECT_EQ(cp437_from_unicode(U'\r'), 13);
    EXPECT_EQ(cp437_from_unicode(U'~'), '~');
    EXPECT_EQ(cp437_from_unicode(U'\u03B2'), 0xE1);  // beta typed, German sharp s shown
    EXPECT_EQ(cp437_from_unicode(U'\u20AC'), -1);    // the euro sign came after the PC
    EXPECT_EQ(cp437_from_unicode(U'\u00C0'), -1);
    // A value past the last Unicode code point gives -1, like any character the table lacks.
    EXPECT_EQ(cp437_from_unicode(char32_t{0x110000}), -1);
}

// A character wider than one column would shift every cell after it on a terminal.
TEST(Cp437, EveryCharacterTakesOneTerminalColumn) {
    // The returned name is copied, since the next setlocale call may overwrite the buffer it
    // points into.
    const std::string saved = std::setlocale(LC_CTYPE, nullptr);
    // wcwidth depends on LC_CTYPE, and in the plain C locale non-ASCII characters would not
    // measure as one column.
    ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    // Unlike the round trip above, byte 0 is checked here too: its blank must also take one
    // column.
    for (int byte = 0; byte < 256; ++byte)
        EXPECT_EQ(
            ::wcwidth(static_cast<wchar_t>(unicode_from_cp437(static_cast<std::uint8_t>(byte)))), 1)
            << "byte " << byte;
    std::setlocale(LC_CTYPE, saved.c_str());
}

TEST(Cp437, Utf8Encoding) {
    std::string out;
    // U+1F600 needs the four-byte form; 0xD800 is a lone surrogate that UTF-8 cannot carry, so it
    // comes out as U+FFFD.
    for (char32_t c : {U'A', U'\u00E9', U'\u2500', U'\U0001F600', char32_t{0xD800}})
        append_utf8(out, c);
    EXPECT_EQ(out, "A\xC3\xA9\xE2\x94\x80\xF0\x9F\x98\x80\xEF\xBF\xBD");
}

// --- layout ------------------------------------------------------------------------------------

ConsoleChrome station_chrome() {
    // Shared chrome for the layout and curses tests. A panel's number is its width, counting its
    // leading separator, and 0 marks the panel that fills what is left. On 80 columns the fixed
    // upper panels take 6+7+7+5+5+13+13 = 56, which leaves 24 for "Connected To".
    ConsoleChrome chrome;
    chrome.menus = {"File", "General", "Windows", "Stats", "Help"};
    chrome.tools = {"YS", "YR", "AS"};
    chrome.tabs = {{"PMS", "G4ABC-3", false}, {"TNC", "", true}, {"MON", "", false}};
    chrome.upper_panels = {{"Connected To: G4ABC", 0},
                           {"TX:01", 6},
                           {"ACK:02", 7},
                           {"RET:03", 7},
                           {"\x0E", 5},
                           {"\x0F", 5},
                           {"Spool: OFF  ", 13},
                           {"Printer: OFF", 13}};
    chrome.lower_panels = {
        {"Monitoring G4ABC <> G8XYZ", 0}, {"CAPS", 5}, {"NUM", 4}, {"INS", 4}, {"12:34:56", 9}};
    return chrome;
}

// Writes one byte per cell, moving right, with no wrapping or bounds check of its own.
void write_text(Screen& screen, int row, int column, std::string_view text,
                std::uint8_t attribute = 0x07) {
    for (char c : text) screen.set(row, column++, static_cast<std::uint8_t>(c), attribute);
}

// Every shown row starts with its number, so that a viewport can be read off the terminal.
void number_rows(Screen& screen) {
    for (int row = 0; row < screen.rows(); ++row) {
        char label[16];
        // Two digits, so "row 05" sorts and compares at a fixed width of six.
        std::snprintf(label, sizeof label, "row %02d", row);
        write_text(screen, row, 0, label);
    }
}

// Pads UTF-8 text with blanks to a width in terminal columns.
std::string pad(std::string text, int width) {
    int shown = 0;
    // Counts only bytes that do not start with the bit pattern 10, so each UTF-8 character counts
    // once, and the box characters count as one column.
    for (char c : text) shown += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    if (shown < width) text.append(static_cast<std::size_t>(width - shown), ' ');
    return text;
}

std::string repeat(std::string_view piece, int times) {
    std::string all;
    while (times-- > 0) all += piece;
    return all;
}

TEST(ConsoleLayout, ChromeRowsOnAnEightyColumnTerminal) {
    TextConsole console(80, 30);
    Screen screen;
    console.draw(screen, station_chrome());

    // Each menu item takes a blank on each side, so " File " fills columns 0-5 and " General "
    // fills 6-14. The separator before the tools sits at column 37.
    EXPECT_EQ(console.line(0), pad(" File  General  Windows  Stats  Help \u2502 YS  YR  AS ", 80));
    // Three tabs of 26 columns (the last takes the two left over), the callsign cut at its SSID.
    EXPECT_EQ(console.line(1), pad(std::string(8, ' ') + "PMS G4ABC", 25) + "\u2502" +
                                   pad(std::string(11, ' ') + "TNC", 25) + "\u2502" +
                                   pad(std::string(12, ' ') + "MON", 28));
    EXPECT_EQ(console.line(28),
              " Connected To: G4ABC    \u2502TX:01\u2502ACK:02\u2502RET:03\u2502\u266B   \u2502"
              "\u263C   \u2502Spool: OFF  \u2502Printer: OFF");
    // 80 minus the fixed lower panels 5+4+4+9 = 22 leaves 58 columns for the fill panel.
    EXPECT_EQ(console.line(29),
              pad(" Monitoring G4ABC <> G8XYZ", 58) + "\u2502CAPS\u2502NUM\u2502INS\u250212:34:56");

    // The foreground tab stands out over its whole width, separators excluded.
    for (int column : {26, 40, 50}) EXPECT_EQ(console.attribute(1, column), 0x1F) << column;
    // The TNC tab, marked foreground in station_chrome, spans columns 26 to 50. Columns 25 and 51
    // are the separators on either side.
    for (int column : {0, 25, 51, 79}) EXPECT_EQ(console.attribute(1, column), 0x70) << column;
}

TEST(ConsoleLayout, MarkedMenuAndHighlightedPanel) {
    TextConsole console(80, 30);
    Screen screen;
    ConsoleChrome chrome = station_chrome();
    chrome.highlighted_menu = 1;
    chrome.upper_panels[6].highlighted = true;
    console.draw(screen, chrome);
    // attribute_lines gives two hex digits per cell, so 32 characters cover cells 0 to 15. Cells 6
    // to 14, " General ", carry the marked attribute.
    EXPECT_EQ(console.attribute_lines()[0].substr(0, 2 * 16),
              repeat("70", 6) + repeat("1F", 9) + "70");
    // Upper panels 0 to 5 take 24+6+7+7+5+5 = 54 columns, so the Spool panel's separator is column
    // 54. Its text fills 55 to 66, and column 67 starts the Printer panel.
    EXPECT_EQ(console.attribute(28, 54), 0x70);  // the separator
    EXPECT_EQ(console.attribute(28, 55), 0x7F);
    EXPECT_EQ(console.attribute(28, 67), 0x70);
}

// Fixed panels keep their width from the right; the fill panel gets nothing, never less, and the
// panel that reaches the left edge shows what fits of it.
TEST(ConsoleLayout, PanelsOnATerminalNarrowerThanTheFixedPanels) {
    TextConsole console(20, 10);
    Screen screen;
    console.draw(screen, station_chrome());
    // On 20 columns the Printer panel keeps its 13 columns at the right. The Spool panel reaching
    // column 0 shows only its first 7.
    EXPECT_EQ(console.line(8), " Spool:\u2502Printer: OFF");
    // 20 - (9+4+4) = 3 columns are left for CAPS, which shows " CA". The fill panel gets none.
    EXPECT_EQ(console.line(9), " CA\u2502NUM\u2502INS\u250212:34:56");
    EXPECT_EQ(console.hit(9, 0), (ConsoleHit{ConsoleHit::Area::lower_panel, 1}));
}

TEST(ConsoleLayout, SmallTerminalShowsAViewportThatFollowsTheCursor) {
    TextConsole console(80, 24);
    // 24 terminal rows minus two chrome rows at each end leave 20 screen rows.
    Screen screen;  // 25 rows: 20 fit between the chrome rows
    number_rows(screen);
    screen.move_cursor(24, 3);
    console.draw(screen, station_chrome());
    // The cursor on screen row 24 puts the viewport at rows 5 to 24 on terminal rows 2 to 21. The
    // cursor lands at 2 + 24 - 5 = 21.
    EXPECT_EQ(console.line(2).substr(0, 6), "row 05");
    EXPECT_EQ(console.line(21).substr(0, 6), "row 24");
    EXPECT_EQ(console.line(22).substr(0, 11), " Connected ");
    EXPECT_TRUE(console.cursor_visible());
    EXPECT_EQ(console.cursor_row(), 21);
    EXPECT_EQ(console.cursor_column(), 3);
    screen.take_changes();

    // Moving up within the viewport leaves it; past its top scrolls just enough.
    screen.move_cursor(10, 0);
    console.draw(screen, station_chrome());
    EXPECT_EQ(console.line(2).substr(0, 6), "row 05");
    // Row 10 is still inside rows 5 to 24, so the view stays and the cursor is at 2 + 10 - 5 = 7.
    EXPECT_EQ(console.cursor_row(), 7);
    screen.move_cursor(2, 0);
    console.draw(screen, station_chrome());
    EXPECT_EQ(console.line(2).substr(0, 6), "row 02");
    EXPECT_EQ(console.cursor_row(), 2);
    // Terminal row 5 with the view starting at screen row 2 maps back to screen row 5 - 2 + 2 = 5.
    EXPECT_EQ(console.hit(5, 4), (ConsoleHit{ConsoleHit::Area::screen, -1, 5, 4}));
}

// A pop-up waiting for keys stays in view, wherever the hidden cursor was left.
TEST(ConsoleLayout, SmallTerminalKeepsThePopUpInFocusInView) {
    // 12 rows minus 4 chrome rows leave 8 screen rows.
    TextConsole console(60, 12);  // eight screen rows, sixty columns
    Screen screen;
    number_rows(screen);
    screen.move_cursor(24, 70);
    screen.show_cursor(false);
    // The focus area fits in rows 0 to 7, so the view stays at the top, though the hidden cursor
    // is at row 24.
    screen.set_focus(ScreenArea{1, 2, 5, 30});
    console.draw(screen, station_chrome());
    EXPECT_EQ(console.line(2).substr(0, 6), "row 00") << console.line(2);
    EXPECT_FALSE(console.cursor_visible());

    // An input field inside a pop-up lower down: the pop-up and its cursor both.
    write_text(screen, 18, 40, "pop-up top");
    write_text(screen, 22, 66, "bottom end");
    screen.show_cursor(true);
    screen.move_cursor(20, 65);
    screen.set_focus(ScreenArea{18, 40, 22, 75});
    console.draw(screen, station_chrome());
    // Rows 15 to 22 and columns 16 to 75 are in view.
    EXPECT_EQ(console.line(2 + 18 - 15).substr(40 - 16, 10), "pop-up top");
    EXPECT_EQ(console.line(2 + 22 - 15).substr(66 - 16, 10), "bottom end");
    EXPECT_TRUE(console.cursor_visible());
    EXPECT_EQ(console.cursor_row(), 2 + 20 - 15);
    EXPECT_EQ(console.cursor_column(), 65 - 16);

    // A pop-up taller than the view shows its top.
    screen.set_focus(ScreenArea{3, 0, 20, 10});
    screen.move_cursor(24, 0);
    console.draw(screen, station_chrome());
    EXPECT_EQ(console.line(2).substr(0, 6), "row 03") << console.line(2);

    // Without a pop-up the cursor leads again.
    screen.set_focus(std::nullopt);
    console.draw(screen, station_chrome());
    // Row 24 is the last of the eight screen rows, on terminal row 2 + 7 = 9.
    EXPECT_EQ(console.line(9).substr(0, 6), "row 24") << console.line(9);
}

TEST(ConsoleLayout, NarrowTerminalScrollsSideways) {
    TextConsole console(60, 40);
    Screen screen;
    for (int column = 0; column < kScreenColumns; ++column)
        screen.set(0, column, static_cast<std::uint8_t>('0' + column % 10), 0x07);
    screen.move_cursor(0, 70);
    console.draw(screen, station_chrome());
    // The cursor at column 70 needs the 60-column view to start at 70 - 59 = 11, whose digit is 1.
    EXPECT_EQ(console.line(2).substr(0, 12), "123456789012");
    EXPECT_EQ(console.cursor_column(), 59);
    EXPECT_EQ(console.hit(2, 0).column, 11);
}

TEST(ConsoleLayout, LargeTerminalShowsEveryRowWithTheStatusLinesAtTheBottom) {
    TextConsole console(100, 40);
    Screen screen;
    number_rows(screen);
    // Two horizontal box bytes and a vertical one, which must come out as Unicode box characters
    // in their own attribute.
    write_text(screen, 3, 10, "\xC4\xC4\xB3", 0x1E);
    screen.move_cursor(30, 0);  // below the shown rows: no cursor
    console.draw(screen, station_chrome());
    EXPECT_EQ(console.line(2), pad("row 00", 100));
    EXPECT_EQ(console.line(5).substr(0, 19), "row 03    \u2500\u2500\u2502");
    EXPECT_EQ(console.attribute(5, 10), 0x1E);
    EXPECT_EQ(console.line(26).substr(0, 6), "row 24");
    // Rows 27 to 37 are blank filler between the last screen row and the two status rows at 38 and
    // 39.
    for (int row = 27; row < 38; ++row) EXPECT_EQ(console.line(row), std::string(100, ' '));
    // The 20 columns right of the 80-column screen are blank.
    EXPECT_EQ(console.line(2).substr(80), std::string(20, ' '));
    EXPECT_EQ(console.line(39).substr(console.line(39).size() - 8), "12:34:56");
    EXPECT_FALSE(console.cursor_visible());
}

TEST(ConsoleLayout, ADrawSendsOnlyTheRowsThatChanged) {
    TextConsole console(80, 30);
    Screen screen;
    ConsoleChrome chrome = station_chrome();
    console.draw(screen, chrome);
    // 30 terminal rows hold 25 screen rows, 4 chrome rows and one blank row, which is not counted.
    EXPECT_EQ(console.drawn_rows().size(), 29u);  // 25 screen rows and 4 chrome rows
    screen.take_changes();

    console.draw(screen, chrome);
    // Nothing changed in the Screen or the chrome, so nothing is sent.
    EXPECT_TRUE(console.drawn_rows().empty());

    chrome.lower_panels.back().text = "12:34:57";
    console.draw(screen, chrome);
    EXPECT_EQ(console.drawn_rows(), std::vector<int>{29});
    EXPECT_EQ(console.line(29).substr(console.line(29).size() - 8), "12:34:57");

    write_text(screen, 7, 0, "hello");
    screen.move_cursor(7, 5);
    console.draw(screen, chrome);
    // Screen row 7 is terminal row 9. Only that row is sent, and the cursor move goes with it.
    EXPECT_EQ(console.drawn_rows(), std::vector<int>{9});
    EXPECT_EQ(console.cursor_row(), 9);
    screen.take_changes();

    // resized reports a size change once and then clears itself. After the change, every row is
    // sent again.
    console.resize(90, 30);
    EXPECT_TRUE(console.resized());
    EXPECT_FALSE(console.resized());
    console.draw(screen, chrome);
    EXPECT_EQ(console.drawn_rows().size(), 29u);
    EXPECT_EQ(console.line(9).substr(0, 5), "hello");

    // invalidate forces a full resend with no change of size or content.
    console.invalidate();
    console.draw(screen, chrome);
    EXPECT_EQ(console.drawn_rows().size(), 29u);
}

TEST(ConsoleLayout, HitFindsTheChromeItemUnderACell) {
    TextConsole console(80, 30);
    Screen screen;
    console.draw(screen, station_chrome());
    using Area = ConsoleHit::Area;
    struct Case {
        int row, column;
        ConsoleHit hit;
    };
    // The gaps between areas hit nothing: column 37 is the separator before the tools, column 60
    // is past the last tool, and row 27 is the blank row below the screen.
    const Case cases[] = {
        {0, 0, {Area::menu, 0}},
        {0, 7, {Area::menu, 1}},
        {0, 36, {Area::menu, 4}},
        {0, 37, {Area::none}},
        {0, 38, {Area::tool, 0}},
        {0, 46, {Area::tool, 2}},
        {0, 60, {Area::none}},
        {1, 0, {Area::tab, 0}},
        {1, 51, {Area::tab, 1}},
        {1, 79, {Area::tab, 2}},
        {28, 23, {Area::upper_panel, 0}},
        {28, 24, {Area::upper_panel, 1}},
        {28, 79, {Area::upper_panel, 7}},
        {29, 75, {Area::lower_panel, 4}},
        {2, 79, {Area::screen, -1, 0, 79}},
        {26, 0, {Area::screen, -1, 24, 0}},
        {27, 0, {Area::none}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(console.hit(c.row, c.column), c.hit) << c.row << "," << c.column;
}

TEST(ConsoleLayout, TinyTerminalShowsTheScreenAlone) {
    // With 3 rows there is no room for the chrome, so all three rows show screen rows 0 to 2.
    TextConsole console(80, 3);
    Screen screen;
    number_rows(screen);
    screen.move_cursor(0, 0);
    console.draw(screen, station_chrome());
    EXPECT_EQ(console.line(0).substr(0, 6), "row 00");
    EXPECT_EQ(console.line(2).substr(0, 6), "row 02");
}

TEST(TextConsole, FedInputWakesThePollAndComesOutAsItWent) {
    TextConsole console;
    // An arrow key, carriage return, Ctrl-C and a two-byte UTF-8 letter come back as one string,
    // unchanged.
    const std::string bytes = "\x1b[A\r\x03\xC3\xA9";
    console.feed_input(bytes);
    pollfd ready{console.input_descriptor(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 0), 1);
    EXPECT_EQ(console.read_input(), bytes);
    // A second read after draining returns empty rather than blocking.
    EXPECT_EQ(console.read_input(), "");
}

// --- curses on a pseudo-terminal ----------------------------------------------------------------

// A terminal for the curses console: the test holds the master side and collects everything the
// console sends.
class TerminalCapture {
  public:
    // On any failure it returns early with slave_ left at -1, so ok() is false and no reader
    // thread is started.
    TerminalCapture(int columns, int rows) {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
        // The size is set on the master before the slave is opened, so the console sees it as soon
        // as it is built.
        resize(columns, rows);
        slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
        reader_ = std::thread([this] { collect(); });
    }
    // The reader is stopped and joined before the descriptors close, since it polls and reads
    // master_.
    ~TerminalCapture() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        if (slave_ >= 0) ::close(slave_);
        if (master_ >= 0) ::close(master_);
    }
    bool ok() const { return slave_ >= 0; }
    // The terminal goes away, as when its window is closed.
    void hang_up() {
        // The reader is joined first so that it never polls the master after it is closed. Closing
        // the master is what gives the slave side its hang-up.
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        ::close(master_);
        master_ = -1;
    }
    int slave() const { return slave_; }
    void resize(int columns, int rows) {
        winsize size{};
        size.ws_col = static_cast<unsigned short>(columns);
        size.ws_row = static_cast<unsigned short>(rows);
        ::ioctl(master_, TIOCSWINSZ, &size);
    }
    void type(std::string_view bytes) {
        ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Everything sent since the last call, once the terminal has been quiet for a moment.
    std::string take() {
        // The starting value can never equal a size, so the loop sleeps at least twice. It then
        // stops once two checks 10 ms apart agree, or after 200 tries, about two seconds.
        std::size_t seen = ~std::size_t{0};
        for (int i = 0; i < 200; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::lock_guard<std::mutex> lock(mutex_);
            if (received_.size() == seen) break;
            seen = received_.size();
        }
        std::lock_guard<std::mutex> lock(mutex_);
        // Taking the buffer empties it, so each call returns only what arrived after the previous
        // one.
        return std::exchange(received_, {});
    }

  private:
    void collect() {
        while (!stop_) {
            pollfd ready{master_, POLLIN, 0};
            // A 10 ms poll timeout lets the loop check stop_ often enough for prompt joins.
            if (::poll(&ready, 1, 10) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n <= 0) continue;
            std::lock_guard<std::mutex> lock(mutex_);
            received_.append(buffer, static_cast<std::size_t>(n));
        }
    }

    int master_ = -1;
    int slave_ = -1;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::string received_;
};

class CursesConsoleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(terminal.ok());
        // The mode before the console touches the terminal, which later tests compare against
        // after suspend and shutdown.
        ASSERT_EQ(::tcgetattr(terminal.slave(), &original), 0);
        // The slave serves as both input and output descriptor, with a fixed terminal type so the
        // expected escape sequences hold.
        console = make_curses_console(terminal.slave(), terminal.slave(), "xterm-256color");
        ASSERT_NE(console, nullptr);
    }

    TerminalCapture terminal{80, 30};
    termios original{};
    std::unique_ptr<Console> console;
    Screen screen;
};

TEST_F(CursesConsoleTest, DrawsBoxCharactersAsUtf8InTheirColours) {
    EXPECT_EQ(console->columns(), 80);
    EXPECT_EQ(console->rows(), 30);
    write_text(screen, 0, 0, "\xDA\xC4\xC4\xBF", 0x9F);  // white on bright blue
    write_text(screen, 1, 0, "Ready", 0x0E);
    console->draw(screen, station_chrome());
    const std::string sent = terminal.take();
    // The code page 437 corner and line bytes must arrive as UTF-8 box drawing characters.
    EXPECT_NE(sent.find("\xE2\x94\x8C\xE2\x94\x80\xE2\x94\x80\xE2\x94\x90"), std::string::npos);
    EXPECT_NE(sent.find("Ready"), std::string::npos);
    EXPECT_NE(sent.find("Printer: OFF"), std::string::npos);
    EXPECT_NE(sent.find("\x1b[104m"), std::string::npos);  // the bright background
    // The console is expected to switch on SGR mouse reporting, mode 1006.
    EXPECT_NE(sent.find("\x1b[?1006h"), std::string::npos);
}

TEST_F(CursesConsoleTest, AClockTickSendsAFewBytesWhereARepaintSendsTheScreen) {
    // Every cell gets a different character and attribute so that a full repaint cannot be sent
    // cheaply.
    for (int row = 0; row < screen.rows(); ++row)
        for (int column = 0; column < kScreenColumns; ++column)
            screen.set(row, column, static_cast<std::uint8_t>('A' + (row + column) % 26),
                       static_cast<std::uint8_t>(1 + (row * 7 + column) % 0x7F));
    screen.move_cursor(20, 10);
    ConsoleChrome chrome = station_chrome();
    console->draw(screen, chrome);
    screen.take_changes();
    const std::size_t first = terminal.take().size();

    constexpr int kTicks = 30;
    std::size_t ticks = 0;
    for (int second = 0; second < kTicks; ++second) {
        char clock[16];
        // The clock starts at 12:34:57 and crosses a minute. At second 3, 57 + 3 = 60 gives
        // "12:35:00", which changes more characters than a plain tick.
        std::snprintf(clock, sizeof clock, "12:%02d:%02d", 34 + (57 + second) / 60,
                      (57 + second) % 60);
        chrome.lower_panels.back().text = clock;
        console->draw(screen, chrome);
        const std::size_t sent = terminal.take().size();
        EXPECT_LT(sent, 200u) << clock;
        ticks += sent;
    }

    console->invalidate();
    console->draw(screen, chrome);
    const std::size_t repaint = terminal.take().size();
    // A full repaint must cost more than twenty average ticks, which shows that a tick sends only
    // the changed cells.
    EXPECT_GT(repaint, 20 * ticks / kTicks);
    std::printf(
        "[ figures  ] first draw %zu bytes, full repaint %zu bytes, %d clock ticks %zu "
        "bytes (%.1f a tick)\n",
        first, repaint, kTicks, ticks, static_cast<double>(ticks) / kTicks);
}

TEST_F(CursesConsoleTest, InputArrivesAsTheRawBytesTyped) {
    console->draw(screen, station_chrome());
    terminal.take();
    // Ctrl-C, carriage return, an arrow key, a mouse click and an accented letter.
    const std::string typed = "\x03\r\x1b[A\x1b[<0;12;5M\xC3\xA9";
    terminal.type(typed);
    pollfd ready{console->input_descriptor(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 2000), 1);
    std::string got;
    // The bytes may arrive in several reads, so it reads until all are in, with up to 100 tries 5
    // ms apart.
    for (int i = 0; i < 100 && got.size() < typed.size(); ++i) {
        got += console->read_input();
        if (got.size() < typed.size()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(got, typed);
}

TEST_F(CursesConsoleTest, HangUpEndsTheInputButKeepsTheDescriptor) {
    console->draw(screen, station_chrome());
    const int descriptor = console->input_descriptor();
    terminal.hang_up();
    pollfd ready{descriptor, POLLIN, 0};
    // After the hang-up the descriptor reports readable, and a read gives end of input as an empty
    // string.
    ASSERT_EQ(::poll(&ready, 1, 2000), 1);
    EXPECT_EQ(console->read_input(), "");
    // The descriptor stays the same, so a caller polling it does not have to register a new one.
    EXPECT_EQ(console->input_descriptor(), descriptor);
}

TEST_F(CursesConsoleTest, SuspendHandsTheTerminalBackUntilTheNextDraw) {
    console->draw(screen, station_chrome());
    terminal.take();
    console->suspend();
    termios mode{};
    ASSERT_EQ(::tcgetattr(terminal.slave(), &mode), 0);
    // While suspended, the local modes are back to what they were before the console started, and
    // the alternate screen is left.
    EXPECT_EQ(mode.c_lflag, original.c_lflag);
    EXPECT_NE(terminal.take().find("\x1b[?1049l"), std::string::npos);

    console->draw(screen, station_chrome());
    ASSERT_EQ(::tcgetattr(terminal.slave(), &mode), 0);
    // The next draw takes the terminal again: canonical input and echo are off, the alternate
    // screen is back and mouse reporting is on again.
    EXPECT_EQ(mode.c_lflag & (ICANON | ECHO), 0u);
    const std::string sent = terminal.take();
    EXPECT_NE(sent.find("\x1b[?1049h"), std::string::npos);
    EXPECT_NE(sent.find("Printer: OFF"), std::string::npos);  // all of it again
    EXPECT_NE(sent.find("\x1b[?1006h"), std::string::npos);
}

TEST_F(CursesConsoleTest, ResizeIsNoticedAndMovesTheStatusLines) {
    console->draw(screen, station_chrome());
    terminal.take();
    EXPECT_FALSE(console->resized());
    terminal.resize(100, 40);
    // SIGWINCH is sent to this process, the way a real window change would signal it. resized then
    // reports the pty's new size once.
    std::raise(SIGWINCH);
    EXPECT_TRUE(console->resized());
    EXPECT_FALSE(console->resized());
    EXPECT_EQ(console->columns(), 100);
    EXPECT_EQ(console->rows(), 40);
    console->draw(screen, station_chrome());
    // Cleared and repainted, the lower status line now on the 40th row.
    const std::string sent = terminal.take();
    EXPECT_NE(sent.find("\x1b[2J"), std::string::npos);
    // The escape sequence puts the cursor on row 40, column 1 (both counted from one), the last
    // row of the new size.
    EXPECT_NE(sent.find("\x1b[40;1H Monitoring"), std::string::npos);
    // Cell (39, 99) is now the bottom right corner, inside the clock panel.
    EXPECT_EQ(console->hit(39, 99).area, ConsoleHit::Area::lower_panel);
}

TEST_F(CursesConsoleTest, ShutdownGivesTheTerminalBackAsItWas) {
    console->draw(screen, station_chrome());
    termios during{};
    ASSERT_EQ(::tcgetattr(terminal.slave(), &during), 0);
    // While running, the console also turns off ISIG, so Ctrl-C arrives as a byte rather than a
    // signal.
    EXPECT_EQ(during.c_lflag & (ICANON | ECHO | ISIG), 0u);
    terminal.take();

    console->shutdown();
    // A second shutdown must be accepted without effect.
    console->shutdown();
    termios after{};
    ASSERT_EQ(::tcgetattr(terminal.slave(), &after), 0);
    EXPECT_EQ(after.c_lflag, original.c_lflag);
    EXPECT_EQ(after.c_iflag, original.c_iflag);
    EXPECT_EQ(after.c_oflag, original.c_oflag);
    const std::string sent = terminal.take();
    EXPECT_NE(sent.find("\x1b[?1049l"), std::string::npos);  // off the alternate screen
    EXPECT_NE(sent.find("\x1b[?1006l"), std::string::npos);
    // After shutdown there is no input descriptor to poll.
    EXPECT_EQ(console->input_descriptor(), -1);
    console->draw(screen, station_chrome());  // harmless once shut down
    EXPECT_EQ(terminal.take(), "");
    // A second console can take the terminal now that the first let go.
    EXPECT_NE(make_curses_console(terminal.slave(), terminal.slave(), "xterm-256color"), nullptr);
}

TEST(CursesConsole, EightColourTerminalShowsIntenseForegroundsBold) {
    TerminalCapture terminal(80, 30);
    ASSERT_TRUE(terminal.ok());
    // The terminal type "xterm" limits the console to eight colours.
    auto console = make_curses_console(terminal.slave(), terminal.slave(), "xterm");
    ASSERT_NE(console, nullptr);
    Screen screen;
    // The attribute's low nibble is the foreground: 0x0E has the intensity bit set over base
    // colour 6.
    write_text(screen, 0, 0, "Bright", 0x0E);
    console->draw(screen, ConsoleChrome{});
    const std::string sent = terminal.take();
    const std::size_t text = sent.find("Bright");
    ASSERT_NE(text, std::string::npos);
    const std::string before = sent.substr(0, text);
    // The style is the last sequence that starts with a reset before the text. It must add bold
    // (";1") to the base foreground 33, since the terminal has no bright colours.
    const std::string style = before.substr(before.rfind("\x1b[0"));
    EXPECT_NE(style.find(";1"), std::string::npos) << style;
    EXPECT_NE(before.find("33m"), std::string::npos);
}

TEST(CursesConsole, OutsideAUtf8LocaleBoxesAreDrawnInAscii) {
    const char* kept = std::getenv("LC_ALL");
    const std::string previous = kept ? kept : "";
    ::setenv("LC_ALL", "C", 1);
    std::string sent;
    {
        TerminalCapture terminal(80, 30);
        ASSERT_TRUE(terminal.ok());
        auto console = make_curses_console(terminal.slave(), terminal.slave(), "xterm-256color");
        ASSERT_NE(console, nullptr);
        Screen screen;
        write_text(screen, 0, 0, "\xDA\xC4\xC2\xBF", 0x1F);
        write_text(screen, 1, 0, "\xB3\x1A\xB1\xBA", 0x1F);
        console->draw(screen, ConsoleChrome{});
        sent = terminal.take();
    }
    if (kept)
        ::setenv("LC_ALL", previous.c_str(), 1);
    else
        ::unsetenv("LC_ALL");
    // The process locale is taken again from the restored environment, so later tests do not run
    // under "C".
    std::setlocale(LC_CTYPE, "");
    // Each box or arrow byte becomes a single ASCII character of the same shape. Every byte sent
    // must be below 0x80.
    EXPECT_NE(sent.find("+-++"), std::string::npos) << sent;
    EXPECT_NE(sent.find("|>#|"), std::string::npos) << sent;
    EXPECT_TRUE(std::all_of(sent.begin(), sent.end(),
                            [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
}

TEST(Cp437, AsciiFallbackKeepsTheShapes) {
    struct Case {
        std::uint8_t cp437;
        char32_t ascii;
    };
    const Case cases[] = {{'A', U'A'},  {0xC4, U'-'}, {0xCD, U'-'}, {0xB3, U'|'}, {0xBA, U'|'},
                          {0xDA, U'+'}, {0xC5, U'+'}, {0xBC, U'+'}, {0xB0, U'#'}, {0xDB, U'#'},
                          {0x1A, U'>'}, {0x1B, U'<'}, {0x18, U'^'}, {0x19, U'v'}, {0x10, U'>'},
                          {0x11, U'<'}, {0x82, U'?'}, {0x0E, U'?'}};
    for (const Case& c : cases)
        EXPECT_EQ(ascii_fallback(unicode_from_cp437(c.cp437)), c.ascii) << int{c.cp437};
}

// Intensity brightens a colour but is none by itself: colour 8 is black, in front and behind.
TEST(CursesConsole, IntensityAloneIsBlack) {
    // The check runs once with bright colours available and once without.
    for (const char* type : {"xterm-256color", "xterm"}) {
        TerminalCapture terminal(80, 30);
        ASSERT_TRUE(terminal.ok());
        auto console = make_curses_console(terminal.slave(), terminal.slave(), type);
        ASSERT_NE(console, nullptr);
        Screen screen;
        // 0x8F puts intensity alone behind white, and 0x78 puts it alone in front on grey. Both
        // must come out as plain black.
        write_text(screen, 0, 0, "Night", 0x8F);
        write_text(screen, 1, 0, "Shade", 0x78);
        console->draw(screen, ConsoleChrome{});
        const std::string sent = terminal.take();
        ASSERT_NE(sent.find("Shade"), std::string::npos) << type;
        // These are the bright-black codes of the 16-colour and 256-colour forms. None may be
        // sent, in front or behind.
        for (const char* grey : {"\x1b[90m", "\x1b[100m", "38;5;8m", "48;5;8m", ";90m", ";100m"})
            EXPECT_EQ(sent.find(grey), std::string::npos) << type << " sent " << grey;
        // Nor is black in front shown bold, which many terminals show as grey.
        const std::string before = sent.substr(0, sent.find("Shade"));
        // The style of "Shade" is whatever was sent between "Night" and it.
        const std::string style = before.substr(before.rfind("Night"));
        EXPECT_EQ(style.find(";1m"), std::string::npos) << type << " " << style;
        EXPECT_EQ(style.find("[1m"), std::string::npos) << type << " " << style;
        EXPECT_EQ(style.find(";1;"), std::string::npos) << type << " " << style;
    }
}

// The terminal's description tells the decoder what its keys send.
TEST(CursesConsole, KeySequencesComeFromTheTerminalDescription) {
    using Sequence = std::pair<std::string, std::int32_t>;
    TerminalCapture terminal(80, 30);
    ASSERT_TRUE(terminal.ok());
    // Each console is destroyed when the lambda returns, so the next type can take the same
    // terminal. A type that gives no console yields an empty list.
    auto sequences_of = [&terminal](const char* type) {
        auto console = make_curses_console(terminal.slave(), terminal.slave(), type);
        return console ? console->key_sequences() : std::vector<Sequence>{};
    };
    const std::vector<Sequence> xterm = sequences_of("xterm-256color");
    const std::vector<Sequence> expected = {
        {"\x1bOP", key::f(1)},        {"\x1b[24~", key::kF12},        {"\x1bOA", key::kUp},
        {"\x7f", key::kBackspace},    {"\x1b[1;2P", key::shift_f(1)}, {"\x1b[1;5P", key::ctrl_f(1)},
        {"\x1b[1;3R", key::alt_f(3)}, {"\x1b[1;5D", key::kCtrlLeft},  {"\x1b[1;5A", key::kCtrlUp},
    };
    for (const Sequence& sequence : expected)
        EXPECT_NE(std::find(xterm.begin(), xterm.end(), sequence), xterm.end()) << sequence.second;

    // The Linux console numbers its shifted keys differently; F1 still comes from its entry.
    const std::vector<Sequence> linux_console = sequences_of("linux");
    EXPECT_NE(std::find(linux_console.begin(), linux_console.end(), Sequence{"\x1b[[A", key::f(1)}),
              linux_console.end());
    for (const Sequence& sequence : linux_console)
        EXPECT_TRUE(sequence.second > key::shift_f(1) || sequence.second < key::alt_f(10))
            << sequence.second;
}

// A type without a description, or one that cannot put its cursor anywhere, gives no console
// and says why.
TEST(CursesConsole, TerminalTypesThatCannotShowTheConsoleGiveNoneAndSayWhy) {
    TerminalCapture terminal(80, 30);
    ASSERT_TRUE(terminal.ok());
    // An unknown type has no description, and "dumb" cannot move its cursor, so both are refused
    // and explain why.
    for (const char* type : {"no-such-terminal", "dumb"}) {
        std::string why;
        EXPECT_EQ(make_curses_console(terminal.slave(), terminal.slave(), type, &why), nullptr)
            << type;
        EXPECT_FALSE(why.empty()) << type;
    }
    std::string why;
    EXPECT_NE(make_curses_console(terminal.slave(), terminal.slave(), "xterm-256color", &why),
              nullptr);
    // On success the reason is left empty.
    EXPECT_EQ(why, "");
}

TEST(ConsoleFactory, HeadlessDrawsNothingAndReadsNothing) {
    auto console = make_console(ConsoleKind::headless);
    // The headless console accepts a draw without any terminal at all.
    console->draw(Screen{}, ConsoleChrome{});
    EXPECT_EQ(console->input_descriptor(), -1);
    EXPECT_EQ(console->read_input(), "");
    EXPECT_EQ(console->columns(), 0);
    auto text = make_console(ConsoleKind::text);
    // The text console defaults to 80 columns by 30 rows.
    EXPECT_EQ(text->columns(), 80);
    EXPECT_EQ(text->rows(), 30);
}

}  // namespace
}  // namespace korvax
