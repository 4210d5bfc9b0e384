#include "net/login.h"

#include <algorithm>
#include <optional>

#include "ax25/callsign.h"

namespace korvax::net {

LoginDialogue::LoginDialogue(Check check) : check_(std::move(check)) {
    output_ = kCallsignPrompt;
}

void LoginDialogue::feed(std::uint8_t byte) {
    if (finished()) return;
    if (after_cr_ && (byte == '\n' || byte == 0)) {
        after_cr_ = false;
        return;
    }
    after_cr_ = false;
    if (byte == '\r' || byte == '\n') {
        after_cr_ = byte == '\r';
        line_done();
        return;
    }
    if (byte == 8 || byte == 0x7F) {
        if (!line_.empty()) line_.pop_back();
        return;
    }
    if (byte < 0x20) return;
    // A longer line is no login: what does not fit is dropped, and the check says no.
    if (line_.size() < kLineMax + 1) line_.push_back(static_cast<char>(byte));
}

void LoginDialogue::line_done() {
    std::string line;
    line.swap(line_);
    if (state_ == State::Callsign) {
        // Nothing typed is no attempt: the caller may be pressing return to see the prompt.
        if (line.empty()) {
            output_ += kCallsignPrompt;
            return;
        }
        binary_ = line.starts_with('.');
        if (binary_) line.erase(0, 1);
        while (!line.empty() && line.back() == ' ') line.pop_back();
        const std::optional<std::string> call =
            line.size() <= kLineMax && line.find(' ') == std::string::npos
                ? ax25::caller_callsign(line)
                : std::nullopt;
        call_ = call.value_or(std::string());
        state_ = State::Password;
        output_ += kPasswordPrompt;
        return;
    }
    // A callsign that is none is asked for its password all the same: the answer does not
    // tell which part was wrong.
    const bool right = !call_.empty() && line.size() <= kLineMax && check_ && check_(call_, line);
    std::fill(line.begin(), line.end(), '\0');
    if (right) {
        state_ = State::LoggedIn;
        output_ += "\r";
        return;
    }
    fail(kLoginIncorrect);
}

void LoginDialogue::fail(std::string_view why) {
    ++failures_;
    call_.clear();
    binary_ = false;
    output_ += "\r";
    output_ += why;
    if (failures_ >= kAttempts) {
        output_ += kTooManyLogins;
        state_ = State::Failed;
        return;
    }
    state_ = State::Callsign;
    output_ += kCallsignPrompt;
}

bool AddressGuard::refused(const std::string& address, std::uint64_t now_ms) const {
    const auto found = table_.find(address);
    return found != table_.end() && found->second.refused_until > now_ms;
}

bool AddressGuard::failed(const std::string& address, std::uint64_t now_ms) {
    if (table_.find(address) == table_.end()) make_room(now_ms);
    Record& record = table_[address];
    record.last_ms = now_ms;
    if (record.refused_until > now_ms) return false;
    while (!record.failures.empty() && now_ms - record.failures.front() >= kWindowMs)
        record.failures.pop_front();
    record.failures.push_back(now_ms);
    if (static_cast<int>(record.failures.size()) < kFailures) return false;
    record.failures.clear();
    record.refused_until = now_ms + kRefusalMs;
    return true;
}

void AddressGuard::make_room(std::uint64_t now_ms) {
    if (table_.size() < kAddressesKept) return;
    // What can no longer matter goes first; then the address heard from longest ago.
    std::erase_if(table_, [now_ms](const auto& entry) {
        const Record& record = entry.second;
        return record.refused_until <= now_ms && now_ms - record.last_ms >= kWindowMs;
    });
    if (table_.size() < kAddressesKept) return;
    auto oldest = std::min_element(table_.begin(), table_.end(), [](const auto& a, const auto& b) {
        return a.second.last_ms < b.second.last_ms;
    });
    table_.erase(oldest);
}

}  // namespace korvax::net
