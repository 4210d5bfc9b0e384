// Whole-file reads and crash-safe replacement of small text files such as korvax.ini, and the
// descriptor and write loop they are made of.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

namespace korvax::platform {

// Closes the descriptor on every path out of a function, keeping errno of the real failure.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) {
            int saved = errno;
            ::close(fd_);
            errno = saved;
        }
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes now so that a late write error reported by close is not lost.
    bool close() {
        int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

  private:
    int fd_;
};

// Opens a file that came from outside (a name in a shared folder, a file another program
// writes) so that it cannot stall the one thread: the open itself never blocks, as it would on
// a FIFO with no writer or on some devices, and anything but a regular file is refused: -1
// with errno EISDIR for a folder, EINVAL for anything else. The descriptor comes back in blocking
// mode. flags are those of open(2); O_CREAT makes a missing file with mode.
int open_regular_file(const std::string& path, int flags, unsigned mode = 0644);

// Writes all of data, going on after short writes and interruptions; false on an error.
bool write_all(int fd, std::string_view data);

// Reads the whole file into out. On failure returns false with errno telling why
// (ENOENT for a missing file), and out is left empty. open_flags are added to O_RDONLY, such as
// O_NOFOLLOW for a file whose name came from outside.
bool read_whole_file(const std::string& path, std::string& out, int open_flags = 0);

// Replaces path with contents so that a crash leaves either the old or the new file, never a
// torn one: the text goes to a temporary file in the same directory, which is synced and then
// renamed over path. An existing file keeps its permission bits. On failure nothing is left
// behind and false is returned.
bool replace_file_atomically(const std::string& path, std::string_view contents);

// The lines of a text file as the station reads them, without their ends: CR LF, LF and CR
// each end one line, and a last line without an end still counts.
std::vector<std::string_view> split_text_lines(std::string_view text);

}  // namespace korvax::platform
