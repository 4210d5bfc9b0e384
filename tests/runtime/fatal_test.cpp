/*
 * Checks the fatal exits, each in a death-test child. fatal_error reports "System Error: " plus
 * the text on standard error, or through a display hook instead, and appends a stamped line to
 * tnc.log. fatal_exit_with_message prints its text on standard output. The log file outlives the
 * child, so the parent reads it afterwards.
 */
#include "runtime/fatal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "runtime/log.h"
#include "platform/clock.h"
#include "redirect_stdout.h"
#include "temp_dir.h"

namespace korvax {
namespace {

using test_support::TempDir;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

class FatalTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    // Resets the log so later tests do not keep writing with this fixture's directory and clock.
    void TearDown() override { configure_log(LogSettings{}); }
    TempDir dir_;
    platform::ManualClock clock_{0, 1718324100};  // 14-Jun-24 00:15 UTC
};

void show_in_box(std::string_view text) {
    std::fprintf(stderr, "[box] %.*s\n", static_cast<int>(text.size()), text.data());
}

TEST_F(FatalTest, SystemErrorGoesToStandardErrorAndTheLog) {
    configure_log({dir_.home(), true, 0, &clock_});
    EXPECT_EXIT(fatal_error("Cannot open COM3"), ::testing::ExitedWithCode(1),
                "System Error: Cannot open COM3\n");
    EXPECT_EQ(dir_.read("tnc.log"), "14-Jun-24 00:15 System Error: Cannot open COM3\r\n");
}

TEST_F(FatalTest, DisplayHookReplacesTheStandardErrorMessage) {
    configure_log({dir_.home(), true, 0, &clock_});
    // The hook is set inside the death statement, so only the child uses it; the log line still
    // says System Error.
    EXPECT_EXIT(
        {
            set_fatal_error_display(&show_in_box);
            fatal_error("No colour file");
        },
        ::testing::ExitedWithCode(1),
        AllOf(HasSubstr("[box] No colour file\n"), Not(HasSubstr("System Error"))));
    EXPECT_EQ(dir_.read("tnc.log"), "14-Jun-24 00:15 System Error: No colour file\r\n");
}

TEST_F(FatalTest, ExitWithMessagePrintsOnStandardOutput) {
    const std::string captured = dir_.file("stdout");
    EXPECT_EXIT(
        {
            test_support::redirect_stdout_to(captured);
            fatal_exit_with_message("Out of Memory");
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_EQ(dir_.read("stdout"), "Out of Memory\n");
}

}  // namespace
}  // namespace korvax
