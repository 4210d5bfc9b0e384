#include "pms/fbb_blocks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "codecs/lzhuf.h"
#include "lcg_bytes.h"
#include "pms/fbb_real_images.h"

namespace korvax::pms {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Status = FbbBlockParser::Status;

Bytes bytes_of(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

using test_support::lcg_bytes;

// An image as the parser sees it: the text length it states in front (kept under the cap), then
// code bytes that the parser does not look into.
Bytes image_of(std::size_t size, std::uint32_t start) {
    Bytes out = lcg_bytes(size, start);
    for (std::size_t i = 0; i < 4 && i < size; ++i) out[i] = i == 0 ? 0x80 : 0;
    return out;
}

// The header exactly as a real FBB 7.0.11 sent it: the offset written as six characters.
const Bytes kFbbHeader = {0x01, 0x27, 'P', 'r', 'i', 'v',  'a', 't', 'e', ' ', 'm', 'e', 's', 's',
                          'a',  'g',  'e', ' ', 'f', 'o',  'r', ' ', 't', 'h', 'e', ' ', 'p', 'a',
                          'r',  't',  'n', 'e', 'r', 0x00, ' ', ' ', ' ', ' ', ' ', '0', 0x00};

void append(Bytes& to, const Bytes& more) {
    to.insert(to.end(), more.begin(), more.end());
}

// Feeds the stream in chunks of `chunk` bytes, as a link would deliver it; answers how many
// bytes the parser took in all.
std::size_t feed_in_chunks(FbbBlockParser& parser, const Bytes& stream, std::size_t chunk) {
    std::size_t taken = 0;
    while (taken < stream.size() && parser.status() == Status::need_more) {
        const std::size_t n = std::min(chunk, stream.size() - taken);
        const std::size_t used = parser.feed(std::span(stream).subspan(taken, n));
        taken += used;
        if (used < n) break;
    }
    return taken;
}

TEST(FbbFrame, HeaderBlocksAndChecksumAsOnTheWire) {
    // 1524 bytes went out as six full blocks and one of 24 in a real session.
    const Bytes image = image_of(1524, 7);
    const Bytes wire = fbb_frame_message("Five kilobytes of text", image);

    const Bytes header = {0x01, 25,  'F', 'i', 'v', 'e', ' ', 'k', 'i', 'l', 'o', 'b', 'y', 't',
                          'e',  's', ' ', 'o', 'f', ' ', 't', 'e', 'x', 't', 0,   '0', 0};
    ASSERT_GE(wire.size(), header.size());
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + header.size()), header);

    std::size_t at = header.size();
    std::vector<std::size_t> blocks;
    unsigned sum = 0;
    while (wire.at(at) == kFbbStx) {
        const std::size_t n = wire.at(at + 1);
        blocks.push_back(n);
        for (std::size_t i = 0; i < n; ++i) sum += wire.at(at + 2 + i);
        at += 2 + n;
    }
    EXPECT_EQ(blocks, (std::vector<std::size_t>{250, 250, 250, 250, 250, 250, 24}));
    ASSERT_EQ(wire.size(), at + 2);
    EXPECT_EQ(wire[at], kFbbEot);
    EXPECT_EQ((sum + wire[at + 1]) % 256, 0u);
}

TEST(FbbFrame, SubjectCutAtNulAndToTheLengthByte) {
    const Bytes with_nul = fbb_frame_message(std::string_view("Hi\0there", 8), Bytes{1});
    EXPECT_EQ(with_nul[1], 5);
    EXPECT_EQ(Bytes(with_nul.begin() + 2, with_nul.begin() + 7), (Bytes{'H', 'i', 0, '0', 0}));

    const Bytes long_subject = fbb_frame_message(std::string(400, 'x'), Bytes{1});
    EXPECT_EQ(long_subject[1], 255);
    FbbBlockParser parser;
    parser.feed(long_subject);
    EXPECT_EQ(parser.status(), Status::done);
    EXPECT_EQ(parser.subject(), std::string(252, 'x'));
}

TEST(FbbBlockParser, ReadsBackWhatWasFramedWhateverTheChunks) {
    const Bytes image = image_of(1001, 3);
    const Bytes wire = fbb_frame_message("Round trip", image);
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{7},
                                    std::size_t{250}, std::size_t{253}, wire.size()}) {
        SCOPED_TRACE(chunk);
        FbbBlockParser parser;
        EXPECT_EQ(feed_in_chunks(parser, wire, chunk), wire.size());
        EXPECT_EQ(parser.status(), Status::done);
        EXPECT_EQ(parser.subject(), "Round trip");
        EXPECT_EQ(parser.image(), image);
    }
}

TEST(FbbBlockParser, TakesFbbHeaderAfterStrayLineEndsAndFullBlocksOfLengthZero) {
    // FBB's CR LF ends the line before the binary; a reader that stopped at CR leaves the LF.
    Bytes stream = {'\r', '\n', '\n'};
    append(stream, kFbbHeader);
    const Bytes data = image_of(256 + 100, 11);
    stream.push_back(kFbbStx);
    stream.push_back(0);  // 256 bytes follow
    stream.insert(stream.end(), data.begin(), data.begin() + 256);
    stream.push_back(kFbbStx);
    stream.push_back(100);
    stream.insert(stream.end(), data.begin() + 256, data.end());
    stream.push_back(kFbbEot);
    stream.push_back(fbb_checksum(data));
    // The partner's next line is already waiting behind the message.
    append(stream, bytes_of("FF\r"));

    FbbBlockParser parser;
    const std::size_t used = feed_in_chunks(parser, stream, 64);
    EXPECT_EQ(parser.status(), Status::done);
    EXPECT_EQ(parser.subject(), "Private message for the partner");
    EXPECT_EQ(parser.offset(), 0u);
    EXPECT_EQ(parser.image(), data);
    EXPECT_EQ(used, stream.size() - 3);
    EXPECT_EQ(parser.feed(bytes_of("FF\r")), 0u);
}

TEST(FbbBlockParser, ChecksumErrorAndLostLinkAreNeverGood) {
    const Bytes image = image_of(300, 5);
    Bytes wire = fbb_frame_message("Sum", image);

    Bytes bad = wire;
    bad.back() = static_cast<std::uint8_t>(bad.back() + 1);
    FbbBlockParser bad_sum;
    bad_sum.feed(bad);
    EXPECT_EQ(bad_sum.status(), Status::bad_checksum);
    EXPECT_TRUE(bad_sum.failed());
    EXPECT_EQ(bad_sum.received_checksum(), bad.back());

    // The link drops in the middle of the second block: everything read is still incomplete.
    FbbBlockParser cut;
    cut.feed(std::span(wire).first(wire.size() - 40));
    EXPECT_EQ(cut.status(), Status::need_more);
    EXPECT_FALSE(cut.failed());
    EXPECT_FALSE(cut.received_checksum());
}

TEST(FbbBlockParser, CancelCarriesThePartnersWords) {
    Bytes stream = {'\n', kFbbCan, 9};
    append(stream, bytes_of("No space!"));
    append(stream, bytes_of("FQ\r"));
    FbbBlockParser parser;
    EXPECT_EQ(parser.feed(stream), stream.size() - 3);
    EXPECT_EQ(parser.status(), Status::cancelled);
    EXPECT_TRUE(parser.failed());
    EXPECT_EQ(parser.cancel_text(), "No space!");
}

TEST(FbbBlockParser, RefusesMalformedStreams) {
    const Bytes good = fbb_frame_message("Subject", image_of(20, 1));
    const auto with = [&](std::size_t at, std::uint8_t byte) {
        Bytes out = good;
        out.at(at) = byte;
        return out;
    };
    Bytes no_nul = {kFbbSoh, 4, 'a', 'b', 'c', 'd', kFbbStx};
    Bytes letters = {kFbbSoh, 4, 'a', 0, 'x', 0, kFbbStx};
    Bytes resume = {kFbbSoh, 8, 'a', 0, ' ', ' ', '1', '2', '0', 0, kFbbStx};
    Bytes short_header = {kFbbSoh, 2, 0, 0};
    // A partner that announces a 5 MiB text is stopped at the image's fourth byte.
    Bytes huge = {kFbbSoh, 3, 0, '0', 0, kFbbStx, 250, 0x00, 0x00, 0x50, 0x00};
    huge.resize(huge.size() + 246, 0xAA);

    const struct {
        const char* name;
        Bytes stream;
        Status status;
        std::size_t used;  // where the parser stopped
    } cases[] = {
        {"text where the header belongs", bytes_of("FS +\r"), Status::bad_start, 1},
        {"header without NULs", no_nul, Status::bad_header, 6},
        {"header too short for its NULs", short_header, Status::bad_header, 2},
        {"offset not a number", letters, Status::bad_header, 6},
        {"non-zero offset", resume, Status::resume, 10},
        {"junk where a block belongs", with(12, 'X'), Status::bad_block, 13},
        {"image over the text cap", huge, Status::too_long, 11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FbbBlockParser parser;
        EXPECT_EQ(parser.feed(c.stream), c.used);
        EXPECT_EQ(parser.status(), c.status);
        EXPECT_TRUE(parser.failed());
        EXPECT_LE(parser.image().size(), 4u);
        EXPECT_EQ(parser.feed(good), 0u);  // a failed parser takes nothing more
    }
}

TEST(FbbBlockParser, ImageOverTheCapIsRefusedWithoutAStatedLength) {
    // Blocks keep coming after a stated length under the cap: the image itself is bounded too.
    FbbBlockParser parser;
    const Bytes header = {kFbbSoh, 3, 0, '0', 0};
    parser.feed(header);
    Bytes block(2 + 256, 0);
    block[0] = kFbbStx;
    block[1] = 0;
    block[2] = 0x10;  // states 16 bytes
    std::size_t blocks = 0;
    while (parser.status() == Status::need_more && blocks < kFbbImageMax / 256 + 2) {
        parser.feed(block);
        ++blocks;
    }
    EXPECT_EQ(parser.status(), Status::too_long);
    EXPECT_LE(parser.image().size(), kFbbImageMax);
}

// What a real FBB sends must decode to its text byte for byte, and what we send for that text
// must be the very image FBB made of it.
TEST(FbbRealImages, DecodeByteForByteAndOurCoderRebuildsThem) {
    using namespace test_support;
    const struct {
        const char* subject;
        Bytes image;
        std::size_t text_size;
    } cases[] = {
        {"Short real image", Bytes(std::begin(kFbbRealShortImage), std::end(kFbbRealShortImage)),
         kFbbRealShortText.size()},
        {"Long real image", Bytes(std::begin(kFbbRealLongImage), std::end(kFbbRealLongImage)),
         kFbbRealLongTextSize},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.subject);
        // As FBB puts it on the link: the LF of its CR LF, the header with a six-character
        // offset, blocks of 250, EOT.
        Bytes stream = {'\n', kFbbSoh, static_cast<std::uint8_t>(std::strlen(c.subject) + 8)};
        append(stream, bytes_of(c.subject));
        append(stream, Bytes{0, ' ', ' ', ' ', ' ', ' ', '0', 0});
        for (std::size_t at = 0; at < c.image.size(); at += 250) {
            const std::size_t n = std::min<std::size_t>(250, c.image.size() - at);
            stream.push_back(kFbbStx);
            stream.push_back(static_cast<std::uint8_t>(n));
            stream.insert(stream.end(), c.image.begin() + static_cast<std::ptrdiff_t>(at),
                          c.image.begin() + static_cast<std::ptrdiff_t>(at + n));
        }
        stream.push_back(kFbbEot);
        stream.push_back(fbb_checksum(c.image));

        FbbBlockParser parser;
        EXPECT_EQ(feed_in_chunks(parser, stream, 100), stream.size());
        ASSERT_EQ(parser.status(), Status::done);
        EXPECT_EQ(parser.subject(), c.subject);
        EXPECT_EQ(parser.image(), c.image);

        Bytes text;
        ASSERT_EQ(fbb_decompress_message(parser.image(), text), FbbDecodeStatus::ok);
        ASSERT_EQ(text.size(), c.text_size + 1);
        EXPECT_EQ(text.back(), kCtrlZ);
        EXPECT_EQ(std::string(text.begin(), text.begin() + 12), "R:261213/171");
        EXPECT_EQ(fbb_compress_message(text), c.image);
    }
    Bytes short_text;
    fbb_decompress_message(Bytes(std::begin(kFbbRealShortImage), std::end(kFbbRealShortImage)),
                           short_text);
    EXPECT_EQ(short_text, bytes_of(std::string(kFbbRealShortText) + "\x1A"));
}

TEST(FbbMessageImage, StoredCtrlZStaysOutAndTheReceivedTextGetsExactlyOne) {
    const std::string body = "R:261212/1321Z @:F0FBB.FRA.EU\r\n\r\nHello\r\n";
    const auto image = fbb_compress_message(bytes_of(body + "\x1A"));
    ASSERT_TRUE(image);
    // What the partner decodes is the text without our end marker.
    Bytes raw;
    ASSERT_EQ(codecs::lzhuf_decompress(*image, raw, 1 << 20), codecs::LzhufStatus::ok);
    EXPECT_EQ(raw, bytes_of(body));

    // Whether the sender put a Ctrl-Z inside (FBB stores ours as text if we do) or not, the
    // stored text ends with one.
    for (const std::string& sent : {body, body + "\x1A", body + "\x1A\x1A"}) {
        const auto their_image = codecs::lzhuf_compress(bytes_of(sent));
        ASSERT_TRUE(their_image);
        Bytes text = {'o', 'l', 'd'};
        EXPECT_EQ(fbb_decompress_message(*their_image, text), FbbDecodeStatus::ok);
        EXPECT_EQ(text, bytes_of(body + "\x1A"));
    }
}

TEST(FbbMessageImage, RefusesOversizedAndCorruptImages) {
    EXPECT_FALSE(fbb_compress_message(Bytes(kFbbTextMax + 1, 'a')));
    EXPECT_TRUE(fbb_compress_message(Bytes(kFbbTextMax, 'a')));
    // Only the end marker is beyond the cap: it is not sent, so the text fits.
    Bytes at_cap(kFbbTextMax, 'a');
    at_cap.push_back(kCtrlZ);
    EXPECT_TRUE(fbb_compress_message(at_cap));

    Bytes text;
    const Bytes huge = {0x01, 0x00, 0x40, 0x00, 0xFF, 0xFF};  // 4 MiB + 1
    EXPECT_EQ(fbb_decompress_message(huge, text), FbbDecodeStatus::too_long);
    EXPECT_TRUE(text.empty());

    auto image = fbb_compress_message(lcg_bytes(3000, 9));
    ASSERT_TRUE(image);
    image->resize(image->size() / 2);
    text = {'x'};
    EXPECT_EQ(fbb_decompress_message(*image, text), FbbDecodeStatus::corrupt);
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(fbb_decompress_message(Bytes{0x10, 0}, text), FbbDecodeStatus::corrupt);
}

TEST(FbbMessageImage, CompressionReport) {
    const struct {
        std::size_t input, output;
        const char* text;
    } cases[] = {
        {5120, 1524, "Input 5120, output 1524, compression 71%\r"},
        {144, 129, "Input 144, output 129, compression 11%\r"},
        {1, 5, "Input 1, output 5, compression -400%\r"},
        {0, 4, "Input 0, output 4, compression 0%\r"},
    };
    for (const auto& c : cases) EXPECT_EQ(fbb_compression_report(c.input, c.output), c.text);
}

}  // namespace
}  // namespace korvax::pms
