/*
 * Covers two parts of the companion-program path. ServerWndProc is driven directly with a table of
 * messages and checked through the two words the window stores. The second test starts a helper
 * program that posts a reply code of 0 to a CompanionReplyWindow while the scheduler runs two
 * tasks, one waiting for that reply and one counting its own turns, and then reaps the child.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

#include "platform/spawn.h"
#include "runtime/scheduler.h"
#include "runtime/server_window.h"
#include "temp_dir.h"

namespace korvax {
namespace {

// Trace: wparam 0x10002 plus one is 0x10003, and only its low 16 bits, 3, are stored; lparam -1
// keeps its low word 0xFFFF.
TEST(ServerWndProcTest, StoresTheCodePlusOneAndTheLowWordOfTheSecondParameter) {
    platform::ManualClock clock;
    platform::Runtime runtime(clock);
    const platform::WindowHandle window = runtime.create_window({}, 2);
    struct Case {
        std::uint32_t message;
        std::uint64_t wparam;
        std::int64_t lparam;
        std::uint16_t first;
        std::uint16_t second;
    } cases[] = {
        {platform::WM_USER, 0, 0, 1, 0},
        {platform::WM_USER, 3, 0x12345, 4, 0x2345},
        {platform::WM_USER, 0x10002, -1, 3, 0xFFFF},
        {platform::WM_TIMER, 9, 9, 3, 0xFFFF},  // other messages change nothing
    };
    // The cases share one window in order, so the WM_TIMER row expects exactly the words the row
    // before it left.
    for (const Case& c : cases) {
        EXPECT_EQ(ServerWndProc(runtime, window, c.message, c.wparam, c.lparam), 0);
        EXPECT_EQ(runtime.window_word(window, 0), c.first);
        EXPECT_EQ(runtime.window_word(window, 1), c.second);
    }
}

// What the mailbox does when it runs a companion program: start it with the reply window's
// handle and keep the other tasks running until it reports.
TEST(CompanionReplyTest, ReplyOfZeroFromAnotherProcessIsToldApartFromNoReply) {
    test_support::TempDir dir;
    platform::SystemClock clock;
    platform::Runtime runtime(clock);
    runtime.set_run_directory(dir.home() + "run");
    Scheduler scheduler(runtime);
    CompanionReplyWindow reply(runtime);
    ASSERT_NE(reply.handle(), 0u);

    // This flag starts true and code starts at -1, so only a real clear() and a real reply of 0
    // can make the checks below pass.
    bool replied_before_start = true;
    bool replied = false;
    int code = -1;
    long other_task_turns = 0;
    pid_t child = -1;
    scheduler.createthread(
        [&] {
            reply.clear();
            replied_before_start = reply.replied();
            child = platform::start_program(std::string(KORVAX_POST_REPLY_PROGRAM) + " " +
                                            runtime.run_directory() + " " +
                                            std::to_string(reply.handle()) + " 0");
            // The ten-second cap ends the wait if the helper never posts; wake_at makes the
            // runtime return every 100 ms so replied() is checked again.
            const std::uint64_t give_up = clock.now_ms() + 10000;
            while (!reply.replied() && clock.now_ms() < give_up) {
                runtime.wake_at(clock.now_ms() + 100);
                wait_for_event();
            }
            replied = reply.replied();
            code = reply.reply_code();
        },
        nullptr, " PMS Port 1", 6144);
    scheduler.createthread(
        [&] {
            // Runs until it is the only task left; each turn it gets shows that the waiting task
            // did not stop the others.
            while (scheduler.task_count() > 1) {
                ++other_task_turns;
                wait_for_event();
            }
        },
        nullptr, " Terminal Driver Port 2", 6144);
    scheduler.run();

    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(replied_before_start);
    EXPECT_TRUE(replied);
    EXPECT_EQ(code, 0);
    EXPECT_GT(other_task_turns, 0);
}

}  // namespace
}  // namespace korvax
