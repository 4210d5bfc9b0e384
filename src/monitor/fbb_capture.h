// Capture of the home mailbox's bulletin announcements (unproto lines to "FBB") into
// log/<call>.fbb, one 97-byte record per line, with the last number taken kept in
// log/<call>.idx; a gap in the numbering asks the mailbox to repeat what was missed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace korvax::monitor {

// A listing record: "dd-Mon-yy hh:mm " stamp, the line blank-padded or cut to 79 columns, CR LF.
inline constexpr std::size_t kFbbRecordBytes = 97;
inline constexpr std::size_t kFbbStampBytes = 16;
inline constexpr std::size_t kFbbLineColumns = 79;

// A mailbox that never answers a resync request is asked again only after this long.
inline constexpr std::uint64_t kFbbResyncIntervalMs = 5 * 60 * 1000;

struct FbbCaptureSettings {
    std::string home;      // station directory, ending with "/"; files go to its log/
    std::string home_bbs;  // first word of MyBBS: the mailbox captured, and the files' name
    std::string my_call;   // MyCall as configured: repeats addressed to it stop the requests
    bool auto_resync = true;
    int high = 32767;  // a listing that reaches High records is cut to its last Low ones
    int low = 32767;
    int bst_hours = 0;
};

// Sends a request text as an FBB request UI frame on the given port.
using FbbRequestSender = std::function<void(int port, std::string_view request)>;
// One line for the activity log or the sysop (no line end).
using FbbReporter = std::function<void(std::string_view message)>;

// "? %08lX%02X\r": the number cut to 32 bits and the low byte of the sum of its four bytes.
std::string fbb_resync_request(std::int64_t number);

enum class FbbResyncState {
    normal = -1,
    repeat_seen = 0,  // the mailbox is repeating for this station: no request until a capture
    requested = 1,
};

class FbbCapture {
  public:
    FbbCapture(FbbCaptureSettings settings, const platform::Clock& clock, FbbRequestSender send,
               FbbReporter report);

    // The data of one frame to "FBB" from the home mailbox, heard on `port` at `heard_at` (the
    // records' time stamp; the clock paces the resync requests).
    void take(int port, std::span<const std::uint8_t> data, std::time_t heard_at);

    // The sysop's resync key: asks the home mailbox on `port` to repeat from the number in the
    // index file (1 without one). False when there is no usable home mailbox callsign.
    bool request_resync(int port);

    FbbResyncState resync_state() const { return state_; }

  private:
    enum class LineResult { next, stop };

    bool ready();
    int open_log_directory(bool create);
    void repair(int dir);
    LineResult take_line(int dir, int port, std::string_view line, std::time_t heard_at);
    bool append_record(int dir, std::string_view line, std::time_t heard_at);
    bool trim_listing(int dir, int listing, std::uint64_t size);
    void send_request(int port, std::int64_t number);
    void report(const std::string& message);
    void succeeded() { last_report_.clear(); }

    FbbCaptureSettings settings_;
    const platform::Clock& clock_;
    FbbRequestSender send_;
    FbbReporter report_;
    std::string call_;  // the home mailbox callsign, upper-cased; empty when refused
    bool call_checked_ = false;
    bool repaired_ = false;
    FbbResyncState state_ = FbbResyncState::normal;
    std::optional<std::uint64_t> last_request_ms_;
    std::string last_report_;  // the same trouble is reported once until something succeeds
};

}  // namespace korvax::monitor
