// Whatever the other station sends, a YAPP run must end, keep its packets inside their
// buffers, take no name with a folder in it, and report a received file as complete only when
// exactly the announced bytes were written. The first input byte picks the side we play; the
// rest is everything the other station says, all at once, on simulated time.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/activity.h"
#include "platform/clock.h"
#include "platform/runtime.h"
#include "runtime/scheduler.h"
#include "temp_dir.h"
#include "yapp/yapp.h"

namespace {

using namespace korvax;

// Replays the fuzz input as the other station: each read() hands out the next byte and returns -1
// once all are used, up() always reports the link up, and every write succeeds and only adds to
// `written`.
class Peer final : public yapp::Link {
  public:
    Peer(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool up() const override { return true; }
    int read() override {
        if (at_ >= size_) return -1;
        platform::note_activity();
        return data_[at_++];
    }
    bool write(std::span<const std::uint8_t> bytes, std::uint64_t) override {
        written += bytes.size();
        return true;
    }
    void flush() override {}
    void discard_input() override {}

    std::size_t written = 0;

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// Feeds each byte into one PacketReader; for every complete packet, the payload must stay at most
// 256 bytes, and a header that parses must have a non-negative size and a name no longer than
// kMaxName that contains no '/', '\\' or ':'.
void check_packets(const std::uint8_t* data, std::size_t size) {
    yapp::PacketReader reader;
    for (std::size_t i = 0; i < size; ++i) {
        if (!reader.feed(data[i])) continue;
        if (reader.data().size() > 256) __builtin_trap();
        if (reader.type() != yapp::kPacketHeader) continue;
        const auto fields = yapp::parse_header(reader.data());
        if (!fields) continue;
        if (fields->size < 0 || fields->name.size() > yapp::kMaxName) __builtin_trap();
        if (fields->name.find_first_of("/\\:") != std::string::npos) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An empty input has no side byte to read, and inputs over 8192 bytes are skipped.
    if (size == 0 || size > 8192) return 0;
    check_packets(data + 1, size - 1);

    // The directory is static, so it is shared by every run in the process; "in" is unlinked each
    // time so that the O_EXCL create below succeeds.
    static test_support::TempDir dir;
    const std::string out = dir.file("out"), in = dir.file("in");
    // An odd first byte means we receive. When we send, the first byte is even, and the file holds
    // three times its value in 'x' bytes: 4 gives 12 bytes, and 254 gives 762.
    const bool receive = (data[0] & 1) != 0;
    if (!receive) {
        const std::string contents(static_cast<std::size_t>(data[0]) * 3, 'x');
        dir.write("out", contents);
    }
    ::unlink(in.c_str());
    const int fd = receive ? ::open(in.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644)
                           : ::open(out.c_str(), O_RDONLY);
    // A file that cannot be opened traps instead of letting the run pass without a transfer.
    if (fd < 0) __builtin_trap();

    // Time comes only from this manual clock, which starts at 1000, so the run does not wait on
    // real time.
    platform::ManualClock clock{1000};
    platform::Runtime runtime{clock};
    Scheduler scheduler{runtime};
    Peer peer(data + 1, size - 1);
    yapp::Transfer transfer;
    transfer.fd = fd;
    transfer.name = "OUT";
    yapp::Controls controls;
    // Reports 1 MiB (1 << 20 = 1048576 bytes) free to the transfer.
    controls.free_space = [] { return std::uint64_t{1} << 20; };
    int result = -1;
    scheduler.createthread(
        [&] {
            result = receive ? yapp::receive_file(peer, transfer, controls)
                             : yapp::send_file(peer, transfer, controls);
        },
        std::make_unique<GData>(), "yapp", 6144);
    scheduler.run();
    // The file's size is read before the descriptor is closed, and it is compared with the
    // transfer's byte count below.
    struct stat info {};
    ::fstat(fd, &info);
    ::close(fd);

    // However the run ended, the transfer must be back in kStart, and the result must be 0, 1 or
    // 2.
    if (transfer.state != yapp::kStart || result < 0 || result > 2) __builtin_trap();
    if (receive) {
        // A received file must hold exactly the counted bytes, and kCompleted needs that count to
        // equal the announced total.
        if (transfer.bytes != info.st_size) __builtin_trap();
        if (result == yapp::kCompleted && transfer.bytes != transfer.total) __builtin_trap();
    } else if (transfer.bytes > info.st_size) {
        __builtin_trap();
    }
    return 0;
}
