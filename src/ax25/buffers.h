// The queues through which frames and data flow between ports, links and channels.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "ax25/frame.h"

namespace korvax::ax25 {

// Chunks of bytes, oldest first out. Carries whole frames (one frame a chunk) or a byte stream
// read across chunk boundaries.
class ByteChunkQueue {
  public:
    // Nothing happens for n == 0. Returns 0 (no memory cannot happen here: the allocator's
    // failure ends the program).
    int append(const std::uint8_t* bytes, std::size_t n);
    int append(std::span<const std::uint8_t> bytes) { return append(bytes.data(), bytes.size()); }
    // The oldest chunk, or null.
    const std::vector<std::uint8_t>* oldest() const;
    std::size_t chunk_count() const { return chunks_.size(); }
    void drop_oldest();
    // Moves min(n, total) bytes, oldest first, into buffer; a chunk only partly taken keeps the
    // rest. Returns the number moved.
    std::size_t read(std::uint8_t* buffer, std::size_t n);
    std::size_t total() const { return total_; }
    void clear();

  private:
    std::deque<std::vector<std::uint8_t>> chunks_;  // front is the oldest
    std::size_t total_ = 0;
};

// A channel's 1024-byte ring. Its writers are of two sorts. A service task writes with put(),
// which yields to the other tasks while the ring is full. The engine (link events, TNC answers
// and echoes) writes with post(), which never waits: the engine serves every link, and a
// reader that sits in a dialog or is busy elsewhere must not stop them all. What the ring has
// no room for waits in a backlog behind it and moves in, in order, as the reader takes bytes.
// The backlog is bounded: once it holds kBacklogLimit bytes the rest of what is posted is
// dropped, and kLostNote is queued once in its place, until the reader has emptied the backlog.
class ByteRing {
  public:
    static constexpr std::size_t kSize = 1024;
    static constexpr std::size_t kBacklogLimit = 8192;
    static constexpr std::string_view kLostNote = "\r*** output lost\r";

    // The ring is full while bytes wait in the backlog, so nothing overtakes them.
    bool full() const { return count_ == kSize; }
    std::size_t count() const { return count_; }
    std::size_t free_space() const { return kSize - count_; }
    bool has_data() const { return count_ != 0; }
    // Bytes waiting behind the full ring.
    std::size_t backlog() const { return backlog_.size(); }
    // False when full.
    bool try_put(std::uint8_t byte);
    // Yields (to the scheduler) while full, then stores. Outside a task, or once the program is
    // ending, a byte that finds the ring full is dropped: nobody would ever make room.
    void put(std::uint8_t byte);
    void put(std::string_view text);
    void put(std::span<const std::uint8_t> bytes);
    // Never waits: stores what fits, queues the rest behind the ring, drops beyond the limit.
    void post(std::string_view text);
    void post(std::uint8_t byte) {
        post(std::string_view(reinterpret_cast<const char*>(&byte), 1));
    }
    // The oldest byte, or -1 when empty.
    int get();
    int peek() const;
    // Empties the ring and its backlog.
    void reset();

  private:
    void store(std::uint8_t byte);

    std::array<std::uint8_t, kSize> bytes_{};
    std::size_t read_ = 0;
    std::size_t write_ = 0;
    std::size_t count_ = 0;
    std::deque<std::uint8_t> backlog_;
    bool dropping_ = false;  // the limit was reached; cleared when the backlog empties
};

// Frames handed over from the port poller to the link layer or the monitor in one pass.
class HandoverList {
  public:
    static constexpr std::size_t kEntries = 20;
    static constexpr std::size_t kEntryBytes = 401;

    struct Entry {
        std::int32_t port = 0;
        // Our own frames, as they leave; the monitor keeps them out of the heard lists.
        bool sent = false;
        std::size_t length = 0;
        std::array<std::uint8_t, kEntryBytes> bytes{};
        std::span<const std::uint8_t> frame() const { return {bytes.data(), length}; }
    };

    // False (not added) when the list is full or the frame is longer than an entry.
    bool add(std::int32_t port, std::span<const std::uint8_t> frame, bool sent = false);
    std::size_t count() const { return count_; }
    const Entry& entry(std::size_t index) const { return *entries_[index]; }
    void clear() { count_ = 0; }

  private:
    std::array<std::unique_ptr<Entry>, kEntries> entries_{};  // allocated on first use
    std::size_t count_ = 0;
};

// Frames a link builds during one service pass, sent together at its end.
class OutputList {
  public:
    static constexpr std::size_t kCapacity = 10;

    // 1 when stored; 0 when the list is full (the frame is dropped).
    int add(RawFrame frame);
    std::size_t count() const { return frames_.size(); }
    std::uint32_t byte_sum() const { return byte_sum_; }
    std::uint32_t frames_sent() const { return frames_sent_; }
    // Hands each frame in order to `transmit`, then empties the list.
    template <typename Transmit>
    void flush(Transmit&& transmit) {
        for (RawFrame& frame : frames_) transmit(frame);
        frames_sent_ += static_cast<std::uint32_t>(frames_.size());
        frames_.clear();
        byte_sum_ = 0;
    }

  private:
    std::vector<RawFrame> frames_;
    std::uint32_t byte_sum_ = 0;
    std::uint32_t frames_sent_ = 0;
};

}  // namespace korvax::ax25
