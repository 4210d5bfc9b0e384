/*
 * Drives Runtime's message loop with a ManualClock, whose time moves only when a test advances it,
 * so timer deadlines and sleeps can be checked to the millisecond. The tests that need real
 * sleeps, pipe wake-ups and signals use SystemClock instead. The fixture's window appends every
 * message dispatched to it to `received`, so delivery is checked by inspecting that vector after
 * pump(). take_activity before end_round marks the round idle, and an idle end_round sleeps to the
 * earliest deadline.
 */
#include "platform/runtime.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <vector>

namespace korvax::platform {
namespace {

class RuntimeTest : public ::testing::Test {
  protected:
    ManualClock clock{0};
    Runtime runtime{clock};
    std::vector<WindowMessage> received;

    // Each message dispatched to the window is recorded, and the procedure returns 0 for each of
    // them.
    WindowHandle recording_window() {
        return runtime.create_window([this](WindowHandle window, std::uint32_t message,
                                            std::uint64_t wparam, std::int64_t lparam) {
            received.push_back(WindowMessage{window, message, wparam, lparam});
            return std::int64_t{0};
        });
    }
};

// The steps trace a 55 ms timer with cumulative message counts: one message at 55, a second at
// 110. The jump to 2000 adds only one message rather than one per missed interval. The next one
// comes at 2055, so the timer's next deadline counts from when it fired.
TEST_F(RuntimeTest, TimerFiresOncePerIntervalAndOnceAfterFallingBehind) {
    const WindowHandle window = recording_window();
    runtime.set_timer(window, 7, 55);
    struct Step {
        std::uint64_t advance_to;
        std::size_t timer_messages;
    } steps[] = {{54, 0}, {55, 1}, {109, 1}, {110, 2}, {2000, 3}, {2054, 3}, {2055, 4}};
    for (const Step& step : steps) {
        clock.advance_to(step.advance_to);
        runtime.pump();
        EXPECT_EQ(received.size(), step.timer_messages) << "at " << step.advance_to;
    }
    // Every recorded message is WM_TIMER carrying the timer id 7 in wparam.
    for (const auto& message : received) {
        EXPECT_EQ(message.message, WM_TIMER);
        EXPECT_EQ(message.wparam, 7u);
    }
}

TEST_F(RuntimeTest, TimerCallbackRunsInsteadOfTheWindowAndKilledTimerIsSilent) {
    const WindowHandle window = recording_window();
    int ticks = 0;
    // A timer on window 0 with a callback runs the callback with its id instead of posting to a
    // window, so `ticks` grows by 1 per firing.
    runtime.set_timer(0, 1, 55, [&](WindowHandle, std::uint32_t id) { ticks += id; });
    runtime.set_timer(window, 2, 55);
    clock.advance_to(55);
    runtime.pump();
    EXPECT_EQ(ticks, 1);
    EXPECT_EQ(received.size(), 1u);
    // A timer killed while its message waits is not delivered.
    clock.advance_to(110);
    // Both timers fell due at 110; the filter kills them during that pump, and `ticks` and
    // `received` staying unchanged show that neither ran.
    runtime.set_message_filter([&](const WindowMessage&) {
        runtime.kill_timer(window, 2);
        runtime.kill_timer(0, 1);
        return false;
    });
    runtime.pump();
    EXPECT_EQ(ticks, 1);
    EXPECT_EQ(received.size(), 1u);
}

// Messages are posted on both sides of the quit. pump returns false at the quit, having dispatched
// only the earlier message; the later one stays queued for the next pump, which returns true. The
// thread handler never sees the quit, and exit_code is the value given to post_quit.
TEST_F(RuntimeTest, QuitEndsThePumpingAtOnceAndIsNotDispatched) {
    const WindowHandle window = recording_window();
    std::vector<std::uint32_t> thread_messages;
    runtime.set_thread_message_handler(
        [&](const WindowMessage& message) { thread_messages.push_back(message.message); });
    runtime.post(WindowMessage{window, WM_USER, 1, 0});
    runtime.post_quit(3);
    runtime.post(WindowMessage{window, WM_USER, 2, 0});
    EXPECT_FALSE(runtime.pump());
    EXPECT_TRUE(runtime.quit_seen());
    EXPECT_EQ(runtime.exit_code(), 3);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_TRUE(thread_messages.empty());
    EXPECT_TRUE(runtime.pump());
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[1].wparam, 2u);
}

// Both the message to the destroyed window and the one to handle 12345, which was never created,
// are dropped without ending the pump. window_word of the destroyed window reads 0.
TEST_F(RuntimeTest, MessagesToDestroyedWindowsAreDropped) {
    const WindowHandle window = recording_window();
    runtime.post(WindowMessage{window, WM_USER, 1, 0});
    runtime.destroy_window(window);
    runtime.post(WindowMessage{12345, WM_USER, 1, 0});
    EXPECT_TRUE(runtime.pump());
    EXPECT_TRUE(received.empty());
    EXPECT_EQ(runtime.window_word(window, 0), 0);
}

// With a ManualClock an idle sleep moves the clock, so the first round goes from 0 to 55 and
// counts one sleep. note_activity makes the second round busy, so it returns without sleeping
// despite wake_at(70).
TEST_F(RuntimeTest, IdleRoundSleepsToTheNextDeadlineAndBusyRoundDoesNot) {
    runtime.set_timer(0, 1, 55, [](WindowHandle, std::uint32_t) {});
    take_activity();
    runtime.end_round();
    EXPECT_EQ(clock.now_ms(), 55u);
    EXPECT_EQ(runtime.sleeps(), 1u);

    runtime.wake_at(70);
    note_activity();
    runtime.end_round();
    EXPECT_EQ(clock.now_ms(), 55u);
    EXPECT_EQ(runtime.sleeps(), 1u);

    runtime.pump();  // the timer now falls due at 110
    take_activity();
    runtime.wake_at(70);  // a wake-up request earlier than the timer wins
    runtime.end_round();
    EXPECT_EQ(clock.now_ms(), 70u);
}

TEST(RuntimeRealTimeTest, IdleRoundSleepsUntilTheTimerWithoutSpinning) {
    SystemClock clock;
    Runtime runtime(clock);
    // Timed from before the timer is set: however long the machine takes to reach end_round(),
    // the round cannot end before the timer's 60 ms are up.
    const auto start = std::chrono::steady_clock::now();
    // CPU time is measured alongside wall time: CLOCKS_PER_SEC / 100 is 10 ms of CPU. A loop
    // polling the clock for the whole 60 ms wait would exceed that.
    const auto cpu_before = std::clock();
    runtime.set_timer(0, 1, 60, [](WindowHandle, std::uint32_t) {});
    take_activity();
    runtime.end_round();
    const auto waited = std::chrono::steady_clock::now() - start;
    const auto cpu_used = std::clock() - cpu_before;
    EXPECT_GE(waited, std::chrono::milliseconds(55));  // the clock counts whole ms
    EXPECT_LT(waited, std::chrono::seconds(5));
    EXPECT_LT(cpu_used, CLOCKS_PER_SEC / 100);
}

// A pipe with one byte already written makes fds[0] readable before the round starts. The callback
// reads that byte, and take_activity returning true afterwards shows that the descriptor's
// callback counts as activity.
TEST(RuntimeRealTimeTest, ReadyDescriptorEndsTheSleepAndItsCallbackRuns) {
    SystemClock clock;
    Runtime runtime(clock);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    int calls = 0;
    runtime.watch(fds[0], POLLIN, [&](int fd, short) {
        char c;
        EXPECT_EQ(read(fd, &c, 1), 1);
        ++calls;
    });
    take_activity();
    runtime.end_round();  // nothing else is due: only the descriptor can end this sleep
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(take_activity());
    // The descriptor is unwatched before both ends are closed, so the runtime no longer holds a
    // number that is about to be closed.
    runtime.unwatch(fds[0]);
    close(fds[0]);
    close(fds[1]);
}

// Each signal gets a fresh Runtime that installs its handlers. The raised signal ends the idle
// round, and the following pump stops at the posted quit with exit code 0.
TEST(RuntimeRealTimeTest, TerminationSignalPostsTheQuitMessage) {
    for (int signal_number : {SIGINT, SIGTERM}) {
        SystemClock clock;
        Runtime runtime(clock);
        runtime.handle_termination_signals();
        raise(signal_number);
        take_activity();
        runtime.end_round();
        EXPECT_FALSE(runtime.pump()) << signal_number;
        EXPECT_TRUE(runtime.quit_seen());
        EXPECT_EQ(runtime.exit_code(), 0);
    }
}

TEST_F(RuntimeTest, KeyCodesGoToTheThreadHandler) {
    std::vector<std::int32_t> keys;
    runtime.set_thread_message_handler([&](const WindowMessage& message) {
        if (message.message == kKeyCodeMessage)
            keys.push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(message.wparam)));
    });
    runtime.post_key(13);
    runtime.post_key(-84);
    runtime.pump();
    EXPECT_EQ(keys, (std::vector<std::int32_t>{13, -84}));
}

}  // namespace
}  // namespace korvax::platform
