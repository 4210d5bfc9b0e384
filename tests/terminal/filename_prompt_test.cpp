/*
 * Covers ask_filename, the DOS-style wildcard_match, and the file browser that resolves wildcard
 * answers. ask() types keys at the "Enter Filename > " prompt through a ScreenSession, followed by
 * any further stages. It starts the answer as "untouched", so a run in which ask_filename never
 * returned shows that text. FileBrowserTest fills a directory with regular files, a hidden file,
 * and a directory, a symlink and a FIFO that carry .txt names, then installs the browser on it.
 */
#include "terminal/filename_prompt.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "console/key_decoder.h"
#include "console/light_bar.h"
#include "screen_session.h"
#include "temp_dir.h"
#include "terminal/file_browser.h"

namespace korvax::terminal {
namespace {

using korvax::test_support::TempDir;
using screen_test::Keys;
using screen_test::ScreenSession;
using screen_test::typed;

class FilenamePromptTest : public ::testing::Test {
  protected:
    // Removing the picker here also covers FileBrowserTest, so later tests see ask_filename with
    // nobody to resolve wildcards.
    ~FilenamePromptTest() override { set_file_picker(nullptr); }

    std::optional<std::string> ask(const Keys& keys, std::vector<screen_test::Stage> more = {}) {
        std::optional<std::string> answer = "untouched";
        std::vector<screen_test::Stage> stages = {{"Enter Filename > ", keys}};
        stages.insert(stages.end(), more.begin(), more.end());
        EXPECT_TRUE(session.run([&] { answer = ask_filename(" Download File "); }, stages));
        return answer;
    }

    ScreenSession session;
};

TEST_F(FilenamePromptTest, GivesTheNameTypedAndCancelsOnEscapeEmptyOrUnresolvedWildcards) {
    struct Case {
        const char* keys;
        std::optional<std::string> want;
    };
    // Without a picker, any answer holding * or ? comes back empty, as does Escape in mid-typing;
    // a directory part in a plain name is kept.
    const Case cases[] = {
        {"capture.txt\r", "capture.txt"},
        {"sub/log.txt\r", "sub/log.txt"},
        {"half\x1b", std::nullopt},
        {"\r", std::nullopt},       // becomes *.* with nobody to resolve it
        {"*.txt\r", std::nullopt},  // likewise
        {"a?c\r", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ask(typed(c.keys)), c.want) << c.keys;
        EXPECT_NE(session.screens.at(0).find(" Download File "), std::string::npos);
    }
}

TEST(WildcardMatchTest, MatchesLikeDosIgnoringCase) {
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    };
    // As in DOS, "*.*" and "log.*" also match names with no dot and case is ignored. "*" matches
    // an empty name, and an empty pattern matches nothing.
    const Case cases[] = {
        {"*.*", "readme", true},         {"*.*", "a.b.c", true},     {"*.txt", "LOG.TXT", true},
        {"*.txt", "log.txt.bak", false}, {"?.c", "a.c", true},       {"?.c", "ab.c", false},
        {"a*b*c", "aXXbYYc", true},      {"a*b*c", "aXXbYY", false}, {"*", "", true},
        {"log.*", "log", true},          {"log.*", "logs", false},   {"", "x", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(wildcard_match(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
    // No back-tracking blow-up on a hostile pattern.
    EXPECT_FALSE(wildcard_match(std::string(200, '*') + "b", std::string(5000, 'a')));
}

class FileBrowserTest : public FilenamePromptTest {
  protected:
    FileBrowserTest() {
        dir.write("b.txt", "bb");
        dir.write("a.txt", "a");
        dir.write("c.log", "c");
        dir.write(".hidden.txt", "h");
        outside.write("secret.txt", "s");
        // A directory with a .txt name, which the listing must skip.
        std::filesystem::create_directory(dir.path() / "d.txt");
        std::filesystem::create_directory(dir.path() / "sub");
        dir.write("sub/s1.txt", "1");
        // The link points outside the directory at a regular file and is still left out.
        std::filesystem::create_symlink(outside.file("secret.txt"), dir.path() / "link.txt");
        EXPECT_EQ(::mkfifo(dir.file("pipe.txt").c_str(), 0600), 0);
        install_file_browser(dir.home());
    }

    TempDir dir;
    TempDir outside;
};

TEST_F(FileBrowserTest, ListsOnlyRegularFilesOfTheDirectorySorted) {
    // The names come back sorted although b.txt was written first; *.* skips the hidden file,
    // which .* lists.
    EXPECT_EQ(matching_files("*.txt"), (std::vector<std::string>{"a.txt", "b.txt"}));
    EXPECT_EQ(matching_files("*.*"), (std::vector<std::string>{"a.txt", "b.txt", "c.log"}));
    EXPECT_EQ(matching_files(".*"), (std::vector<std::string>{".hidden.txt"}));
    EXPECT_EQ(matching_files("sub/*.txt"), (std::vector<std::string>{"s1.txt"}));
    // A directory part may be relative to the browser's directory or a full path under it; one
    // that does not exist gives no files.
    EXPECT_EQ(matching_files(dir.home() + "sub/*"), (std::vector<std::string>{"s1.txt"}));
    EXPECT_TRUE(matching_files("nowhere/*.*").empty());
}

TEST_F(FileBrowserTest, AWildcardAnswerOpensTheBrowserWhoseChoiceIsTheAnswer) {
    // The stage waits for b.txt to be listed; Down moves to it from the first entry, a.txt.
    EXPECT_EQ(ask(typed("*.txt\r"), {{"b.txt", Keys{key::kDown, key::kEnter}}}), "b.txt");
    const std::string& list = session.screens.at(1);
    // The pattern, padded with blanks, is shown on the list screen.
    EXPECT_NE(list.find(" *.txt "), std::string::npos) << list;
    EXPECT_NE(list.find("a.txt"), std::string::npos) << list;
    for (const char* absent : {"link.txt", "d.txt", "pipe.txt", "c.log", "hidden"})
        EXPECT_EQ(list.find(absent), std::string::npos) << absent << "\n" << list;

    // A directory part is kept in the answer, so the caller finds the file where it was listed.
    EXPECT_EQ(ask(typed("sub/*.txt\r"), {{"s1.txt", typed("\r")}}), "sub/s1.txt");
    // An empty answer browses everything; leaving the browser cancels.
    EXPECT_EQ(ask(typed("\r"), {{"c.log", typed("\x1b")}}), std::nullopt);
    // Nothing matches: a note, then nothing.
    EXPECT_EQ(ask(typed("*.zip\r"), {{"No Files Match *.zip", typed(" ")}}), std::nullopt);
}

}  // namespace
}  // namespace korvax::terminal
