/*
 * Drives screen_dump and block_dump through their boxes with scripted keys and checks what reaches
 * disc, printer and clipboard. Each test runs a dump inside a ScreenSession, which types a stage's
 * keys once the stage's text is on screen and keeps each screen it matched; files are read back
 * from a temporary directory. The fixture builds a three-row window with text on rows 1 and 3 and
 * fills the received history. Its destructor closes the printer and clears the clipboard so no
 * output carries into the next test.
 */
#include "terminal/dumps.h"

#include <gtest/gtest.h>

#include <string>

#include "console/light_bar.h"
#include "console/screen.h"
#include "screen_session.h"
#include "temp_dir.h"
#include "terminal/clipboard.h"
#include "terminal/printer.h"

namespace korvax::terminal {
namespace {

using korvax::test_support::TempDir;
using screen_test::Keys;
using screen_test::ScreenSession;
using screen_test::typed;

class DumpsTest : public ::testing::Test {
  protected:
    DumpsTest() {
        window = create_window(3, 20);
        write_string(*window, "first row", 1, 1, 7);
        write_string(*window, "   x", 3, 1, 7);  // row 2 holds only spaces
        show_window(*window, 5, 1);
        for (int i = 0; i < kHistoryLines; ++i) history.push("line " + std::to_string(i));
    }
    ~DumpsTest() override {
        destroy_window(window);
        printer().close();
        clipboard_text().clear();
    }

    // Yes to the question, the output picked by its letter.
    static std::vector<screen_test::Stage> to(const char* output) {
        // Enter takes the bar's first choice, Yes. The letter then picks Printer, Disc or
        // Clipboard, and "\r" takes the first of them.
        return {{"Are You Sure ?  Yes  No", typed("\r")}, {"Send Dump To : ", typed(output)}};
    }
    static std::vector<screen_test::Stage> to_disc(const std::string& name) {
        std::vector<screen_test::Stage> stages = to("d");
        stages.push_back({"Enter Filename > ", typed(name + "\r")});
        return stages;
    }

    TempDir dir;
    ScreenSession session;
    TextWindowPtr window;
    ReceivedHistory history;
};

TEST_F(DumpsTest, ScreenDumpToDiscWritesCrLfRowsWithoutTrailingBlanksAndEndsWithCtrlZ) {
    ASSERT_TRUE(session.run([&] { screen_dump(*window, dir.home()); }, to_disc("dump.txt")));
    // Trailing blanks of the 20-column rows are dropped, so the untouched middle row becomes an
    // empty CRLF line while the leading spaces of "   x" stay. Of the three outputs, only the disc
    // file gets the closing Ctrl-Z.
    EXPECT_EQ(dir.read("dump.txt"), "first row\r\n\r\n   x\r\n\x1a");
    EXPECT_NE(session.screens.at(0).find(" Screen Dump "), std::string::npos);
    // A screen dump offers only Printer and Disc; the block dump below also offers Clipboard.
    EXPECT_NE(session.screens.at(1).find("Printer  Disc"), std::string::npos);
    EXPECT_EQ(session.screens.at(1).find("Clipboard"), std::string::npos);
}

TEST_F(DumpsTest, AnExistingFileIsOverwrittenOnlyWhenTheSysopSaysSo) {
    dir.write("dump.txt", "precious");
    std::vector<screen_test::Stage> stages = to_disc("dump.txt");
    stages.push_back({"File Exists - Overwrite ?", typed("\r")});  // the bar starts on No
    ASSERT_TRUE(session.run([&] { screen_dump(*window, dir.home()); }, stages));
    // Enter on the default No leaves the old content.
    EXPECT_EQ(dir.read("dump.txt"), "precious");

    // The same stages run again, with y choosing Yes at the last box.
    stages.back().keys = typed("y");
    ASSERT_TRUE(session.run([&] { screen_dump(*window, dir.home()); }, stages));
    EXPECT_EQ(dir.read("dump.txt"), "first row\r\n\r\n   x\r\n\x1a");
}

TEST_F(DumpsTest, SayingNoOrEscapeAnywhereWritesNothing) {
    const std::vector<std::vector<screen_test::Stage>> cancelled = {
        {{"Are You Sure ?", typed("n")}},
        {{"Are You Sure ?", Keys{27}}},
        {{"Are You Sure ?", typed("\r")}, {"Send Dump To", Keys{27}}},
        {{"Are You Sure ?", typed("\r")},
         {"Send Dump To", typed("d")},
         {"Enter Filename", Keys{27}}},
    };
    // Every cancel point must leave the directory empty, without even an empty file.
    for (const auto& stages : cancelled) {
        ASSERT_TRUE(session.run([&] { screen_dump(*window, dir.home()); }, stages));
        EXPECT_TRUE(dir.names().empty());
    }
}

TEST_F(DumpsTest, BlockDumpNeedsBothMarkersAndWritesTheMarkedLines) {
    history.set_start_marker(10);
    dir.write("printer.txt", "");
    // The printer is open so that a dump would reach it; with only the start marker set, nothing
    // may be written there.
    ASSERT_TRUE(printer().open(dir.file("printer.txt")));
    // Keys that would say Yes and pick the printer, were a box to ask for them.
    session.run([&] { block_dump(history, dir.home()); }, {{"", typed("\r\r")}});
    EXPECT_TRUE(session.screens.empty()) << "a box came up";
    EXPECT_EQ(dir.read("printer.txt"), "");

    // Markers set the wrong way round still give the lines between them, oldest first.
    history.set_end_marker(8);
    std::vector<screen_test::Stage> stages = to_disc("block.txt");
    // The first box now waits on the block dump's title.
    stages.front().when = " Block Dump ";
    ASSERT_TRUE(session.run([&] { block_dump(history, dir.home()); }, stages));
    EXPECT_EQ(dir.read("block.txt"), "line 8\r\nline 9\r\nline 10\r\n\x1a");
    EXPECT_NE(session.screens.at(1).find("Printer  Disc  Clipboard"), std::string::npos);
}

TEST_F(DumpsTest, BlockDumpToTheClipboardAndScreenDumpToThePrinter) {
    history.set_start_marker(998);
    history.set_end_marker(999);
    ASSERT_TRUE(session.run([&] { block_dump(history, dir.home()); }, to("c")));
    // Clipboard text keeps CRLF line ends but gets no Ctrl-Z.
    EXPECT_EQ(clipboard_text(), "line 998\r\nline 999\r\n");

    dir.write("printer.txt", "before\r\n");
    ASSERT_TRUE(printer().open(dir.file("printer.txt")));
    ASSERT_TRUE(session.run([&] { screen_dump(*window, dir.home()); }, to("\r")));
    // Printer output is appended after what the file already held.
    EXPECT_EQ(dir.read("printer.txt"), "before\r\nfirst row\r\n\r\n   x\r\n");
}

}  // namespace
}  // namespace korvax::terminal
