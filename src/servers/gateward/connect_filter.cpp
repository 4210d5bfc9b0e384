/*
 * Decides at logon whether a caller must answer a password challenge, and checks his answer on the
 * next run. run_filter reads the caller's callsign from his pms.usr record; on attempt 0 it looks
 * him up in gateward.psw, picks five password positions, writes the question to the work file and
 * the expected answer to <call>.$$$. On any later attempt it reads and deletes that answer file
 * and compares it with the first line the caller left in the work file. The answer file is the
 * only state carried between runs, so a check needs an earlier challenge for the same callsign.
 */
#include "servers/gateward/connect_filter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <vector>

#include "platform/files.h"
#include "pms/password.h"

namespace korvax::gateward {
namespace {

// Each pms.usr record is 75 bytes and begins with the callsign in an 8-byte field; the record is
// read at user_offset.
constexpr std::size_t kUserRecordSize = 75;
constexpr std::size_t kCallWidth = 8;
constexpr std::size_t kPicks = 5;
constexpr std::size_t kDigestLength = 32;
// A password file or answer larger than this is not one the sysop wrote.
constexpr std::size_t kLargestTextFile = 1 << 20;

std::optional<std::string> read_text_file(const std::string& path) {
    std::string text;
    // A file larger than 1 MiB counts as unreadable, like one that cannot be opened.
    if (!platform::read_whole_file(path, text, O_NOFOLLOW) || text.size() > kLargestTextFile)
        return std::nullopt;
    return text;
}

std::string first_line(const std::string& text) {
    const auto lines = platform::split_text_lines(text);
    return lines.empty() ? std::string() : std::string(lines.front());
}

// The work file is the station's; it is rewritten in place, never through a link.
bool write_work_file(const std::string& path, std::string_view text) {
    platform::FileDescriptor file(
        platform::open_regular_file(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600));
    // The result of close is part of success, so an error reported only at close still counts as a
    // failed write.
    return file.valid() && platform::write_all(file.get(), text) && file.close();
}

FilterCode refuse(const FilterRequest& request) {
    // The write's result is ignored: the code stays kRefused even when the refusal text could not
    // be written.
    write_work_file(request.work_file, kRefusalText);
    return FilterCode::kRefused;
}

std::optional<std::string> user_call(const FilterRequest& request) {
    if (request.user_offset < 0) return std::nullopt;
    platform::FileDescriptor users(
        platform::open_regular_file(request.mailbox_folder + "pms.usr", O_RDONLY));
    if (!users.valid()) return std::nullopt;
    char record[kUserRecordSize];
    ssize_t got;
    do {
        // pread reads at the record's offset without moving a file position and is retried when a
        // signal interrupts it; a short read, as past the end of the file, refuses.
        got = ::pread(users.get(), record, sizeof record, static_cast<off_t>(request.user_offset));
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof record)) return std::nullopt;
    std::string call(record, kCallWidth);
    // The callsign ends at the first NUL, so "N0CALL\0\0" gives "N0CALL"; a field with no NUL
    // keeps its first seven characters.
    call.resize(call.find('\0') == std::string::npos ? kCallWidth - 1 : call.find('\0'));
    // Checking here keeps "/" and ".." out of the answer file name built from the callsign.
    if (!callsign_usable(call)) return std::nullopt;
    return call;
}

std::string answer_file_of(const FilterRequest& request, const std::string& call) {
    return request.mailbox_folder + call + ".$$$";
}

FilterCode challenge(const FilterRequest& request, const std::string& call, std::int64_t now,
                     const PositionSource& positions) {
    const auto text = read_text_file(request.mailbox_folder + "gateward.psw");
    // No password file, or no line for this callsign, lets the caller in without a challenge.
    if (!text) return FilterCode::kLetIn;
    const auto entry = find_password_entry(*text, call);
    // An empty password has no positions to ask for; the sysop has not set one.
    if (!entry || entry->password.empty()) return FilterCode::kLetIn;

    std::string expected;
    std::string line = entry->prompt;
    for (std::size_t i = 0; i < kPicks; ++i) {
        // Each position is drawn on its own, so positions may repeat. Example: password "secret"
        // and draws 7, 2, 11, 0, 3 give positions 1, 2, 5, 0, 3; the caller sees "2 3 6 1 4",
        // counted from one, and expected begins "ectsr".
        const std::size_t position = positions() % entry->password.size();
        expected += entry->password[position];
        line += ' ' + std::to_string(position + 1);
    }
    // The bracketed time is the number the digest is made from, in the same ten digits.
    line += " [" + pms::md2_challenge_text(now, "") + "]\r\n";
    // The answer file holds one line: the five picked characters, a blank, then the digest; check
    // splits it at index 5.
    expected += ' ' + pms::md2_challenge_digest(now, entry->password) + "\r\n";

    // The answer file is written before the question, so no caller is shown a challenge that has
    // no stored answer.
    if (!platform::replace_file_atomically(answer_file_of(request, call), expected))
        return refuse(request);
    if (!write_work_file(request.work_file, line)) return refuse(request);
    return FilterCode::kChallenged;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

FilterCode check(const FilterRequest& request, const std::string& call) {
    const std::string answer_path = answer_file_of(request, call);
    const auto expected_text = read_text_file(answer_path);
    // One challenge, one check: an answer file is never good for a second try.
    ::unlink(answer_path.c_str());
    const auto work_text = read_text_file(request.work_file);
    if (!expected_text || !work_text) return refuse(request);
    const std::string expected = first_line(*expected_text);
    const std::string answer = first_line(*work_text);
    // A line shorter than six characters, or without the blank at index 5, does not have the
    // layout challenge writes and is refused.
    if (expected.size() < kPicks + 1 || expected[kPicks] != ' ') return refuse(request);
    const std::string_view picks = std::string_view(expected).substr(0, kPicks);
    const std::string_view digest = std::string_view(expected).substr(kPicks + 1);
    const bool right =
        answer.size() == kDigestLength ? equal_ignoring_case(answer, digest) : answer == picks;
    if (!right) return refuse(request);
    // The station shows what is left in the work file: the answer must not go out on the air.
    if (!write_work_file(request.work_file, "")) return refuse(request);
    return FilterCode::kAccepted;
}

}  // namespace

// An empty callsign fails; "N0CALL-1" passes, while "N0CALL/1" or ".." does not.
bool callsign_usable(std::string_view call) {
    if (call.empty()) return false;
    for (char c : call) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    }
    return true;
}

std::optional<PasswordEntry> find_password_entry(std::string_view file_text,
                                                 std::string_view call) {
    std::optional<std::string_view> prompt;
    for (std::string_view line : platform::split_text_lines(file_text)) {
        if (line.empty() || line.front() == '#') continue;
        if (!prompt) {
            prompt = line;
            continue;
        }
        // This is a prefix test, and only the first matching line counts: for call "N0CALL" a line
        // "N0CALL-1,..." that comes first is taken, and a matching line without "," ends the
        // search with nullopt.
        if (!line.starts_with(call)) continue;
        const std::size_t comma = line.find(',');
        if (comma == std::string_view::npos) return std::nullopt;
        return PasswordEntry{std::string(*prompt), std::string(line.substr(comma + 1))};
    }
    return std::nullopt;
}

FilterCode run_filter(const FilterRequest& request, std::int64_t now,
                      const PositionSource& positions) {
    const auto call = user_call(request);
    if (!call) return refuse(request);
    // Attempt 0 puts the challenge; any higher attempt checks the answer.
    return request.attempt == 0 ? challenge(request, *call, now, positions) : check(request, *call);
}

}  // namespace korvax::gateward
