/*
 * Implements the file helpers on POSIX calls. replace_file_atomically combines the others: a
 * uniquely named temporary beside the target is written with write_all, synced, closed through
 * FileDescriptor so a close error counts, renamed over the target, and the directory is synced.
 * read_whole_file opens through open_regular_file so a FIFO or device name cannot block the
 * thread.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>

namespace korvax::platform {

namespace {

std::string directory_of(const std::string& path) {
    // Only the part before the last slash: "a/b.ini" gives "a", "/b.ini" gives "/", and "b.ini"
    // gives ".".
    std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Makes the rename itself durable.
bool sync_directory(const std::string& directory) {
    FileDescriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return false;
    if (::fsync(dir.get()) == 0) return true;
    // Some file systems cannot sync a directory at all; the rename has happened regardless.
    return errno == EINVAL;
}

// Creates a temporary file next to path that no other writer can be using.
int create_temporary_beside(const std::string& path, std::string& temp_path) {
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[48];
        // The name joins the process id and a counter that keeps rising across calls, so a
        // leftover name is skipped on EEXIST and the next number tried, up to 100 times; any other
        // open error ends the search with errno set.
        std::snprintf(suffix, sizeof suffix, ".tmp%ld.%u", static_cast<long>(::getpid()),
                      counter++);
        temp_path = path + suffix;
        int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

}  // namespace

int open_regular_file(const std::string& path, int flags, unsigned mode) {
    // O_NONBLOCK only keeps the open itself from waiting, as on a FIFO with no writer; it is
    // cleared below once the file is known to be regular.
    const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int saved = S_ISREG(st.st_mode) ? errno : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        errno = saved;
        return -1;
    }
    const int status = ::fcntl(fd, F_GETFL);
    if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0 && errno == EINTR) continue;
        // Nothing written and no error would loop for ever.
        if (written <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

bool read_whole_file(const std::string& path, std::string& out, int open_flags) {
    out.clear();
    FileDescriptor file(open_regular_file(path, O_RDONLY | open_flags));
    if (!file.valid()) return false;
    char buffer[8192];
    for (;;) {
        ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            out.clear();
            return false;
        }
        // A read of zero bytes is the end of the file; on any other error partial data is dropped
        // so out is empty on failure.
        if (got == 0) return true;
        out.append(buffer, static_cast<std::size_t>(got));
    }
}

bool replace_file_atomically(const std::string& path, std::string_view contents) {
    std::string temp_path;
    FileDescriptor temp(create_temporary_beside(path, temp_path));
    if (!temp.valid()) return false;

    struct stat existing {};
    // A failed stat means no file to copy permissions from, so the temporary keeps its creation
    // mode; fsync precedes the rename so the name never points at unwritten data.
    bool ok = (::stat(path.c_str(), &existing) != 0 ||
               ::fchmod(temp.get(), existing.st_mode & 07777) == 0) &&
              write_all(temp.get(), contents) && ::fsync(temp.get()) == 0 && temp.close() &&
              ::rename(temp_path.c_str(), path.c_str()) == 0;
    if (!ok) {
        int saved = errno;
        ::unlink(temp_path.c_str());
        errno = saved;
        return false;
    }
    return sync_directory(directory_of(path));
}

std::vector<std::string_view> split_text_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r' && text[i] != '\n') continue;
        lines.push_back(text.substr(start, i - start));
        // CR LF counts as one end, so "a\r\nb\n\nc" gives "a", "b", "" and "c", while "a\n" gives
        // only "a".
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        start = i + 1;
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

}  // namespace korvax::platform
