/*
 * Tests the log. log_stamp turns a time into a "DD-Mon-YY HH:MM " stamp of local time less the
 * summer hours. logprintf formats its arguments printf-style, stamps them with the configured
 * clock and appends the result to tnc.log in the home directory. A disabled or unopenable log
 * writes nothing.
 */
#include "runtime/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/clock.h"
#include "temp_dir.h"

namespace korvax {
namespace {

using test_support::TempDir;

// Builds the time from UTC fields with timegm, so the cases do not depend on the time zone.
std::time_t utc(int year, int month, int day, int hour, int minute) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    return ::timegm(&t);
}

class LogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Local time is UTC here, so the stamps below do not depend on the machine.
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    void TearDown() override { configure_log(LogSettings{}); }
};

TEST_F(LogTest, StampIsLocalTimeLessSummerHours) {
    struct Case {
        std::time_t now;
        int bst_hours;
        const char* expected;
    };
    // Taking hours off just after midnight crosses into the previous day, month or year: 1 March
    // 2024 becomes 29-Feb-24 because 2024 is a leap year, and two hours off 01:59 gives 23:59 the
    // day before.
    const Case cases[] = {
        {utc(2024, 3, 15, 12, 34), 0, "15-Mar-24 12:34 "},
        {utc(2024, 6, 2, 0, 30), 1, "01-Jun-24 23:30 "},
        {utc(2024, 3, 1, 0, 30), 1, "29-Feb-24 23:30 "},
        {utc(2025, 1, 1, 0, 30), 1, "31-Dec-24 23:30 "},
        {utc(2000, 1, 1, 0, 5), 0, "01-Jan-00 00:05 "},
        {utc(2024, 10, 9, 1, 59), 2, "08-Oct-24 23:59 "},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(log_stamp(c.now, c.bst_hours), c.expected) << c.expected;
    }
}

TEST_F(LogTest, EntriesAreAppendedInOrderAfterWhatIsThere) {
    TempDir dir;
    dir.write("tnc.log", "01-Jun-24 22:00 earlier\r\n");
    platform::ManualClock clock(0, utc(2024, 6, 2, 0, 30));
    configure_log({dir.home(), true, 1, &clock});

    logprintf("Connected to %s on port %d\r\n", "G4ABC", 2);
    // 61 s later the clock reads 00:31:30 UTC, which with one summer hour stamps as 23:31.
    clock.advance_by(61'000);
    logprintf("Disconnected\r\n");

    EXPECT_EQ(dir.read("tnc.log"),
              "01-Jun-24 22:00 earlier\r\n"
              "01-Jun-24 23:30 Connected to G4ABC on port 2\r\n"
              "01-Jun-24 23:31 Disconnected\r\n");
}

TEST_F(LogTest, FirstEntryCreatesTheFile) {
    TempDir dir;
    platform::ManualClock clock(0, utc(2024, 3, 15, 12, 34));
    configure_log({dir.home(), true, 0, &clock});
    logprintf("Started\r\n");
    EXPECT_EQ(dir.read("tnc.log"), "15-Mar-24 12:34 Started\r\n");
}

TEST_F(LogTest, DisabledLogCreatesNoFile) {
    TempDir dir;
    configure_log({dir.home(), false, 0, nullptr});
    logprintf("Started\r\n");
    EXPECT_FALSE(dir.exists("tnc.log"));
}

TEST_F(LogTest, UnwritableLogIsSkipped) {
    TempDir dir;
    configure_log({dir.home() + "absent/", true, 0, nullptr});
    logprintf("Started\r\n");
    // The log directory does not exist, so opening fails and nothing at all appears in the home
    // directory.
    EXPECT_TRUE(dir.names().empty());
}

}  // namespace
}  // namespace korvax
