/*
 * LineAssembler builds received lines one byte at a time: a CR finishes a line, control bytes are
 * dropped, a full line finishes when the next character arrives, and binary mode collects nothing
 * while CR still finishes. MatchBuffer keeps the bytes since the last CR, control bytes included,
 * up to kMatchBufferMax, dropping the oldest first. The feed_all helper gathers every line that
 * finishes while a string is fed.
 */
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
        // feed returns a line only for the byte that finishes one.
        if (auto line = lines.feed(static_cast<std::uint8_t>(c), binary)) {
            finished.push_back(std::move(*line));
        }
    }
    return finished;
}

TEST(LineAssemblerTest, ACarriageReturnFinishesTheLine) {
    LineAssembler lines;
    // The LF after a CR is a dropped control byte, so "\r\r\n" gives one empty line, not two. The
    // trailing CR leaves current empty.
    EXPECT_EQ(feed_all(lines, "hello\r\r\nworld\r"),
              (std::vector<std::string>{"hello", "", "world"}));
    EXPECT_EQ(lines.current(), "");
}

TEST(LineAssemblerTest, ControlBytesAreNotCollected) {
    LineAssembler lines;
    // BEL, LF, ESC and TAB are dropped, while DEL and the byte 0xe9 are kept, so no byte finishes
    // a line here.
    EXPECT_TRUE(feed_all(lines, "a\x07\nb\x1b\tc\x7f\xe9").empty());
    EXPECT_EQ(lines.current(), "abc\x7f\xe9");
}

TEST(LineAssemblerTest, AFullLineFinishesAndTheNextStartsWithThe81stCharacter) {
    std::string received;
    // 85 different printable characters starting at '!' make the split point visible.
    for (int i = 0; i < 85; ++i) received += static_cast<char>('!' + i);
    LineAssembler lines;
    const auto finished = feed_all(lines, received);
    // The 81st character finishes the 80-character line and starts the next one, so the last five
    // characters are left in current.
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
    // In binary mode the 200 bytes neither grow "ab" nor finish it at 80 characters.
    EXPECT_TRUE(feed_all(lines, std::string(200, 'z'), true).empty());
    EXPECT_EQ(feed_all(lines, "\r", true), (std::vector<std::string>{"ab"}));
}

TEST(MatchBufferTest, HoldsTheTextSinceTheLastCarriageReturn) {
    MatchBuffer match;
    for (const char c : std::string_view("login:\r\nPass\x07word:")) {
        match.feed(static_cast<std::uint8_t>(c));
    }
    // LF and BEL stay in the match text, unlike in LineAssembler.
    EXPECT_EQ(match.text(), "\nPass\x07word:");
    match.clear();
    EXPECT_EQ(match.text(), "");
}

TEST(MatchBufferTest, KeepsTheNewest255Bytes) {
    MatchBuffer match;
    std::string received;
    for (int i = 0; i < 1000; ++i) received += static_cast<char>('a' + i % 26);
    for (const char c : received) match.feed(static_cast<std::uint8_t>(c));
    // After 1000 bytes only the newest kMatchBufferMax are held. Nine more bytes keep the size at
    // the maximum by dropping the oldest.
    EXPECT_EQ(match.text(), std::string_view(received).substr(1000 - kMatchBufferMax));
    for (const char c : std::string_view("Password:")) match.feed(static_cast<std::uint8_t>(c));
    EXPECT_EQ(match.text().size(), kMatchBufferMax);
    EXPECT_TRUE(match.text().ends_with(received.substr(1000 - 10) + "Password:"));
}

}  // namespace
}  // namespace korvax::terminal
