#include "terminal/received_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace korvax::terminal {
namespace {

// The lines finished while feeding `bytes`.
std::vector<std::string> feed_all(LineAssembler& lines, std::string_view bytes,
                                  bool binary = false) {
    std::vector<std::string> finished;
    for (const char c : bytes) {
        if (auto line = lines.feed(static_cast<std::uint8_t>(c), binary)) {
            finished.push_back(std::move(*line));
        }
    }
    return finished;
}

TEST(LineAssemblerTest, ACarriageReturnFinishesTheLine) {
    LineAssembler lines;
    EXPECT_EQ(feed_all(lines, "hello\r\r\nworld\r"),
              (std::vector<std::string>{"hello", "", "world"}));
    EXPECT_EQ(lines.current(), "");
}

TEST(LineAssemblerTest, ControlBytesAreNotCollected) {
    LineAssembler lines;
    EXPECT_TRUE(feed_all(lines, "a\x07\nb\x1b\tc\x7f\xe9").empty());
    EXPECT_EQ(lines.current(), "abc\x7f\xe9");
}

TEST(LineAssemblerTest, AFullLineFinishesAndTheNextStartsWithThe81stCharacter) {
    std::string received;
    for (int i = 0; i < 85; ++i) received += static_cast<char>('!' + i);
    LineAssembler lines;
    const auto finished = feed_all(lines, received);
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0], received.substr(0, kReceivedLineMax));
    EXPECT_EQ(lines.current(), received.substr(kReceivedLineMax));

    // Exactly 80 and a CR is one line, not a line and an empty one.
    LineAssembler exact;
    EXPECT_EQ(feed_all(exact, std::string(80, 'x') + "\r"),
              (std::vector<std::string>{std::string(80, 'x')}));
}

TEST(LineAssemblerTest, ABinaryTransferCollectsNothingButCarriageReturnsStillFinish) {
    LineAssembler lines;
    feed_all(lines, "ab");
    EXPECT_TRUE(feed_all(lines, std::string(200, 'z'), true).empty());
    EXPECT_EQ(feed_all(lines, "\r", true), (std::vector<std::string>{"ab"}));
}

TEST(MatchBufferTest, HoldsTheTextSinceTheLastCarriageReturn) {
    MatchBuffer match;
    for (const char c : std::string_view("login:\r\nPass\x07word:")) {
        match.feed(static_cast<std::uint8_t>(c));
    }
    EXPECT_EQ(match.text(), "\nPass\x07word:");
    match.clear();
    EXPECT_EQ(match.text(), "");
}

TEST(MatchBufferTest, KeepsTheNewest255Bytes) {
    MatchBuffer match;
    std::string received;
    for (int i = 0; i < 1000; ++i) received += static_cast<char>('a' + i % 26);
    for (const char c : received) match.feed(static_cast<std::uint8_t>(c));
    EXPECT_EQ(match.text(), std::string_view(received).substr(1000 - kMatchBufferMax));
    for (const char c : std::string_view("Password:")) match.feed(static_cast<std::uint8_t>(c));
    EXPECT_EQ(match.text().size(), kMatchBufferMax);
    EXPECT_TRUE(match.text().ends_with(received.substr(1000 - 10) + "Password:"));
}

TEST(LinkReportTest, ConnectReports) {
    struct Case {
        const char* what;
        std::string_view line;
        std::string callsign;
        std::string status;
        std::string log;
        bool sound;
    };
    const Case cases[] = {
        {"link layer report with SSID", "*** CONNECTED to N0ABC-7", "N0ABC-7", "N0ABC-7",
         "CONNECTED to N0ABC-7", true},
        {"digipeated, mixed case word", "*** Connected TO g4xyz via RELAY", "g4xyz",
         "g4xyz via RELAY", "Connected TO g4xyz via RELAY", true},
        {"callsign cut to ten", "CONNECTED to ABCDEFGHIJKLM", "ABCDEFGHIJ", "ABCDEFGHIJKLM",
         "CONNECTED to ABCDEFGHIJKLM", true},
        {"no callsign: no sound", "*** CONNECTED to ", "", "", "CONNECTED to ", false},
        {"a blank where the callsign would be", "CONNECTED to  N0ABC", "", " N0ABC",
         "CONNECTED to  N0ABC", false},
        {"the first 'to ' after the word", "ch 2: CONNECTED to K1ABC to relay", "K1ABC",
         "K1ABC to relay", "CONNECTED to K1ABC to relay", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const LinkReport report = find_link_report(c.line);
        EXPECT_EQ(report.kind, LinkReport::Kind::connected);
        EXPECT_EQ(report.callsign, c.callsign);
        EXPECT_EQ(report.status_text, c.status);
        EXPECT_EQ(report.log_text, c.log);
        EXPECT_EQ(report.connect_sound, c.sound);
    }
}

TEST(LinkReportTest, TheStatusTextIsCutTo62) {
    const std::string tail(100, 'v');
    const LinkReport report = find_link_report("*** CONNECTED to N0ABC " + tail);
    EXPECT_EQ(report.status_text.size(), kStatusTextLength);
    EXPECT_EQ(report.status_text, ("N0ABC " + tail).substr(0, kStatusTextLength));
}

TEST(LinkReportTest, DisconnectsAndLinesThatAreNoReport) {
    struct Case {
        std::string_view line;
        LinkReport::Kind kind;
    };
    const Case cases[] = {
        {"*** DISCONNECTED", LinkReport::Kind::disconnected},
        {"*** DISCONNECTED from N0ABC to somewhere", LinkReport::Kind::disconnected},
        {"*** CONNECTED", LinkReport::Kind::none},
        {"to N0ABC CONNECTED", LinkReport::Kind::none},
        {"connected to N0ABC", LinkReport::Kind::none},
        {"*** Disconnected to N0ABC", LinkReport::Kind::none},
        {"", LinkReport::Kind::none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.line));
        const LinkReport report = find_link_report(c.line);
        EXPECT_EQ(report.kind, c.kind);
        EXPECT_EQ(report.callsign, "");
        EXPECT_FALSE(report.connect_sound);
    }
}

}  // namespace
}  // namespace korvax::terminal
