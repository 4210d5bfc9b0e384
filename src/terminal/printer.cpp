/*
 * Wraps a stdio stream on the station's printer file: open checks the target before building the
 * stream, put filters and translates each byte, and printer() hands out the single instance.
 */
#include "terminal/printer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvax::terminal {

PrinterFile::~PrinterFile() {
    close();
}

bool PrinterFile::open(const std::string& path) {
    // Any earlier file is closed first, so a failed open leaves the printer closed.
    close();
    // Non-blocking only while opening: a FIFO named here must not hang the station.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return false;
    }
    ::fcntl(fd, F_SETFL, O_APPEND);
    file_ = ::fdopen(fd, "ab");
    if (file_ == nullptr) {
        ::close(fd);
        return false;
    }
    return true;
}

void PrinterFile::close() {
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
}

void PrinterFile::put(std::uint8_t c) {
    if (file_ == nullptr || c == '\r' || c == 27) return;
    if (c == '\n') {
        std::fputs("\r\n", file_);
        // Each finished line reaches the file at once.
        std::fflush(file_);
        return;
    }
    std::fputc(c, file_);
}

void PrinterFile::write(std::string_view text) {
    for (char c : text) put(static_cast<std::uint8_t>(c));
}

PrinterFile& printer() {
    static PrinterFile the_printer;
    return the_printer;
}

}  // namespace korvax::terminal
