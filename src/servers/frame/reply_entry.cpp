// The form of a reply in mail.in.
#include "pms/text.h"
#include "servers/frame/mail_server.h"

namespace korvax::servers {

namespace {

// The import reads mail.in in pieces of 255 characters, the CR of a CR LF counted in: a line of
// at most 254 characters always comes back whole, so a wrapped piece can never be read as a
// line of its own that happens to say "/EX".
constexpr std::size_t kEntryLineLength = 254;

// A line of the entry's frame (command line, title): one line, cut to what the import reads.
std::string frame_line(std::string_view text) {
    std::string line;
    for (char c : text.substr(0, kEntryLineLength))
        line.push_back(c == '\r' || c == '\n' || c == '\x1A' ? ' ' : c);
    return line;
}

}  // namespace

std::vector<std::string> footer_lines(std::string_view server_name) {
    return {std::string(79, '-'), "This message was brought to you by " + std::string(server_name) +
                                      " V 1.00 " + std::string(kReleaseDate)};
}

std::string reply_entry(std::string_view to, std::string_view from, std::string_view title,
                        const std::vector<std::string>& body, std::string_view server_name) {
    std::string entry = "#\r\n";
    entry += frame_line("SP " + std::string(to) + " < " + std::string(from)) + "\r\n";
    entry += frame_line(title) + "\r\n";
    auto put = [&entry](std::string_view line) {
        std::size_t at = 0;
        do {
            std::string piece = frame_line(line.substr(at));
            at += kEntryLineLength;
            // The import ends an entry at "/EX"; other mailboxes that pass the reply on end a
            // message at "/ex" too.
            if (pms::upper(piece) == "/EX") entry += ' ';
            entry += piece;
            entry += "\r\n";
        } while (at < line.size());
    };
    for (const std::string& line : body) put(line);
    for (const std::string& line : footer_lines(server_name)) put(line);
    entry += "/EX\r\n";
    return entry;
}

}  // namespace korvax::servers
