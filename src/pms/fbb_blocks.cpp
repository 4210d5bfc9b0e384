/*
 * Frames and parses the fbb block transfer of one message: SOH with a header holding a subject and
 * a resume offset, a run of STX blocks carrying the compressed image, then EOT and a checksum
 * byte. fbb_frame_message builds such a stream, and FbbBlockParser reads it back incrementally.
 * The parser is a byte-driven state machine that can be fed in chunks of any size. It collects
 * subject_, image_ and a running sum_, and sets a final Status; once stage_ is finished it takes
 * no more bytes. fbb_compress_message and fbb_decompress_message wrap the LZHUF codec around the
 * image, holding text to kFbbTextMax and normalizing trailing Ctrl-Z bytes.
 */
#include "pms/fbb_blocks.h"

#include <algorithm>

#include "codecs/lzhuf.h"
#include "pms/text.h"

namespace korvax::pms {

namespace {

// The header's length byte covers the subject, two NULs and at least one offset digit.
constexpr std::size_t kSubjectMax = 255 - 3;

bool line_end(std::uint8_t byte) {
    return byte == '\r' || byte == '\n';
}

}  // namespace

// Returns the two's-complement negation of the byte sum mod 256, so sum plus checksum is 0 mod
// 256. Example: bytes 0x10 and 0x20 sum to 0x30, giving 0xD0, and 0x30 + 0xD0 = 0x100. An empty
// span gives 0.
std::uint8_t fbb_checksum(std::span<const std::uint8_t> data) {
    unsigned sum = 0;
    for (const std::uint8_t byte : data) sum += byte;
    return static_cast<std::uint8_t>(0x100 - (sum & 0xFF));
}

std::vector<std::uint8_t> fbb_frame_message(std::string_view subject,
                                            std::span<const std::uint8_t> image) {
    // Cuts the subject at its first NUL, if any, and at kSubjectMax bytes, so the length byte
    // subject.size() + 3 is at most 255.
    subject = subject.substr(0, std::min(subject.find('\0'), kSubjectMax));
    std::vector<std::uint8_t> out;
    // Reserves 5 bytes of header framing (SOH, length, NUL, '0', NUL), 2 bytes per block for STX
    // and length, and 2 for EOT and the checksum.
    out.reserve(subject.size() + 5 + image.size() + 2 * (image.size() / kFbbBlockMax + 1) + 2);
    out.push_back(kFbbSoh);
    out.push_back(static_cast<std::uint8_t>(subject.size() + 3));
    out.insert(out.end(), subject.begin(), subject.end());
    out.push_back(0);
    // The offset field is always "0", since a resumed transfer is never offered.
    out.push_back('0');
    out.push_back(0);
    for (std::size_t at = 0; at < image.size(); at += kFbbBlockMax) {
        const std::size_t n = std::min(kFbbBlockMax, image.size() - at);
        out.push_back(kFbbStx);
        // A block of 256 bytes casts to a length byte of 0, which the parser reads back as 256.
        out.push_back(static_cast<std::uint8_t>(n));
        out.insert(out.end(), image.begin() + static_cast<std::ptrdiff_t>(at),
                   image.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
    out.push_back(kFbbEot);
    // The checksum covers only the image bytes, not the framing, matching sum_ in the parser.
    out.push_back(fbb_checksum(image));
    return out;
}

bool FbbBlockParser::failed() const {
    return status_ != Status::need_more && status_ != Status::done;
}

void FbbBlockParser::fail(Status status) {
    status_ = status;
    stage_ = Stage::finished;
}

void FbbBlockParser::finish_header() {
    const std::size_t subject_end = header_.find('\0');
    const std::size_t offset_end =
        subject_end == std::string::npos ? std::string::npos : header_.find('\0', subject_end + 1);
    // Needs two NULs in the header: one ending the subject and one ending the offset. Bytes after
    // the second NUL are ignored.
    if (offset_end == std::string::npos) return fail(Status::bad_header);
    subject_ = header_.substr(0, subject_end);
    const std::string_view offset =
        trimmed(std::string_view(header_).substr(subject_end + 1, offset_end - subject_end - 1));
    // At most 10 digits keeps value within uint64_t, and the check below bounds it to 32 bits.
    if (offset.empty() || offset.size() > 10) return fail(Status::bad_header);
    std::uint64_t value = 0;
    for (const char c : offset) {
        if (c < '0' || c > '9') return fail(Status::bad_header);
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 0xFFFFFFFFu) return fail(Status::bad_header);
    offset_ = static_cast<std::uint32_t>(value);
    // A nonzero offset asks to resume a partial transfer, which is refused as Status::resume.
    if (offset_ != 0) return fail(Status::resume);
    stage_ = Stage::block_start;
}

std::size_t FbbBlockParser::feed(std::span<const std::uint8_t> bytes) {
    std::size_t at = 0;
    // Returns how many bytes were consumed. Bytes after the checksum, or after a failure, are left
    // for the caller.
    while (at < bytes.size() && stage_ != Stage::finished) {
        const std::uint8_t byte = bytes[at];
        switch (stage_) {
            case Stage::start:
                ++at;
                if (byte == kFbbSoh) {
                    stage_ = Stage::header_length;
                } else if (byte == kFbbCan) {
                    stage_ = Stage::cancel_length;
                } else if (!line_end(byte)) {
                    fail(Status::bad_start);
                }
                break;
            case Stage::header_length:
                ++at;
                wanted_ = byte;
                // Fewer than 3 bytes cannot hold the two NULs and one offset digit.
                if (wanted_ < 3) {
                    fail(Status::bad_header);
                } else {
                    header_.reserve(wanted_);
                    stage_ = Stage::header;
                }
                break;
            case Stage::header: {
                // The header can arrive split across calls; wanted_ counts what is still missing.
                const std::size_t n = std::min(wanted_, bytes.size() - at);
                header_.append(reinterpret_cast<const char*>(bytes.data() + at), n);
                at += n;
                wanted_ -= n;
                if (wanted_ == 0) finish_header();
                break;
            }
            case Stage::block_start:
                ++at;
                if (byte == kFbbStx) {
                    stage_ = Stage::block_length;
                } else if (byte == kFbbEot) {
                    stage_ = Stage::end_sum;
                } else {
                    fail(Status::bad_block);
                }
                break;
            case Stage::block_length:
                ++at;
                wanted_ = byte == 0 ? 256 : byte;
                // The limit is checked before any byte of the block is taken, using the full
                // announced length.
                if (image_.size() + wanted_ > kFbbImageMax) {
                    fail(Status::too_long);
                } else {
                    stage_ = Stage::block;
                }
                break;
            case Stage::block: {
                std::size_t n = std::min(wanted_, bytes.size() - at);
                // The length in the image's first four bytes is checked before more is taken.
                if (image_.size() < 4) n = std::min(n, 4 - image_.size());
                // Only image bytes go into sum_; STX and length bytes do not.
                for (std::size_t i = 0; i < n; ++i) sum_ += bytes[at + i];
                image_.insert(image_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                              bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
                at += n;
                wanted_ -= n;
                // A lying length is refused as soon as it is known, not after megabytes.
                const auto stated = codecs::lzhuf_stated_length(image_);
                if (stated && *stated > kFbbTextMax) {
                    fail(Status::too_long);
                } else if (wanted_ == 0) {
                    stage_ = Stage::block_start;
                }
                break;
            }
            case Stage::end_sum:
                ++at;
                received_checksum_ = byte;
                stage_ = Stage::finished;
                // sum_ plus the received byte must be 0 mod 256, as built by fbb_checksum.
                status_ = static_cast<std::uint8_t>(sum_ + byte) == 0 ? Status::done
                                                                      : Status::bad_checksum;
                break;
            case Stage::cancel_length:
                ++at;
                wanted_ = byte;
                // A zero-length cancel ends at once, with empty cancel_text_.
                if (wanted_ == 0) {
                    fail(Status::cancelled);
                } else {
                    stage_ = Stage::cancel;
                }
                break;
            case Stage::cancel: {
                const std::size_t n = std::min(wanted_, bytes.size() - at);
                cancel_text_.append(reinterpret_cast<const char*>(bytes.data() + at), n);
                at += n;
                wanted_ -= n;
                if (wanted_ == 0) fail(Status::cancelled);
                break;
            }
            case Stage::finished:
                break;
        }
    }
    return at;
}

const char* describe(FbbBlockParser::Status status) {
    using Status = FbbBlockParser::Status;
    switch (status) {
        case Status::need_more:
            return "incomplete";
        case Status::done:
            return "complete";
        case Status::cancelled:
            return "cancelled by the partner";
        case Status::bad_start:
            return "no header where one was due";
        case Status::bad_header:
            return "malformed header";
        case Status::resume:
            return "resume offset not offered";
        case Status::bad_block:
            return "no block where one was due";
        case Status::too_long:
            return "message too long";
        case Status::bad_checksum:
            return "checksum error";
    }
    // Reached only for a value outside the listed enumerators.
    return "unknown";
}

std::optional<std::vector<std::uint8_t>> fbb_compress_message(std::span<const std::uint8_t> text) {
    while (!text.empty() && text.back() == kCtrlZ) text = text.first(text.size() - 1);
    if (text.size() > kFbbTextMax) return std::nullopt;
    return codecs::lzhuf_compress(text);
}

FbbDecodeStatus fbb_decompress_message(std::span<const std::uint8_t> image,
                                       std::vector<std::uint8_t>& text) {
    // kFbbTextMax is passed as the output limit, so an oversized image ends as too_long instead of
    // growing text without bound.
    const codecs::LzhufStatus status = codecs::lzhuf_decompress(image, text, kFbbTextMax);
    if (status != codecs::LzhufStatus::ok) {
        // On any failure text is cleared, so the caller never sees a partial message.
        text.clear();
        return status == codecs::LzhufStatus::too_long ? FbbDecodeStatus::too_long
                                                       : FbbDecodeStatus::corrupt;
    }
    while (!text.empty() && text.back() == kCtrlZ) text.pop_back();
    text.push_back(kCtrlZ);
    return FbbDecodeStatus::ok;
}

std::string fbb_compression_report(std::size_t input, std::size_t output) {
    // Integer division: input 1000 and output 400 give 100 - 40 = 60. Output larger than input
    // gives a negative figure, such as -50 for 100 in and 150 out. Input 0 gives 0.
    const long long percent =
        input == 0 ? 0 : 100 - static_cast<long long>(output) * 100 / static_cast<long long>(input);
    return format("Input %zu, output %zu, compression %lld%c\r", input, output, percent, '%');
}

}  // namespace korvax::pms
