/*
 * Resolves, reads and parses the screens' text files. station_path builds the full name, and
 * read_regular_file opens without blocking and checks type and size before reading. The split,
 * expand and join helpers turn file text into lines for display and back into CR LF text. Since
 * join ends every line with CR LF and split adds no empty line for a final line end, lines free of
 * CR, LF and Ctrl-Z survive a join and split unchanged.
 */
#include "terminal/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace korvax::terminal {

std::string station_path(const std::string& directory, const std::string& name) {
    // An empty name, an absolute name or no directory leaves the name as typed; a directory
    // without a trailing slash gets one.
    if (name.empty() || name.front() == '/' || directory.empty()) return name;
    std::string path = directory;
    if (path.back() != '/') path += '/';
    path += name;
    return path;
}

ReadResult read_regular_file(const std::string& path, std::string& out, std::size_t limit) {
    out.clear();
    // Non-blocking, so that opening a FIFO does not wait for a writer; it is refused below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // Only a missing file counts as missing; any other open error is failed.
    if (fd < 0) return errno == ENOENT ? ReadResult::missing : ReadResult::failed;
    struct stat info {};
    ReadResult result = ReadResult::ok;
    if (::fstat(fd, &info) != 0) {
        result = ReadResult::failed;
    } else if (!S_ISREG(info.st_mode)) {
        result = ReadResult::not_regular;
    } else if (static_cast<unsigned long long>(info.st_size) > limit) {
        result = ReadResult::too_large;
    } else {
        char buffer[16384];
        for (;;) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                result = ReadResult::failed;
                break;
            }
            if (got == 0) break;
            // The file may have grown since fstat.
            if (out.size() + static_cast<std::size_t>(got) > limit) {
                result = ReadResult::too_large;
                break;
            }
            out.append(buffer, static_cast<std::size_t>(got));
        }
    }
    ::close(fd);
    // On any refusal or error out ends up empty, never holding part of the file.
    if (result != ReadResult::ok) out.clear();
    return result;
}

bool names_non_regular(const std::string& path) {
    struct stat info {};
    // A path stat cannot reach, a missing one included, gives false; stat follows symbolic links,
    // so a link to a regular file counts as regular.
    return ::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode);
}

bool file_exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

std::vector<std::string> split_text_lines(std::string_view text) {
    const std::size_t end = text.find('\x1a');
    if (end != std::string_view::npos) text = text.substr(0, end);
    std::vector<std::string> lines;
    std::string line;
    bool open = false;  // a line has begun that no line end has finished yet
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Each CR or LF ends a line, and a CR directly followed by LF is a single line end:
        // "a\r\nb" gives two lines, but "a\n\rb" gives three (a, an empty line, b).
        if (c == '\r' || c == '\n') {
            lines.push_back(std::move(line));
            line.clear();
            open = false;
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            line.push_back(c);
            open = true;
        }
    }
    // Only text that does not end in a line end adds this last line.
    if (open) lines.push_back(std::move(line));
    return lines;
}

std::string expand_tabs(std::string_view line) {
    std::string out;
    for (char c : line) {
        if (c == '\t') {
            // Pads to the next multiple of 8 in output characters, and always at least one blank:
            // a tab at the start gives 8 blanks, one after "abc" gives 5.
            do out += ' ';
            while (out.size() % 8 != 0);
        } else {
            out += c;
        }
    }
    return out;
}

std::string join_text_lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line;
        text += "\r\n";
    }
    return text;
}

}  // namespace korvax::terminal
