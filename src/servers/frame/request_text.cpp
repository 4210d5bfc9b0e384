// Reading a request: its lines and where the answers go.
#include <fcntl.h>

#include <cctype>

#include "platform/files.h"
#include "pms/text.h"
#include "servers/frame/mail_server.h"

namespace korvax::servers {

namespace {

// Nothing after the first Ctrl-Z is read; text_lines stops there, though a line already begun
// before it is still kept.
constexpr char kCtrlZ = '\x1A';

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

// Works byte by byte, keeping the current line and, in pending, whether one has begun, so a last
// line without a line end is still returned while a text ending in a line end adds no empty line
// after it. For example, 300 letters then LF give a 255-letter line and a 45-letter line; "ab\r\n"
// and "ab" both give only "ab"; an empty text gives no lines and "\n" gives one empty line.
std::vector<std::string> text_lines(std::string_view bytes) {
    std::vector<std::string> lines;
    std::string line;
    bool pending = false;  // a line has begun (it may be empty) and not yet been ended
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == kCtrlZ) break;
        if (c == '\r' || c == '\n') {
            // A CR directly followed by LF is one line end, so CR LF yields no extra empty line.
            if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
            lines.push_back(std::move(line));
            line.clear();
            pending = false;
            continue;
        }
        line.push_back(c);
        pending = true;
        if (line.size() == kRequestLineLength) {
            lines.push_back(std::move(line));
            line.clear();
            pending = false;
            // A line end right after a full piece belongs to it.
            if (i + 1 < bytes.size() && (bytes[i + 1] == '\r' || bytes[i + 1] == '\n')) {
                ++i;
                // Both bytes of a CR LF after a full piece are skipped, so 255 characters followed
                // by CR LF give one line, not a second empty one.
                if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
            }
        }
    }
    if (pending) lines.push_back(std::move(line));
    return lines;
}

std::optional<std::vector<std::string>> read_text_file(const std::string& path) {
    std::string bytes;
    // Any failure of read_whole_file gives nullopt rather than an empty list of lines.
    if (!platform::read_whole_file(path, bytes, O_NONBLOCK | O_NOFOLLOW)) return std::nullopt;
    return text_lines(bytes);
}

bool acceptable_address(std::string_view address) {
    // Lower-case letters fail, so callers upper-case first: "N0CALL @N0BBS.#NC.USA" passes, while
    // "n0call", a comma, CR or LF does not.
    if (address.size() > 40) return false;
    for (char c : address) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                             c == '#' || c == '@' || c == '_' || c == '-' || c == ' ';
        if (!allowed) return false;
    }
    return true;
}

ReturnAddress find_return_address(const pms::IndexRecord& request,
                                  const std::vector<std::string>& request_lines) {
    ReturnAddress found;
    // The sources are tried in order: a sender field holding "@", then the subject, then the first
    // "From :" line, then the last "R:" line.
    const std::string from = pms::upper(pms::trimmed(request.from));
    found.sender = from.substr(0, from.find(' '));
    std::string address;
    if (from.find('@') != std::string::npos) {
        address = from;
    } else if (const std::size_t at = request.subject.find('@'); at != std::string::npos) {
        // Example: sender "N0CALL" and subject "Files @n0bbs.#nc" give "N0CALL @N0BBS.#NC", the
        // subject taken from its "@" on.
        address = found.sender + " " + pms::upper(pms::trimmed(request.subject.substr(at)));
    } else {
        const std::string* routing = nullptr;
        bool from_line = false;
        for (const std::string& line : request_lines) {
            if (starts_with(line, "From :")) {
                address = pms::upper(pms::trimmed(std::string_view(line).substr(7)));
                from_line = true;
                break;
            }
            // routing is overwritten on each match, so the last "R:" line before any "From :" line
            // is the one used; once a "From :" line is found, "R:" lines are ignored.
            if (starts_with(line, "R:")) routing = &line;
        }
        if (!from_line && routing != nullptr) {
            const std::size_t at = routing->find('@');
            if (at != std::string::npos) {
                // The mailbox runs from the "@" to the next blank, or to the end of the line when
                // there is none.
                std::string bbs = routing->substr(at, routing->find(' ', at) - at);
                // "@:N0BBS.#NC.USA" is the hierarchical form of "@N0BBS.#NC.USA".
                if (bbs.size() > 1 && bbs[1] == ':') bbs.erase(1, 1);
                address = found.sender + " " + pms::upper(bbs);
            }
        }
    }
    // An address that names no mailbox after its "@" cannot be answered either.
    const std::size_t at = address.find('@');
    const bool names_bbs =
        at == std::string::npos || !pms::trimmed(std::string_view(address).substr(at + 1)).empty();
    found.known = !address.empty() && names_bbs && acceptable_address(address);
    // Example: a sender field "N0CALL@BAD!" with no blank fails acceptable_address because of "!",
    // so known is false and replies go to "N0CALL", the sender cut at its "@".
    found.address = found.known ? address : found.sender.substr(0, found.sender.find('@'));
    return found;
}

}  // namespace korvax::servers
