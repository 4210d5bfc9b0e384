/*
 * Keeps user records as fixed-size records in one file, the record at index i starting at
 * position(i). open cuts off a partial record left at the end, reads decode records with
 * decode_user, and each write is synced. remove rewrites the whole file without the record and
 * reopens it, so later records move down one index. When count_changed_ is set, it gets the new
 * count after add and remove.
 */
#include "pms/user_file.h"

namespace korvax::pms {

bool UserFile::open(const std::string& path, bool create, std::uint64_t* repaired_bytes) {
    path_ = path;
    if (repaired_bytes) *repaired_bytes = 0;
    if (!file_.open(path, create)) return false;
    std::int64_t size = file_.size();
    if (size < 0) return false;
    // Rounds the size down to whole records: if the record size were 100, a 250-byte file would
    // become 200 bytes and report 50 repaired.
    auto whole = static_cast<std::uint64_t>(size) / kUserRecordSize * kUserRecordSize;
    if (whole != static_cast<std::uint64_t>(size)) {
        if (!file_.truncate(whole) || !file_.sync()) return false;
        if (repaired_bytes) *repaired_bytes = static_cast<std::uint64_t>(size) - whole;
    }
    return true;
}

std::uint32_t UserFile::count() const {
    std::int64_t size = file_.size();
    // A failed size query, which gives a negative size, counts as an empty file.
    if (size <= 0) return 0;
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(size) / kUserRecordSize);
}

std::optional<std::uint32_t> UserFile::find(std::string_view call) const {
    // Reads and decodes every record on each call; the first exact, case-sensitive match wins.
    std::vector<UserRecord> all = read_all();
    for (std::uint32_t i = 0; i < all.size(); ++i) {
        if (all[i].call == call) return i;
    }
    return std::nullopt;
}

std::optional<UserRecord> UserFile::read(std::uint32_t index) const {
    if (index >= count()) return std::nullopt;
    UserBytes bytes{};
    if (!file_.read_at(position(index), bytes)) return std::nullopt;
    return decode_user(bytes);
}

std::vector<UserRecord> UserFile::read_all() const {
    std::uint32_t n = count();
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(n) * kUserRecordSize);
    std::vector<UserRecord> all;
    // A failed read returns an empty list, the same as an empty file.
    if (n == 0 || !file_.read_at(0, bytes)) return all;
    all.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        all.push_back(decode_user(std::span(bytes).subspan(i * kUserRecordSize, kUserRecordSize)));
    }
    return all;
}

std::optional<std::uint32_t> UserFile::add(const UserRecord& record) {
    // The new record goes at the end, so its index is the old count.
    std::uint32_t index = count();
    UserBytes bytes = encode(record);
    if (!file_.write_at(position(index), bytes) || !file_.sync()) {
        // A torn tail would shift nothing, but cut it so the count stays whole.
        file_.truncate(position(index));
        return std::nullopt;
    }
    if (count_changed_) count_changed_(index + 1);
    return index;
}

bool UserFile::update(std::uint32_t index, const UserRecord& record) {
    if (index >= count()) return false;
    UserBytes bytes = encode(record);
    return file_.write_at(position(index), bytes) && file_.sync();
}

bool UserFile::remove(std::uint32_t index) {
    std::uint32_t n = count();
    if (index >= n) return false;
    std::string contents(static_cast<std::size_t>(n) * kUserRecordSize, '\0');
    if (!file_.read_at(0, {reinterpret_cast<std::uint8_t*>(contents.data()), contents.size()})) {
        return false;
    }
    // Every record after this one moves down one index, so any index a caller still holds now
    // points to a different record.
    contents.erase(position(index), kUserRecordSize);
    if (!replace_file_synced(path_, contents)) return false;
    // The old descriptor still names the replaced file.
    if (!file_.open(path_, false)) return false;
    if (count_changed_) count_changed_(n - 1);
    return true;
}

}  // namespace korvax::pms
