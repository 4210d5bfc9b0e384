#include "monitor/fbb_capture.h"
#include "monitor/file_call.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/files.h"
#include "runtime/log.h"

namespace korvax::monitor {

namespace {

constexpr std::string_view kAnnouncementTypes = "ABP!#";
constexpr std::size_t kTypeOffset = 7;
constexpr std::size_t kIndexReadBytes = 128;
constexpr std::size_t kAltIndexLineBytes = 20;

char upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string upper(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](char c) { return upper(c); });
    return out;
}

// Readers of the listing stop at NUL or Ctrl-Z and split at CR and LF, and a record must stay
// one line of 97 bytes: every control character becomes a blank.
std::string announcement_text(std::string_view raw) {
    std::string line(raw);
    for (char& c : line) {
        const auto byte = static_cast<unsigned char>(c);
        c = (byte < 0x20 || byte == 0x7F) ? ' ' : upper(c);
    }
    return line;
}

// Digits after optional blanks and a sign, read the way atol reads them; an absurd number of
// digits stops growing instead of overflowing.
std::int64_t leading_number(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    std::int64_t value = 0;
    constexpr std::int64_t kLimit = (INT64_MAX - 9) / 10;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        if (value <= kLimit) value = value * 10 + (text[at] - '0');
    }
    return negative ? -value : value;
}

std::string_view without_ssid(std::string_view call) {
    return call.substr(0, call.find('-'));
}

std::string_view trim_blanks(std::string_view text) {
    const std::size_t first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// What is planted in log/ under our names (a symlink, a FIFO, a directory) is never opened as
// our file: no symlink is followed and nothing but a regular file is accepted.
int open_regular(int dir, const std::string& name, int flags) {
    const int fd = ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// A new listing is created exclusively; an existing one is opened for appending (and read
// when it is trimmed).
int open_listing(int dir, const std::string& name) {
    const int fd = open_regular(dir, name, O_RDWR | O_APPEND | O_CREAT | O_EXCL);
    if (fd >= 0 || errno != EEXIST) return fd;
    return open_regular(dir, name, O_RDWR | O_APPEND);
}

bool sync_directory(int dir) {
    // Some file systems cannot sync a directory; the rename has happened regardless.
    return ::fsync(dir) == 0 || errno == EINVAL;
}

// Replaces `target` so that a crash leaves the old file or the new one, never a torn one: the
// new contents go to `temp` beside it, are synced, and are renamed over it.
template <typename Fill>
bool replace_file(int dir, const std::string& temp, const std::string& target, Fill fill) {
    ::unlinkat(dir, temp.c_str(), 0);
    platform::FileDescriptor out(
        ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!out.valid()) return false;
    if (fill(out.get()) && ::fsync(out.get()) == 0 && out.close() &&
        ::renameat(dir, temp.c_str(), dir, target.c_str()) == 0) {
        return sync_directory(dir);
    }
    const int saved = errno;
    ::unlinkat(dir, temp.c_str(), 0);
    errno = saved;
    return false;
}

bool copy_tail(int from, std::uint64_t offset, std::uint64_t end, int to) {
    char buffer[64 * 1024];
    while (offset < end) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, end - offset));
        const ssize_t got = ::pread(from, buffer, want, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            if (got == 0) errno = EIO;
            return false;
        }
        if (!platform::write_all(to, std::string_view(buffer, static_cast<std::size_t>(got))))
            return false;
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

struct IndexNumbers {
    std::int64_t last = 0;  // number of the last announcement captured
    std::int64_t kept = 0;  // belongs to the mailbox's forwarding; carried over unchanged
};

enum class IndexRead { missing, found, failed };

IndexRead read_index(int dir, const std::string& name, IndexNumbers& numbers) {
    numbers = {};
    platform::FileDescriptor in(open_regular(dir, name, O_RDONLY));
    if (!in.valid()) return errno == ENOENT ? IndexRead::missing : IndexRead::failed;
    char buffer[kIndexReadBytes];
    std::size_t size = 0;
    while (size < sizeof buffer) {
        const ssize_t got = ::read(in.get(), buffer + size, sizeof buffer - size);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return IndexRead::failed;
        if (got == 0) break;
        size += static_cast<std::size_t>(got);
    }
    std::string_view text(buffer, size);
    const std::size_t end = std::min(text.find_first_of("\r\n"), text.size());
    numbers.last = leading_number(text.substr(0, std::min(end, kAltIndexLineBytes)));
    text.remove_prefix(end);
    if (text.starts_with("\r\n")) {
        text.remove_prefix(2);
    } else if (!text.empty()) {
        text.remove_prefix(1);
    }
    numbers.kept = leading_number(text);
    return IndexRead::found;
}

// Something from the air or a file shown in a report stays one printable line.
std::string printable(std::string_view text) {
    std::string out;
    for (char c : text.substr(0, 40)) {
        const auto byte = static_cast<unsigned char>(c);
        out += (byte < 0x20 || byte >= 0x7F) ? '?' : c;
    }
    return out;
}

}  // namespace

std::string fbb_resync_request(std::int64_t number) {
    const auto value = static_cast<std::uint32_t>(number);
    const unsigned check =
        ((value & 0xFF) + ((value >> 8) & 0xFF) + ((value >> 16) & 0xFF) + (value >> 24)) & 0xFF;
    char text[16];
    std::snprintf(text, sizeof text, "? %08X%02X\r", static_cast<unsigned>(value), check);
    return text;
}

FbbCapture::FbbCapture(FbbCaptureSettings settings, const platform::Clock& clock,
                       FbbRequestSender send, FbbReporter report)
    : settings_(std::move(settings)),
      clock_(clock),
      send_(std::move(send)),
      report_(std::move(report)) {}

void FbbCapture::report(const std::string& message) {
    if (message == last_report_) return;
    last_report_ = message;
    if (report_) report_(message);
}

bool FbbCapture::ready() {
    if (!call_checked_) {
        call_checked_ = true;
        call_ = upper(settings_.home_bbs);
        if (!call_.empty() && !is_file_safe_call(call_)) {
            report("FBB capture off: home mailbox \"" + printable(settings_.home_bbs) +
                   "\" cannot name a file (A-Z, 0-9 and -, up to 9 characters)");
            call_.clear();
        }
    }
    return !call_.empty();
}

int FbbCapture::open_log_directory(bool create) {
    const std::string path = settings_.home + "log";
    if (create) ::mkdir(path.c_str(), 0777);
    const int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 && create) {
        report("FBB capture: cannot open " + path + ": " + std::strerror(errno));
    }
    return dir;
}

// A crash can leave a record half written or the temporary file of a replacement behind.
void FbbCapture::repair(int dir) {
    repaired_ = true;
    ::unlinkat(dir, (call_ + ".tmp").c_str(), 0);
    platform::FileDescriptor listing(open_regular(dir, call_ + ".fbb", O_WRONLY));
    if (!listing.valid()) return;
    struct stat status {};
    if (::fstat(listing.get(), &status) != 0) return;
    const auto size = static_cast<std::uint64_t>(status.st_size);
    if (size % kFbbRecordBytes == 0) return;
    if (::ftruncate(listing.get(), static_cast<off_t>(size - size % kFbbRecordBytes)) == 0 &&
        ::fsync(listing.get()) == 0) {
        report("FBB capture: log/" + call_ + ".fbb ended in a torn record; cut to whole records");
    }
}

void FbbCapture::take(int port, std::span<const std::uint8_t> data, std::time_t heard_at) {
    if (!ready()) return;
    platform::FileDescriptor dir(open_log_directory(true));
    if (!dir.valid()) return;
    if (!repaired_) repair(dir.get());

    // Lines end at CR, LF or CR LF; the text after the last end is a line too.
    const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    for (std::size_t at = 0;;) {
        const std::size_t end = std::min(text.find_first_of("\r\n", at), text.size());
        if (take_line(dir.get(), port, text.substr(at, end - at), heard_at) == LineResult::stop)
            return;
        if (end == text.size()) return;
        at = end + 1;
    }
}

FbbCapture::LineResult FbbCapture::take_line(int dir, int port, std::string_view raw,
                                             std::time_t heard_at) {
    const std::string line = announcement_text(raw);
    if (line.size() <= kTypeOffset || line[kTypeOffset - 1] != ' ' ||
        kAnnouncementTypes.find(line[kTypeOffset]) == std::string_view::npos) {
        return LineResult::next;
    }
    const std::int64_t number = leading_number(std::string_view(line).substr(0, kTypeOffset));
    if (number <= 0) return LineResult::next;
    const char type = line[kTypeOffset];

    // "n ! CALL": the mailbox repeats for CALL. Some mailboxes give the call without its SSID,
    // and the lines repeated may follow in the same frame.
    if (type == '!') {
        const std::string my_call = upper(settings_.my_call);
        if (line.size() > kTypeOffset + 1 && line[kTypeOffset + 1] == ' ' && !my_call.empty() &&
            without_ssid(trim_blanks(std::string_view(line).substr(kTypeOffset + 2))) ==
                without_ssid(my_call)) {
            state_ = FbbResyncState::repeat_seen;
        }
        return LineResult::next;
    }

    const std::string index_name = call_ + ".idx";
    IndexNumbers index;
    if (read_index(dir, index_name, index) == IndexRead::failed) {
        report("FBB capture: cannot read log/" + index_name + ": " + std::strerror(errno));
        return LineResult::stop;
    }
    if (number <= index.last) return LineResult::next;

    if (settings_.auto_resync && number != index.last + 1 &&
        state_ != FbbResyncState::repeat_seen) {
        // A mailbox that does not answer is not asked again at every announcement.
        const std::uint64_t now = clock_.now_ms();
        if (!last_request_ms_ || now - *last_request_ms_ >= kFbbResyncIntervalMs) {
            send_request(port, index.last == 0 ? 1 : index.last);
        }
        return LineResult::stop;
    }
    state_ = FbbResyncState::normal;

    const std::string numbers =
        std::to_string(number) + "\r\n" + std::to_string(index.kept) + "\r\n";
    if (!replace_file(dir, call_ + ".tmp", index_name,
                      [&](int fd) { return platform::write_all(fd, numbers); })) {
        report("FBB capture: cannot write log/" + index_name + ": " + std::strerror(errno));
        return LineResult::stop;
    }
    if (type != '#' && !append_record(dir, line, heard_at)) return LineResult::next;
    succeeded();
    return LineResult::next;
}

bool FbbCapture::append_record(int dir, std::string_view line, std::time_t heard_at) {
    std::string record = log_stamp(heard_at, settings_.bst_hours);
    record.resize(kFbbStampBytes, ' ');
    record.append(line.substr(0, kFbbLineColumns));
    record.resize(kFbbStampBytes + kFbbLineColumns, ' ');
    record.append("\r\n");

    const std::string name = call_ + ".fbb";
    platform::FileDescriptor listing(open_listing(dir, name));
    struct stat status {};
    if (!listing.valid() || ::fstat(listing.get(), &status) != 0) {
        report("FBB capture: cannot write log/" + name + ": " + std::strerror(errno));
        return false;
    }
    // Records start at multiples of 97 whatever an earlier failure left.
    const auto old_size = static_cast<std::uint64_t>(status.st_size);
    const std::uint64_t whole = old_size - old_size % kFbbRecordBytes;
    if ((whole != old_size && ::ftruncate(listing.get(), static_cast<off_t>(whole)) != 0) ||
        !platform::write_all(listing.get(), record) || ::fsync(listing.get()) != 0) {
        const int saved = errno;
        if (::ftruncate(listing.get(), static_cast<off_t>(whole)) == 0) ::fsync(listing.get());
        report("FBB capture: cannot write log/" + name + ": " + std::strerror(saved));
        return false;
    }
    const std::uint64_t size = whole + kFbbRecordBytes;
    const std::uint64_t records = size / kFbbRecordBytes;
    // With Low not below High every new record would copy the whole listing for nothing.
    if (settings_.low < settings_.high && settings_.high >= 0 &&
        records >= static_cast<std::uint64_t>(settings_.high)) {
        return trim_listing(dir, listing.get(), size);
    }
    return true;
}

bool FbbCapture::trim_listing(int dir, int listing, std::uint64_t size) {
    const std::uint64_t keep =
        std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max(settings_.low, 0)),
                                size / kFbbRecordBytes) *
        kFbbRecordBytes;
    const std::string name = call_ + ".fbb";
    if (!replace_file(dir, call_ + ".tmp", name,
                      [&](int out) { return copy_tail(listing, size - keep, size, out); })) {
        report("FBB capture: cannot trim log/" + name + ": " + std::strerror(errno));
        return false;
    }
    return true;
}

void FbbCapture::send_request(int port, std::int64_t number) {
    state_ = FbbResyncState::requested;
    last_request_ms_ = clock_.now_ms();
    if (send_) send_(port, fbb_resync_request(number));
}

bool FbbCapture::request_resync(int port) {
    if (!ready()) return false;
    IndexNumbers index;
    std::int64_t number = 1;
    platform::FileDescriptor dir(open_log_directory(false));
    if (dir.valid() && read_index(dir.get(), call_ + ".idx", index) == IndexRead::found) {
        number = index.last;
    }
    send_request(port, number);
    return true;
}

}  // namespace korvax::monitor
