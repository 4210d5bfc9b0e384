/*
 * Keeps the mailbox log: write appends one timestamped entry per call, and last_caller recovers
 * the most recent logon from the file's tail. write builds the entry from the clock and settings,
 * then hands it to an append-mode descriptor, looping until it is all written or a write fails.
 * last_caller reads at most the final 1024 bytes and skips a leading partial line. It keeps the
 * last "Logon by " line, splitting out date, time and caller.
 */
#include "pms/pms_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <utility>

#include "runtime/log.h"

namespace korvax::pms {

namespace {

constexpr std::string_view kLogonBy = "Logon by ";
constexpr std::streamoff kLastCallerWindow = 1024;

}  // namespace

PmsLog::PmsLog(PmsLogSettings settings, const platform::Clock& clock)
    : settings_(std::move(settings)), clock_(clock), path_(settings_.home + settings_.file) {}

void PmsLog::write(std::string_view who, std::string_view text) const {
    if (!settings_.enabled) return;
    std::string entry = log_stamp(clock_.wall_time(), settings_.bst_hours);
    entry += ": ";
    entry += who;
    entry += " - ";
    entry += text;
    // One write on an append-mode descriptor: entries of two sessions never interleave.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return;
    std::size_t done = 0;
    // A partial write carries on from where it stopped and an interrupted one is retried. An error
    // or a zero-length write abandons the rest of the entry.
    while (done < entry.size()) {
        const ssize_t written = ::write(fd, entry.data() + done, entry.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) break;
        done += static_cast<std::size_t>(written);
    }
    ::close(fd);
}

std::optional<PmsLog::LastCaller> PmsLog::last_caller() const {
    std::ifstream in(path_, std::ios::binary);
    if (!in) return std::nullopt;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size <= 0) return std::nullopt;
    const std::streamoff start = size > kLastCallerWindow ? size - kLastCallerWindow : 0;
    in.seekg(start);
    std::string tail(static_cast<std::size_t>(size - start), '\0');
    in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
    // gcount trims the buffer if fewer bytes came back than the size measured a moment before.
    tail.resize(static_cast<std::size_t>(in.gcount()));

    std::size_t begin = 0;
    // A window that starts inside an entry holds only its end, without the date.
    if (start > 0) {
        const std::size_t first_end = tail.find('\n');
        begin = first_end == std::string::npos ? tail.size() : first_end + 1;
    }
    std::optional<LastCaller> found;
    while (begin < tail.size()) {
        std::size_t end = tail.find('\n', begin);
        if (end == std::string::npos) end = tail.size();
        std::string_view line(tail.data() + begin, end - begin);
        begin = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
        const std::size_t at = line.find(kLogonBy);
        // Fifteen characters are enough to take the date from 0-8 and the time from 10-14 below.
        if (at == std::string_view::npos || line.size() < 15) continue;
        LastCaller caller;
        // who is everything after the marker, such as "CALL (name)" as Session::count_logon writes
        // it.
        caller.who = std::string(line.substr(at + kLogonBy.size()));
        caller.date = std::string(line.substr(0, 9));
        caller.time = std::string(line.substr(10, 5));
        found = std::move(caller);
    }
    return found;
}

}  // namespace korvax::pms
