/*
 * Drives the locator calculator the way a user would. Keys are queued first; then the calculator
 * runs as one scheduled thread beside a watcher thread that polls the screen text. Once an
 * expected string appears, or after a bounded number of polls, the watcher queues Escape twice so
 * the calculator ends and `scheduler.run` returns. The fixture resets the shared screen before and
 * after each test, so text left by one test can never satisfy another's search.
 */
#include "tools/locator_boxes.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "console/screen.h"
#include "platform/clock.h"
#include "platform/runtime.h"
#include "runtime/scheduler.h"
#include "screen_text.h"

namespace korvax::tools {
namespace {

using test_support::screen_text;

// The members are declared in dependency order: the runtime is built on the clock and the
// scheduler on the runtime, so reordering them would construct one from an unbuilt member.
class LocatorBoxesTest : public ::testing::Test {
  protected:
    LocatorBoxesTest() { screen() = Screen{}; }
    ~LocatorBoxesTest() override { screen() = Screen{}; }

    // Runs the calculator with `keys`; `until` is looked for on the screen, then Escape twice.
    std::string run_with(const std::vector<std::int32_t>& keys, const std::string& until) {
        // All keys are queued before either thread starts, so the calculator reads them in exactly
        // the listed order.
        for (std::int32_t key : keys) scheduler.putkey(key);
        std::string seen;
        scheduler.createthread([] { run_locator_calculator(); }, std::make_unique<GData>(),
                               "calculator");
        scheduler.createthread(
            [&] {
                // At most 500 yields. If `until` never shows, the Escapes are still queued so the
                // run ends, and `seen` holds the last screen for the failure message.
                for (int i = 0; i < 500 && seen.find(until) == std::string::npos; ++i) {
                    yieldtask();
                    seen = screen_text();
                }
                scheduler.putkey(27);
                scheduler.putkey(27);
            },
            std::make_unique<GData>(), "watcher");
        scheduler.run();
        return seen;
    }

    platform::ManualClock clock{1000};
    platform::Runtime runtime{clock};
    Scheduler scheduler{runtime};
};

TEST_F(LocatorBoxesTest, DistanceBetweenTwoDefaultLocators) {
    const std::string seen = run_with({-80, -80, 13, 13, 13}, "deg");
    EXPECT_NE(seen.find("Distance between locators"), std::string::npos) << seen;
    EXPECT_NE(seen.find("    0.00 km"), std::string::npos) << seen;
    EXPECT_NE(seen.find("    0.00 ml"), std::string::npos) << seen;
    EXPECT_NE(seen.find(" 90.00 deg"), std::string::npos) << seen;
    // This is read after `run` returns, from the live screen rather than `seen`, to show that the
    // two Escapes closed every box.
    EXPECT_EQ(screen_text().find("Locator"), std::string::npos);  // every box closed
}

TEST_F(LocatorBoxesTest, TypingReplacesTheDefaultLocatorAndLowerCaseIsTakenAsUpper) {
    // The field starts with "JJ00AA" selected: what is typed replaces it.
    std::vector<std::int32_t> keys = {-80, 13};
    for (char c : std::string("io91wm")) keys.push_back(c);
    keys.push_back(13);
    const std::string seen = run_with(keys, "North");
    EXPECT_NE(seen.find("Longitude    0 deg 10 min West"), std::string::npos) << seen;
    EXPECT_NE(seen.find("Latitude    51 deg 30 min North"), std::string::npos) << seen;
    EXPECT_NE(seen.find("IO91WM"), std::string::npos) << seen;
    // The old text must be gone, which shows the typed letters replaced the selected default
    // rather than being appended to it.
    EXPECT_EQ(seen.find("JJ00AA"), std::string::npos) << seen;
}

TEST_F(LocatorBoxesTest, ARefusedLocatorSaysWhyAndIsTypedAgain) {
    // Distance between locators: "IO91YM" as locator 1 is refused; typed again over the
    // selected field, the calculation goes on.
    std::vector<std::int32_t> keys = {-80, -80, 13};
    for (char c : std::string("IO91YM")) keys.push_back(c);
    keys.push_back(13);
    keys.push_back(13);
    const std::string refused = run_with(keys, "A to X");
    EXPECT_NE(refused.find("Locator 1 refused:"), std::string::npos) << refused;
    EXPECT_NE(refused.find("characters 5 and 6 must be letters A to X"), std::string::npos)
        << refused;

    // The second run replays the refused sequence and then types the corrected locator. The screen
    // is not reset between runs, so "refused" being absent means the refusal box was closed before
    // the result showed.
    keys.insert(keys.end(), {'I', 'O', '9', '1', 'W', 'M', 13, 13});
    const std::string seen = run_with(keys, "deg");
    EXPECT_EQ(seen.find("refused"), std::string::npos) << seen;
    EXPECT_NE(seen.find("km"), std::string::npos) << seen;
}

}  // namespace
}  // namespace korvax::tools
