// File operations of the message base that must survive a crash at any instant: whole reads and
// writes at an offset that retry on short transfers, data syncs, directory syncs after a rename,
// a rename that refuses to replace, and the write-sync-rename replacement of a whole file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace korvax::pms {

// An open file descriptor, closed with its owner.
class DurableFile {
  public:
    DurableFile() = default;
    explicit DurableFile(int fd) : fd_(fd) {}
    DurableFile(const DurableFile&) = delete;
    DurableFile& operator=(const DurableFile&) = delete;
    DurableFile(DurableFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    DurableFile& operator=(DurableFile&& other) noexcept;
    ~DurableFile() { close(); }

    // Read-write; create makes a missing file (empty). Only a regular file opens (a FIFO or a
    // device would stall the station). False with errno set on failure.
    bool open(const std::string& path, bool create);
    void close();
    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // -1 on failure.
    std::int64_t size() const;
    bool read_at(std::uint64_t offset, std::span<std::uint8_t> out) const;
    bool write_at(std::uint64_t offset, std::span<const std::uint8_t> data);
    bool truncate(std::uint64_t size);
    // Forces the data (and the size) to the disk.
    bool sync();

  private:
    int fd_ = -1;
};

// Forces the directory entries of dir (creations, renames, removals) to the disk.
bool sync_directory(const std::string& dir);

// The directory part of path ("a/b/c.txt" gives "a/b"; a bare name gives ".").
std::string parent_directory(const std::string& path);

// Writes contents to a new file at path (which must not exist), syncs it and closes it.
bool write_new_file_synced(const std::string& path, std::string_view contents,
                           mode_t mode = 0644);

// Renames from to to unless to exists already (then false with errno EEXIST).
bool rename_no_replace(const std::string& from, const std::string& to);

// Replaces path in one step: the contents go to path + ".new", which is synced and renamed over
// path; then the directory is synced. A crash leaves the old file or the new one.
bool replace_file_synced(const std::string& path, std::string_view contents,
                         mode_t mode = 0644);

// The whole of a regular file; false with errno set (EINVAL for a FIFO, a device, a folder).
bool read_file(const std::string& path, std::string& out);

// For fuzzing only: every sync becomes a no-op, so that thousands of inputs a second can go
// through the store. Nothing in the station calls it.
void skip_syncs_for_fuzzing();
bool file_exists(const std::string& path);

}  // namespace korvax::pms
