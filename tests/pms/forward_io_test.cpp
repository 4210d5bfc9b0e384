// The forwarding reader on simulated time: a task reads while a feeder hands it the partner's
// bytes chunk by chunk, each chunk only once the one before has been taken.

#include "pms/forward_io.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "pms/session_fixture.h"

namespace korvax::pms {
namespace {

class ForwardIoTest : public ::testing::Test {
  protected:
    // Runs `reader` with a ForwardIo over the link beside a feeder of `chunks`.
    void run(const std::vector<std::string>& chunks, std::function<void(ForwardIo&)> reader,
             std::function<void()> after_chunks = {}) {
        ForwardIoHooks hooks;
        hooks.log = [this](std::string_view text) { logged += text; };
        hooks.escape = [this] { return escape; };
        scheduler.createthread(
            [this, hooks, reader = std::move(reader)] {
                ForwardIo io(link, hooks);
                reader(io);
                done = true;
                platform::note_activity();
            },
            std::make_unique<GData>(), "reader", 6144);
        scheduler.createthread(
            [this, chunks, after_chunks = std::move(after_chunks)] {
                for (const std::string& chunk : chunks) {
                    link.type(chunk);
                    while (link.unread() > 0 && !done) wait_for_event();
                }
                if (after_chunks) after_chunks();
            },
            std::make_unique<GData>(), "feeder", 6144);
        scheduler.run();
    }

    platform::ManualClock clock{1000};
    platform::Runtime runtime{clock};
    Scheduler scheduler{runtime};
    test::FakeLink link;
    std::string logged;
    bool escape = false;
    bool done = false;
};

TEST_F(ForwardIoTest, LinesEndAtCrLfOrBothAndLongOnesAreCutNotLost) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
    };
    const std::string eighty(80, 'a');
    const std::vector<Case> cases = {
        {"CR LF split over two frames is one end",
         {"one\r", "\ntwo\n", "three\r\n"},
         {"one", "two", "three"}},
        {"empty lines are lines", {"\r\n\r\nx\r"}, {"", "", "x"}},
        {"exactly 80 characters make no empty line", {eighty + "\r", "b\r"}, {eighty, "b"}},
        {"the 81st character starts the next line", {eighty + "cd\r"}, {eighty, "cd"}},
        {"NUL bytes are dropped", {std::string("a\0b\r", 4)}, {"ab"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        link = test::FakeLink();
        done = false;
        std::vector<std::string> got;
        run(c.chunks, [&](ForwardIo& io) {
            std::string line;
            while (got.size() < c.lines.size() && io.read_line(line) == ForwardRead::Ok)
                got.push_back(line);
        });
        EXPECT_EQ(got, c.lines);
    }
}

TEST_F(ForwardIoTest, BinaryFollowsTheLineWithoutItsLfAndUnusedBytesAreReadAgain) {
    std::string line;
    std::string bytes;
    std::string after;
    // The LF of the line's CR LF comes with the header, in the next frame.
    const std::string header(
        "\n\x01\x05"
        "abc\x00"
        "0\x00",
        9);
    run({"F> 3C\r", header, "FF\r"}, [&](ForwardIo& io) {
        ASSERT_EQ(io.read_line(line), ForwardRead::Ok);
        while (bytes.size() < 10) ASSERT_EQ(io.read_bytes(bytes), ForwardRead::Ok);
        // The block parser needed the first seven bytes only.
        io.put_back(std::string_view(bytes).substr(7));
        bytes.resize(7);
        ASSERT_EQ(io.read_protocol_line(after), ForwardRead::Ok);
    });
    EXPECT_EQ(line, "F> 3C");
    EXPECT_EQ(bytes, std::string("\x01\x05"
                                 "abc\x00"
                                 "0",
                                 7));
    EXPECT_EQ(after, "FF");
}

// How a wait for the partner ends when nothing comes: at once on a lost link or Esc, at the
// deadline otherwise; a line read that times out also asks for the disconnect and logs it.
TEST_F(ForwardIoTest, WaitsEndOnLinkLossEscOrTheirDeadline) {
    struct Case {
        const char* name;
        bool binary;
        std::function<void()> fault;
        ForwardRead result;
        std::uint64_t waited_ms;
        int disconnects;
    };
    const std::vector<Case> cases = {
        {"binary read, link lost", true, [this] { link.drop(); }, ForwardRead::LinkLost, 0, 0},
        {"binary read, Esc", true,
         [this] {
             escape = true;
             platform::note_activity();
         },
         ForwardRead::Escaped, 0, 0},
        {"binary read, silence", true, {}, ForwardRead::TimedOut, ForwardIo::kByteTimeoutMs, 0},
        {"line read, link lost", false, [this] { link.drop(); }, ForwardRead::LinkLost, 0, 0},
        {"line read, silence", false, {}, ForwardRead::TimedOut, ForwardIo::kLineTimeoutMs, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        link = test::FakeLink();
        done = false;
        escape = false;
        logged.clear();
        const std::uint64_t start = clock.now_ms();
        ForwardRead got = ForwardRead::Ok;
        std::string out;
        run(
            {"x"},
            [&](ForwardIo& io) {
                // The first byte arrives; the wait under test is for the next one.
                ASSERT_EQ(io.read_bytes(out, 1), ForwardRead::Ok);
                got = c.binary ? io.read_bytes(out) : io.read_line(out);
            },
            [&] {
                if (c.fault) c.fault();
            });
        EXPECT_EQ(got, c.result);
        EXPECT_EQ(clock.now_ms() - start, c.waited_ms);
        EXPECT_EQ(link.disconnect_requests, c.disconnects);
        EXPECT_EQ(logged, c.disconnects != 0 ? "Disconnected\r\n" : "");
    }
}

}  // namespace
}  // namespace korvax::pms
