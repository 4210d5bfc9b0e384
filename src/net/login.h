// The login of a TCP caller and the limits around it. The dialogue asks "Callsign : " and
// "Password : " and knows nothing of sockets: it is fed the caller's bytes one by one and
// gives back what to say. A "." before the callsign asks for a binary session, as partner
// mailboxes do. The guard refuses an address that failed too often.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace korvax::net {

inline constexpr std::string_view kCallsignPrompt = "Callsign : ";
inline constexpr std::string_view kPasswordPrompt = "Password : ";
inline constexpr std::string_view kLoginIncorrect = "Login incorrect\r";
inline constexpr std::string_view kTooManyLogins = "Too many wrong logins, goodbye\r";
inline constexpr std::string_view kAddressRefused =
    "Too many failed logins from your address, try later\r\n";

class LoginDialogue {
  public:
    static constexpr int kAttempts = 3;
    static constexpr std::size_t kLineMax = 64;

    enum class State : std::uint8_t { Callsign, Password, LoggedIn, Failed };
    // Whether this password is this callsign's (no SSID, upper case).
    using Check = std::function<bool(const std::string& call, const std::string& password)>;

    explicit LoginDialogue(Check check);

    // The caller's next byte; what to say to him collects in output().
    void feed(std::uint8_t byte);

    State state() const { return state_; }
    bool finished() const { return state_ == State::LoggedIn || state_ == State::Failed; }
    // While the password is typed the client must not echo it.
    bool hides_input() const { return state_ == State::Password; }
    bool binary() const { return binary_; }
    // The caller's callsign once logged in.
    const std::string& call() const { return call_; }
    int failures() const { return failures_; }
    // The last line ended with CR: an LF or NUL right after it belongs to that end.
    bool after_cr() const { return after_cr_; }

    std::string take_output() { return std::move(output_); }

  private:
    void line_done();
    void fail(std::string_view why);

    Check check_;
    State state_ = State::Callsign;
    std::string line_;
    std::string call_;
    std::string output_;
    bool binary_ = false;
    bool after_cr_ = false;
    int failures_ = 0;
};

// Addresses that failed to log in too often are refused for a while. The table is bounded: an
// attacker with many addresses cannot make it grow without end.
class AddressGuard {
  public:
    static constexpr int kFailures = 10;
    static constexpr std::uint64_t kWindowMs = 600'000;
    static constexpr std::uint64_t kRefusalMs = 600'000;
    static constexpr std::size_t kAddressesKept = 4096;

    bool refused(const std::string& address, std::uint64_t now_ms) const;
    // Counts a failed login; true when it starts a refusal (the moment to log it, once).
    bool failed(const std::string& address, std::uint64_t now_ms);
    std::size_t addresses() const { return table_.size(); }

  private:
    struct Record {
        std::deque<std::uint64_t> failures;
        std::uint64_t refused_until = 0;
        std::uint64_t last_ms = 0;
    };
    void make_room(std::uint64_t now_ms);

    std::map<std::string, Record> table_;
};

}  // namespace korvax::net
