// Scripts on a real station: A's second terminal channel (its last, a plain terminal task
// without a console) runs scripts against B's mailbox over the air; A's first terminal channel
// is on standard input and output for the test to type on. A runs on a clock set a little
// ahead by its time zone, so that its next minute comes within seconds, not a minute.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "ax25/callsign.h"
#include "ax25/frame.h"
#include "kiss_test_support.h"
#include "runtime/ini_keys.h"
#include "station_process.h"
#include "temp_dir.h"

namespace korvax::ax25 {
namespace {

using test_support::Cable;
using test_support::IgnoreSigpipe;
using test_support::Station;
using test_support::TempDir;
using test_support::write_all;

constexpr auto kAnswerWait = std::chrono::seconds(10);
// The seconds past the minute A's clock shows when it starts.
constexpr int kStartSecond = 50;
// A timed line is written for a minute at least this far ahead of A's clock.
constexpr std::time_t kTimedMargin = 5;

// Every byte of the I frames a station sent to `to`, in the order sent.
std::string data_sent_to(const std::vector<FrameRecord>& frames, std::string_view to) {
    std::string text;
    for (const FrameRecord& frame : frames)
        if (is_i_frame(frame.header.control) && field_to_text(frame.header.destination) == to)
            text.append(frame.data.begin(), frame.data.end());
    return text;
}

class ScriptStationsTest : public ::testing::Test {
  protected:
    IgnoreSigpipe sigpipe_ignored;
    TempDir dir;
    Station a{"a", "G1AAA"};
    Station b{"b", "G2BBB"};
    Cable cable{a, b, {.answer_wait = kAnswerWait, .step_ms = 50}};
    // A's clock less the real one.
    std::time_t ahead = 0;

    void SetUp() override {
        b.mailbox_channels = 1;
        a.run_for_seconds = b.run_for_seconds = 180;
        ASSERT_NO_FATAL_FAILURE(a.configure(dir));
        ASSERT_NO_FATAL_FAILURE(b.configure(dir));
        // Callers may mail each other, not only the sysop.
        ASSERT_TRUE(write_key(b.home + "/korvax.ini", "PMS", "3rdParty", "Y"));
        // Channel 1 on standard input and output, channel 2 the last terminal channel.
        ASSERT_TRUE(write_key(a.home + "/korvax.ini", "Ports", "NumTNC", "2"));
        ASSERT_NO_FATAL_FAILURE(start_a());
        ASSERT_NO_FATAL_FAILURE(b.start());
        ASSERT_TRUE(cable.await(b, b.banners, "1 port(s) on 1 device(s)"));
        b.line_open = true;
    }

    // Starts A with its clock kStartSecond past a minute.
    void start_a() {
        // A's local time is UTC moved ahead by `ahead` seconds: "KVX-hh:mm:ss".
        const std::time_t now = std::time(nullptr);
        ahead = ((kStartSecond - now % 60) + 60) % 60;
        char zone[32];
        std::snprintf(zone, sizeof zone, "KVX-0:00:%02d", static_cast<int>(ahead));
        const char* previous = std::getenv("TZ");
        const std::string saved = previous != nullptr ? previous : "";
        ::setenv("TZ", zone, 1);
        a.start();
        if (previous != nullptr)
            ::setenv("TZ", saved.c_str(), 1);
        else
            ::unsetenv("TZ");
        ASSERT_TRUE(cable.await(a, a.banners, "1 port(s) on 1 device(s)"));
        a.line_open = true;
    }

    // SIGTERM ends A in order; what it still writes is read to the end.
    void stop_a() {
        ASSERT_EQ(::kill(a.pid, SIGTERM), 0);
        ASSERT_EQ(test_support::wait_for_exit(a.pid, std::chrono::seconds(10)), 0);
        a.pid = -1;
        a.line_open = false;
        pump_until([&] { return a.screen.fd < 0 && a.banners.fd < 0; }, kAnswerWait);
    }

    ::testing::AssertionResult await(Station& station, std::string_view text) {
        return cable.await(station, station.screen, text);
    }

    // Waits (moving the cable's bytes meanwhile) until `done` holds, at most `limit`.
    bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit) {
        const auto give_up = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > give_up) return false;
            cable.pump(50);
        }
        return true;
    }

    // A's clock as "HH:MM" of the first minute at least kTimedMargin seconds ahead, and how
    // long until then.
    std::pair<std::string, std::chrono::seconds> next_minute_on_a() const {
        const std::time_t now = std::time(nullptr) + ahead;
        const std::time_t at = ((now + kTimedMargin) / 60 + 1) * 60;
        std::tm utc{};
        ::gmtime_r(&at, &utc);
        char text[8];
        std::snprintf(text, sizeof text, "%02d:%02d", utc.tm_hour, utc.tm_min);
        return {text, std::chrono::seconds(at - now)};
    }

    // A hears a beacon from `from` (straight on its line, as if on the air).
    void hear_beacon(const std::string& from, const std::string& text) {
        FrameHeader header;
        ASSERT_EQ(text_to_field(header.destination, "MAIL"), 0);
        ASSERT_EQ(text_to_field(header.source, from), 0);
        header.control = kUI;
        header.pid = 0xF0;
        header.command_response = kCommand;
        const RawFrame raw = build_raw_frame(
            header, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, 0);
        const testing::KissBytes kiss = testing::kiss_encode(raw.bytes);
        ASSERT_TRUE(
            write_all(a.line.master(), {reinterpret_cast<const char*>(kiss.data()), kiss.size()}));
    }

    void send_message(const std::string& subject, const std::string& body,
                      const std::string& to = "G1AAA") {
        a.type("SP " + to + "\n");
        ASSERT_TRUE(await(a, "Subject:"));
        a.type(subject + "\n");
        ASSERT_TRUE(await(a, "\rEnter Text - Ctrl Z or /ex to end\r"));
        a.type(body + "\n/ex\n");
        ASSERT_TRUE(await(a, " saved\r"));
    }
};

// A timed event for A's next minute runs a script that connects to B's mailbox, lists, reads
// both messages waiting for A with READ, and logs off.
TEST_F(ScriptStationsTest, TimedScriptReadsTwoMessagesOnTheOtherMailbox) {
    // Two messages for G1AAA wait at B, sent from A's first channel.
    a.type("resptime 0\nc G2BBB-1\n");
    ASSERT_TRUE(await(a, "\rYou are a new user so please tell me your name >\r"));
    a.type("Alan\n");
    ASSERT_TRUE(await(a, "\r>\r"));
    ASSERT_NO_FATAL_FAILURE(send_message("First news", "body of the first"));
    ASSERT_NO_FATAL_FAILURE(send_message("Second news", "body of the second"));
    a.type("B\n");
    ASSERT_TRUE(await(a, "\r*** DISCONNECTED\r"));
    // Started again, A's next minute is seconds away.
    ASSERT_NO_FATAL_FAILURE(stop_a());
    ASSERT_NO_FATAL_FAILURE(start_a());

    dir.write("a/script/readmail",
              "; reads what waits for G1AAA at G2BBB\r\n"
              "ON DISCONNECT STOP\r\n"
              "CMD\r\n"
              "REPLY C G2BBB-1^M\r\n"
              "WHEN CONNECTED\r\n"
              "WHEN >\r\n"
              "REPLY L^M\r\n"
              "READ >,G1AAA\r\n"
              "REPLY B^M\r\n");
    const auto [minute, wait] = next_minute_on_a();
    dir.write("a/tnc.tim", minute + " readmail\r\n");
    const std::size_t frames_before = a.sent.size();
    auto script_traffic = [&] {
        const std::vector<FrameRecord> later(a.sent.begin() + static_cast<long>(frames_before),
                                             a.sent.end());
        return data_sent_to(later, "G2BBB-1");
    };
    ASSERT_TRUE(pump_until([&] { return script_traffic().find("B\r") != std::string::npos; },
                           wait + kAnswerWait * 3))
        << "A's script sent only \"" << test_support::visible(script_traffic()) << "\"\n"
        << cable.transcript();
    const std::string sent = script_traffic();
    EXPECT_NE(sent.find("L\r"), std::string::npos) << sent;
    // The list shows the newest first; each number is asked for at a prompt of its own.
    const std::size_t read_2 = sent.find("R 2\r");
    const std::size_t read_1 = sent.find("R 1\r");
    ASSERT_NE(read_2, std::string::npos) << sent;
    ASSERT_NE(read_1, std::string::npos) << sent;
    EXPECT_LT(sent.find("L\r"), read_2);
    EXPECT_LT(read_2, read_1);
    EXPECT_LT(read_1, sent.find("B\r"));
    // B sent both texts, and ended the link at the logoff.
    const std::string answers = data_sent_to(b.sent, "G1AAA");
    EXPECT_NE(answers.find("body of the first"), std::string::npos);
    EXPECT_NE(answers.find("body of the second"), std::string::npos);
    ASSERT_TRUE(pump_until(
        [&] {
            return dir.read("b/pms/pms.log").find("G1AAA - Logged off\r\n") !=
                   dir.read("b/pms/pms.log").rfind("G1AAA - Logged off\r\n");
        },
        kAnswerWait));
}

// The usual mail collection: B's mailbox beacon says it holds mail for A's sysop, and A's
// script/G2BBB-1.mai, the sample one, fetches it with FBB forwarding (A has nothing to send:
// COLLECT jumps).
TEST_F(ScriptStationsTest, MailCollectionScriptFetchesTheMailWithFbbForwarding) {
    // A message for G1AAA at its own BBS waits at B, which forwards G1AAA's mail to G1AAA.
    dir.write("b/pms/forward/G1AAA.lst", "G1AAA\r\n");
    a.type("resptime 0\nc G2BBB-1\n");
    ASSERT_TRUE(await(a, "\rYou are a new user so please tell me your name >\r"));
    a.type("Alan\n");
    ASSERT_TRUE(await(a, "\r>\r"));
    ASSERT_NO_FATAL_FAILURE(
        send_message("Fetched by FBB", "compressed on the way", "G1AAA @ G1AAA"));
    a.type("B\n");
    ASSERT_TRUE(await(a, "\r*** DISCONNECTED\r"));

    // The sample station's mail-collection script, unchanged but for the BBS's callsign.
    std::string script = dir.read("a/script/N0BBS.mai");
    ASSERT_FALSE(script.empty());
    for (std::size_t at; (at = script.find("N0BBS")) != std::string::npos;)
        script.replace(at, 5, "G2BBB-1");
    dir.write("a/script/G2BBB-1.mai", script);
    ASSERT_NO_FATAL_FAILURE(hear_beacon("G2BBB-1", "Mail for: G1AAA\r"));
    ASSERT_TRUE(pump_until(
        [&] { return dir.read("a/pms/pms.idx").find("Fetched by FBB") != std::string::npos; },
        kAnswerWait * 3))
        << "A sent: " << test_support::visible(data_sent_to(a.sent, "G2BBB-1"))
        << "\nB sent: " << test_support::visible(data_sent_to(b.sent, "G1AAA"))
        << "\nA's log: " << dir.read("a/tnc.log")
        << "\nB's mailbox log: " << dir.read("b/pms/pms.log");
    // Taken whole, B marked it forwarded and killed.
    EXPECT_TRUE(pump_until(
        [&] {
            return dir.read("b/pms/pms.log").find("Forwarded and killed message 1") !=
                   std::string::npos;
        },
        kAnswerWait))
        << dir.read("b/pms/pms.log");
}

}  // namespace
}  // namespace korvax::ax25
