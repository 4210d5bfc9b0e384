/*
 * Implements the data queues: a chunk queue read as whole chunks or as a byte stream, a fixed ring
 * with a bounded overflow backlog, a reusable hand-over list and a capped output list. Each call
 * that adds data calls platform::note_activity after changing its queue, and so does each read
 * that moves bytes.
 */
#include "ax25/buffers.h"

#include <algorithm>
#include <cstring>

#include "platform/activity.h"
#include "runtime/scheduler.h"

namespace korvax::ax25 {

// --- byte-chunk queue ---

int ByteChunkQueue::append(const std::uint8_t* bytes, std::size_t n) {
    if (n == 0) return 0;
    chunks_.emplace_back(bytes, bytes + n);
    total_ += n;
    platform::note_activity();
    return 0;
}

const std::vector<std::uint8_t>* ByteChunkQueue::oldest() const {
    return chunks_.empty() ? nullptr : &chunks_.front();
}

void ByteChunkQueue::drop_oldest() {
    if (chunks_.empty()) return;
    total_ -= chunks_.front().size();
    chunks_.pop_front();
}

std::size_t ByteChunkQueue::read(std::uint8_t* buffer, std::size_t n) {
    std::size_t moved = 0;
    while (moved < n && !chunks_.empty()) {
        std::vector<std::uint8_t>& chunk = chunks_.front();
        // A chunk wholly taken is popped; one only partly taken loses its front bytes. Reading 5
        // from chunks of 3 and 4 takes the first chunk and 2 bytes of the second, leaving 2.
        const std::size_t take = std::min(n - moved, chunk.size());
        std::memcpy(buffer + moved, chunk.data(), take);
        moved += take;
        total_ -= take;
        if (take == chunk.size()) {
            chunks_.pop_front();
        } else {
            chunk.erase(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(take));
        }
    }
    if (moved != 0) platform::note_activity();
    return moved;
}

void ByteChunkQueue::clear() {
    chunks_.clear();
    total_ = 0;
}

// --- channel ring ---

void ByteRing::store(std::uint8_t byte) {
    // Does not check for room: callers test full() first, and get() stores only into the slot it
    // has just freed.
    bytes_[write_] = byte;
    write_ = (write_ + 1) % kSize;
    ++count_;
}

bool ByteRing::try_put(std::uint8_t byte) {
    if (full()) return false;
    store(byte);
    platform::note_activity();
    return true;
}

void ByteRing::put(std::uint8_t byte) {
    while (!try_put(byte)) {
        // Only another task can make room. Outside a task nobody else runs, and once the program
        // is ending the reader may already be gone: waiting then would never end.
        Scheduler* scheduler = Scheduler::active();
        if (scheduler == nullptr || scheduler->current() == nullptr || quit_requested()) return;
        wait_for_event();
    }
}

void ByteRing::put(std::string_view text) {
    for (char c : text) put(static_cast<std::uint8_t>(c));
}

void ByteRing::put(std::span<const std::uint8_t> bytes) {
    for (std::uint8_t byte : bytes) put(byte);
}

void ByteRing::post(std::string_view text) {
    if (text.empty()) return;
    platform::note_activity();
    std::size_t i = 0;
    // Fills the ring first. What does not fit goes to the backlog, unless the limit was already
    // reached; in that case it is dropped without a second note.
    for (; i < text.size() && !full(); ++i) store(static_cast<std::uint8_t>(text[i]));
    if (i == text.size() || dropping_) return;
    // With 8190 bytes waiting and 5 more to queue, room is 2. Those 2 are kept, the other 3 are
    // dropped, and the lost note goes after them, which may take the backlog past the limit.
    const std::size_t room = kBacklogLimit - std::min(kBacklogLimit, backlog_.size());
    const std::size_t kept = std::min(room, text.size() - i);
    backlog_.insert(backlog_.end(), text.begin() + static_cast<std::ptrdiff_t>(i),
                    text.begin() + static_cast<std::ptrdiff_t>(i + kept));
    if (i + kept < text.size()) {
        dropping_ = true;
        backlog_.insert(backlog_.end(), kLostNote.begin(), kLostNote.end());
    }
}

int ByteRing::get() {
    if (count_ == 0) return -1;
    const std::uint8_t byte = bytes_[read_];
    read_ = (read_ + 1) % kSize;
    --count_;
    // Moving one backlog byte into the slot just freed keeps the ring full while a backlog
    // remains, so posted bytes stay in order.
    if (!backlog_.empty()) {
        store(backlog_.front());
        backlog_.pop_front();
        if (backlog_.empty()) dropping_ = false;
    }
    // Room made here is what a writer waiting in put() needs to hear about.
    platform::note_activity();
    return byte;
}

int ByteRing::peek() const {
    return count_ == 0 ? -1 : bytes_[read_];
}

void ByteRing::reset() {
    read_ = 0;
    write_ = 0;
    count_ = 0;
    backlog_.clear();
    dropping_ = false;
}

// --- hand-over list ---

bool HandoverList::add(std::int32_t port, std::span<const std::uint8_t> frame, bool sent) {
    if (count_ == kEntries || frame.size() > kEntryBytes) return false;
    std::unique_ptr<Entry>& entry = entries_[count_];
    // Entries are allocated once and reused, since clear() only resets the count.
    if (!entry) entry = std::make_unique<Entry>();
    entry->port = port;
    entry->sent = sent;
    entry->length = frame.size();
    std::copy(frame.begin(), frame.end(), entry->bytes.begin());
    ++count_;
    platform::note_activity();
    return true;
}

// --- output list ---

int OutputList::add(RawFrame frame) {
    if (frames_.size() == kCapacity) return 0;
    // The sum of the sizes of the frames waiting; flush resets it to 0.
    byte_sum_ += static_cast<std::uint32_t>(frame.bytes.size());
    frames_.push_back(std::move(frame));
    platform::note_activity();
    return 1;
}

}  // namespace korvax::ax25
