// Other packet programs on a running station's radio port: a KISS client and an AGW client
// attached at once to station A, which goes on serving its own mailbox on the same port. The
// AGW client calls B's mailbox over the air; the KISS client sees that traffic, and each
// client sees what the other sends.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ax25/callsign.h"
#include "ax25/frame.h"
#include "kiss_test_support.h"
#include "ports/agw.h"
#include "station_process.h"
#include "tcp_caller.h"
#include "temp_dir.h"
#include "test_calls.h"

namespace korvax::ax25 {
namespace {

using test_support::Cable;
using test_support::Connection;
using test_support::IgnoreSigpipe;
using test_support::Station;
using test_support::TempDir;
using test_support::visible;

constexpr auto kAnswerWait = std::chrono::seconds(20);

struct AgwMessage {
    AgwHeader header;
    std::string data;
    std::string from() const { return agw_call_text(header.call_from); }
};

std::string agw_message(char kind, std::string_view from, std::string_view to,
                        std::string_view data = {}, std::uint8_t pid = 0) {
    AgwHeader header;
    header.kind = static_cast<std::uint8_t>(kind);
    header.pid = pid;
    set_agw_call(header.call_from, from);
    set_agw_call(header.call_to, to);
    const std::vector<std::uint8_t> bytes = encode_agw_message(
        header, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
    return {bytes.begin(), bytes.end()};
}

// The whole messages at the front of `stream`, taken out of it.
std::vector<AgwMessage> take_agw_messages(std::string& stream) {
    std::vector<AgwMessage> messages;
    while (stream.size() >= kAgwHeaderSize) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(stream.data());
        AgwMessage m;
        m.header = decode_agw_header(std::span<const std::uint8_t, kAgwHeaderSize>(bytes, 36));
        if (stream.size() < kAgwHeaderSize + m.header.data_length) break;
        m.data = stream.substr(kAgwHeaderSize, m.header.data_length);
        stream.erase(0, kAgwHeaderSize + m.header.data_length);
        messages.push_back(std::move(m));
    }
    return messages;
}

std::string kiss_bytes(const RawFrame& frame) {
    const testing::KissBytes kiss = testing::kiss_encode(frame.bytes);
    return {kiss.begin(), kiss.end()};
}

std::string text_of(const FrameRecord& frame) {
    return {frame.data.begin(), frame.data.end()};
}

std::string describe(const FrameRecord& frame) {
    return field_to_text(frame.header.source) + ">" + field_to_text(frame.header.destination) +
           " ctl " + std::to_string(frame.header.control) + " " + visible(text_of(frame));
}

class RadioSharingProcessTest : public ::testing::Test {
  protected:
    IgnoreSigpipe sigpipe_ignored;
    TempDir dir;
    Station a{"a", "G1AAA"};
    Station b{"b", "G2BBB"};
    Cable cable{a, b, {.answer_wait = kAnswerWait, .step_ms = 20}};
    std::uint16_t kiss_port = 0, agw_port = 0;
    Connection kiss, agw;
    testing::KissFrames kiss_decoder;
    std::vector<FrameRecord> kiss_heard;  // every frame the KISS client was sent
    std::vector<AgwMessage> agw_got;
    std::string agw_stream;

    void SetUp() override {
        a.mailbox_channels = 1;
        b.mailbox_channels = 1;
        ASSERT_NO_FATAL_FAILURE(a.configure(dir));
        ASSERT_NO_FATAL_FAILURE(b.configure(dir));
        kiss_port = test_support::free_port();
        agw_port = test_support::free_port();
        const std::string ini = a.home + "/korvax.ini";
        ASSERT_TRUE(write_key(ini, "Servers", "KissPort", std::to_string(kiss_port)));
        ASSERT_TRUE(write_key(ini, "Servers", "AgwPort", std::to_string(agw_port)));
        ASSERT_NO_FATAL_FAILURE(a.start());
        ASSERT_NO_FATAL_FAILURE(b.start());
        ASSERT_TRUE(cable.await(a, a.banners, "1 port(s) on 1 device(s)"));
        ASSERT_TRUE(cable.await(b, b.banners, "1 port(s) on 1 device(s)"));
        ASSERT_TRUE(cable.await(a, a.banners, "AGW: listening"));
        a.line_open = b.line_open = true;
        kiss = test_support::open_connection(kiss_port, "");
        agw = test_support::open_connection(agw_port, "");
    }
    void TearDown() override {
        kiss.close();
        agw.close();
    }

    // Moves everything (both stations, their line, both clients) until `done`.
    ::testing::AssertionResult until(const std::function<bool()>& done, const std::string& what) {
        const auto give_up = std::chrono::steady_clock::now() + kAnswerWait;
        while (!done()) {
            if (std::chrono::steady_clock::now() > give_up) {
                std::string heard;
                for (const FrameRecord& frame : kiss_heard) heard += describe(frame) + "\n";
                std::string agw_kinds;
                for (const AgwMessage& m : agw_got)
                    agw_kinds += std::string(1, static_cast<char>(m.header.kind)) + " ";
                return ::testing::AssertionFailure()
                       << "never: " << what << "\nKISS client heard:\n"
                       << heard << "AGW client got: " << agw_kinds << "\n"
                       << cable.transcript();
            }
            kiss.step();
            agw.step();
            for (FrameRecord& frame : kiss_decoder.feed(
                     std::span(reinterpret_cast<const std::uint8_t*>(kiss.received.data()),
                               kiss.received.size())))
                kiss_heard.push_back(std::move(frame));
            kiss.received.clear();
            agw_stream += agw.received;
            agw.received.clear();
            for (AgwMessage& m : take_agw_messages(agw_stream)) agw_got.push_back(std::move(m));
            cable.pump(20);
        }
        return ::testing::AssertionSuccess();
    }
    bool kiss_heard_frame(const std::function<bool(const FrameRecord&)>& match) const {
        return std::ranges::any_of(kiss_heard, match);
    }
    bool agw_got_message(char kind, std::string_view containing) const {
        return std::ranges::any_of(agw_got, [&](const AgwMessage& m) {
            return m.header.kind == kind && m.data.find(containing) != std::string::npos;
        });
    }
};

TEST_F(RadioSharingProcessTest, KissAndAgwClientsShareThePortWithTheStationsOwnMailbox) {
    // The AGW client watches raw frames and calls B's mailbox through A's link layer.
    agw.to_send = agw_message('k', "", "") + agw_message('X', "G4AGW", "") +
                  agw_message('C', "G4AGW", "G2BBB-1");
    ASSERT_TRUE(until([&] { return agw_got_message('C', "*** CONNECTED"); }, "AGW connected"));
    ASSERT_TRUE(until([&] { return agw_got_message('D', "name >"); }, "B's mailbox asks a name"));
    // The KISS client heard both sides of that link: A's frames for the AGW client as they
    // left, B's mailbox as A heard it.
    EXPECT_TRUE(kiss_heard_frame([](const FrameRecord& f) {
        return field_to_text(f.header.source) == "G4AGW" &&
               (f.header.control & ~kPollFinal) == kSABM;
    }));
    EXPECT_TRUE(kiss_heard_frame([](const FrameRecord& f) {
        return field_to_text(f.header.source) == "G2BBB-1" &&
               text_of(f).find("name >") != std::string::npos;
    }));

    // Meanwhile B's operator calls A's own mailbox on the same port.
    b.type("c G1AAA-1\n");
    ASSERT_TRUE(cable.await(b, b.screen, "\r*** CONNECTED to G1AAA-1\r"));
    ASSERT_TRUE(cable.await(b, b.screen, "please tell me your name >\r"));

    // A UI frame from the KISS client goes on the air through A's port, and the AGW client
    // sees it; a raw frame from the AGW client goes out too, and the KISS client sees it.
    FrameHeader ui;
    ASSERT_EQ(parse_path("CQ", ui), 0);
    ui.source = testing::call("G4KSS");
    ui.control = kUI;
    ui.pid = kPidNoLayer3;
    const std::string from_kiss = "from the KISS client\r";
    ui.data_length = static_cast<std::int32_t>(from_kiss.size());
    kiss.to_send = kiss_bytes(build_raw_frame(
        ui, std::span(reinterpret_cast<const std::uint8_t*>(from_kiss.data()), from_kiss.size()),
        0));
    const std::string from_agw = "from the AGW client\r";
    ASSERT_EQ(parse_path("QST", ui), 0);
    ui.source = testing::call("G4AGW");
    ui.control = kUI;
    ui.data_length = static_cast<std::int32_t>(from_agw.size());
    const RawFrame agw_frame = build_raw_frame(
        ui, std::span(reinterpret_cast<const std::uint8_t*>(from_agw.data()), from_agw.size()), 0);
    agw.to_send = agw_message(
        'K', "G4AGW", "QST",
        std::string(1, '\0') + std::string(agw_frame.bytes.begin(), agw_frame.bytes.end()));
    auto on_air = [&](const std::string& text) {
        return std::ranges::any_of(a.sent, [&](const FrameRecord& f) {
            return f.header.control == kUI && text_of(f) == text;
        });
    };
    ASSERT_TRUE(until([&] { return on_air(from_kiss) && on_air(from_agw); },
                      "both clients' frames on the air"));
    ASSERT_TRUE(until([&] { return agw_got_message('K', from_kiss); }, "AGW sees the KISS frame"));
    ASSERT_TRUE(until(
        [&] {
            return kiss_heard_frame([&](const FrameRecord& f) { return text_of(f) == from_agw; });
        },
        "KISS sees the AGW frame"));
    // A client's own frame is not handed back to it.
    EXPECT_FALSE(kiss_heard_frame([&](const FrameRecord& f) { return text_of(f) == from_kiss; }));

    // The AGW client hangs up; A's mailbox caller is still served.
    agw.to_send = agw_message('d', "G4AGW", "G2BBB-1");
    ASSERT_TRUE(until([&] { return agw_got_message('d', "DISCONNECTED"); }, "AGW disconnected"));
    b.type("Alan\n");
    ASSERT_TRUE(cable.await(b, b.screen, "\r>\r"));
}

}  // namespace
}  // namespace korvax::ax25
