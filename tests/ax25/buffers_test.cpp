/*
 * Exercises the four byte stores of the AX.25 code: a queue that keeps each appended block as its
 * own chunk, a 1024-byte ring with a waiting put, a non-waiting post and a capped backlog, a
 * twenty-entry hand-over list, and a ten-frame output list. The ring tests with tasks run two
 * cooperative tasks under the scheduler on a manual clock. They take turns only at yieldtask or
 * inside a waiting put, and scheduler.run returns once the tasks end. The last test checks that
 * each move of bytes raises the platform activity flag and that reading from empty stores does
 * not.
 */
#include "ax25/buffers.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "platform/activity.h"
#include "platform/clock.h"
#include "platform/runtime.h"
#include "runtime/scheduler.h"

namespace korvax::ax25 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Counts up from first, wrapping past 255 as uint8, so filled(3, 1) is {1, 2, 3}. The distinct
// contents make a misplaced or repeated byte show in comparisons.
Bytes filled(std::size_t n, std::uint8_t first) {
    Bytes bytes(n);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

// --- byte-chunk queue ---

TEST(QueueTest, AppendingNothingAddsNoChunk) {
    ByteChunkQueue queue;
    const Bytes frame = filled(3, 1);
    // A zero-length append returns 0 and stores nothing, even when the pointer is null.
    EXPECT_EQ(queue.append(nullptr, 0), 0);
    EXPECT_EQ(queue.oldest(), nullptr);
    queue.append(frame);
    EXPECT_EQ(queue.append(frame.data(), 0), 0);
    // An empty chunk would later be taken for an empty frame.
    EXPECT_EQ(queue.chunk_count(), 1u);
    EXPECT_EQ(queue.total(), 3u);
}

TEST(QueueTest, ReadTakesWholeChunksAndLeavesThePartlyReadRestInFront) {
    ByteChunkQueue queue;
    const Bytes first = filled(200, 0);
    const Bytes second = filled(200, 50);
    queue.append(first);
    queue.append(second);
    ASSERT_EQ(queue.total(), 400u);

    Bytes buffer(300);
    // Worked case: 300 are asked for, so all 200 of the first chunk and 100 of the second are
    // moved. The other 100 stay behind as the only chunk, now at the front.
    EXPECT_EQ(queue.read(buffer.data(), 300), 300u);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), buffer.begin()));
    EXPECT_TRUE(std::equal(second.begin(), second.begin() + 100, buffer.begin() + 200));
    EXPECT_EQ(queue.total(), 100u);
    ASSERT_EQ(queue.chunk_count(), 1u);
    EXPECT_EQ(*queue.oldest(), Bytes(second.begin() + 100, second.end()));

    // Asking for more than is held moves what there is.
    Bytes rest(500);
    EXPECT_EQ(queue.read(rest.data(), 500), 100u);
    EXPECT_TRUE(std::equal(second.begin() + 100, second.end(), rest.begin()));
    EXPECT_EQ(queue.total(), 0u);
    EXPECT_EQ(queue.oldest(), nullptr);
}

TEST(QueueTest, FramesComeOutOldestFirstOneChunkEach) {
    ByteChunkQueue queue;
    const Bytes a = filled(20, 1), b = filled(30, 2), c = filled(40, 3);
    for (const Bytes* frame : {&a, &b, &c}) queue.append(*frame);
    EXPECT_EQ(queue.chunk_count(), 3u);
    EXPECT_EQ(queue.total(), 90u);

    std::vector<Bytes> taken;
    while (const Bytes* oldest = queue.oldest()) {
        taken.push_back(*oldest);
        queue.drop_oldest();
    }
    EXPECT_EQ(taken, (std::vector<Bytes>{a, b, c}));
    EXPECT_EQ(queue.total(), 0u);
    queue.drop_oldest();  // nothing left: harmless
    EXPECT_EQ(queue.chunk_count(), 0u);

    queue.append(a);
    queue.append(b);
    queue.clear();
    EXPECT_EQ(queue.chunk_count(), 0u);
    EXPECT_EQ(queue.total(), 0u);
}

// --- channel ring ---

TEST(RingTest, BytesComeOutInOrderAcrossTheWrap) {
    ByteRing ring;
    // Both return -1 when the ring is empty, so a stored 0xFF, returned as 255, is never mistaken
    // for empty.
    EXPECT_EQ(ring.get(), -1);
    EXPECT_EQ(ring.peek(), -1);

    for (int i = 0; i < 1000; ++i) ring.put(static_cast<std::uint8_t>(i));
    // The masking matches the truncation put applied to i, since 256 comes back as 0.
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(ring.get(), i & 0xFF);
    // The write index is now 24 bytes from the end: these wrap.
    ring.put(std::string_view("0123456789abcdefghijklmnopqrstuvwxyz"));
    // Of the 36 bytes, 24 fill the end of the storage and the last 12 start again at its
    // beginning.
    EXPECT_EQ(ring.count(), 36u);
    std::string out;
    while (ring.peek() >= 0) {
        const int peeked = ring.peek();
        const int got = ring.get();
        ASSERT_EQ(peeked, got);
        out.push_back(static_cast<char>(got));
    }
    EXPECT_EQ(out, "0123456789abcdefghijklmnopqrstuvwxyz");
    EXPECT_FALSE(ring.has_data());
}

TEST(RingTest, HoldsExactly1024BytesAndResetEmptiesIt) {
    ByteRing ring;
    // try_put reports a full ring by returning false instead of waiting, so all 1024 must succeed
    // and the next must fail.
    for (std::size_t i = 0; i < ByteRing::kSize; ++i) ASSERT_TRUE(ring.try_put(0x55));
    EXPECT_TRUE(ring.full());
    EXPECT_EQ(ring.free_space(), 0u);
    EXPECT_FALSE(ring.try_put(0xAA));
    EXPECT_EQ(ring.count(), 1024u);

    ring.reset();
    EXPECT_FALSE(ring.has_data());
    EXPECT_EQ(ring.free_space(), 1024u);
    EXPECT_EQ(ring.get(), -1);
}

class RingTaskTest : public ::testing::Test {
  protected:
    platform::ManualClock clock{1000};
    platform::Runtime runtime{clock};
    Scheduler scheduler{runtime};
    ByteRing ring;

    void add(std::function<void()> entry) {
        // The test requires createthread to return 1 for each task. A failed ASSERT here leaves
        // only add, not the test body.
        ASSERT_EQ(1, scheduler.createthread(std::move(entry), std::make_unique<GData>(), "t", 0));
    }
};

TEST_F(RingTaskTest, PutOnAFullRingWaitsForTheOtherTaskToDrainIt) {
    const Bytes sent = filled(3000, 7);
    bool writer_done = false;
    bool seen_full_and_waiting = false;
    Bytes received;
    // 3000 bytes are nearly three ringfuls, so this put can finish only if the reader task drains
    // the ring while put waits.
    add([&] {
        ring.put(sent);
        writer_done = true;
    });
    add([&] {
        // Five turns give the writer time to fill the ring. Full with writer_done still false
        // proves put is waiting inside, not dropping bytes and returning.
        for (int turn = 0; turn < 5; ++turn) yieldtask();
        seen_full_and_waiting = ring.full() && !writer_done;
        while (received.size() < sent.size()) {
            // Takes every byte there is and then yields, so the waiting writer can refill the
            // ring.
            for (int byte; (byte = ring.get()) >= 0;)
                received.push_back(static_cast<std::uint8_t>(byte));
            yieldtask();
        }
    });
    scheduler.run();
    EXPECT_TRUE(seen_full_and_waiting);
    EXPECT_TRUE(writer_done);
    EXPECT_EQ(received, sent);
}

TEST_F(RingTaskTest, PutOnAFullRingGivesUpOnceTheProgramIsEnding) {
    for (std::size_t i = 0; i < ByteRing::kSize; ++i) ring.put(0x11);
    bool returned = false;
    add([&] {
        // Quit is set before the put on a full ring, so put must return rather than wait. The
        // count staying at 1024 shows 0x22 was not stored.
        scheduler.set_quit();
        ring.put(0x22);
        returned = true;
    });
    scheduler.run();
    EXPECT_TRUE(returned);
    EXPECT_EQ(ring.count(), 1024u);
}

TEST(RingTest, PutOnAFullRingOutsideAnyTaskDoesNotWaitForever) {
    ByteRing ring;
    for (std::size_t i = 0; i < ByteRing::kSize; ++i) ring.put(0x11);
    ring.put(0x22);  // nobody could ever drain it: the byte is dropped
    EXPECT_EQ(ring.count(), 1024u);
    for (std::size_t i = 0; i < ByteRing::kSize; ++i) ASSERT_EQ(ring.get(), 0x11);
}

std::string drain_text(ByteRing& ring) {
    std::string text;
    for (int byte; (byte = ring.get()) >= 0;) text.push_back(static_cast<char>(byte));
    return text;
}

TEST(RingTest, PostNeverWaitsAndKeepsOverflowInOrderBehindTheRing) {
    ByteRing ring;
    const std::string first(1000, 'a');
    const std::string second(3000, 'b');
    // The 1000 bytes fit in the ring. The first 24 of the next 3000 fill it, and the other 2976 go
    // to the backlog, which is 4000 - 1024.
    ring.post(first);
    ring.post(second);
    EXPECT_TRUE(ring.full());
    EXPECT_EQ(ring.backlog(), 4000u - ByteRing::kSize);
    // Nothing written afterwards may overtake what waits.
    EXPECT_FALSE(ring.try_put('c'));
    // A post lands behind the backlog, so 'd' comes out last.
    ring.post('d');
    EXPECT_EQ(drain_text(ring), first + second + "d");
    EXPECT_EQ(ring.backlog(), 0u);
    EXPECT_TRUE(ring.try_put('e'));
    EXPECT_EQ(drain_text(ring), "e");

    // Reset throws the backlog away with the ring.
    ring.post(second);
    ring.reset();
    EXPECT_FALSE(ring.has_data());
    EXPECT_EQ(ring.backlog(), 0u);
}

TEST(RingTest, PostBeyondTheBacklogLimitDropsTheRestWithOneNote) {
    ByteRing ring;
    const std::size_t limit = ByteRing::kSize + ByteRing::kBacklogLimit;
    // Of limit + 500 bytes, limit are kept and 500 dropped, with kLostNote added once. The
    // following post is dropped with no second note, as expected shows.
    ring.post(std::string(limit + 500, 'x'));
    ring.post("more that is lost too");
    std::string expected = std::string(limit, 'x') + std::string(ByteRing::kLostNote);
    EXPECT_EQ(ring.backlog(), expected.size() - ByteRing::kSize);
    // Half read: still over the limit's worth of waiting, still dropping.
    for (std::size_t i = 0; i < 4000; ++i) ring.get();
    ring.post("lost as well");
    // Reading 4000 bytes still leaves more than the limit waiting, so "lost as well" is dropped
    // too, and no further note appears.
    EXPECT_EQ(drain_text(ring), expected.substr(4000));
    // Once the reader has caught up, text is kept again.
    ring.post("kept");
    EXPECT_EQ(drain_text(ring), "kept");
}

// --- hand-over list ---

TEST(HandoverTest, HoldsTwentyFramesOfUpTo401Bytes) {
    HandoverList list;
    const Bytes largest = filled(401, 9);
    // 401 bytes is the largest frame accepted; 402 is refused and adds no entry.
    EXPECT_TRUE(list.add(4, largest));
    EXPECT_FALSE(list.add(4, filled(402, 9)));
    ASSERT_EQ(list.count(), 1u);
    EXPECT_EQ(list.entry(0).port, 4);
    EXPECT_EQ(Bytes(list.entry(0).frame().begin(), list.entry(0).frame().end()), largest);

    // Ports 1 to 19 fill the list to twenty entries, and the twenty-first add is refused.
    for (int i = 1; i < 20; ++i) ASSERT_TRUE(list.add(i, filled(20, static_cast<std::uint8_t>(i))));
    EXPECT_FALSE(list.add(99, filled(20, 0)));
    ASSERT_EQ(list.count(), 20u);
    EXPECT_EQ(list.entry(19).port, 19);
}

TEST(HandoverTest, EntriesAreReusedAfterClear) {
    HandoverList list;
    ASSERT_TRUE(list.add(0, filled(300, 1)));
    ASSERT_TRUE(list.add(1, filled(300, 2)));
    // The saved addresses show that clear keeps the entries' storage. Later adds reuse the same
    // Entry objects, and frame() reflects the new, shorter length.
    const HandoverList::Entry* first = &list.entry(0);
    const HandoverList::Entry* second = &list.entry(1);
    list.clear();
    EXPECT_EQ(list.count(), 0u);

    const Bytes shorter = filled(15, 200);
    ASSERT_TRUE(list.add(2, shorter));
    EXPECT_EQ(&list.entry(0), first);
    EXPECT_EQ(list.entry(0).port, 2);
    EXPECT_EQ(Bytes(list.entry(0).frame().begin(), list.entry(0).frame().end()), shorter);
    ASSERT_TRUE(list.add(3, shorter));
    EXPECT_EQ(&list.entry(1), second);
}

// --- output list ---

RawFrame raw(std::int32_t port, std::size_t length) {
    // The bytes start at the port's value, so frames from different ports differ.
    return RawFrame{port, filled(length, static_cast<std::uint8_t>(port))};
}

TEST(OutputTest, TakesTenFramesAndCountsOnlyTheirBytes) {
    OutputList list;
    // add returns 1 while a frame is taken and 0 once ten are held.
    for (int i = 0; i < 10; ++i) ASSERT_EQ(list.add(raw(i, 15 + i)), 1) << i;
    EXPECT_EQ(list.add(raw(10, 100)), 0);
    EXPECT_EQ(list.count(), 10u);
    // The lengths 15 to 24 sum to 150 + 45 = 195. The refused 100-byte frame is not counted.
    EXPECT_EQ(list.byte_sum(), 15u * 10 + 45);
}

TEST(OutputTest, FlushSendsInOrderAndKeepsCountingFramesSent) {
    OutputList list;
    for (int i = 0; i < 3; ++i) list.add(raw(i, 20));
    std::vector<std::int32_t> ports;
    // flush hands each frame to the callback oldest first, then empties the list and zeroes
    // byte_sum. frames_sent keeps accumulating, 3 here and 13 after ten more.
    list.flush([&](RawFrame& frame) { ports.push_back(frame.port); });
    EXPECT_EQ(ports, (std::vector<std::int32_t>{0, 1, 2}));
    EXPECT_EQ(list.count(), 0u);
    EXPECT_EQ(list.byte_sum(), 0u);
    EXPECT_EQ(list.frames_sent(), 3u);

    for (int i = 0; i < 10; ++i) list.add(raw(i, 20));  // room again for a full ten
    list.flush([](RawFrame&) {});
    EXPECT_EQ(list.frames_sent(), 13u);
}

// --- activity ---

TEST(QueueRingListActivityTest, EveryMoveOfBytesIsNoted) {
    ByteChunkQueue queue;
    ByteRing ring;
    HandoverList handover;
    OutputList output;
    const Bytes frame = filled(16, 0);
    std::uint8_t buffer[16];
    const std::vector<std::pair<std::string, std::function<void()>>> moves = {
        {"append", [&] { queue.append(frame); }},
        {"read", [&] { queue.read(buffer, sizeof buffer); }},
        {"put", [&] { ring.put(std::uint8_t{1}); }},
        {"get", [&] { ring.get(); }},
        {"handover", [&] { handover.add(0, frame); }},
        {"output", [&] { output.add(RawFrame{0, frame}); }},
    };
    for (const auto& [name, move] : moves) {
        // This first call discards whatever earlier steps noted, so the check after move() sees
        // only that move.
        platform::take_activity();
        move();
        EXPECT_TRUE(platform::take_activity()) << name;
    }
    // Looking moves nothing: an idle station polling empty rings must be allowed to sleep.
    platform::take_activity();
    EXPECT_EQ(ring.get(), -1);
    EXPECT_EQ(queue.read(buffer, sizeof buffer), 0u);
    EXPECT_FALSE(platform::take_activity());
}

}  // namespace
}  // namespace korvax::ax25
