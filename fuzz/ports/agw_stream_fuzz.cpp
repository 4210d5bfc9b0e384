// The packet engine's TCP stream, however it is cut into segments: every message must come out
// whole with the length its header gave, a length beyond the limit must stop the reading, and no
// byte may be taken twice or left behind by a message.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "ports/agw.h"

namespace ax25 = korvax::ax25;

namespace {

class SegmentSource final : public ax25::AgwByteSource {
  public:
    SegmentSource(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    void release(std::size_t n) { released_ = std::min(size_, released_ + n); }
    bool exhausted() const { return released_ == size_; }
    std::size_t taken() const { return taken_; }
    std::size_t bytes_waiting() override { return released_ - taken_; }
    bool read_exactly(std::uint8_t* buffer, std::size_t n) override {
        if (n > bytes_waiting()) __builtin_trap();  // the reader asked for bytes not there
        std::copy_n(data_ + taken_, n, buffer);
        taken_ += n;
        return true;
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t released_ = 0;
    std::size_t taken_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte chooses the segment size, the rest is the stream.
    const std::size_t segment = 1 + data[0] % 64;
    SegmentSource source(data + 1, size - 1);
    ax25::AgwReader reader;
    std::size_t message_start = 0;
    for (;;) {
        source.release(segment);
        for (;;) {
            const auto result = reader.next(source);
            if (result == ax25::AgwReader::Result::kOversized) {
                if (reader.header().data_length <= ax25::kAgwMaxDataLength) __builtin_trap();
                return 0;
            }
            if (result != ax25::AgwReader::Result::kMessage) break;
            const ax25::AgwHeader& header = reader.header();
            if (reader.data().size() != header.data_length) __builtin_trap();
            if (source.taken() != message_start + ax25::kAgwHeaderSize + header.data_length)
                __builtin_trap();
            message_start = source.taken();
        }
        if (source.exhausted()) break;
    }
    // Whatever is left is less than one whole message.
    const std::size_t left = size - 1 - message_start;
    if (!reader.header_pending() && left >= ax25::kAgwHeaderSize) __builtin_trap();
    return 0;
}
