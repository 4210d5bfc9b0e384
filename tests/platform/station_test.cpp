/*
 * Checks how resolve_station_home picks the station directory: an explicit option first, then
 * KORVAX_HOME, then the current directory. It also checks station_path's joining and
 * SingleCopyGuard, which lets only one guard at a time hold a station directory. The first case
 * changes the process's current directory and environment and restores both before it ends.
 */
#include "platform/station.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "temp_dir.h"

namespace korvax::platform {
namespace {

using test_support::TempDir;

// Every result ends in a slash and is normalised, so "/env/./home/../home" becomes "/env/home/".
// An empty KORVAX_HOME falls through to the current directory, and a relative option is resolved
// against it.
TEST(StationHomeTest, OptionThenEnvironmentThenCurrentDirectory) {
    TempDir dir;
    const std::string saved_cwd = std::filesystem::current_path().string();
    std::filesystem::create_directories(dir.home() + "cwd");
    std::filesystem::current_path(dir.home() + "cwd");
    struct Case {
        std::optional<std::string> option;
        const char* environment;  // null: unset
        std::string expected;
    } cases[] = {
        {dir.home() + "opt", "/env/home", dir.home() + "opt/"},
        {std::nullopt, "/env/home/", "/env/home/"},
        {std::nullopt, "/env/./home/../home", "/env/home/"},
        {std::nullopt, "", dir.home() + "cwd/"},
        {std::nullopt, nullptr, dir.home() + "cwd/"},
        {std::string("rel"), nullptr, dir.home() + "cwd/rel/"},
    };
    for (const Case& c : cases) {
        if (c.environment)
            setenv("KORVAX_HOME", c.environment, 1);
        else
            unsetenv("KORVAX_HOME");
        EXPECT_EQ(resolve_station_home(c.option), std::filesystem::path(c.expected).string())
            << (c.option ? *c.option : "(no option)");
    }
    unsetenv("KORVAX_HOME");
    std::filesystem::current_path(saved_cwd);
    EXPECT_EQ(station_path("/st/", "pms/pms.idx"), "/st/pms/pms.idx");
}

// While `first` lives, a second guard on the same directory reports kAlreadyRunning, but a guard
// on another directory is unaffected. Once the block destroys the guards the directory can be
// acquired again, and a directory that does not exist gives kFailed.
TEST(SingleCopyGuardTest, SecondCopyOnTheSameStationIsRefusedUntilTheFirstEnds) {
    TempDir dir;
    TempDir other;
    {
        SingleCopyGuard first(dir.home());
        EXPECT_EQ(first.result(), SingleCopyGuard::Result::kAcquired);
        SingleCopyGuard second(dir.home());
        EXPECT_EQ(second.result(), SingleCopyGuard::Result::kAlreadyRunning);
        SingleCopyGuard elsewhere(other.home());
        EXPECT_EQ(elsewhere.result(), SingleCopyGuard::Result::kAcquired);
    }
    SingleCopyGuard after(dir.home());
    EXPECT_EQ(after.result(), SingleCopyGuard::Result::kAcquired);
    SingleCopyGuard missing(dir.home() + "no/such/dir/");
    EXPECT_EQ(missing.result(), SingleCopyGuard::Result::kFailed);
}

}  // namespace
}  // namespace korvax::platform
