/*
 * Appends stamped, printf-formatted entries to tnc.log in the configured program directory;
 * nothing is written until configure_log has been called. Each entry opens, writes and closes the
 * file, so no descriptor is held between entries.
 */
#include "runtime/log.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <utility>

namespace korvax {

namespace {

LogSettings g_settings;
bool g_configured = false;

constexpr const char* kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string format_text(const char* format, std::va_list args) {
    std::va_list sizing;
    va_copy(sizing, args);
    // A first pass on a copy of the arguments measures the text; the list cannot be walked twice
    // without va_copy.
    int length = std::vsnprintf(nullptr, 0, format, sizing);
    va_end(sizing);
    // Zero length or a formatting error yields empty text.
    if (length <= 0) return {};
    std::string text(static_cast<std::size_t>(length), '\0');
    // size() + 1 lets vsnprintf put its terminator in the string's own terminating slot.
    std::vsnprintf(text.data(), text.size() + 1, format, args);
    return text;
}

// One write on an append-mode descriptor, so an entry is never split or interleaved.
void append_to_file(const std::string& path, const std::string& entry) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return;
    std::size_t done = 0;
    while (done < entry.size()) {
        ssize_t written = ::write(fd, entry.data() + done, entry.size() - done);
        // An interrupted write is retried; any other failure, or a write of zero bytes, abandons
        // the rest of the entry.
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) break;
        done += static_cast<std::size_t>(written);
    }
    ::close(fd);
}

}  // namespace

void configure_log(LogSettings settings) {
    g_settings = std::move(settings);
    g_configured = true;
}

const LogSettings& log_settings() {
    return g_settings;
}

std::string log_stamp(std::time_t now, int bst_hours) {
    std::tm local = platform::local_time_less_bst(now, bst_hours);
    // A month outside 0..11 falls back to January instead of indexing past the table.
    int month = (local.tm_mon >= 0 && local.tm_mon < 12) ? local.tm_mon : 0;
    char stamp[48];
    std::snprintf(stamp, sizeof stamp, "%02d-%3s-%02d %02d:%02d ", local.tm_mday,
                  kMonthNames[month], (local.tm_year + 1900) % 100, local.tm_hour, local.tm_min);
    return stamp;
}

void logprintf(const char* format, ...) {
    if (!g_configured || !g_settings.enabled || g_settings.home.empty()) return;
    // An injected clock replaces the system's wall time.
    std::time_t now = g_settings.clock ? g_settings.clock->wall_time() : std::time(nullptr);
    std::string entry = log_stamp(now, g_settings.bst_hours);
    std::va_list args;
    va_start(args, format);
    entry += format_text(format, args);
    va_end(args);
    append_to_file(g_settings.home + "tnc.log", entry);
}

}  // namespace korvax
