/*
 * Tests the cooperative Scheduler. Tasks made with createthread run one at a time, in creation
 * order, each on its own stack. yieldtask, wait_for_event, getkey and delayms hand control to the
 * next task while the runtime pumps window messages, and run() returns once every task has ended.
 * The cases cover foreground handoff when a task ends, the keyboard queue, sleeping until
 * deadlines, quit, the task shortcuts, the Select Task list, stack size and the guard page. The
 * fixture's ManualClock starts at 1000 ms, so the times the tests see are exact.
 */
#include "runtime/scheduler.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/runtime.h"

namespace korvax {
namespace {

// Builds the per-task data handed to createthread; only kind and channel are set.
std::unique_ptr<GData> data_for(TaskKind kind, int channel) {
    auto data = std::make_unique<GData>();
    data->kind = kind;
    data->channel = channel;
    return data;
}

class SchedulerTest : public ::testing::Test {
  protected:
    // Declared in this order because members are initialised in declaration order and each
    // constructor receives the member above it.
    platform::ManualClock clock{1000};
    platform::Runtime runtime{clock};
    Scheduler scheduler{runtime};
    std::vector<std::string> trace;

    void add(std::string_view name, std::function<void()> entry) {
        // createthread is expected to return 1 for a task that was made; every task added here is
        // a terminal on channel 0.
        ASSERT_EQ(1, scheduler.createthread(std::move(entry), data_for(TaskKind::kTerminal, 0),
                                            name, 6144));
    }
    // A task that records its name and turn at each of `turns` yields.
    void add_looping(const std::string& name, int turns) {
        // name and turns are captured by value because the body runs inside run(), after
        // add_looping has returned.
        add(name, [this, name, turns] {
            for (int i = 0; i < turns; ++i) {
                trace.push_back(name + std::to_string(i));
                yieldtask();
            }
        });
    }
};

TEST_F(SchedulerTest, TasksTakeTurnsInCreationOrderStartingWithTheHead) {
    add_looping("A", 3);
    add_looping("B", 3);
    add_looping("C", 3);
    scheduler.run();
    EXPECT_EQ(trace,
              (std::vector<std::string>{"A0", "B0", "C0", "A1", "B1", "C1", "A2", "B2", "C2"}));
    // run() returns only after every task has ended.
    EXPECT_EQ(scheduler.task_count(), 0u);
}

TEST_F(SchedulerTest, AfterATaskEndsSchedulingStartsAgainFromTheHead) {
    add_looping("A", 4);
    add("B", [this] {
        trace.push_back("B0");
        yieldtask();
        trace.push_back("B-end");
    });
    add_looping("C", 4);
    scheduler.run();
    // B ends in its second turn: the head runs next, not C, whose turn it would have been.
    EXPECT_EQ(trace, (std::vector<std::string>{"A0", "B0", "C0", "A1", "B-end", "A2", "C1", "A3",
                                               "C2", "C3"}));
}

TEST_F(SchedulerTest, ASingleTaskKeepsRunningAndStillPumpsMessages) {
    int dispatched = 0;
    const platform::WindowHandle window = runtime.create_window(
        [&](platform::WindowHandle, std::uint32_t, std::uint64_t, std::int64_t) {
            ++dispatched;
            return std::int64_t{0};
        });
    std::vector<Task*> seen;
    // With one task, yieldtask comes straight back to it, yet each call still dispatches the
    // message posted just before, so the handler runs three times.
    add("only", [&] {
        for (int i = 0; i < 3; ++i) {
            runtime.post(platform::WindowMessage{window, platform::WM_USER, 0, 0});
            yieldtask();
            seen.push_back(scheduler.current());
        }
    });
    scheduler.run();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(seen[1], seen[2]);
    EXPECT_EQ(dispatched, 3);
}

TEST_F(SchedulerTest, EndedTaskIsReplacedInTheForegroundByTheTaskAfterIt) {
    std::vector<std::string> shown;
    scheduler.hooks().bring_to_front = [&](GData*, Task& task) {
        shown.emplace_back(task.name_view());
    };
    std::vector<std::string> foreground_seen;
    // Trace: first ends on its first turn, so second becomes foreground and is shown; second then
    // sees two tasks left and ends, so the unnamed task becomes foreground, sees one task left and
    // records fg.
    add("first", [] {});
    add("second", [&] {
        foreground_seen.push_back(scheduler.current()->foreground ? "fg" : "bg");
        while (scheduler.task_count() > 2) yieldtask();
    });
    add("", [&] {
        // Unnamed: made foreground when "second" ends, but never shown.
        while (scheduler.task_count() > 1) yieldtask();
        foreground_seen.push_back(scheduler.current()->foreground ? "fg" : "bg");
    });
    scheduler.run();
    EXPECT_EQ(shown, (std::vector<std::string>{"second"}));
    EXPECT_EQ(foreground_seen, (std::vector<std::string>{"fg", "fg"}));
}

TEST_F(SchedulerTest, WhenTheLastTaskEndsTheNamedHeadIsShown) {
    std::vector<std::string> shown;
    scheduler.hooks().bring_to_front = [&](GData*, Task& task) {
        shown.emplace_back(task.name_view());
    };
    // tail ends on its first turn while head still has yields to make; as tail was the last task,
    // head is shown, and head's own end shows nothing more.
    add("head", [&] {
        yieldtask();
        yieldtask();
    });
    add("tail", [] {});
    scheduler.run();
    EXPECT_EQ(shown, (std::vector<std::string>{"head"}));
}

TEST_F(SchedulerTest, UnnamedTasksRunButAreNotListed) {
    bool hidden_ran = false;
    std::vector<std::string> listed;
    add("X", [&] {
        // X lists during its first turn, when all three tasks are alive, so the unnamed one is
        // left out only because it has no name.
        for (Task* task : scheduler.named_tasks()) listed.emplace_back(task->name_view());
        yieldtask();
    });
    add("", [&] { hidden_ran = true; });
    add("Y", [] { yieldtask(); });
    scheduler.run();
    EXPECT_TRUE(hidden_ran);
    EXPECT_EQ(listed, (std::vector<std::string>{"X", "Y"}));
}

TEST_F(SchedulerTest, NamesAreCutTo31Characters) {
    std::string name;
    add(std::string(40, 'n'), [&] { name = scheduler.current()->name_view(); });
    scheduler.run();
    EXPECT_EQ(name, std::string(31, 'n'));
}

TEST_F(SchedulerTest, GetkeyPeeksOrWaitsForTheOldestKey) {
    std::vector<std::int32_t> got;
    // Trace: getkey(1) on the empty queue gives 0 at once; getkey(0) yields until the writer's
    // third yield is past and 65 arrives; getkey(1) then shows -59 without removing it, so
    // getkey(0) returns it again. Negative codes pass through unchanged.
    add("reader", [&] {
        got.push_back(getkey(1));  // empty queue
        got.push_back(getkey(0));  // waits for the writer
        got.push_back(getkey(1));  // peek leaves the key
        got.push_back(getkey(0));
    });
    add("writer", [&] {
        for (int i = 0; i < 3; ++i) yieldtask();
        putkey(65);
        putkey(-59);
    });
    scheduler.run();
    EXPECT_EQ(got, (std::vector<std::int32_t>{0, 65, -59, -59}));
}

TEST_F(SchedulerTest, KeyboardQueueKeeps1024CodesAndDropsTheNewestWhenFull) {
    // 1030 codes go in before any task runs; 1025 to 1030 are dropped, so the reader gets 1
    // through 1024 in order.
    for (int i = 1; i <= 1030; ++i) scheduler.putkey(i);
    EXPECT_EQ(scheduler.keys_waiting(), 1024u);
    std::vector<std::int32_t> got;
    add("reader", [&] {
        while (scheduler.keys_waiting() != 0) got.push_back(getkey(0));
    });
    scheduler.run();
    ASSERT_EQ(got.size(), 1024u);
    EXPECT_EQ(got.front(), 1);
    EXPECT_EQ(got.back(), 1024);
}

TEST_F(SchedulerTest, PollkeyReadsOnlyInTheForegroundAndCancelsSelectTask) {
    std::vector<std::int32_t> got;
    bool request_after_background_poll = false;
    bool request_after_foreground_poll = true;
    add("terminal", [&] {
        // The key and the select-task request are set before the polls; a background pollkey
        // leaves both, a foreground one reads 13 and clears the request, and a third finds the
        // queue empty.
        scheduler.putkey(13);
        scheduler.request_select_task();
        got.push_back(pollkey());  // not foreground: nothing read
        request_after_background_poll = scheduler.select_task_requested();
        scheduler.current()->foreground = true;
        got.push_back(pollkey());
        request_after_foreground_poll = scheduler.select_task_requested();
        got.push_back(pollkey());  // queue empty
    });
    scheduler.run();
    EXPECT_EQ(got, (std::vector<std::int32_t>{0, 13, 0}));
    EXPECT_TRUE(request_after_background_poll);
    EXPECT_FALSE(request_after_foreground_poll);
}

TEST_F(SchedulerTest, DelaymsWaitsAtLeastOneMoreMillisecondAndSleepsMeanwhile) {
    std::vector<std::uint64_t> returned_at;
    add("sleeper", [&] {
        // Trace from 1000 ms: delayms(0) returns at 1001, and delayms(30), started at 1001,
        // returns at 1032, one millisecond past each span.
        delayms(0);
        returned_at.push_back(clock.now_ms());
        delayms(30);
        returned_at.push_back(clock.now_ms());
    });
    add("other", [&] {
        while (!quit_requested() && returned_at.size() < 2) wait_for_event();
    });
    scheduler.run();
    EXPECT_EQ(returned_at, (std::vector<std::uint64_t>{1001, 1032}));
    // Each wait was one sleep up to its deadline, not a spin of the clock.
    EXPECT_LE(runtime.sleeps(), 4u);
}

// A long job (a coder between two lines) yields with work pending while the engine waits for
// its next timer: the job must run at full speed, not one step per timer, and once it is done
// the waiting tasks alone let the runtime sleep from deadline to deadline.
TEST_F(SchedulerTest, AYieldWithWorkPendingKeepsTheRuntimeAwakeAWaitLetsItSleep) {
    // Starts at UINT64_MAX so a coder that never reaches the end fails the check.
    std::uint64_t sleeps_during_job = UINT64_MAX;
    std::uint64_t clock_after_job = 0;
    add("coder", [&] {
        // Fifty yields with no sleep mean the job never waited for the engine's timer; the clock
        // still reading 1000 shows it finished before the first deadline at 2000.
        for (int line = 0; line < 50; ++line) yieldtask();
        sleeps_during_job = runtime.sleeps();
        clock_after_job = clock.now_ms();
    });
    add("engine", [&] {
        // The engine wakes at 2000, 3000 and 4000, three sleeps in all, which the check at the end
        // bounds at four.
        while (clock.now_ms() < 4000) {
            runtime.wake_at(clock.now_ms() + 1000);
            wait_for_event();
        }
    });
    scheduler.run();
    EXPECT_EQ(sleeps_during_job, 0u);
    EXPECT_EQ(clock_after_job, 1000u);
    EXPECT_EQ(clock.now_ms(), 4000u);
    EXPECT_LE(runtime.sleeps(), 4u);
}

TEST_F(SchedulerTest, QuitMessageSetsTheFlagUndispatchedAndTasksEndWithTheEngineLast) {
    std::vector<platform::WindowMessage> filtered;
    // Records every message the runtime passes to the filter; the last check shows WM_QUIT is
    // never among them.
    runtime.set_message_filter([&](const platform::WindowMessage& message) {
        filtered.push_back(message);
        return false;
    });
    std::vector<std::string> ended;
    auto service = [&](const std::string& name, int extra_turns) {
        // name and extra_turns are copied into the task body; ended is shared by reference with
        // the test.
        return [&, name, extra_turns] {
            while (!quit_requested()) yieldtask();
            for (int i = 0; i < extra_turns; ++i) yieldtask();  // a loop finishing its work
            ended.push_back(name);
        };
    };
    add("mailbox", service("mailbox", 3));
    add("terminal", [&] {
        // Posting quit with 7 makes 7 the runtime's exit code and sets the flag every loop here
        // polls, without the message being dispatched to a window.
        runtime.post_quit(7);
        while (!quit_requested()) yieldtask();
        ended.push_back("terminal");
    });
    add("", [&] {
        while (!(quit_requested() && scheduler.only_task_left())) yieldtask();
        ended.push_back("engine");
    });
    add("monitor", service("monitor", 1));
    scheduler.run();
    // terminal has no extra turns, monitor one and mailbox three, which gives the order before the
    // engine.
    EXPECT_EQ(ended, (std::vector<std::string>{"terminal", "monitor", "mailbox", "engine"}));
    EXPECT_TRUE(runtime.quit_seen());
    EXPECT_EQ(runtime.exit_code(), 7);
    for (const auto& message : filtered) EXPECT_NE(message.message, platform::WM_QUIT);
}

TEST_F(SchedulerTest, ShortcutsFollowTheRunningTask) {
    struct ChannelStub {};
    // static so the capture-less channel_of lambda can reach the array.
    static ChannelStub channels[4];
    scheduler.hooks().channel_of = [](const GData& data) -> Channel* {
        if (data.kind == TaskKind::kMonitor) return nullptr;
        return reinterpret_cast<Channel*>(&channels[data.channel]);
    };
    std::vector<std::pair<GData*, Channel*>> seen;
    for (int channel = 1; channel <= 2; ++channel) {
        auto data = data_for(TaskKind::kMailbox, channel);
        // pdata points at the same stub that channel_of returns, so PDATA and current_channel
        // agree.
        data->pdata = reinterpret_cast<PData*>(&channels[channel]);
        ASSERT_EQ(1, scheduler.createthread(
                         [&] {
                             for (int i = 0; i < 2; ++i) {
                                 seen.emplace_back(GDATA, current_channel);
                                 EXPECT_EQ(PDATA, reinterpret_cast<PData*>(current_channel));
                                 yieldtask();
                             }
                         },
                         std::move(data), "task", 6144));
    }
    ASSERT_EQ(1, scheduler.createthread([&] { seen.emplace_back(GDATA, current_channel); },
                                        data_for(TaskKind::kMonitor, 0), "monitor", 6144));
    scheduler.run();
    // Turns go task 1, task 2, monitor, task 1, task 2, so entries 0 and 3 come from the same task
    // and entry 2 is the monitor, whose channel is null.
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_NE(seen[0].first, seen[1].first);
    EXPECT_EQ(seen[0].first, seen[3].first);
    EXPECT_EQ(seen[0].second, reinterpret_cast<Channel*>(&channels[1]));
    EXPECT_EQ(seen[1].second, reinterpret_cast<Channel*>(&channels[2]));
    EXPECT_EQ(seen[2].second, nullptr);
}

TEST_F(SchedulerTest, SelectTaskListsNamedTasksAndEscapeChangesNothing) {
    std::vector<std::string> lines_seen;
    int selected_seen = -1;
    int answer = -1;
    // Only channel 2 has a connected callsign; the lines expected below show channel 1 as waiting
    // and channel 0 with empty parentheses.
    scheduler.hooks().connected_callsign = [](const GData& data) {
        return data.channel == 2 ? std::string("G4ABC-1") : std::string();
    };
    scheduler.hooks().choose_task = [&](const std::string& title,
                                        const std::vector<std::string>& lines, int selected) {
        EXPECT_EQ(title, " Select Task ");
        // The list is shown while the calling task holds the keyboard.
        EXPECT_EQ(scheduler.keyboard_holder(), scheduler.current());
        lines_seen = lines;
        selected_seen = selected;
        return answer;
    };
    std::vector<std::string> foreground_after;
    auto foreground_names = [&] {
        std::string names;
        for (Task* task : scheduler.named_tasks())
            if (task->foreground) names += std::string(task->name_view()) + ";";
        return names;
    };
    auto add_channel_task = [&](const char* name, int channel) {
        ASSERT_EQ(1, scheduler.createthread([] { yieldtask(); },
                                            data_for(TaskKind::kTerminal, channel), name, 6144));
    };
    add_channel_task(" PMS Port 1", 1);
    add_channel_task(" Terminal Driver Port 2", 2);
    add_channel_task(" Monitor Port 0", 0);
    add("", [&] {
        // Makes the second listed task foreground, which the list receives as its selected index
        // 1.
        scheduler.named_tasks()[1]->foreground = true;
        // -1 is the Escape answer: the foreground stays as it was, the keyboard is released and
        // the calling task is not made foreground.
        answer = -1;
        selecttask();
        foreground_after.push_back(foreground_names());
        EXPECT_EQ(scheduler.keyboard_holder(), nullptr);
        EXPECT_FALSE(scheduler.current()->foreground);
        // Answer 0 picks the first line, so PMS Port 1 becomes the only foreground task.
        answer = 0;
        selecttask();
        foreground_after.push_back(foreground_names());
    });
    scheduler.run();
    EXPECT_EQ(lines_seen, (std::vector<std::string>{"A - PMS Port 1(waiting) ",
                                                    "B - Terminal Driver Port 2(G4ABC-1) ",
                                                    "C - Monitor Port 0() "}));
    EXPECT_EQ(selected_seen, 1);
    EXPECT_EQ(foreground_after,
              (std::vector<std::string>{" Terminal Driver Port 2;", " PMS Port 1;"}));
}

TEST_F(SchedulerTest, WhileSelectTaskIsOpenTheOtherTasksRunAndOnlyTheListReadsKeys) {
    bool open = false;
    int front_turns_while_open = 0;
    std::vector<std::int32_t> front_got, list_got;
    // The list yields between reads, so the other tasks keep running while it is open.
    scheduler.hooks().choose_task = [&](const std::string&, const std::vector<std::string>&, int) {
        open = true;
        // Bounded, so that a list that stops the others fails here rather than hangs.
        for (int i = 0; i < 100 && list_got.empty(); ++i) {
            if (const std::int32_t key = scheduler.take_key()) list_got.push_back(key);
            yieldtask();
        }
        open = false;
        return -1;
    };
    bool done = false;
    add(" Terminal", [&] {
        scheduler.current()->foreground = true;
        while (!done) {
            if (open) ++front_turns_while_open;
            // The foreground page polls every turn, yet the check at the end expects it to get
            // nothing while the list is open.
            if (const std::int32_t key = scheduler.take_key()) front_got.push_back(key);
            yieldtask();
        }
    });
    // The sysop types once the list has been open for a few turns of the others.
    add("", [&] {
        int seen_open = 0;
        while (seen_open < 3 && !done) {
            if (open) ++seen_open;
            yieldtask();
        }
        // Typed after three turns with the list open, so the key arrives while both readers are
        // polling.
        scheduler.putkey('b');
    });
    add("", [&] {
        selecttask();
        // Ends the foreground loop once the list has closed.
        done = true;
    });
    scheduler.run();
    EXPECT_EQ(list_got, std::vector<std::int32_t>{'b'});
    EXPECT_TRUE(front_got.empty());
    EXPECT_GE(front_turns_while_open, 3);
}

TEST_F(SchedulerTest, KeysTypedOnAPageThatReadsNoneAreHandedOnNotKeptForTheNextReader) {
    std::vector<std::int32_t> handed_on;
    scheduler.hooks().unread_key = [&](std::int32_t key) { handed_on.push_back(key); };
    std::vector<std::int32_t> read_later;
    add(" Mailbox", [&] {
        // Trace: 'x' is read by getkey, 'a' and 'e' go to unread_key while the page reads nothing,
        // and 't' stays queued while a key_source is set, then take_key returns it.
        Task* self = scheduler.current();
        self->foreground = true;
        // Waiting in getkey() it looks for keys: none is taken from it.
        scheduler.putkey('x');
        read_later.push_back(getkey(0));
        wait_for_event();
        // Busy with a caller, it looks for none: they are handed on at its next turn.
        scheduler.putkey('a');
        scheduler.putkey('e');
        wait_for_event();
        EXPECT_EQ(scheduler.keys_waiting(), 0u);
        // A page that reads keys through its own source keeps what is typed for it.
        GDATA->key_source = [] { return std::int32_t{0}; };
        scheduler.putkey('t');
        wait_for_event();
        EXPECT_EQ(scheduler.keys_waiting(), 1u);
        GDATA->key_source = nullptr;
        read_later.push_back(scheduler.take_key());
    });
    scheduler.run();
    EXPECT_EQ(read_later, (std::vector<std::int32_t>{'x', 't'}));
    EXPECT_EQ(handed_on, (std::vector<std::int32_t>{'a', 'e'}));
}

TEST_F(SchedulerTest, EveryTaskHasAMebibyteOfStack) {
    bool finished = false;
    add("deep", [&] {
        // 900 KiB of locals, touched a page at a time and kept live across a yield to another
        // task, must fit in one task's stack.
        volatile char block[900 * 1024];
        for (std::size_t i = 0; i < sizeof block; i += 4096) block[i] = 1;
        yieldtask();
        finished = block[0] == 1;
    });
    // The neighbour makes the yield switch to another stack and back.
    add("neighbour", [] { yieldtask(); });
    scheduler.run();
    EXPECT_TRUE(finished);
}

// Deeper than any task stack; the depth comes from outside so the compiler cannot see an
// endless recursion.
volatile int g_overflow_depth = 1 << 20;

// Each level holds a 4096-byte frame and uses frame[0] after the call returns, so the recursion
// cannot become a loop; 1 << 20 levels would need about 4 GiB.
int recurse(int depth) {
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    if (depth >= g_overflow_depth) return frame[0];
    return recurse(depth + 1) + frame[0];
}

#if defined(__SANITIZE_ADDRESS__)
// Set when the build uses AddressSanitizer, detected through the GCC macro or Clang's
// __has_feature.
#define KORVAX_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVAX_TEST_ASAN 1
#endif
#endif

// Builds its own clock, runtime and scheduler so the overflow happens in the death-test child
// only.
void overflow_a_task_stack() {
    platform::ManualClock clock;
    platform::Runtime runtime(clock);
    Scheduler scheduler(runtime);
    scheduler.createthread([] { recurse(0); }, nullptr, "deep", 6144);
    scheduler.run();
}

TEST(SchedulerDeathTest, StackOverflowFaultsOnTheGuardPage) {
    // The threadsafe style re-runs the test binary for the child instead of forking the current
    // process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
#ifdef KORVAX_TEST_ASAN
    // Under AddressSanitizer the overflow is reported as stack-overflow on standard error;
    // otherwise the guard page raises SIGSEGV.
    EXPECT_DEATH(overflow_a_task_stack(), "stack-overflow");
#else
    EXPECT_EXIT(overflow_a_task_stack(), ::testing::KilledBySignal(SIGSEGV), "");
#endif
}

}  // namespace
}  // namespace korvax
