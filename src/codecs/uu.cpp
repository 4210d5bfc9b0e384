/*
 * Cuts a file into UU section files and joins a series of them back into one output. Encoding
 * reads the source through PieceReader in pieces of up to 45 bytes and turns each piece into a
 * data line with append_line. It gathers those lines, each ended by CR LF, into blocks of about 64
 * KiB before writing each section file. Decoding steps from the given file to its numbered
 * siblings and reads each one through LineReader up to its begin line, checking the section lines
 * against the file's index and the first file's total. It hands the decoded bytes to a
 * UuDecodeFiles in blocks. DiskFiles is the disk form of UuDecodeFiles: it remembers every input
 * it opened and refuses to create the output over any of them.
 */
#include "codecs/uu.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvax::codecs {

namespace {

// The length character carries six bits, so 63 is the largest count a line can state; it also
// sizes the padding buffer in uu_decode_line.
constexpr std::size_t kMaxLineBytes = 63;
// Longer lines are cut here; the rest of such a line is dropped, not read as a line of its own.
constexpr std::size_t kLineLimit = 1024;

// Adds the six low bits to a blank: 0 gives ' ', 33 gives 'A', 63 gives '_'.
char encode_value(unsigned value) {
    return static_cast<char>(' ' + (value & 0x3F));
}

// Subtracts a blank and keeps six bits, so '`' (96) gives 64 & 0x3F = 0, the same as a blank; 'M'
// gives 45.
unsigned decode_value(char c) {
    return static_cast<unsigned>(static_cast<unsigned char>(c) - ' ') & 0x3F;
}

// "%02d", which grows to three digits and more from section 100 on.
std::string two_digits(std::size_t number) {
    // 32 characters hold any size_t; 7 gives "07", 123 gives "123".
    char text[32];
    std::snprintf(text, sizeof text, "%02zu", number);
    return text;
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Reads "%d" the way the old reader did: blanks, an optional sign, digits; nothing when there
// are no digits.
std::optional<long> read_number(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    bool negative = false;
    // A '+' is consumed like a '-' but leaves the value positive.
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) negative = text[at++] == '-';
    // Blanks or a sign without a digit after them, as in "" or "-x", give nothing rather than 0.
    if (at >= text.size() || text[at] < '0' || text[at] > '9') return std::nullopt;
    long value = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        // Once the value reaches int's maximum, the remaining digits are still consumed but no
        // longer added.
        if (value < std::numeric_limits<int>::max()) value = value * 10 + (text[at] - '0');
    }
    return negative ? -value : value;
}

struct SectionLine {
    long number;
    long total;
};

// The number is read after the first blank, and the total after the first "of " that follows it:
// "section 2 of 5" gives {2, 5}, while "section 2" gives nothing. The leading word is not checked
// here; the caller has already matched "section".
std::optional<SectionLine> read_section_line(std::string_view line) {
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const auto number = read_number(line.substr(space + 1));
    const auto of = line.find("of ", space + 1);
    if (!number || of == std::string_view::npos) return std::nullopt;
    const auto total = read_number(line.substr(of + 3));
    if (!total) return std::nullopt;
    return SectionLine{*number, *total};
}

// The name after the mode on a begin line ("begin 750 name"), trailing blanks removed.
std::string_view begin_line_name(std::string_view line) {
    // Index 5 is the blank after "begin", which callers guarantee by matching "begin " first. The
    // code skips blanks, the mode word and blanks again, so "begin 750  my file  " gives "my file"
    // with its inner blank kept.
    std::size_t at = 5;
    const auto skip_blanks = [&] {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    };
    skip_blanks();
    while (at < line.size() && line[at] != ' ' && line[at] != '\t') ++at;
    skip_blanks();
    std::string_view name = line.substr(std::min(at, line.size()));
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    return name;
}

// "a/b/" gives an empty component, which usable_name then refuses.
std::string_view last_component(std::string_view path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The last path component of a name from outside, DOS and Unix separators and drive letters
// alike, with control characters replaced; nothing when that leaves no name of a file.
std::optional<std::string> usable_name(std::string_view wanted) {
    std::string name(wanted);
    // Backslashes become slashes before the split, so "C:\DOS\FILE.TXT" is cut to "FILE.TXT"; a
    // drive prefix without a separator, as in "C:FILE", is cut at the colon below.
    std::replace(name.begin(), name.end(), '\\', '/');
    name = std::string(last_component(name));
    if (const auto colon = name.find_last_of(':'); colon != std::string::npos)
        name.erase(0, colon + 1);
    for (char& c : name) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '_';
    }
    // The name ends up empty when the input ended in a separator or colon; "." and ".." would name
    // the output directory or its parent.
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    return name;
}

// Lines of a byte source, ended by CR LF, LF or a lone CR.
class LineReader {
  public:
    explicit LineReader(UuByteSource& source) : source_(source) {}

    // When the buffer runs out, the code refills it and keeps appending to the same line, so a
    // line can span refills. A source that ends after a line end yields false on the next call,
    // because the line is then empty.
    bool next(std::string& line) {
        line.clear();
        for (;;) {
            // The cached positions index the old buffer, so they are reset along with it.
            if (at_ == size_) {
                size_ = source_.read(buffer_, sizeof buffer_);
                at_ = 0;
                next_cr_ = next_lf_ = kUnknown;
                // A last line without a line end still counts.
                if (size_ == 0) return !line.empty();
            }
            // after_cr_ outlives a refill, so a CR at the end of one block and an LF at the start
            // of the next still end only one line.
            if (after_cr_) {
                after_cr_ = false;
                if (buffer_[at_] == '\n') {
                    ++at_;
                    continue;
                }
            }
            // The line ends at whichever of CR or LF comes first; when neither is present, end is
            // size_ and the loop refills.
            const std::size_t end = std::min(find(next_cr_, '\r'), find(next_lf_, '\n'));
            // Past kLineLimit nothing more is appended, but at_ still moves to the line end, so
            // the rest of an overlong line is skipped.
            const std::size_t room = kLineLimit - std::min(kLineLimit, line.size());
            line.append(buffer_ + at_, std::min(end - at_, room));
            at_ = end;
            if (at_ < size_) {
                after_cr_ = buffer_[at_++] == '\r';
                return true;
            }
        }
    }

  private:
    // The next place of c from at_ on (size_ when there is none); remembered, so that a text
    // with only one kind of line end is not searched to its end for the other at every line.
    std::size_t find(std::size_t& cached, char c) {
        // A cached position below at_ is one already consumed: after a line end at p, at_ is p +
        // 1. A miss cached as size_ stays valid until the next refill.
        if (cached == kUnknown || cached < at_) {
            const void* found = std::memchr(buffer_ + at_, c, size_ - at_);
            cached =
                found ? static_cast<std::size_t>(static_cast<const char*>(found) - buffer_) : size_;
        }
        return cached;
    }

    static constexpr std::size_t kUnknown = std::numeric_limits<std::size_t>::max();
    UuByteSource& source_;
    char buffer_[8192];
    std::size_t at_ = 0;
    std::size_t size_ = 0;
    std::size_t next_cr_ = kUnknown;
    std::size_t next_lf_ = kUnknown;
    bool after_cr_ = false;
};

// Bytes of a source in the pieces a line takes, read from it in large blocks.
class PieceReader {
  public:
    // The buffer is a block of 64 KiB, which take's n, at most 63 bytes, never exceeds.
    explicit PieceReader(UuByteSource& source) : source_(source), buffer_(kBlockBytes) {}

    // Up to n bytes (n at most kMaxLineBytes), fewer only where the source ends.
    std::span<const std::uint8_t> take(std::size_t n) {
        // The code refills only when fewer than n bytes remain, moving the unread tail to the
        // front so that the piece is contiguous; the loop goes on because read may return fewer
        // bytes than asked.
        if (held_ - at_ < n && !ended_) {
            std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(at_),
                      buffer_.begin() + static_cast<std::ptrdiff_t>(held_), buffer_.begin());
            held_ -= at_;
            at_ = 0;
            while (held_ < n && !ended_) {
                const std::size_t got = source_.read(
                    reinterpret_cast<char*>(buffer_.data()) + held_, buffer_.size() - held_);
                ended_ = got == 0;
                held_ += got;
            }
        }
        const std::size_t count = std::min(n, held_ - at_);
        // The span points into buffer_ and is valid only until the next take, which may move or
        // overwrite those bytes.
        const auto piece = std::span<const std::uint8_t>(buffer_).subspan(at_, count);
        at_ += count;
        return piece;
    }

  private:
    static constexpr std::size_t kBlockBytes = 64 * 1024;
    UuByteSource& source_;
    std::vector<std::uint8_t> buffer_;
    std::size_t at_ = 0;
    std::size_t held_ = 0;
    bool ended_ = false;
};

// What goes to disk is gathered into blocks of about this size first.
constexpr std::size_t kOutputBlock = 64 * 1024;

// Owns the FILE it is given and closes it when destroyed.
class FileSource : public UuByteSource {
  public:
    explicit FileSource(std::FILE* file) : file_(file) {}
    ~FileSource() override { std::fclose(file_); }
    std::size_t read(char* buffer, std::size_t size) override {
        return std::fread(buffer, 1, size, file_);
    }

  private:
    std::FILE* file_;
};

// Appends the data line for up to 63 bytes.
void append_line(std::span<const std::uint8_t> bytes, std::string& out) {
    // The output is 1 + ceil(count / 3) * 4 characters. 45 bytes give 61 characters led by 'M' (32
    // + 45). 4 bytes give 9 characters led by '$', the second group's b and c being zero filler.
    const std::size_t count = std::min(bytes.size(), kMaxLineBytes);
    const std::size_t start = out.size();
    out.resize(start + 1 + (count + 2) / 3 * 4);
    char* to = out.data() + start;
    *to++ = encode_value(static_cast<unsigned>(count));
    // encode_value keeps six bits, so (a << 4) | (b >> 4) yields a's low two bits and b's top
    // four.
    for (std::size_t i = 0; i < count; i += 3) {
        const unsigned a = bytes[i];
        const unsigned b = i + 1 < count ? bytes[i + 1] : 0;
        const unsigned c = i + 2 < count ? bytes[i + 2] : 0;
        *to++ = encode_value(a >> 2);
        *to++ = encode_value((a << 4) | (b >> 4));
        *to++ = encode_value((b << 2) | (c >> 6));
        *to++ = encode_value(c);
    }
}

}  // namespace

std::string uu_encode_line(std::span<const std::uint8_t> bytes) {
    std::string line;
    append_line(bytes, line);
    return line;
}

std::size_t uu_decode_line(std::string_view line, std::vector<std::uint8_t>& out) {
    // An empty line counts as 0 bytes, which uu_decode takes as the end of the data.
    if (line.empty()) return 0;
    const std::size_t count = decode_value(line[0]);
    const std::size_t groups = (count + 2) / 3;
    // A line short of its characters had trailing blanks stripped: put them back.
    char padded[1 + (kMaxLineBytes + 2) / 3 * 4];
    const char* chars = line.data();
    // A line that is shorter than its count needs is copied and padded with blanks; a longer line
    // is read in place and its extra characters are ignored.
    if (line.size() < 1 + groups * 4) {
        std::fill(std::copy(line.begin(), line.end(), padded), std::end(padded), ' ');
        chars = padded;
    }
    const std::size_t start = out.size();
    // Whole groups are decoded first and then trimmed to count: a count of 4 writes 6 bytes and
    // keeps 4.
    out.resize(start + groups * 3);
    std::uint8_t* to = out.data() + start;
    for (std::size_t g = 0; g < groups; ++g) {
        const char* in = chars + 1 + g * 4;
        const unsigned a = decode_value(in[0]), b = decode_value(in[1]), c = decode_value(in[2]),
                       d = decode_value(in[3]);
        *to++ = static_cast<std::uint8_t>((a << 2) | (b >> 4));
        *to++ = static_cast<std::uint8_t>((b << 4) | (c >> 2));
        *to++ = static_cast<std::uint8_t>((c << 6) | d);
    }
    out.resize(start + count);
    return count;
}

std::size_t uu_section_count(std::uint64_t length, std::size_t section_size) {
    if (section_size == 0 || length == 0) return 1;
    // Rounds up: 10000 bytes in sections of 4096 give 9999 / 4096 + 1 = 3, and an empty file still
    // gets one section.
    return static_cast<std::size_t>((length - 1) / section_size + 1);
}

std::size_t uu_section_size_from_text(std::string_view text) {
    const auto number = read_number(text);
    // "2048k" gives 2048; "abc", "0" and "-5" give 0, which means one section.
    return number && *number > 0 ? static_cast<std::size_t>(*number) : 0;
}

std::string uu_section_file_name(std::string_view destination, std::size_t section) {
    // ("out", 3) gives "out.u03".
    return std::string(destination) + ".u" + two_digits(section);
}

UuStatus uu_encode_file(const std::string& source, const std::string& destination,
                        std::size_t section_size, UuListener& listener) {
    // Only a plain file has a length to cut into sections.
    std::FILE* in = std::fopen(source.c_str(), "rb");
    // The length comes from st_size, so only a regular file is accepted.
    struct stat info {};
    if (!in || ::fstat(::fileno(in), &info) != 0 || !S_ISREG(info.st_mode)) {
        if (in) std::fclose(in);
        listener.failed("Cannot Find " + source);
        return UuStatus::cannot_find;
    }
    const auto length = static_cast<std::uint64_t>(info.st_size);
    // From here on, input owns the FILE, so every later return closes it.
    FileSource input(in);
    // An empty destination ends the work without a message to the listener.
    if (destination.empty()) return UuStatus::cancelled;
    // Only the last component is checked: "dir.v/out" passes and "out.txt" is refused.
    if (last_component(destination).find('.') != std::string_view::npos) {
        listener.failed("Do not use an extension");
        return UuStatus::has_extension;
    }
    listener.working(kUuEncodingNotice);

    const std::string name(last_component(source));
    const std::size_t sections = uu_section_count(length, section_size);
    const std::uint64_t per_section = section_size == 0 ? length : section_size;
    // The reader lives across sections, so each section carries on where the previous one stopped.
    PieceReader pieces(input);
    std::string text;
    for (std::size_t section = 1; section <= sections; ++section) {
        const std::string file_name = uu_section_file_name(destination, section);
        std::FILE* out = std::fopen(file_name.c_str(), "wb");
        if (!out) {
            listener.failed("Cannot Create " + file_name);
            return UuStatus::cannot_create;
        }
        bool written = true;
        // After a failed write, later flushes skip writing, because the && short-circuits, but
        // still empty the text.
        const auto flush = [&] {
            written = written && std::fwrite(text.data(), 1, text.size(), out) == text.size();
            text.clear();
        };
        const auto line_end = [&] {
            text += "\r\n";
            listener.line_done();
            if (text.size() >= kOutputBlock) flush();
        };
        char heading[64];
        std::snprintf(heading, sizeof heading, "section %zu of %zu", section, sections);
        text += heading;
        line_end();
        text += "begin 750 " + name;
        line_end();
        // The loop stops when a write has failed, or when the source runs out before the length
        // from fstat. A section size that is not a multiple of 45 leaves a short line: 4096 = 91 *
        // 45 + 1.
        for (std::uint64_t left = per_section; left > 0 && written;) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kUuLineBytes));
            const auto bytes = pieces.take(want);
            if (bytes.empty()) break;
            append_line(bytes, text);
            line_end();
            left -= bytes.size();
        }
        // The single blank encodes a count of 0, which the decoder reads as the end of the data.
        text += " ";
        line_end();
        text += "end";
        line_end();
        flush();
        // fclose writes out buffered data, so its failure also counts as a failed write.
        if (std::fclose(out) != 0) written = false;
        if (!written) {
            listener.failed("Cannot Write " + file_name);
            return UuStatus::cannot_write;
        }
    }
    return UuStatus::ok;
}

std::string uu_output_name(std::string_view begin_name, std::string_view source) {
    // With a begin name of "..", the source "dl/pic.u01" gives "pic" and the source "data" gives
    // "data.out".
    if (auto name = usable_name(begin_name)) return *name;
    // Nothing usable: the source's name without its extension, or with ".out" added when it has
    // none, so that the output never takes the name of the input being read.
    const std::string base(last_component(source));
    const auto dot = base.rfind('.');
    if (dot != std::string::npos) {
        if (auto name = usable_name(std::string_view(base).substr(0, dot))) return *name;
    }
    if (auto name = usable_name(base + ".out")) return *name;
    return "uudecode.out";
}

UuDecodeResult uu_decode(const std::string& source, UuDecodeFiles& files, UuListener& listener) {
    UuDecodeResult result;
    const auto fail = [&](UuStatus status, const std::string& message) {
        result.status = status;
        listener.failed(message);
        return result;
    };
    listener.working(kUuDecodingNotice);

    // The section number goes after the extension's first character: "name.u01", "name.u02".
    const std::size_t base_at = source.size() - last_component(source).size();
    const auto dot = source.rfind('.');
    const bool single = dot == std::string::npos || dot < base_at;
    const std::string stem = single ? source : source.substr(0, std::min(dot + 2, source.size()));

    long total = 0;
    bool output_open = false;
    std::string line;
    std::vector<std::uint8_t> bytes;
    for (std::size_t index = 1;; ++index) {
        // The first file is opened by the name given, not as stem + "01".
        const std::string name = index == 1 ? source : stem + two_digits(index);
        const auto input = files.open(name);
        if (!input) return fail(UuStatus::cannot_find, "Cannot Find " + name);
        LineReader lines(*input);

        bool numbered = false;
        bool begun = false;
        // Lines before the begin line that are not section lines are skipped. When one file holds
        // several section lines, each is checked and the last sets total.
        while (!begun && lines.next(line)) {
            listener.line_done();
            if (starts_with(line, "section")) {
                const auto heading = read_section_line(line);
                if (!heading || single)
                    return fail(UuStatus::section_line, "error in section line");
                // "section 2 of 3" is accepted in the second file after the first said "of 3";
                // "section 3 of 3" there, or "2 of 4", is a sequence error.
                const bool in_order = static_cast<std::size_t>(heading->number) == index &&
                                      heading->number >= 1 && heading->total >= heading->number &&
                                      (index == 1 || heading->total == total);
                if (!in_order) return fail(UuStatus::file_sequence, "error in file sequence");
                total = heading->total;
                numbered = true;
            } else {
                begun = starts_with(line, "begin ");
            }
        }
        if (!begun) return fail(UuStatus::no_begin, "No Begin Found");
        // A first file without section lines decodes alone even when its name has an extension,
        // because total 1 ends the loop after it.
        if (!numbered) {
            // An encoding without section lines is all in this one file; a later file must say
            // which section it is.
            if (index != 1) return fail(UuStatus::file_sequence, "error in file sequence");
            total = 1;
        }
        // line still holds the begin line here. Only the first file's begin name is used; later
        // begin lines are ignored.
        if (!output_open) {
            result.output_name = uu_output_name(begin_line_name(line), source);
            if (!files.create(result.output_name))
                return fail(UuStatus::cannot_create, "Cannot Create " + result.output_name);
            output_open = true;
        }
        bytes.clear();
        while (lines.next(line)) {
            listener.line_done();
            // This test comes before decoding because 'e' would otherwise read as a count of 5.
            if (starts_with(line, "end")) break;
            // A count of 0, from the blank line or an empty one, ends this file's data, as does
            // the source's end.
            if (uu_decode_line(line, bytes) == 0) break;
            if (bytes.size() >= kOutputBlock) {
                if (!files.write(bytes))
                    return fail(UuStatus::cannot_write, "Cannot Write " + result.output_name);
                bytes.clear();
            }
        }
        if (!bytes.empty() && !files.write(bytes))
            return fail(UuStatus::cannot_write, "Cannot Write " + result.output_name);
        result.sections = index;
        // The loop ends only here or on a failure; total comes from the section lines, or is 1
        // without them.
        if (static_cast<long>(index) >= total) return result;
    }
}

namespace {

// The disk for uu_decode_file: inputs by their names, the output only inside one directory.
class DiskFiles : public UuDecodeFiles {
  public:
    explicit DiskFiles(std::string directory) : directory_(std::move(directory)) {}
    ~DiskFiles() override {
        if (out_) std::fclose(out_);
    }

    // Reports true when no output was opened; a failed fclose means buffered bytes may not have
    // reached the disk.
    bool finish() {
        if (!out_) return true;
        const bool closed = std::fclose(out_) == 0;
        out_ = nullptr;
        return closed;
    }

    std::unique_ptr<UuByteSource> open(const std::string& name) override {
        std::FILE* in = std::fopen(name.c_str(), "rb");
        struct stat info {};
        // Directories are refused. Every accepted input's device and inode are recorded so that
        // create can refuse to write over them.
        if (!in || ::fstat(::fileno(in), &info) != 0 || S_ISDIR(info.st_mode)) {
            if (in) std::fclose(in);
            return nullptr;
        }
        inputs_.push_back({info.st_dev, info.st_ino});
        return std::make_unique<FileSource>(in);
    }

    // name is bare under the UuDecodeFiles contract, so the path stays inside directory_.
    bool create(const std::string& name) override {
        std::string path = directory_;
        if (!path.empty() && path.back() != '/') path += '/';
        path += name;
        // Never write over the encoded text being read, nor through a link planted under the
        // output's name.
        struct stat info {};
        // An existing path that is one of the inputs, including a hard link to one, is refused.
        // lstat reports a symbolic link's own inode, so such a link makes open fail through
        // O_NOFOLLOW instead.
        if (::lstat(path.c_str(), &info) == 0) {
            for (const auto& [device, inode] : inputs_) {
                if (info.st_dev == device && info.st_ino == inode) return false;
            }
        }
        const int fd =
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) return false;
        // When fdopen fails, the descriptor is closed here, because nothing else owns it.
        out_ = ::fdopen(fd, "wb");
        if (!out_) {
            ::close(fd);
            return false;
        }
        return true;
    }

    bool write(std::span<const std::uint8_t> bytes) override {
        return out_ && std::fwrite(bytes.data(), 1, bytes.size(), out_) == bytes.size();
    }

  private:
    std::string directory_;
    std::vector<std::pair<dev_t, ino_t>> inputs_;
    std::FILE* out_ = nullptr;
};

}  // namespace

UuDecodeResult uu_decode_file(const std::string& source, const std::string& output_directory,
                              UuListener& listener) {
    DiskFiles files(output_directory);
    UuDecodeResult result = uu_decode(source, files, listener);
    // The output is closed even after a failure, but a failed close changes the status only when
    // decoding had succeeded, so the listener never gets a second failure message.
    if (!files.finish() && result.status == UuStatus::ok) {
        result.status = UuStatus::cannot_write;
        listener.failed("Cannot Write " + result.output_name);
    }
    return result;
}

}  // namespace korvax::codecs
