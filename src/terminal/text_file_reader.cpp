/*
 * Hands out a regular file or a given string one byte at a time, as if the text were typed or
 * received. open or open_text picks the source after close has reset every field. next pulls bytes
 * through raw, which refills a fixed buffer from the descriptor or steps through the string, and
 * folds each line end into a single CR. The first Ctrl-Z, the source's end or a read error closes
 * the reader, so the caller sees -1 and is_open turns false.
 */
#include "terminal/text_file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace korvax::terminal {

namespace {

constexpr int kCarriageReturn = 13;
constexpr int kLineFeed = 10;
constexpr int kEndOfText = 26;  // Ctrl-Z

}  // namespace

bool TextFileReader::open(const std::string& path) {
    close();
    // Non-blocking, so that naming a FIFO cannot hang the station before the type is seen.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return false;
    struct stat status {};
    // A FIFO, device or directory is refused here, after the non-blocking open, so only a file
    // whose size fstat reports is streamed.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    // remaining() is size_ less the raw bytes taken so far, so the LF of a CR LF pair counts even
    // though next never returns it.
    size_ = static_cast<long>(status.st_size);
    open_ = true;
    return true;
}

bool TextFileReader::open_text(std::string text) {
    close();
    text_ = std::move(text);
    size_ = static_cast<long>(text_.size());
    open_ = true;
    return true;
}

void TextFileReader::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    open_ = false;
    text_.clear();
    text_.shrink_to_fit();
    buffered_ = taken_ = 0;
    size_ = consumed_ = 0;
    after_cr_ = false;
}

long TextFileReader::remaining() const {
    return open_ && consumed_ < size_ ? size_ - consumed_ : 0;
}

int TextFileReader::raw() {
    if (fd_ < 0) {
        if (taken_ >= text_.size()) return -1;
        ++consumed_;
        return static_cast<unsigned char>(text_[taken_++]);
    }
    if (taken_ >= buffered_) {
        ssize_t got;
        do {
            got = ::read(fd_, buffer_.data(), buffer_.size());
        } while (got < 0 && errno == EINTR);
        if (got <= 0) return -1;  // a read error ends the text like its end does
        buffered_ = static_cast<std::size_t>(got);
        taken_ = 0;
    }
    ++consumed_;
    return static_cast<unsigned char>(buffer_[taken_++]);
}

int TextFileReader::next() {
    if (!open_) return -1;
    for (;;) {
        const int c = raw();
        if (c < 0 || c == kEndOfText) {
            close();
            return -1;
        }
        // The LF right after a CR is dropped and a lone LF becomes CR: the bytes 'a' CR LF LF come
        // out as 'a' CR CR.
        const bool lf_of_cr = after_cr_ && c == kLineFeed;
        after_cr_ = c == kCarriageReturn;
        if (lf_of_cr) continue;
        return c == kLineFeed ? kCarriageReturn : c;
    }
}

}  // namespace korvax::terminal
