#include "net/telnet_codec.h"

#include <gtest/gtest.h>

#include <string>

namespace korvax::net {
namespace {

std::string bytes(std::initializer_list<int> list) {
    std::string out;
    for (int b : list) out.push_back(static_cast<char>(b));
    return out;
}

struct ReceiveCase {
    const char* name;
    std::string in;
    std::string data;
    std::string replies;
};

// Each case fed whole, then byte by byte: a sequence cut between two reads must decode alike.
TEST(TelnetCodec, DecodesDataOptionsAndLineEnds) {
    const ReceiveCase cases[] = {
        {"plain text", "L 10\r", "L 10\r", ""},
        {"CR LF is one end", "a\r\nb\r\n", "a\rb\r", ""},
        {"CR NUL is one end", std::string("a\r\0b", 4), "a\rb", ""},
        {"lone LF stays", "a\nb", "a\nb", ""},
        {"doubled IAC is 0xFF", bytes({'x', 255, 255, 'y'}), bytes({'x', 255, 'y'}), ""},
        {"DO SGA accepted once", bytes({255, 253, 3, 255, 253, 3}), "", bytes({255, 251, 3})},
        {"DO unknown refused", bytes({255, 253, 24}), "", bytes({255, 252, 24})},
        {"DO ECHO refused unless asked", bytes({255, 253, 1}), "", bytes({255, 252, 1})},
        {"WILL unknown refused", bytes({255, 251, 31}), "", bytes({255, 254, 31})},
        {"WILL BINARY accepted", bytes({255, 251, 0}), "", bytes({255, 253, 0})},
        {"DONT of what is off is silent", bytes({255, 254, 1}), "", ""},
        {"WONT of what is off is silent", bytes({255, 252, 0}), "", ""},
        {"subnegotiation skipped", bytes({'a', 255, 250, 24, 0, 'V', 'T', 255, 255, 255, 240, 'b'}),
         "ab", ""},
        {"NOP and GA ignored", bytes({'a', 255, 241, 255, 249, 'b'}), "ab", ""},
        {"binary input keeps CR LF", bytes({255, 251, 0, '\r', '\n'}), "\r\n",
         bytes({255, 253, 0})},
    };
    for (const ReceiveCase& c : cases) {
        for (const bool split : {false, true}) {
            TelnetCodec codec;
            std::string data;
            std::string replies;
            if (split) {
                for (const char b : c.in) codec.receive(std::string_view(&b, 1), data, replies);
            } else {
                codec.receive(c.in, data, replies);
            }
            EXPECT_EQ(data, c.data) << c.name << (split ? " (byte by byte)" : "");
            EXPECT_EQ(replies, c.replies) << c.name << (split ? " (byte by byte)" : "");
        }
    }
}

TEST(TelnetCodec, EncodesIacAndLineEndsUnlessBinary) {
    TelnetCodec text;
    std::string out;
    text.encode(bytes({'a', '\r', 255, 'b', '\r', '\n', 'c'}), out);
    EXPECT_EQ(out, bytes({'a', '\r', '\n', 255, 255, 'b', '\r', '\n', 'c'}));

    // A client that asked for binary output gets CR as it is, IAC still doubled.
    TelnetCodec binary;
    std::string data;
    std::string replies;
    binary.receive(bytes({255, 253, 0}), data, replies);
    EXPECT_EQ(replies, bytes({255, 251, 0}));
    out.clear();
    binary.encode(bytes({'\r', 255}), out);
    EXPECT_EQ(out, bytes({'\r', 255, 255}));
}

// A partner mailbox's binary session: compressed batches hold every byte value, IAC and CR LF
// included, and must pass both ways untouched.
TEST(TelnetCodec, RawSessionPassesEveryByteBothWays) {
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    all += bytes({255, 253, 1, '\r', '\n', '\r', 0});
    TelnetCodec codec;
    codec.set_raw();
    std::string data;
    std::string replies;
    codec.receive(all, data, replies);
    EXPECT_EQ(data, all);
    EXPECT_TRUE(replies.empty());
    std::string out;
    codec.encode(all, out);
    EXPECT_EQ(out, all);
    codec.set_hidden_input(true, out);
    EXPECT_EQ(out, all) << "no telnet commands in a raw session";
}

// FBB calling out logs in as a telnet client and then forwards compressed blocks, doubling 0xFF
// but leaving CR LF and CR NUL inside the blocks as they are: the line ends must pass both ways.
TEST(TelnetCodec, BinaryLinesKeepIacRulesAndLeaveLineEndsAlone) {
    const std::string image = bytes({1, '\r', '\n', 255, '\r', 0, 'x', '\r'});
    TelnetCodec codec;
    std::string data;
    std::string replies;
    codec.receive("FS +\r\n", data, replies);
    EXPECT_EQ(data, "FS +\r");
    codec.set_binary_lines();
    data.clear();
    codec.receive(bytes({1, '\r', '\n', 255, 255, '\r', 0, 'x', '\r'}), data, replies);
    EXPECT_EQ(data, image);
    std::string out;
    codec.encode(image, out);
    EXPECT_EQ(out, bytes({1, '\r', '\n', 255, 255, '\r', 0, 'x', '\r'}));
    EXPECT_TRUE(replies.empty());
}

TEST(TelnetCodec, HiddenInputAsksOnceAndTheAnswerIsNotArgued) {
    TelnetCodec codec;
    std::string out;
    codec.set_hidden_input(true, out);
    codec.set_hidden_input(true, out);
    EXPECT_EQ(out, bytes({255, 251, 1}));
    // The client's DO ECHO is its agreement, not a new request.
    std::string data;
    std::string replies;
    codec.receive(bytes({255, 253, 1}), data, replies);
    EXPECT_TRUE(replies.empty());
    out.clear();
    codec.set_hidden_input(false, out);
    EXPECT_EQ(out, bytes({255, 252, 1}));
}

}  // namespace
}  // namespace korvax::net
