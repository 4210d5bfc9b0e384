/*
 * Tests the guarded allocator. Each block from guarded_alloc or guarded_alloc_long is counted by
 * live_block_count until it is freed. Freeing null, or an allocation that fails, prints a message
 * ending with the running task's name on standard output and exits with code 1. The name comes
 * from a source function that the fixture installs, so the expected messages can spell it out.
 */
#include "runtime/memory_guard.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "runtime/running_task.h"
#include "redirect_stdout.h"
#include "temp_dir.h"

// Under AddressSanitizer an impossible allocation must fail the way malloc does, not abort, or
// the guard's own message could never be seen.
extern "C" const char* __asan_default_options() {
    // The sanitizer reads these options at start-up, before any test runs.
    return "allocator_may_return_null=1";
}

namespace korvax {
namespace {

using test_support::TempDir;

std::string_view mailbox_task() {
    return "Mailbox 3";
}

class GuardTest : public ::testing::Test {
  protected:
    void SetUp() override { set_running_task_name_source(&mailbox_task); }
    void TearDown() override { set_running_task_name_source(nullptr); }
};

TEST_F(GuardTest, BlocksAreCountedUntilReleased) {
    // Counts are compared with the starting value, since blocks may already be live when the test
    // begins.
    const long before = live_block_count();
    void* small = guarded_alloc(64);
    void* large = guarded_alloc_long(100'000);
    // A zero-byte request still gives a non-null block that is counted and must be freed.
    void* empty = guarded_alloc(0);
    ASSERT_NE(empty, nullptr);
    std::memset(small, 0xAA, 64);
    std::memset(large, 0x55, 100'000);
    EXPECT_EQ(live_block_count(), before + 3);

    guarded_free(small);
    guarded_free_long(large);
    EXPECT_EQ(live_block_count(), before + 1);
    guarded_free(empty);
    EXPECT_EQ(live_block_count(), before);
}

TEST_F(GuardTest, FailuresNameTheRunningTaskAndExit) {
    struct Case {
        std::function<void()> call;
        std::string expected;
    };
    // SIZE_MAX / 2 bytes cannot be supplied, so the allocation fails and the message shows the
    // requested size with available 0; guarded_alloc_long prints a negative request exactly as it
    // was given.
    const Case cases[] = {
        {[] { guarded_free(nullptr); }, "Cannot free NULL memory block in Mailbox 3\n"},
        {[] { guarded_free_long(nullptr); }, "Cannot free NULL memory block in Mailbox 3\n"},
        {[] { guarded_alloc(SIZE_MAX / 2); },
         "Out of Memory - wanted " + std::to_string(SIZE_MAX / 2) + ", available 0 in Mailbox 3\n"},
        {[] { guarded_alloc_long(LONG_MAX / 2); },
         "Out of Memory - wanted " + std::to_string(LONG_MAX / 2) + ", available 0 in Mailbox 3\n"},
        {[] { guarded_alloc_long(-1); }, "Out of Memory - wanted -1, available 0 in Mailbox 3\n"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string captured = dir.file("stdout");
        EXPECT_EXIT(
            {
                test_support::redirect_stdout_to(captured);
                c.call();
            },
            ::testing::ExitedWithCode(1), "");
        EXPECT_EQ(dir.read("stdout"), c.expected);
    }
}

TEST_F(GuardTest, HiddenTaskGivesAnEmptyName) {
    // With no name source the message ends in "in " and a newline.
    set_running_task_name_source(nullptr);
    TempDir dir;
    const std::string captured = dir.file("stdout");
    EXPECT_EXIT(
        {
            test_support::redirect_stdout_to(captured);
            guarded_free(nullptr);
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_EQ(dir.read("stdout"), "Cannot free NULL memory block in \n");
}

}  // namespace
}  // namespace korvax
