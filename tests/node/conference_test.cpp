/*
 * Tests the conference service two ways. ConferenceTest runs each participant as a scheduler task
 * over an in-memory link on a manual clock, and a script task types for the callers and waits for
 * what they are sent. The table test and the slot test drive a Conference directly through join(),
 * take_byte() and deliver(), with no scheduler. In the task tests, enter() must set up a slot's
 * link before any helper reads links[slot]. run() returns only when the scheduler does, so checks
 * placed after run() see the final state.
 */
#include "node/conference.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "fake_service_link.h"
#include "platform/activity.h"
#include "platform/clock.h"
#include "platform/runtime.h"
#include "pms/session_io.h"
#include "runtime/scheduler.h"
#include "temp_dir.h"

namespace korvax::node {
namespace {

using test::FakeServiceLink;

// Participants run as node pair tasks on simulated time; a script task plays the callers. When
// the script ends every link still up goes down, so all tasks end.
class ConferenceTest : public ::testing::Test {
  protected:
    // Both files go into the directory before any test body runs. conf.ct is the greeting a caller
    // expects on entry, and conf.hlp is the /? answer; the tests expect their CR LF and LF endings
    // to reach callers as one CR.
    ConferenceTest() {
        dir.write("conf.ct", "Welcome to the conference\r\n");
        dir.write("conf.hlp", "Commands start with /\n");
    }

    // Starts node pair `slot`'s caller in the conference (from the script or before run()).
    void enter(int slot, std::string call) {
        // Each entry gets a fresh link, so a slot reused after its caller left starts empty,
        // connected and with full space. Tests wait for ended[slot] before entering a slot again,
        // because the old task holds a raw pointer into the link this replaces.
        links[slot] = std::make_unique<FakeServiceLink>();
        // Reset so that a wait on ended[slot] waits for this entry's task and not an earlier one.
        ended[slot] = false;
        // The task keeps this raw pointer; the unique_ptr in links keeps the link alive until the
        // slot is entered again or the fixture is destroyed.
        FakeServiceLink* link = links[slot].get();
        createthread(
            [this, slot, call, link] {
                // The callback gathers what run() hands back for the caller's own typed bytes; the
                // first test expects this to be exactly what he typed.
                conference.run(*link, slot, call,
                               [this, slot](std::string_view bytes) { echoes[slot] += bytes; });
                // Set only once conference.run() has returned, followed by note_activity() as
                // every change a waiter checks is in FakeServiceLink.
                ended[slot] = true;
                platform::note_activity();
            },
            std::make_unique<GData>(), "node", 6144);
    }

    // The script runs as a task of its own. Dropping every link afterwards makes each remaining
    // conference task see its link down and finish, so the scheduler can run out of tasks. Slots
    // never entered hold null and are skipped.
    void run(const std::function<void()>& script) {
        createthread(
            [this, script] {
                script();
                for (auto& link : links)
                    if (link) link->drop();
            },
            std::make_unique<GData>(), "callers", 6144);
        scheduler.run();
    }

    // Waits, as a caller, until `slot` has been sent `text` after what was matched before.
    bool wait_for(int slot, std::string_view text) {
        FakeServiceLink& link = *links[slot];
        return pms::SessionIo::wait_until(
            [&] {
                // The search starts at link.seen, so text matched by an earlier wait cannot match
                // again. If "Welcome to the conference\r" sits at offset 0, seen becomes 26 and
                // the next wait looks only after it.
                const std::size_t at = link.output.find(text, link.seen);
                if (at == std::string::npos) return false;
                // seen moves to the end of the match and not to the end of the output, so text
                // sent after the match can still satisfy a later wait.
                link.seen = at + text.size();
                return true;
            },
            60'000);
    }
    // Same bound as wait_for(), for conditions that are not text on a link, such as ended[slot] or
    // pending().
    bool wait_until(const std::function<bool()>& done) {
        return pms::SessionIo::wait_until(done, 60'000);
    }

    std::string& output(int slot) { return links[slot]->output; }

    // Members are initialised in declaration order: dir must come before conference, which takes
    // dir.home(), and clock before runtime before scheduler.
    test_support::TempDir dir;
    platform::ManualClock clock{1000};
    platform::Runtime runtime{clock};
    Scheduler scheduler{runtime};
    Conference conference{dir.home()};
    // Twelve entries give room beyond the conference's slots, so a pair with no slot, such as 10,
    // can still be entered and watched.
    std::array<std::unique_ptr<FakeServiceLink>, 12> links;
    std::array<std::string, 12> echoes;
    // Value-initialised, so every slot starts as not ended.
    std::array<bool, 12> ended{};
};

TEST_F(ConferenceTest, CallersTalkAndLeaveByByeOrByDropping) {
    enter(0, "G4AAA");
    enter(1, "G4BBB");
    // All four enter before run(), so their tasks start together; caller 0 is expected to see the
    // later two log on in entry order.
    enter(2, "M0CCC");
    enter(10, "G4TEN");
    run([this] {
        EXPECT_TRUE(wait_for(0, "Welcome to the conference\r"));
        EXPECT_TRUE(wait_for(0, "G4BBB  : Logged on\rM0CCC  : Logged on\r"));
        EXPECT_TRUE(wait_for(1, "M0CCC  : Logged on\r"));
        // Node pair 10 has no slot: told so, and back to the node at once.
        EXPECT_TRUE(wait_until([this] { return ended[10]; }));
        // The whole output is the no-room text, with no greeting, so that caller never joined.
        EXPECT_EQ(output(10), Conference::kNoRoom);

        links[0]->type("Hello all\r\n");
        EXPECT_TRUE(wait_for(1, "G4AAA  > Hello all\r"));
        EXPECT_TRUE(wait_for(2, "G4AAA  > Hello all\r"));
        // The typist's CR LF comes back to him unchanged through the echo callback, while the
        // others get one CR-ended line.
        EXPECT_EQ(echoes[0], "Hello all\r\n");

        links[1]->type("/bye\r");
        EXPECT_TRUE(wait_until([this] { return ended[1]; }));
        EXPECT_TRUE(wait_for(0, "G4BBB  : Logged off\r"));
        EXPECT_TRUE(wait_for(2, "G4BBB  : Logged off\r"));
        // An empty callsign shows the slot was freed as soon as the caller left.
        EXPECT_EQ(conference.callsign(1), "");

        // Gone without /BYE.
        links[2]->drop();
        EXPECT_TRUE(wait_for(0, "M0CCC  : Logged off\r"));
        EXPECT_TRUE(wait_until([this] { return ended[2]; }));

        // Two lines in one burst: the first goes to nobody, as G4AAA is alone, and /WHO then lists
        // only him.
        links[0]->type("Anyone?\r/WHO\r");
        EXPECT_TRUE(wait_for(0, "User G4AAA  on channel 0\r"));
    });
    // Alone or not, the sender never gets his own lines.
    EXPECT_EQ(output(0).find("G4AAA  >"), std::string::npos);
    // After run() every link is down, so slot 0 has been freed as well.
    EXPECT_EQ(conference.callsign(0), "");
}

// A caller whose link takes nothing keeps the first 50 lines; the rest are dropped and counted,
// and the count reaches him once, in the place of the lost lines.
TEST_F(ConferenceTest, ACallerWithoutACallsignIsToldAndNeverJoins) {
    run([this] {
        enter(0, "G4AAA");
        ASSERT_TRUE(wait_for(0, "Welcome to the conference\r"));
        // An empty callsign is refused, and the test expects the task to end without any greeting.
        enter(1, "");
        ASSERT_TRUE(wait_until([this] { return ended[1]; }));
        EXPECT_EQ(output(1), "Sorry, your callsign is not valid here\r");
        EXPECT_TRUE(conference.callsign(1).empty());
        // Slot 0 must not hear a logon for the refused caller.
        EXPECT_EQ(output(0).find("Logged on"), std::string::npos) << output(0);
    });
}

TEST_F(ConferenceTest, StalledCallerKeepsFiftyLinesAndLearnsHowManyWereLost) {
    enter(0, "G4AAA");
    enter(1, "G4BBB");
    run([this] {
        EXPECT_TRUE(wait_for(0, "G4BBB  : Logged on\r"));
        // room() now reports 0 while connected, so the conference holds slot 1's lines instead of
        // writing them.
        links[1]->set_space(0);
        std::string typed;
        // 55 lines; with 50 kept, five are counted as lost.
        for (int i = 1; i <= 55; ++i) typed += "line " + std::to_string(i) + "\r";
        links[0]->type(typed);
        // peek() below zero means the typist's input has been read to its end.
        EXPECT_TRUE(wait_until([this] { return links[0]->peek() < 0; }));
        EXPECT_EQ(conference.pending(1), Conference::kPendingMax);
        // Nothing reaches the stalled link while it has no room.
        EXPECT_EQ(output(1).find("line"), std::string::npos);

        links[1]->set_space(4096);
        // Once there is room, the kept lines and then the loss count arrive.
        EXPECT_TRUE(wait_for(1, "*** 5 lines lost\r"));
        links[0]->type("after\r");
        EXPECT_TRUE(wait_for(1, "G4AAA  > after\r"));
    });
    // 50 kept lines, then the count in the place of the five lost ones, then the line typed
    // afterwards.
    std::string expected;
    for (int i = 1; i <= 50; ++i) expected += "G4AAA  > line " + std::to_string(i) + "\r";
    expected += "*** 5 lines lost\rG4AAA  > after\r";
    // The search skips the greeting and logon notices that come before the first relayed line.
    const std::size_t from = output(1).find("G4AAA  > line 1\r");
    ASSERT_NE(from, std::string::npos);
    EXPECT_EQ(output(1).substr(from, expected.size()), expected);
}

TEST_F(ConferenceTest, FreedSlotsLeftoverLinesNeverReachTheNextCaller) {
    enter(0, "G4AAA");
    enter(1, "G4BBB");
    run([this] {
        EXPECT_TRUE(wait_for(0, "G4BBB  : Logged on\r"));
        links[1]->set_space(0);
        links[0]->type("secret\r");
        // One line is held for the stalled slot when it is freed.
        EXPECT_TRUE(wait_until([this] { return conference.pending(1) == 1; }));
        links[1]->drop();
        EXPECT_TRUE(wait_for(0, "G4BBB  : Logged off\r"));
        EXPECT_TRUE(wait_until([this] { return ended[1]; }));

        // ended[1] is already true, so replacing slot 1's link here is safe for the old task.
        enter(1, "M0NEW");
        EXPECT_TRUE(wait_for(0, "M0NEW  : Logged on\r"));
        links[0]->type("fresh\r");
        EXPECT_TRUE(wait_for(1, "G4AAA  > fresh\r"));
    });
    // The held line belonged to the freed slot and must not reach the new caller.
    EXPECT_EQ(output(1).find("secret"), std::string::npos);
}

// After /BYE the caller's last output may take its time, but a link that drops ends the wait.
TEST_F(ConferenceTest, LeavingWaitsForOutputUntilTheLinkDrops) {
    enter(0, "G4AAA");
    enter(1, "G4BBB");
    run([this] {
        EXPECT_TRUE(wait_for(0, "G4BBB  : Logged on\r"));
        const std::uint64_t start = clock.now_ms();
        // output_drained() now reports false, so after /BYE the conference keeps waiting for
        // output to leave.
        links[1]->drained = false;
        links[1]->type("/BYE\r");
        // Ten seconds of clock time in which the caller is expected to keep his slot.
        delayms(10'000);
        EXPECT_EQ(conference.callsign(1), "G4BBB");
        links[1]->drop();
        EXPECT_TRUE(wait_for(0, "G4BBB  : Logged off\r"));
        EXPECT_TRUE(wait_until([this] { return ended[1]; }));
        // The whole wait ended sooner than kDrainWaitMs, so the drop ended it and not the time
        // limit.
        EXPECT_LT(clock.now_ms() - start, Conference::kDrainWaitMs);
    });
}

// What one line does, seen by the typist and by three others: G4BBB (twice, slots 1 and 2) on
// channel 0 with him and G4DDD on channel 5.
struct LineCase {
    const char* name;
    std::string before;  // typed and delivered first, unseen
    std::string typed;
    // Whether every take_byte() call for the typed bytes returned true; only /BYE makes it false.
    bool stays;
    std::string to_typist;
    std::string to_bbb;  // each of the two G4BBB slots
    std::string to_ddd;
};

TEST(ConferenceLines, EachLineReachesWhomItShould) {
    // 150 characters split into lines of 70, 70 and 10.
    const std::string a70(70, 'a'), b70(70, 'b'), c10(10, 'c');
    const LineCase cases[] = {
        {"plain line", "", "hello\r\n", true, "", "G4AAA  > hello\r", ""},
        {"lines end at CR or LF", "", "one\n\ntwo\r", true, "", "G4AAA  > one\rG4AAA  > two\r", ""},
        {"long line in pieces of 70", "", a70 + b70 + c10 + "\r", true, "",
         "G4AAA  > " + a70 + "\rG4AAA  > " + b70 + "\rG4AAA  > " + c10 + "\r", ""},
        {"channel alone", "", "/channel\r", true, "You are on channel 0\r", "", ""},
        {"channel number", "", "/CHANNEL  5\r", true, "Switched to channel 5\r",
         "G4AAA  : Switched to channel 5\r", "G4AAA  : Logged on\r"},
        {"channel 256", "", "/CHANNEL 256\r", true, "Channel out of range, use 0-255\r", "", ""},
        {"channel negative", "", "/CHANNEL -1\r", true, "Channel out of range, use 0-255\r", "",
         ""},
        {"channel huge", "", "/CHANNEL 99999999999999999999\r", true,
         "Channel out of range, use 0-255\r", "", ""},
        {"channel X is 0", "/CHANNEL 5\r", "/channel X\r", true, "Switched to channel 0\r",
         "G4AAA  : Logged on\r", "G4AAA  : Switched to channel 0\r"},
        {"line stays on its channel", "/CHANNEL 5\r", "psst\r", true, "", "", "G4AAA  > psst\r"},
        {"msg without call", "", "/MSG   \r", true, "You forgot to specify a user !\r", "", ""},
        {"msg without text", "", "/msg g4ddd  \r", true, "You forgot to specify a message !\r", "",
         ""},
        {"msg to nobody", "", "/MSG n0ne hi\r", true, "User N0NE not logged on !\r", "", ""},
        {"msg to a call in two slots", "", "/msg g4bbb  see  you\r", true, "",
         "G4AAA  > see  you\r", ""},
        {"msg across channels", "", "/MSG G4DDD hi\r", true, "", "", "G4AAA  > hi\r"},
        {"who", "", "/who\r", true,
         "User G4AAA  on channel 0\rUser G4BBB  on channel 0\rUser G4BBB  on channel 0\r"
         "User G4DDD  on channel 5\r",
         "", ""},
        {"whom ignored", "", "/WHOM\r/NOSUCH\r", true, "", "", ""},
        {"help", "", "/?\r", true, "Commands start with /\r", "", ""},
        {"bye", "", "/Bye\r", false, "", "", ""},
    };
    // Only the help file exists here, so no greeting text is sent on joining.
    test_support::TempDir dir;
    dir.write("conf.hlp", "Commands start with /\n");
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh Conference, so no state carries over between cases.
        Conference conference(dir.home());
        std::array<FakeServiceLink, 4> links;
        ASSERT_TRUE(conference.join(1, "G4BBB"));
        ASSERT_TRUE(conference.join(2, "G4BBB"));
        ASSERT_TRUE(conference.join(3, "G4DDD"));
        // G4DDD moves to channel 5 before G4AAA joins. In "channel number", G4AAA leaving channel
        // 0 is shown to the G4BBB slots as a switch, and his arrival on channel 5 as a logon to
        // G4DDD.
        for (char b : std::string("/CHANNEL 5\r")) conference.take_byte(3, b, links[3]);
        ASSERT_TRUE(conference.join(0, "G4AAA"));
        // The before bytes and everything the joins produced are delivered and cleared, so each
        // case checks only the effect of its typed bytes.
        for (char b : c.before) conference.take_byte(0, b, links[0]);
        for (int slot = 0; slot < 4; ++slot) {
            conference.deliver(slot, links[slot]);
            links[slot].output.clear();
        }

        bool stays = true;
        // take_byte() comes first in the && so every byte is fed even after one has returned
        // false.
        for (char b : c.typed) stays = conference.take_byte(0, b, links[0]) && stays;
        EXPECT_EQ(stays, c.stays);
        for (int slot = 0; slot < 4; ++slot) conference.deliver(slot, links[slot]);
        EXPECT_EQ(links[0].output, c.to_typist);
        EXPECT_EQ(links[1].output, c.to_bbb);
        EXPECT_EQ(links[2].output, c.to_bbb);
        EXPECT_EQ(links[3].output, c.to_ddd);
    }
}

TEST(ConferenceSlots, OnlyFreeSlotsZeroToNineWithShortCalls) {
    test_support::TempDir dir;
    Conference conference(dir.home());
    // Slots below 0 and from kSlots upward are refused.
    EXPECT_FALSE(conference.join(-1, "G4AAA"));
    EXPECT_FALSE(conference.join(Conference::kSlots, "G4AAA"));
    // A call longer than seven characters is kept as its first seven.
    EXPECT_TRUE(conference.join(9, "VERYLONGCALL"));
    EXPECT_EQ(conference.callsign(9), "VERYLON");
    // A taken slot is refused, and its callsign stays as it was.
    EXPECT_FALSE(conference.join(9, "G4AAA"));
    EXPECT_EQ(conference.callsign(9), "VERYLON");
}

}  // namespace
}  // namespace korvax::node
