/*
 * Drives the text editor the way the sysop would. ScreenSession runs edit_text_file or edit_text
 * in a box task, while a typist task waits for each stage's text on the emulated screen and then
 * types that stage's keys. Each test then checks the captured screens, the file left in the
 * temporary directory, or the edited string. The notepad helper fixes the file name, the title and
 * the box geometry, so every notepad test edits the same file.
 */
#include "terminal/line_editor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "console/key_decoder.h"
#include "screen_session.h"
#include "temp_dir.h"

namespace korvax::terminal {
namespace {

using korvax::test_support::TempDir;
using screen_test::Keys;
using screen_test::row_of;
using screen_test::ScreenSession;
using screen_test::typed;

// Each test gets its own fixture, so the temporary directory and the scheduler are fresh, and
// notepad.1 always lives in dir.
class LineEditorTest : public ::testing::Test {
  protected:
    // The notepad: a 15 x 52 box at row 1, column 29, editing 50 x 13.
    bool notepad(const std::vector<screen_test::Stage>& stages) {
        // run is true only when the editor returned and every stage was reached. ASSERT_TRUE on it
        // therefore fails a test whose editor is still waiting for keys when the typist gives up
        // and sets quit.
        return session.run(
            [&] { edit_text_file(dir.file("notepad.1"), " Notepad Editor ", 15, 52, 1, 29); },
            stages);
    }

    TempDir dir;
    ScreenSession session;
};

// The file mixes CRLF, LF and CR line ends, followed by a Ctrl-Z and more bytes. The expected save
// shows that the Ctrl-Z and everything after it are dropped, and that every line is written back
// with CRLF.
TEST_F(LineEditorTest, NotepadShowsAnyLineEndsEditsAndSavesCrLfText) {
    dir.write("notepad.1", "one\r\ntwo\nthree\rfour\x1agarbage after the end");
    // Trace of the keys: End then X makes oneX. Down, Home, Enter on "two" splits off a blank line
    // above it. Down goes to "three", End and Backspace cut it to "thre", and Delete at the line
    // end joins "four" onto it. 27 is Escape, and Enter answers the save question with yes.
    ASSERT_TRUE(notepad(
        {{"four", Keys{key::kEnd} + typed("X") + Keys{key::kDown, key::kHome} + typed("\r") +
                      Keys{key::kDown, key::kEnd} + typed("\b") + Keys{key::kDelete, 27}},
         {"Save Changes ?", typed("\r")}}));
    // The first screen was captured when "four" first showed, before any key was typed.
    const std::string& shown = session.screens.at(0);
    // The title sits on the box's top line, the text starts inside it: row 2, column 30.
    EXPECT_EQ(row_of(shown, 0, 28, 52).find(" Notepad Editor "), 18u) << shown;
    // Text lines are padded with blanks. "four" on the fifth text row shows that a bare CR
    // separated it from "three".
    EXPECT_EQ(row_of(shown, 1, 29, 5), "one  ") << shown;
    EXPECT_EQ(row_of(shown, 4, 29, 5), "four ") << shown;
    EXPECT_EQ(row_of(shown, 14, 28, 1), "\xc0") << shown;  // the bottom-left corner on row 15
    // one -> oneX; a blank line split off before two; thre joined with four.
    EXPECT_EQ(dir.read("notepad.1"), "oneX\r\n\r\ntwo\r\nthrefour\r\n");
}

// The 64-character line is wider than the 50-column text area, so "TAIL" can only appear after End
// scrolls sideways. Four Lefts then put the cursor on the T, and Enter splits the line there.
TEST_F(LineEditorTest, LongLinesScrollSidewaysAndEnterSplitsThem) {
    dir.write("notepad.1", std::string(60, 'a') + "TAIL\r\n");
    ASSERT_TRUE(notepad(
        {{"aaaa", Keys{key::kEnd}},
         {"TAIL", Keys{key::kLeft, key::kLeft, key::kLeft, key::kLeft} + typed("\r") + Keys{27}},
         {"Save Changes ?", typed("\r")}}));
    EXPECT_EQ(dir.read("notepad.1"), std::string(60, 'a') + "\r\nTAIL\r\n");
}

TEST_F(LineEditorTest, LeavingUnchangedAsksNothingAndDecliningKeepsTheFile) {
    // A missing notepad starts empty and, left unchanged, is not created.
    ASSERT_TRUE(notepad({{"Notepad Editor", Keys{27}}}));
    EXPECT_FALSE(dir.exists("notepad.1"));

    dir.write("notepad.1", "keep\r\n");
    // Answering "n" throws away the typed "more".
    ASSERT_TRUE(notepad({{"keep", typed("more") + Keys{27}}, {"Save Changes ?", typed("n")}}));
    EXPECT_EQ(dir.read("notepad.1"), "keep\r\n");
    // Escape on the question goes back to the text.
    ASSERT_TRUE(notepad({{"keep", typed("Z") + Keys{27}},
                         {"Save Changes ?", Keys{27}},
                         {"Zkeep", Keys{27}},
                         {"Save Changes ?", typed("\r")}}));
    EXPECT_EQ(dir.read("notepad.1"), "Zkeep\r\n");
}

// With a FIFO at the notepad path the editor shows its refusal and one key dismisses it.
// Afterwards stat still finds a FIFO, not a regular file written in its place.
TEST_F(LineEditorTest, RefusesWhatIsNotARegularFile) {
    ASSERT_EQ(::mkfifo(dir.file("notepad.1").c_str(), 0600), 0);
    ASSERT_TRUE(notepad({{"Not A Text File", typed(" ")}}));
    struct stat info {};
    ASSERT_EQ(::stat(dir.file("notepad.1").c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

// edit_text edits a string in memory under the given title, and its result tells whether the
// changes were kept.
TEST_F(LineEditorTest, EditsTheClipboardTextOverTheWholeScreen) {
    std::string text = "first\r\nsecond\r\n";
    bool kept = false;
    // Down and End put the cursor after "second", so "!" is appended there.
    ASSERT_TRUE(session.run([&] { kept = edit_text(text, " Clipboard "); },
                            {{"second", Keys{key::kDown, key::kEnd} + typed("!") + Keys{27}},
                             {"Save Changes ?", typed("\r")}}));
    EXPECT_TRUE(kept);
    EXPECT_EQ(text, "first\r\nsecond!\r\n");
    EXPECT_NE(session.screens.at(0).find(" Clipboard "), std::string::npos);

    // Declining returns false and leaves text as the first edit left it, even though "x" was
    // typed.
    ASSERT_TRUE(session.run([&] { kept = edit_text(text, " Clipboard "); },
                            {{"second", typed("x") + Keys{27}}, {"Save Changes ?", typed("n")}}));
    EXPECT_FALSE(kept);
    EXPECT_EQ(text, "first\r\nsecond!\r\n");
}

}  // namespace
}  // namespace korvax::terminal
