// The real program on a temporary station directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/spawn.h"
#include "platform/station.h"
#include "temp_dir.h"

namespace korvax {
namespace {

using test_support::TempDir;

// exec makes the shell replace itself with the program, so the returned pid belongs to the
// program, and later signals and waitpid reach it directly. Its stdout and stderr both go into a
// file in the temporary directory.
pid_t start_korvax(const TempDir& dir, const std::string& arguments, const std::string& output) {
    return platform::start_program("/bin/sh -c \"exec " + std::string(KORVAX_PROGRAM) + " --home " +
                                   dir.home() + " " + arguments + " > " + dir.file(output) +
                                   " 2>&1\"");
}

// Exit code, or -1 when it did not end by itself in time (it is then killed).
int wait_for_exit(pid_t pid, std::chrono::seconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    int status = 0;
    // Polls without blocking every 20 ms until the child ends or the limit passes.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > give_up) {
            kill(pid, SIGKILL);
            // The killed child is waited for again, so it is reaped and does not linger.
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A child ended by a signal also counts as -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The banner is printed once the station holds its lock. (Probing the lock instead could take
// it before the station does.)
bool wait_until_running(const TempDir& dir) {
    // 500 tries at 20 ms each give the station about 10 seconds to start.
    for (int i = 0; i < 500; ++i) {
        if (dir.read("first.txt").find("Ctrl-C") != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST(KorvaxProcessTest, SecondCopyIsRefusedAndCtrlCEndsTheTasksWithTheEngineLast) {
    TempDir dir;
    dir.write("korvax.ini", "[TNC]\r\nMyCall=N0CALL\r\nLog=Y\r\nBST=0\r\n");
    const pid_t first = start_korvax(dir, "--headless", "first.txt");
    ASSERT_GT(first, 0);
    ASSERT_TRUE(wait_until_running(dir));

    const pid_t second = start_korvax(dir, "--headless", "second.txt");
    // A refused second copy still ends with exit code 0.
    EXPECT_EQ(wait_for_exit(second, std::chrono::seconds(10)), 0);
    EXPECT_NE(dir.read("second.txt").find("You can't run multiple copies of KORVAX"),
              std::string::npos);

    // SIGINT stands in for Ctrl-C at the terminal.
    kill(first, SIGINT);
    EXPECT_EQ(wait_for_exit(first, std::chrono::seconds(10)), 0);
    const std::string output = dir.read("first.txt");
    const auto engine = output.find("engine");
    ASSERT_NE(engine, std::string::npos) << output;
    for (const char* task :
         {" PMS Port 1", " Terminal Driver Port 2", " Node Server Port 0", " Monitor Port 0"}) {
        // Each task name is followed by a space, and each must appear before the engine's line, so
        // the engine is stopped last.
        const auto ended = output.find(std::string(task) + " ");
        ASSERT_NE(ended, std::string::npos) << task;
        EXPECT_LT(ended, engine) << task;
    }
    EXPECT_NE(output.find("KORVAX stopped."), std::string::npos);
    EXPECT_NE(dir.read("tnc.log").find("KORVAX stopped\r\n"), std::string::npos);

    // The lock went with the process.
    platform::SingleCopyGuard after(dir.home());
    EXPECT_EQ(after.result(), platform::SingleCopyGuard::Result::kAcquired);
}

TEST(KorvaxProcessTest, UnusableStationDirectoryIsASystemError) {
    TempDir dir;
    // Appending "missing" to the home path names a directory that does not exist. The program must
    // end with code 1 and print a system error.
    const pid_t pid = platform::start_program("/bin/sh -c \"exec " + std::string(KORVAX_PROGRAM) +
                                              " --home " + dir.home() + "missing --headless > " +
                                              dir.file("out.txt") + " 2>&1\"");
    EXPECT_EQ(wait_for_exit(pid, std::chrono::seconds(10)), 1);
    EXPECT_NE(dir.read("out.txt").find("System Error: "), std::string::npos);
}

TEST(KorvaxProcessTest, LogSwitchedOffCreatesNoLogFile) {
    TempDir dir;
    dir.write("korvax.ini", "[TNC]\r\nLog=N\r\n");
    // --run-for 1 makes the station stop by itself, so the test needs no signal.
    const pid_t pid = start_korvax(dir, "--headless --run-for 1", "out.txt");
    EXPECT_EQ(wait_for_exit(pid, std::chrono::seconds(20)), 0);
    EXPECT_FALSE(dir.exists("tnc.log"));
    EXPECT_NE(dir.read("out.txt").find("KORVAX stopped."), std::string::npos);
}

}  // namespace
}  // namespace korvax
