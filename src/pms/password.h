// src/pms: the personal mailbox. Its stand-alone pieces (MD2, the password rules) need
// nothing else of the station.
//
// The station's password rules: the sysop password derived from a callsign and the station's
// secret, the sysop challenge the mailbox asks, and the answers a script gives to other systems'
// challenges. Everything here is a pure function of its arguments; reading lines from a link and
// sending the answer belong to the mailbox and the script interpreter.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvax::pms {

// The generator the sysop passwords come from: state = state * 0x015A4E35 + 1, result bits 16-30.
// Passwords already handed out to sysops depend on every detail of it.
class PasswordRandom {
  public:
    explicit PasswordRandom(std::uint32_t start = 1) : state_(start) {}

    void restart(std::uint32_t start) { state_ = start; }

    // 0 to 32767.
    int next() {
        state_ = state_ * 0x015A4E35u + 1u;
        return static_cast<int>((state_ >> 16) & 0x7FFF);
    }

  private:
    std::uint32_t state_;
};

// Any source of non-negative random numbers. The challenge positions and the filler around an
// answer need no particular generator; tests hand in a fixed sequence.
using RandomSource = std::function<unsigned()>;

inline constexpr std::size_t kSysopPasswordLength = 64;

// 64 characters from '#' to 'z'. The callsign is taken up to its first NUL, as the mailbox
// record holds it.
std::string make_sysop_password(std::string_view callsign, std::int32_t station_secret);

// Three rows of eight distinct positions (0-63) into the sysop password; 24 different in all.
struct SysopChallenge {
    std::array<std::array<int, 8>, 3> rows{};
};

SysopChallenge make_sysop_challenge(const RandomSource& random);

// What the caller sees: each position as "%02d ", a carriage return after each row.
std::string sysop_challenge_text(const SysopChallenge& challenge);

// True when the answer's first eight characters are the password's characters at the positions
// of any one row; whatever follows them is ignored.
bool sysop_answer_accepted(const SysopChallenge& challenge, std::string_view password,
                           std::string_view answer);

inline constexpr std::string_view kSysopPasswordIncorrect = "\rPassword incorrect !!\r";

// "%010.10ld%s": at least ten digits, zero-filled, then the password, with nothing between or
// after.
std::string md2_challenge_text(std::int64_t challenge, std::string_view password);

// The 32 lower-case hexadecimal digits that answer a challenge number.
std::string md2_challenge_digest(std::int64_t challenge, std::string_view password);

// The answers below take one received line without its line end. Each gives nullopt while the
// line is not the challenge, so the script reads on; otherwise the text to send, ending with a
// carriage return.

// Five position numbers (counted from 1) after the prompt text, separated by blanks.
std::optional<std::string> answer_fbb_pick(std::string_view line, std::string_view prompt,
                                           std::string_view password);

// The decimal number after the first "[" that follows the prompt text.
std::optional<std::string> answer_md2_challenge(std::string_view line, std::string_view prompt,
                                                std::string_view password);

// The challenge with filler starts at a line that begins with "Pass" and takes it and the four
// lines after it; each is kept up to 40 characters.
inline constexpr std::size_t kFillerChallengeLines = 5;
inline constexpr std::size_t kFillerLineKept = 40;

bool starts_filler_challenge(std::string_view line);

// 5 to 14 random letters and digits, the password's characters (counted from 0) at the numbers
// in columns 10, 14, 18, 22 and 26 of one line picked at random, 5 to 14 more random characters,
// a carriage return. The random source is drawn in that order: filler count, filler characters,
// line, filler count, filler characters.
std::string answer_fbb_filler(std::span<const std::string> lines, std::string_view password,
                              const RandomSource& random);

}  // namespace korvax::pms
