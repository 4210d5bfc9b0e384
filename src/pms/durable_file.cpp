/*
 * Wraps a file descriptor in DurableFile, an owning, move-only type whose positional reads and
 * writes loop until every byte has moved, and builds the crash-safe steps on top of it. A whole
 * file is written new with O_EXCL, synced, renamed into place, and then its parent directory is
 * synced so that the rename itself survives a crash. The file-local skip_syncs flag is read by
 * both DurableFile::sync and sync_directory, and once set it stays set for the life of the
 * process. read_file and file_exists work on paths directly, without a DurableFile.
 */
#include "pms/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/files.h"

namespace korvax::pms {
namespace {
// Starts false, so every sync is real unless skip_syncs_for_fuzzing has run.
bool skip_syncs = false;
}  // namespace

void skip_syncs_for_fuzzing() {
    skip_syncs = true;
}

// The self-check matters: close() runs first, so moving an object into itself would otherwise
// close its own descriptor and leave fd_ at -1.
DurableFile& DurableFile::operator=(DurableFile&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

bool DurableFile::open(const std::string& path, bool create) {
    // Any descriptor already held is closed first, so reopening never leaks one.
    close();
    fd_ = platform::open_regular_file(path, O_RDWR | (create ? O_CREAT : 0));
    return fd_ >= 0;
}

void DurableFile::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::int64_t DurableFile::size() const {
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) return -1;
    return static_cast<std::int64_t>(st.st_size);
}

bool DurableFile::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t got =
            ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        // At end of file pread returns 0, which counts as failure here, so a read that runs past
        // the end gives false instead of a partly filled buffer.
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

bool DurableFile::write_at(std::uint64_t offset, std::span<const std::uint8_t> data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t put = ::pwrite(fd_, data.data() + done, data.size() - done,
                               static_cast<off_t>(offset + done));
        if (put < 0 && errno == EINTR) continue;
        // A zero-byte write would make no progress and loop forever, so it is treated as a
        // failure.
        if (put <= 0) return false;
        done += static_cast<std::size_t>(put);
    }
    return true;
}

bool DurableFile::truncate(std::uint64_t size) {
    return fd_ >= 0 && ::ftruncate(fd_, static_cast<off_t>(size)) == 0;
}

bool DurableFile::sync() {
    // With skip_syncs set this still needs an open descriptor, so a closed file keeps failing.
    return fd_ >= 0 && (skip_syncs || ::fdatasync(fd_) == 0);
}

bool sync_directory(const std::string& dir) {
    if (skip_syncs) return true;
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

std::string parent_directory(const std::string& path) {
    auto slash = path.rfind('/');
    // Examples: "c.txt" gives ".", "/c.txt" gives "/", and "a/b/" gives "a/b".
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool write_new_file_synced(const std::string& path, std::string_view contents, mode_t mode) {
    // O_EXCL makes the open fail if path already exists, and O_NOFOLLOW refuses a symlink as the
    // last component.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return false;
    // The DurableFile owns fd from here on, so the descriptor is closed on every return path.
    DurableFile file(fd);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(contents.data());
    return file.write_at(0, {bytes, contents.size()}) && file.sync();
}

bool rename_no_replace(const std::string& from, const std::string& to) {
    // link() fails on an existing target, where rename() would silently replace it.
    if (::link(from.c_str(), to.c_str()) != 0) {
        if (errno == EEXIST) return false;
        // File systems without hard links: check, then rename (one thread, so no race here).
        if (file_exists(to)) {
            errno = EEXIST;
            return false;
        }
        return ::rename(from.c_str(), to.c_str()) == 0;
    }
    ::unlink(from.c_str());
    return true;
}

bool replace_file_synced(const std::string& path, std::string_view contents, mode_t mode) {
    std::string fresh = path;
    fresh += ".new";
    ::unlink(fresh.c_str());
    if (!write_new_file_synced(fresh, contents, mode)) {
        ::unlink(fresh.c_str());
        return false;
    }
    if (::rename(fresh.c_str(), path.c_str()) != 0) {
        ::unlink(fresh.c_str());
        return false;
    }
    // Without this the rename itself could be lost in a crash, even though the new file's data was
    // synced.
    return sync_directory(parent_directory(path));
}

bool read_file(const std::string& path, std::string& out) {
    out.clear();
    int fd = platform::open_regular_file(path, O_RDONLY);
    if (fd < 0) return false;
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            ::close(fd);
            out.clear();
            return false;
        }
        // A read of 0 bytes marks end of file; a partial read just appends what arrived and loops
        // again.
        if (got == 0) break;
        out.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return true;
}

bool file_exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace korvax::pms
