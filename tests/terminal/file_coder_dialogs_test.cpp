/*
 * Runs the UU and 7PLUS encode and decode dialogs on the cooperative scheduler, with a watcher
 * thread acting as the keyboard, and checks the files they leave in the station directory. The
 * fixture moves the process into a second, empty directory and points the coders at the first one.
 * Any file written relative to the working directory therefore fails the destructor's emptiness
 * check. run() starts the dialog and the watcher; the watcher types a stage's keys only when all
 * earlier keys were read and the stage's text is on screen, and it records each such screen.
 */
#include "terminal/file_coder_dialogs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "console/screen.h"
#include "platform/activity.h"
#include "platform/clock.h"
#include "platform/runtime.h"
#include "runtime/scheduler.h"
#include "screen_text.h"
#include "temp_dir.h"

namespace korvax::terminal {
namespace {

using test_support::screen_text;

using test_support::TempDir;

// The dialogs work in the station directory `dir`; the program runs in another one, which
// must stay empty.
class FileCoderDialogsTest : public ::testing::Test {
  protected:
    FileCoderDialogsTest() {
        // A fresh screen, so text left by an earlier test cannot match a stage.
        screen() = Screen{};
        // getcwd with a null buffer allocates the path, which the destructor frees with std::free.
        previous_ = ::getcwd(nullptr, 0);
        EXPECT_EQ(::chdir(started_in.home().c_str()), 0);
        set_coder_directory(dir.home());
    }
    ~FileCoderDialogsTest() override {
        EXPECT_TRUE(std::filesystem::is_empty(started_in.home()));
        set_coder_directory(".");
        EXPECT_EQ(::chdir(previous_), 0);
        std::free(previous_);
        screen() = Screen{};
    }

    // Keys typed once the screen shows `when` and every key before them was read.
    struct Stage {
        std::string when;
        std::string keys;
    };
    // Runs the dialog through the stages; the screen at each stage is kept.
    int run(int (*dialog)(), const std::vector<Stage>& stages) {
        // -2 means the dialog has not returned yet; the tests expect 0 or -1.
        int result = -2;
        scheduler.createthread([&] { result = dialog(); }, std::make_unique<GData>(), "dialog");
        scheduler.createthread(
            [&] {
                std::size_t next = 0;
                // The loop runs at most 5000 rounds, so a dialog that never shows a stage's text
                // ends the test instead of hanging it.
                for (int i = 0; i < 5000 && result == -2 && next < stages.size(); ++i) {
                    platform::note_activity();  // a busy watcher: no idle sleeps
                    yieldtask();
                    const std::string now = screen_text();
                    // Waiting for the key queue to empty keeps a stage from matching a screen
                    // drawn before the dialog read the previous keys.
                    if (scheduler.keys_waiting() != 0 ||
                        now.find(stages[next].when) == std::string::npos)
                        continue;
                    screens.push_back(now);
                    for (char c : stages[next].keys)
                        scheduler.putkey(static_cast<unsigned char>(c));
                    ++next;
                }
            },
            std::make_unique<GData>(), "watcher");
        scheduler.run();
        return result;
    }

    TempDir dir;
    TempDir started_in;
    char* previous_ = nullptr;
    std::vector<std::string> screens;
    platform::ManualClock clock{1000};
    platform::Runtime runtime{clock};
    Scheduler scheduler{runtime};
};

TEST_F(FileCoderDialogsTest, UuEncodeAsksOnlyTheDestinationAgainForANameWithAnExtension) {
    const std::string original(10000, 'k');
    dir.write("data.bin", original);
    // The first stage gives the source and a destination with an extension; after the note, only
    // the destination is asked again. The four backspaces clear what the next field held before
    // 4000 is typed, which splits the 10000 bytes into out.u01 to out.u03.
    ASSERT_EQ(run(uu_encode_dialog,
                  {{"UUEncoding File", "data.bin\rout.txt\r\r"},  // refused: an extension
                   {"Do not use an extension", " "},
                   // The source keeps its name and is not asked again.
                   {"UUEncoding File",
                    "out\r\x08\x08\x08\x08"
                    "4000\r"},
                   {"Press Any Key", " "}}),
              0);
    ASSERT_EQ(screens.size(), 4u);
    EXPECT_NE(screens[2].find("Source Filename > data.bin"), std::string::npos) << screens[2];
    EXPECT_NE(screens[3].find("Please Wait - Encoding File"), std::string::npos) << screens[3];
    EXPECT_TRUE(dir.exists("out.u01") && dir.exists("out.u03") && !dir.exists("out.u04"));

    // Emptying the source makes the decoder rebuild it from all three sections.
    dir.write("data.bin", "");
    screens.clear();
    EXPECT_EQ(run(uu_decode_dialog, {{"UUDecoding File", "out.u01\r"}, {"Press Any Key", " "}}), 0);
    EXPECT_EQ(dir.read("data.bin"), original);
    ASSERT_EQ(screens.size(), 2u);
    EXPECT_NE(screens[1].find("decoded from 3 section(s)"), std::string::npos) << screens[1];
}

TEST_F(FileCoderDialogsTest, SevenPlusEncodeAndDecodeShowTheCodersMessages) {
    std::string original;
    // Bytes i*7 wrap modulo 256, and since 7 is odd every byte value occurs, not just text.
    for (int i = 0; i < 3000; ++i) original += static_cast<char>(i * 7);
    dir.write("prog.bin", original);
    ASSERT_EQ(run(seven_plus_encode_dialog, {{"7PEncoding File",
                                              "prog.bin\r\x08\x08\x08\x08"
                                              "1240\r\r"},
                                             {"Press Any Key", " "}}),
              0);
    EXPECT_TRUE(dir.exists("prog.p01") && dir.exists("prog.p03"));

    dir.write("prog.bin", "");
    screens.clear();
    EXPECT_EQ(
        run(seven_plus_decode_dialog, {{"7PDecoding File", "prog.p01\r"}, {"Press Any Key", " "}}),
        0);
    EXPECT_EQ(dir.read("prog.bin"), original);
    ASSERT_EQ(screens.size(), 2u);
    EXPECT_NE(screens[1].find("Decoding successful!"), std::string::npos) << screens[1];
}

TEST_F(FileCoderDialogsTest, EscapeCancelsAndAnEmptyDestinationSaysSo) {
    // Escape at the first prompt returns -1 after one screen.
    EXPECT_EQ(run(uu_decode_dialog, {{"UUDecoding File", "\x1b"}}), -1);
    EXPECT_EQ(screens.size(), 1u);
    dir.write("data.bin", "abc");
    screens.clear();
    EXPECT_EQ(run(uu_encode_dialog, {{"UUEncoding File", "data.bin\r\r\r"}, {"Cancelled", " "}}),
              -1);
    EXPECT_EQ(screens.size(), 2u);
    // No file named by the extension alone is left behind.
    EXPECT_FALSE(dir.exists(".u01"));
}

}  // namespace
}  // namespace korvax::terminal
