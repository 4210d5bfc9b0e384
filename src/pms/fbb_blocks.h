// The binary part of FBB forwarding: a message travels as its LZHUF image in blocks.
//
//   header  SOH, n, n bytes: the subject, NUL, the offset as ASCII digits (blank-padded), NUL
//   data    STX, n, n bytes of the image (n = 0 stands for 256 when received; we send <= 250)
//   end     EOT, checksum: minus the byte sum of all data bytes, modulo 256
//   abort   CAN, n, n bytes of text, in place of a header
//
// No I/O here: the sender frames a whole message into bytes, the receiver feeds whatever the
// link delivered into a parser, chunk by chunk, since blocks never line up with frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvax::pms {

inline constexpr std::uint8_t kFbbSoh = 0x01;
inline constexpr std::uint8_t kFbbStx = 0x02;
inline constexpr std::uint8_t kFbbEot = 0x04;
inline constexpr std::uint8_t kFbbCan = 0x18;
inline constexpr std::uint8_t kCtrlZ = 0x1A;

// The most data bytes we put in one block.
inline constexpr std::size_t kFbbBlockMax = 250;
// The largest message text we send or accept: a partner's claim above it is refused before
// anything is allocated for it.
inline constexpr std::size_t kFbbTextMax = 4 * 1024 * 1024;
// The largest image the parser gathers: the image of a text of kFbbTextMax bytes that does not
// compress at all, with room to spare.
inline constexpr std::size_t kFbbImageMax = kFbbTextMax + kFbbTextMax / 4 + 64;

// Minus the byte sum of the bytes, modulo 256: what follows EOT.
std::uint8_t fbb_checksum(std::span<const std::uint8_t> data);

// One message on the wire: header with the subject (cut at a NUL, and to what the length byte
// holds), the image in blocks of at most kFbbBlockMax bytes, EOT and the checksum.
std::vector<std::uint8_t> fbb_frame_message(std::string_view subject,
                                            std::span<const std::uint8_t> image);

// Reads one message from the byte stream. Before the header, line ends left over from the line
// that announced the transfer are skipped. Feeding stops at the end of the message: bytes after
// it stay with the caller for the next reader.
class FbbBlockParser {
  public:
    enum class Status {
        need_more,     // the message is not complete yet
        done,          // EOT came and its checksum matched
        cancelled,     // the partner sent CAN; cancel_text() holds its words
        bad_start,     // a byte other than SOH or CAN where the header belongs
        bad_header,    // the header lacks its NULs or its offset is not a number
        resume,        // the header asks to resume at a non-zero offset: we never offer that
        bad_block,     // a byte other than STX or EOT where a block belongs
        too_long,      // the image, or the text it announces, is over the limits
        bad_checksum,  // EOT came with a checksum that does not match the data
    };

    // Takes bytes from the start of `bytes` and answers how many it used; it uses all of them
    // unless the message ended (or failed) inside the chunk.
    std::size_t feed(std::span<const std::uint8_t> bytes);

    Status status() const { return status_; }
    // Neither waiting for more nor done: the transfer failed and the stream cannot be trusted.
    bool failed() const;
    const std::string& subject() const { return subject_; }
    std::uint32_t offset() const { return offset_; }
    // The image gathered so far (whole once status() is done).
    const std::vector<std::uint8_t>& image() const { return image_; }
    const std::string& cancel_text() const { return cancel_text_; }
    // The checksum that came after EOT, once one did.
    std::optional<std::uint8_t> received_checksum() const { return received_checksum_; }

  private:
    enum class Stage {
        start,
        header_length,
        header,
        block_start,
        block_length,
        block,
        end_sum,
        cancel_length,
        cancel,
        finished
    };

    void finish_header();
    void fail(Status status);

    Stage stage_ = Stage::start;
    Status status_ = Status::need_more;
    std::size_t wanted_ = 0;  // bytes still due in the current header, block or CAN text
    std::string header_;
    std::string subject_;
    std::uint32_t offset_ = 0;
    std::vector<std::uint8_t> image_;
    std::uint8_t sum_ = 0;
    std::string cancel_text_;
    std::optional<std::uint8_t> received_checksum_;
};

// A text name for a parser status, for logs and test messages.
const char* describe(FbbBlockParser::Status status);

// The image we send for a stored message: its trailing Ctrl-Z stays out (the receiver adds its
// own). Nothing when the text is over kFbbTextMax.
std::optional<std::vector<std::uint8_t>> fbb_compress_message(std::span<const std::uint8_t> text);

enum class FbbDecodeStatus {
    ok = 0,
    too_long,  // the image announces more than kFbbTextMax bytes
    corrupt,   // the image ends early or does not decode
};

// Decodes a received image into the text to store, which ends in exactly one Ctrl-Z whether or
// not the sender put one inside. On failure the text is left empty.
FbbDecodeStatus fbb_decompress_message(std::span<const std::uint8_t> image,
                                       std::vector<std::uint8_t>& text);

// The console's line after a compressed transfer: "Input %d, output %d, compression %d%%\r",
// the compression being 100 less the output in percent of the input (0 for an empty input).
std::string fbb_compression_report(std::size_t input, std::size_t output);

}  // namespace korvax::pms
