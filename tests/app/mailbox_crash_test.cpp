// The mailbox killed at random moments while a caller sends it messages. Station A (a real korvax,
// its terminal channel on standard input and output) is the caller; station B serves the mailbox
// on MyPMS and is killed with SIGKILL again and again, then started anew on the same directory.
// The test is the cable between the two KISS TNCs. After every restart, once B has opened its
// base, the files are read directly and must be consistent, and every message the caller was told
// was saved must still be there, whole. Some kills fall while B starts, so that a repair cut
// short by a crash is itself repaired.
//
// KORVAX_CRASH_RUN=<n> repeats a run's random choices (message sizes, kill delays; the run number
// is printed on failure); where exactly a kill lands still depends on the timing of the moment.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ax25/frame.h"
#include "pms/store_records.h"
#include "station_process.h"
#include "temp_dir.h"

namespace korvax::pms {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using test_support::Cable;
using test_support::IgnoreSigpipe;
using test_support::Station;
using test_support::TempDir;
using test_support::visible;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

constexpr int kKills = 50;
// A received frame is answered after B's response delay (about a second); a sanitizer build is
// slower still.
constexpr auto kAnswerWait = std::chrono::seconds(15);
// The longest the mailbox may take to answer the next message a kill waits for; reached only when
// B has stopped working, however slow the machine.
constexpr auto kProgressWait = std::chrono::seconds(120);

std::string read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// SIGKILL: nothing of the program runs after it, no buffer is flushed, no file closed in order.
// What it already wrote to its line stays there for the test to pass on.
void kill_now(Station& station) {
    if (station.pid <= 0) return;
    ::kill(station.pid, SIGKILL);
    int status = 0;
    ::waitpid(station.pid, &status, 0);
    station.pid = -1;
    station.close_keyboard();
    station.screen.close();
    station.banners.close();
}

// The line after the program died: what it still had to read and what it wrote that the test
// did not pass on are lost, as frames on the air are while nobody listens. (A frame of the old
// link taken by the new program is answered with DM, and a caller that is connecting just then
// is told the mailbox is busy.)
void clear_line(Station& station) {
    station.line_open = false;
    char buffer[4096];
    while (::read(station.line.master(), buffer, sizeof buffer) > 0) {
    }
    const int slave = ::open(station.line.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (slave >= 0) {
        ::tcflush(slave, TCIOFLUSH);
        ::close(slave);
    }
    while (::read(station.line.master(), buffer, sizeof buffer) > 0) {
    }
}

// A message the caller typed: its subject is its key, its lines its text.
struct Sent {
    std::string subject;
    std::vector<std::string> lines;
};

// What the test holds of the base after a restart.
struct BaseImage {
    SystemCounters counters;
    std::vector<IndexRecord> records;
};

class MailboxCrashTest : public ::testing::Test {
  protected:
    IgnoreSigpipe sigpipe_ignored;
    TempDir dir;
    Station a{"a", "G1AAA"};
    Station b{"b", "G2BBB"};
    Cable cable{a, b, {.answer_wait = kAnswerWait, .step_ms = 20, .screen_tail = 3000}};

    std::map<std::string, Sent> sent_by_subject;
    std::deque<std::string> unconfirmed;  // subjects typed in this connection, not yet answered
    std::map<std::uint32_t, std::string> saved;  // "Message N saved": N and the subject
    std::size_t confirmations_scanned = 0;       // where in A's screen the next answer is sought
    int message_serial = 0;

    // A reads its keyboard only while its link has room (two frames' worth); what waits behind
    // a full link would hold back the Ctrl-C that ends it once B is gone. So the test types no
    // further ahead than A has sent.
    static constexpr std::size_t kTypeAhead = 200;
    std::string to_type;
    std::size_t typed = 0;
    std::size_t sent = 0;  // data bytes of A's I frames in this connection
    int next_send_sequence = 0;
    std::size_t frames_counted = 0;  // of the frames A sent

    void SetUp() override {
        b.mailbox_channels = 1;
        a.run_for_seconds = b.run_for_seconds = 600;
        ASSERT_NO_FATAL_FAILURE(a.configure(dir));
        ASSERT_NO_FATAL_FAILURE(b.configure(dir));
        ASSERT_NO_FATAL_FAILURE(a.start());
        ASSERT_TRUE(cable.await(a, a.banners, "1 port(s) on 1 device(s)"));
        a.line_open = true;
    }

    void pump(int wait_ms) { cable.pump(wait_ms); }
    ::testing::AssertionResult await(Station& station, std::string_view text) {
        return cable.await(station, station.screen, text);
    }

    // Counts the data of the I frames A has sent since it was last asked.
    void count_sent() {
        for (; frames_counted < a.sent.size(); ++frames_counted) {
            const ax25::FrameRecord& frame = a.sent[frames_counted];
            if (!ax25::is_i_frame(frame.header.control) ||
                ax25::send_sequence(frame.header.control) != next_send_sequence)
                continue;
            next_send_sequence = (next_send_sequence + 1) & 7;
            sent += frame.data.size();
        }
    }

    // Types whole lines of what waits while A's link has room for them.
    void type_what_fits() {
        count_sent();
        while (!to_type.empty()) {
            const std::size_t end = to_type.find('\n') + 1;
            if (typed - sent + end > kTypeAhead) return;
            a.type(std::string_view(to_type).substr(0, end));
            typed += end;
            to_type.erase(0, end);
        }
    }

    // Starts B and waits until it has opened its base: its terminal task, which answers an empty
    // line with "cmd:", is created only after that.
    ::testing::AssertionResult start_b_and_await_base() {
        b.start();
        if (b.pid <= 0) return ::testing::AssertionFailure() << "B did not start";
        if (auto up = cable.await(b, b.banners, "1 port(s) on 1 device(s)"); !up) return up;
        b.line_open = true;
        b.type("\n");
        return await(b, "cmd:");
    }

    // Takes the answers "Message N saved" from A's screen, each for the oldest message of this
    // connection not yet answered (the mailbox takes them in the order they were typed).
    void take_confirmations() {
        static constexpr std::string_view kHead = "\rMessage ";
        static constexpr std::string_view kTail = " saved\r";
        const std::string& text = a.screen.text;
        for (;;) {
            const std::size_t head = text.find(kHead, confirmations_scanned);
            if (head == std::string::npos) return;
            const std::size_t tail = text.find(kTail, head + kHead.size());
            if (tail == std::string::npos) return;
            confirmations_scanned = tail + kTail.size();
            const std::string digits = text.substr(head + kHead.size(), tail - head - kHead.size());
            ASSERT_FALSE(digits.empty());
            ASSERT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << digits;
            const auto number = static_cast<std::uint32_t>(std::stoul(digits));
            ASSERT_FALSE(unconfirmed.empty()) << "an answer for no message: " << number;
            ASSERT_EQ(saved.count(number), 0u) << "number " << number << " given out twice";
            saved[number] = unconfirmed.front();
            unconfirmed.pop_front();
        }
    }

    // One to three messages typed in one go, the mailbox reading ahead. Some are long enough to
    // need more than one window of frames, so that B is often caught in the middle of one.
    void type_messages(std::mt19937& random) {
        std::string words;
        const int count = std::uniform_int_distribution<int>(1, 3)(random);
        for (int m = 0; m < count; ++m) {
            Sent message;
            char subject[32];
            std::snprintf(subject, sizeof subject, "Crash test %04d", ++message_serial);
            message.subject = subject;
            const int lines = std::uniform_int_distribution<int>(1, 8)(random);
            for (int l = 1; l <= lines; ++l) {
                std::string line = message.subject + " line " + std::to_string(l) + " ";
                const int length = std::uniform_int_distribution<int>(0, 50)(random);
                for (int c = 0; c < length; ++c)
                    line += static_cast<char>('a' + (message_serial + l + c) % 26);
                message.lines.push_back(line);
            }
            words += "S G2BBB\n" + message.subject + "\n";
            for (const std::string& line : message.lines) words += line + "\n";
            words += "/ex\n";
            unconfirmed.push_back(message.subject);
            sent_by_subject[message.subject] = std::move(message);
        }
        to_type += words;
        type_what_fits();
    }

    // What B's opening of the base repaired, from its activity log.
    std::string repairs() const {
        std::string found;
        const std::string log = read_whole(std::filesystem::path(b.home) / "tnc.log");
        std::size_t at = 0;
        while (at < log.size()) {
            std::size_t end = log.find('\n', at);
            if (end == std::string::npos) end = log.size();
            const std::string line = log.substr(at, end - at);
            if (line.find("pms") != std::string::npos) found += line + "\n";
            at = end + 1;
        }
        return found;
    }

    std::filesystem::path pms_dir() const { return std::filesystem::path(b.home) / "pms"; }

    static std::string message_file(std::uint32_t number) {
        char name[32];
        std::snprintf(name, sizeof name, "msg%05u.txt", number);
        return name;
    }

    // The base as B left it after opening it: read from the files, checked for consistency.
    void check_base(int round) {
        SCOPED_TRACE("after restart " + std::to_string(round));
        const std::string sys = read_whole(pms_dir() / "pms.sys");
        const std::string idx = read_whole(pms_dir() / "pms.idx");
        const std::string usr = read_whole(pms_dir() / "pms.usr");
        ASSERT_EQ(sys.size(), kCountersSize);
        ASSERT_EQ(idx.size() % kIndexRecordSize, 0u) << "a torn record left in pms.idx";
        ASSERT_EQ(usr.size() % kUserRecordSize, 0u) << "a torn record left in pms.usr";
        const auto bytes = [](const std::string& text) {
            return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        };
        const SystemCounters counters = decode_counters(bytes(sys));
        std::vector<IndexRecord> records;
        for (std::size_t at = 0; at < idx.size(); at += kIndexRecordSize)
            records.push_back(decode_index(bytes(idx).subspan(at, kIndexRecordSize)));

        std::set<std::uint32_t> numbers;
        std::map<std::uint32_t, const IndexRecord*> by_number;
        std::uint32_t live = 0;
        std::uint32_t highest = 0;
        for (const IndexRecord& record : records) {
            EXPECT_TRUE(numbers.insert(record.number).second)
                << "message number " << record.number << " twice in pms.idx";
            by_number[record.number] = &record;
            highest = std::max(highest, record.number);
            if (record.killed()) continue;
            ++live;
            const auto path = pms_dir() / "mail" / message_file(record.number);
            const std::string text = read_whole(path);
            ASSERT_TRUE(std::filesystem::exists(path))
                << "live message " << record.number << " has no file";
            // A live message is whole: its text ends with the Ctrl-Z written after the last line.
            ASSERT_FALSE(text.empty());
            EXPECT_EQ(text.back(), '\x1A') << "message " << record.number << " is cut off";
            std::vector<std::string> lines;
            std::uint32_t size = 0;
            for (std::size_t at = 0; at < text.size() && text[at] != '\x1A';) {
                const std::size_t end = text.find("\r\n", at);
                ASSERT_NE(end, std::string::npos) << visible(text);
                lines.push_back(text.substr(at, end - at));
                size += static_cast<std::uint32_t>(end - at);
                at = end + 2;
            }
            EXPECT_EQ(record.size, size) << "message " << record.number;
            const auto ours = sent_by_subject.find(record.subject);
            if (ours == sent_by_subject.end()) continue;
            ASSERT_FALSE(lines.empty())
                << "message " << record.number << ": " << visible(text) << "\n"
                << repairs();
            EXPECT_TRUE(lines.front().starts_with("R:")) << visible(lines.front());
            EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), ours->second.lines)
                << "message " << record.number << " (" << record.subject << ")";
        }
        EXPECT_EQ(counters.active, live) << "pms.sys active count";
        EXPECT_GE(counters.last_number, highest) << "pms.sys last number";
        EXPECT_EQ(counters.users, usr.size() / kUserRecordSize) << "pms.sys user count";

        for (const auto& [number, subject] : saved) {
            const auto found = by_number.find(number);
            ASSERT_NE(found, by_number.end()) << "message " << number << " was saved and is gone";
            EXPECT_FALSE(found->second->killed()) << "message " << number << " was saved";
            EXPECT_EQ(found->second->subject, subject) << "message " << number;
            EXPECT_TRUE(std::filesystem::exists(pms_dir() / "mail" / message_file(number)))
                << "message " << number << " was saved and has no file";
        }

        for (const auto& folder : {pms_dir(), pms_dir() / "mail"}) {
            for (const auto& entry : std::filesystem::directory_iterator(folder)) {
                const std::string name = entry.path().filename().string();
                EXPECT_FALSE(name.ends_with(".tmp") || name.ends_with(".new"))
                    << entry.path() << " left after the base was opened";
            }
        }
    }

    // One step of the caller's side: the line passed on, what fits typed, the answers taken, and
    // new messages once all are answered.
    void keep_sending(std::mt19937& random) {
        pump(2);
        type_what_fits();
        ASSERT_NO_FATAL_FAILURE(take_confirmations());
        if (unconfirmed.empty()) {
            ASSERT_NO_FATAL_FAILURE(type_messages(random));
        }
    }

    // A goes back to command mode and drops the link that died with B: the second disconnect
    // ends it at once, without waiting for an answer that cannot come.
    void caller_drops_the_link() {
        a.type("\x03");
        ASSERT_TRUE(await(a, "cmd:"));
        a.type("d\n");
        a.type("d\n");
        ASSERT_TRUE(await(a, "*** DISCONNECTED"));
    }

    void caller_logs_on(bool first) {
        // A new link numbers its I frames from 0.
        frames_counted = a.sent.size();
        next_send_sequence = 0;
        a.type("c G2BBB-1\n");
        ASSERT_TRUE(await(a, "\r*** CONNECTED to G2BBB-1\r"));
        if (first) {
            ASSERT_TRUE(await(a, "please tell me your name >\r"));
            a.type("Alan\n");
            ASSERT_TRUE(await(a, "\r>\r"));
            // An expert is greeted in one frame, and B answers a frame only after its response
            // delay: every reconnection costs one delay, not two.
            a.type("X\n");
            ASSERT_TRUE(await(a, "You are now an expert user Alan !!\r"));
        }
        ASSERT_TRUE(await(a, "\r>\r"));
        confirmations_scanned = a.screen.seen;
        to_type.clear();
        // The frames of the logon count toward the numbering, not toward the messages: the
        // first message's frames do not start again at 0.
        count_sent();
        typed = sent = 0;
    }
};

TEST_F(MailboxCrashTest, MessagesSurviveTheMailboxKilledAtRandomMoments) {
    std::uint32_t run_number = std::random_device{}();
    if (const char* given = std::getenv("KORVAX_CRASH_RUN")) run_number = std::stoul(given);
    SCOPED_TRACE("KORVAX_CRASH_RUN=" + std::to_string(run_number));
    RecordProperty("run", std::to_string(run_number));
    std::mt19937 random(run_number);

    const auto began = Clock::now();
    int while_opening = 0;
    int while_sending = 0;
    ASSERT_TRUE(start_b_and_await_base());
    a.type("resptime 0\n");
    ASSERT_TRUE(await(a, "RESPTIME was"));
    ASSERT_NO_FATAL_FAILURE(check_base(0));
    bool first_logon = true;
    int round = 0;
    while (while_sending + while_opening < kKills) {
        ++round;
        ASSERT_NO_FATAL_FAILURE(caller_logs_on(first_logon));
        first_logon = false;
        unconfirmed.clear();
        ASSERT_NO_FATAL_FAILURE(type_messages(random));
        // Most kills fall at a random moment while the first messages are written, answered or
        // not. The others wait for the mailbox's progress: one or two more "Message N saved"
        // answers, then a short random delay that lands amid the next message. The first round
        // is one of those, so there is always an answer to hold B to, however slow the machine.
        const bool late = round == 1 || std::uniform_int_distribution<int>(0, 3)(random) == 0;
        if (late) {
            const std::size_t answers =
                saved.size() + std::uniform_int_distribution<std::size_t>(1, 2)(random);
            std::size_t answered = saved.size();
            auto give_up = Clock::now() + kProgressWait;
            while (saved.size() < answers) {
                ASSERT_TRUE(Clock::now() < give_up)
                    << "no \"Message N saved\" for " << kProgressWait.count()
                    << " s: " << visible(a.screen.text.substr(confirmations_scanned));
                ASSERT_NO_FATAL_FAILURE(keep_sending(random));
                if (saved.size() != answered) {
                    answered = saved.size();
                    give_up = Clock::now() + kProgressWait;
                }
            }
        }
        const int delay = std::uniform_int_distribution<int>(0, late ? 300 : 200)(random);
        const auto kill_at = Clock::now() + milliseconds(delay);
        while (Clock::now() < kill_at) ASSERT_NO_FATAL_FAILURE(keep_sending(random));
        kill_now(b);
        ++while_sending;
        // Whatever B put on the line before it died still reaches A.
        for (int i = 0; i < 5; ++i) pump(2);
        clear_line(b);
        ASSERT_NO_FATAL_FAILURE(take_confirmations());
        ASSERT_NO_FATAL_FAILURE(caller_drops_the_link());

        // Now and then B dies again while it starts and repairs its base.
        while (while_sending + while_opening < kKills &&
               std::uniform_int_distribution<int>(0, 2)(random) == 0) {
            ASSERT_NO_FATAL_FAILURE(b.start());
            const auto at = Clock::now() + milliseconds(std::uniform_int_distribution<int>(
                                               0, kSanitized ? 400 : 150)(random));
            while (Clock::now() < at) pump(2);
            kill_now(b);
            clear_line(b);
            ++while_opening;
        }
        ASSERT_TRUE(start_b_and_await_base());
        ASSERT_NO_FATAL_FAILURE(check_base(round));
    }
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - began);
    std::printf(
        "[ figures  ] run %u: %d kills while sending, %d while opening, %d messages typed, "
        "%zu saved, %lld ms\n",
        run_number, while_sending, while_opening, message_serial, saved.size(),
        static_cast<long long>(took.count()));
    EXPECT_FALSE(saved.empty()) << "no kill came late enough for an answer";
}

}  // namespace
}  // namespace korvax::pms
