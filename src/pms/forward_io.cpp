/*
 * Buffers a forwarding run's link input and cuts it into lines or raw bytes from a single cursor.
 * take_waiting drains every byte the link holds into buffer_, and wait_for_bytes yields to the
 * scheduler until bytes arrive, the deadline passes, the link drops or Esc is pressed. next_line
 * cuts lines from buffer_ at at_, keeping an unfinished line in partial_ and a pending CR in
 * after_cr_. read_line, read_protocol_line and read_until_prompt build on next_line; read_bytes
 * and put_back work on the same buffer_ and at_, so a binary block starts exactly where the last
 * line ended. The public reads record each failure through failed(), which failure() reports
 * later.
 */
#include "pms/forward_io.h"

#include <algorithm>

#include "platform/activity.h"
#include "runtime/scheduler.h"

namespace korvax::pms {

namespace {

constexpr std::string_view kRetriesExceeded = "*** retry count exceeded";

// Trailing blanks are stripped first, so "BBS> " counts as a prompt; empty or all-blank text does
// not.
bool ends_in_prompt(std::string_view text) {
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return !text.empty() && text.back() == '>';
}

}  // namespace

ForwardIo::ForwardIo(SessionLink& link, ForwardIoHooks hooks)
    : link_(link), hooks_(std::move(hooks)) {}

bool ForwardIo::send(std::string_view text) {
    if (!link_.connected()) return false;
    link_.write(text);
    // Checked again after the write, so a write that drops the link reports false.
    return link_.connected();
}

ForwardRead ForwardIo::failed(ForwardRead how) {
    failure_ = how;
    return how;
}

bool ForwardIo::take_waiting() {
    // Consumed bytes are dropped only when nothing unread is left, or once at least 4096 of them
    // have piled up; smaller prefixes stay, which put_back's in-place path can reuse.
    if (at_ == buffer_.size()) {
        buffer_.clear();
        at_ = 0;
    } else if (at_ >= 4096) {
        buffer_.erase(0, at_);
        at_ = 0;
    }
    bool took = false;
    // Drains until the link has nothing waiting (a negative read) or drops; NUL bytes are kept
    // here and dropped by next_line.
    while (link_.connected()) {
        const int byte = link_.read();
        if (byte < 0) break;
        buffer_.push_back(static_cast<char>(byte));
        took = true;
    }
    return took;
}

ForwardRead ForwardIo::wait_for_bytes(std::uint64_t timeout_ms, bool binary) {
    Scheduler* scheduler = Scheduler::active();
    // Outside a task nothing can ever arrive while we wait.
    if (scheduler == nullptr) return take_waiting() ? ForwardRead::Ok : ForwardRead::LinkLost;
    platform::Clock& clock = scheduler->runtime().clock();
    const std::uint64_t deadline = clock.now_ms() + timeout_ms;
    for (;;) {
        // Esc is asked only in binary mode and before anything else, so it wins even over bytes
        // that already wait.
        if (binary && hooks_.escape && hooks_.escape()) return ForwardRead::Escaped;
        if (!link_.connected() || scheduler->quit()) return ForwardRead::LinkLost;
        if (take_waiting()) return ForwardRead::Ok;
        if (clock.now_ms() >= deadline) return ForwardRead::TimedOut;
        // The deadline is fixed before the loop and re-checked after every wake, so wakes for
        // other events never stretch the total wait; wake_at makes sure the task wakes at the
        // deadline even if nothing arrives.
        scheduler->runtime().wake_at(deadline);
        scheduler->wait_for_event();
    }
}

std::optional<std::string> ForwardIo::next_line(std::size_t max) {
    while (at_ < buffer_.size()) {
        const char c = buffer_[at_];
        // The LF of a CR LF pair is skipped even when it comes in a later frame: "AB\r" then
        // "\nCD\r" gives "AB" and "CD", not an empty line between them.
        if (after_cr_) {
            after_cr_ = false;
            if (c == '\n') {
                ++at_;
                continue;
            }
        }
        if (c == '\r' || c == '\n') {
            ++at_;
            after_cr_ = c == '\r';
            std::string line;
            line.swap(partial_);
            return line;
        }
        // A full line ends only when more text follows: one of exactly max characters keeps
        // its own line end and makes no empty line after it.
        if (partial_.size() >= max) {
            std::string line;
            line.swap(partial_);
            return line;
        }
        ++at_;
        // A NUL is consumed but neither kept nor counted toward max.
        if (c != '\0') partial_.push_back(c);
    }
    return std::nullopt;
}

ForwardRead ForwardIo::read_line(std::string& line, std::size_t max) {
    // With max 0 next_line would hand back an empty line at once without consuming a character.
    if (max == 0) max = 1;
    for (;;) {
        if (auto done = next_line(max)) {
            platform::note_activity();
            // A line holding the retry text fails the read before it is stored, so line keeps its
            // old content.
            if (done->find(kRetriesExceeded) != std::string::npos)
                return failed(ForwardRead::RetriesExceeded);
            line = std::move(*done);
            return ForwardRead::Ok;
        }
        const ForwardRead got = wait_for_line_bytes();
        if (got != ForwardRead::Ok) return got;
    }
}

ForwardRead ForwardIo::wait_for_line_bytes() {
    const ForwardRead got = wait_for_bytes(kLineTimeoutMs, false);
    // Only a timeout asks the link to disconnect and is logged; every failure, timeout or not, is
    // recorded through failed().
    if (got == ForwardRead::TimedOut) {
        link_.request_disconnect();
        if (hooks_.log) hooks_.log(kForwardTimeoutLog);
    }
    return got == ForwardRead::Ok ? got : failed(got);
}

// Each read_line waits its own 600 s, so every empty line restarts the timeout.
ForwardRead ForwardIo::read_protocol_line(std::string& line, std::size_t max) {
    for (;;) {
        const ForwardRead got = read_line(line, max);
        if (got != ForwardRead::Ok || !line.empty()) return got;
    }
}

ForwardRead ForwardIo::read_until_prompt() {
    for (;;) {
        // Everything that waits has been taken before the lines are cut, so an unfinished line
        // that ends in ">" is what the partner left standing: its prompt.
        while (auto done = next_line(kLongLineMax)) {
            if (done->find(kRetriesExceeded) != std::string::npos)
                return failed(ForwardRead::RetriesExceeded);
            // Any complete line with ">" anywhere counts as the prompt; the lines before it are
            // dropped. Lines are cut at 255 characters and each piece is tested on its own.
            if (done->find('>') != std::string::npos) return ForwardRead::Ok;
        }
        if (ends_in_prompt(partial_)) {
            partial_.clear();
            return ForwardRead::Ok;
        }
        const ForwardRead got = wait_for_line_bytes();
        if (got != ForwardRead::Ok) return got;
    }
}

// Returns whatever waits after at most one wait, possibly fewer than max bytes. Text that
// next_line has already moved into partial_ is not returned here.
ForwardRead ForwardIo::read_bytes(std::string& out, std::size_t max) {
    if (max == 0) return ForwardRead::Ok;
    for (;;) {
        // The LF after the last line's CR is dropped only once a byte waits; otherwise after_cr_
        // stays set until bytes arrive.
        if (after_cr_ && at_ < buffer_.size()) {
            after_cr_ = false;
            if (buffer_[at_] == '\n') ++at_;
        }
        if (at_ < buffer_.size()) {
            const std::size_t n = std::min(max, buffer_.size() - at_);
            out.append(buffer_, at_, n);
            at_ += n;
            return ForwardRead::Ok;
        }
        const ForwardRead got = wait_for_bytes(kByteTimeoutMs, true);
        if (got != ForwardRead::Ok) return failed(got);
    }
}

// after_cr_ is cleared so an LF at the start of the returned bytes is not dropped. When enough
// consumed bytes precede at_, the bytes overwrite them in place (at_ 10, four bytes: at_ becomes
// 6, bytes go to 6..9); otherwise a new buffer is built from the bytes followed by the unread
// rest.
void ForwardIo::put_back(std::string_view bytes) {
    after_cr_ = false;
    if (at_ >= bytes.size()) {
        at_ -= bytes.size();
        std::copy(bytes.begin(), bytes.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(at_));
        return;
    }
    std::string rest(bytes);
    rest.append(buffer_, at_, std::string::npos);
    buffer_ = std::move(rest);
    at_ = 0;
}

}  // namespace korvax::pms
