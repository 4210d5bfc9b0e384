/*
 * Checks split_command_line's word splitting and start_program. start_program runs a command line
 * with added environment entries and returns the child's pid without waiting for it, or -1 when
 * nothing can be started.
 */
#include "platform/spawn.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "temp_dir.h"

namespace korvax::platform {
namespace {

// Tabs count as blanks and leading or trailing blanks give no words. Double quotes keep a word
// whole and are dropped, so "" yields one empty word.
TEST(SplitCommandLineTest, SplitsAtBlanksAndKeepsQuotedWordsWhole) {
    struct Case {
        const char* line;
        std::vector<std::string> words;
    } cases[] = {
        {"", {}},
        {"   ", {}},
        {"/home/st/pms/servers/lettro 4120 /home/st/pms/mail/msg00012.txt G4ABC 3",
         {"/home/st/pms/servers/lettro", "4120", "/home/st/pms/mail/msg00012.txt", "G4ABC", "3"}},
        {"  prog\ta  b ", {"prog", "a", "b"}},
        {"\"/my station/prog\" \"two words\" x", {"/my station/prog", "two words", "x"}},
        {"prog \"\"", {"prog", ""}},
    };
    for (const Case& c : cases) EXPECT_EQ(split_command_line(c.line), c.words) << c.line;
}

// Gives the exit code of a child that exited normally, or -1 when waitpid fails or the child ended
// by a signal.
int exit_status_of(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(StartProgramTest, StartsWithArgumentsAndEnvironmentWithoutWaiting) {
    test_support::TempDir dir;
    const std::string out = dir.file("out");
    const pid_t pid =
        start_program("/bin/sh -c \"echo $0 $KORVAX_HOME > " + out + "; exit 3\" first",
                      {"KORVAX_HOME=/station/"});
    ASSERT_GT(pid, 0);
    EXPECT_EQ(exit_status_of(pid), 3);
    EXPECT_EQ(dir.read("out"), "first /station/\n");
}

TEST(StartProgramTest, MissingProgramOrEmptyLineFails) {
    EXPECT_EQ(start_program("/nonexistent/korvax-companion 1 2"), -1);
    EXPECT_EQ(start_program("   "), -1);
}

}  // namespace
}  // namespace korvax::platform
