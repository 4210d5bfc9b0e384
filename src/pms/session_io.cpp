/*
 * Turns a session link's bytes into lines and text into paged output. LineReader assembles lines
 * byte by byte, and SessionIo reads through it and writes to the link. Whether the caller is gone
 * is kept in gone_: once set it stays set, and every later send or read fails at once. Waiting
 * happens only inside a scheduler task, which sleeps until an event or the idle deadline.
 */
#include "pms/session_io.h"

#include "platform/activity.h"
#include "runtime/scheduler.h"

namespace korvax::pms {

namespace {

constexpr std::uint8_t kBackspace = 8;
constexpr std::uint8_t kDelete = 127;

bool is_abort_answer(const std::string& line) {
    return !line.empty() && (line[0] == 'A' || line[0] == 'a');
}

}  // namespace

// A LF right after a CR is swallowed, so "\r\n" ends one line, not two; a lone LF still ends a
// line.
std::optional<std::string> LineReader::feed(std::uint8_t byte) {
    if (after_cr_) {
        after_cr_ = false;
        if (byte == '\n') return std::nullopt;
    }
    if (byte == '\r' || byte == '\n') {
        after_cr_ = byte == '\r';
        std::string done;
        done.swap(line_);
        return done;
    }
    if (byte == kBackspace || byte == kDelete) {
        if (!line_.empty()) line_.pop_back();
        return std::nullopt;
    }
    if (byte == 0) return std::nullopt;
    // A full line is handed out as it stands, and this byte starts the next one, so no byte is
    // lost.
    if (line_.size() >= kMaxLine) {
        std::string done;
        done.swap(line_);
        line_.push_back(static_cast<char>(byte));
        return done;
    }
    line_.push_back(static_cast<char>(byte));
    return std::nullopt;
}

bool SessionIo::check_link() {
    if (!gone_ && !link_.connected()) gone_ = true;
    return !gone_;
}

int SessionIo::send(std::string_view text) {
    // Only the part before the first LF is ever sent.
    text = text.substr(0, text.find('\n'));
    if (!check_link()) return kGone;
    bool paused = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Paging counts CRs. With kPageLines at 20, for example, the 20th CR writes everything up
        // to and including it, then the page prompt, then waits for an answer.
        if (!paging_ || text[i] != '\r') continue;
        if (++lines_since_pause_ < kPageLines) continue;
        link_.write(text.substr(start, i + 1 - start));
        start = i + 1;
        lines_since_pause_ = 0;
        paused = true;
        if (!check_link()) return kGone;
        link_.write(kPagePrompt);
        std::string answer;
        // The answer's read also ends the session's paging on idle or loss; gone_ tells a lost
        // link from a refused answer.
        if (read_line(answer) != kLine) return gone_ ? kGone : kAborted;
        if (is_abort_answer(answer)) return kAborted;
        if (!check_link()) return kGone;
    }
    if (start < text.size()) link_.write(text.substr(start));
    if (!check_link()) return kGone;
    // A typed-ahead "A" is looked for only when no page prompt was shown, since that prompt
    // already asked.
    if (!paused && typed_ahead_abort_ && typed_ahead_abort()) return kAborted;
    return kSent;
}

int SessionIo::send_prompt(std::string_view text) {
    text = text.substr(0, text.find('\n'));
    // Each prompt starts a new page count, so paging never stops right after the caller has typed.
    lines_since_pause_ = 0;
    if (!check_link()) return kGone;
    link_.write(text);
    return check_link() ? kSent : kGone;
}

bool SessionIo::typed_ahead_abort() {
    // An "A" typed ahead counts only as the first byte of a fresh line. Bytes already in the
    // reader mean it is part of a command.
    if (!link_.connected() || !reader_.partial().empty()) return false;
    int next = link_.peek();
    if (next == '\n' && reader_.after_cr()) {
        link_.read();
        reader_.skip_lf();
        next = link_.peek();
    }
    if (next != 'A' && next != 'a') return false;
    link_.read();
    reader_.skip_lf();
    next = link_.peek();
    // The CR or LF after the "A" goes through the reader, which then swallows the LF of a "\r\n"
    // pair.
    if (next == '\r' || next == '\n') reader_.feed(static_cast<std::uint8_t>(link_.read()));
    platform::note_activity();
    return true;
}

int SessionIo::read_raw_line(std::string& line) {
    if (!check_link()) return kNoLine;
    Scheduler* scheduler = Scheduler::active();
    platform::Clock* clock = scheduler != nullptr ? &scheduler->runtime().clock() : nullptr;
    std::uint64_t last_heard = clock != nullptr ? clock->now_ms() : 0;
    for (;;) {
        bool heard = false;
        while (check_link()) {
            const int byte = link_.read();
            if (byte < 0) break;
            heard = true;
            if (auto done = reader_.feed(static_cast<std::uint8_t>(byte))) {
                line = std::move(*done);
                platform::note_activity();
                return kLine;
            }
        }
        if (gone_) return kNoLine;
        // Outside a task nothing could ever arrive while we wait.
        if (clock == nullptr || scheduler->quit()) {
            gone_ = true;
            return kNoLine;
        }
        const std::uint64_t now = clock->now_ms();
        // Any byte, even one that does not finish a line, restarts the idle clock.
        if (heard) last_heard = now;
        if (now - last_heard >= kIdleMs) {
            gone_ = true;
            return kNoLine;
        }
        scheduler->runtime().wake_at(last_heard + kIdleMs);
        scheduler->wait_for_event();
    }
}

int SessionIo::read_line(std::string& line) {
    std::string candidate;
    if (read_raw_line(candidate) != kLine) return kNoLine;
    // A filter that takes the line consumes it, and the caller sees no line.
    if (filter_ && filter_(candidate)) return kNoLine;
    line = std::move(candidate);
    return kLine;
}

bool SessionIo::wait_until(const std::function<bool()>& done, std::uint64_t timeout_ms) {
    Scheduler* scheduler = Scheduler::active();
    // Outside a task there is nothing to wait on, so the condition is checked once.
    if (scheduler == nullptr) return done();
    platform::Clock& clock = scheduler->runtime().clock();
    const std::uint64_t deadline = clock.now_ms() + timeout_ms;
    while (!done()) {
        if (clock.now_ms() >= deadline || scheduler->quit()) return done();
        scheduler->runtime().wake_at(deadline);
        scheduler->wait_for_event();
    }
    return true;
}

}  // namespace korvax::pms
