// lettro: answers mail requests for stored messages and for listings of them.
//   <number>       the message of that number
//   LIST           every message, newest first
//   LIST < call    messages whose sender contains call
//   LIST > call    messages whose addressee or its mailbox contains call
// Private messages go only to their addressee and their sender, compared as whole callsigns.
#include <fcntl.h>

#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "pms/store_records.h"
#include "pms/text.h"
#include "servers/frame/mail_server.h"

namespace {

using korvax::pms::format;
using korvax::pms::IndexRecord;
using korvax::servers::RequestRun;

// Handed to describe_server in main as the usage text; it names the four arguments a run takes.
constexpr const char* kUsage =
    "usage: lettro RECORD-OFFSET MESSAGE-FILE SYSOP-CALL REPLY-WINDOW\n"
    "Answers a mail request for stored messages: a line with a message number fetches that\n"
    "message, LIST lists them (LIST < call: from call, LIST > call: to call). The station runs\n"
    "it for a message to the sysop whose subject begins with /LETTRO; KORVAX_HOME names the\n"
    "station directory.\n";

// Every whole record of pms.idx, oldest first.
std::vector<IndexRecord> read_index(const RequestRun& run) {
    // Returns an empty list when pms.idx cannot be read, so callers see "no records" rather than
    // an error.
    std::vector<IndexRecord> records;
    std::string bytes;
    if (!korvax::platform::read_whole_file(run.path("pms/pms.idx"), bytes, O_NONBLOCK))
        return records;
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    // Only whole records are decoded: a file two and a half records long yields two, and the
    // trailing fragment is ignored.
    for (std::size_t at = 0; at + korvax::pms::kIndexRecordSize <= bytes.size();
         at += korvax::pms::kIndexRecordSize)
        records.push_back(korvax::pms::decode_index({data + at, korvax::pms::kIndexRecordSize}));
    return records;
}

// A callsign field cut at its first blank and "@", in upper case.
std::string bare_call(std::string_view field) {
    const std::string text = korvax::pms::upper(korvax::pms::trimmed(field));
    return text.substr(0, text.find_first_of(" @"));
}

// An empty requester never matches, even against an empty field. Both sides are bare callsigns
// compared whole, so "G4AB" does not match "G4ABC".
bool requester_may_read(const RequestRun& run, const IndexRecord& record) {
    const std::string requester = run.requester();
    return !requester.empty() && (requester == bare_call(korvax::pms::addressee_call(record.to)) ||
                                  requester == bare_call(record.from));
}

void send_message(RequestRun& run, const std::string& line) {
    // main calls this only when the line starts with a digit, so there is at least one digit and
    // stoul has something to convert.
    std::size_t digits = 0;
    while (digits < line.size() && std::isdigit(static_cast<unsigned char>(line[digits]))) ++digits;
    // Nine digits at most: the file name is made of the number alone, never of the typed text.
    const std::uint32_t number =
        digits > 9 ? UINT32_MAX : static_cast<std::uint32_t>(std::stoul(line.substr(0, digits)));
    const std::optional<std::vector<std::string>> text =
        digits > 9
            ? std::nullopt
            : korvax::servers::read_text_file(run.path(format("pms/mail/msg%05u.txt", number)));
    // A missing file gets only a summary line and no reply.
    if (!text) {
        run.summary(format("Msg %5u - Not Found", number));
        return;
    }
    const std::vector<IndexRecord> records = read_index(run);
    const IndexRecord* record = nullptr;
    // The first index record with the number is used.
    for (const IndexRecord& candidate : records) {
        if (candidate.number == number) {
            record = &candidate;
            break;
        }
    }
    // A file the index does not know (left over, or its record lost) cannot be checked for
    // privacy: the requester hears that it is not there, and nothing of it is sent.
    if (record == nullptr) {
        run.reply(format("Msg %05u Not Found !", number), {});
        run.summary(format("Msg %5u - Not Found", number));
        return;
    }
    // Killed messages, and private ones the requester is neither addressee nor sender of, get only
    // a summary line.
    if (record->killed() || (record->is_private() && !requester_may_read(run, *record))) {
        run.summary(format("Msg %5u - Not Authorised To Read", number));
        return;
    }
    // Only the leading "R:" lines are dropped; an "R:" line after any other line stays in the
    // body. The reply takes the index subject as its title.
    std::size_t first = 0;
    while (first < text->size() && (*text)[first].starts_with("R:")) ++first;
    run.reply(record->subject,
              std::vector<std::string>(text->begin() + static_cast<long>(first), text->end()));
    run.summary(format("Msg %5u - Sent Ok", number));
}

// after_command is whatever follows "LIST", such as " < G4ABC". It is echoed unchanged in the
// summary and the title.
void send_list(RequestRun& run, std::string_view after_command) {
    const std::string shown(after_command);
    run.summary("LIST      - Sent Message Listing" + shown);
    const std::string title = "LETTRO LIST" + shown;
    const std::string_view rest = korvax::pms::trimmed(after_command);
    // Plain LIST gives '\0'. Any other first character lists without a filter, but the ALL
    // exception below needs '\0'.
    const char sign = rest.empty() ? '\0' : rest.front();
    std::string filter;
    if (sign == '<' || sign == '>') {
        filter = korvax::pms::trimmed(rest.substr(1));
        if (filter.empty()) {
            run.reply(title, {sign == '<' ? "You forgot to tell me who to list messages from !!"
                                          : "You forgot to tell me who to list messages to !!"});
            return;
        }
    }
    const std::string requester = run.requester();
    std::vector<std::string> body;
    const std::vector<IndexRecord> records = read_index(run);
    // Walks the index backwards, so the newest record comes first.
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        const IndexRecord& record = *it;
        if (record.killed()) continue;
        // The BBS is the text after "@", trimmed and cut at its first dot, so "G4ABC @
        // GB7XYZ.#42.GBR" gives "GB7XYZ".
        const std::size_t at = record.to.find('@');
        const std::string to_call = korvax::pms::addressee_call(record.to);
        std::string bbs;
        if (at != std::string::npos) {
            bbs = korvax::pms::trimmed(std::string_view(record.to).substr(at + 1));
            bbs = bbs.substr(0, bbs.find('.'));
        }
        using korvax::pms::upper;
        // "LIST >" keeps a record when the filter is a substring of the upper-cased addressee or
        // BBS.
        if (sign == '>' && upper(to_call).find(filter) == std::string::npos &&
            upper(bbs).find(filter) == std::string::npos)
            continue;
        // "LIST <" searches the whole upper-cased from field, not just its first word.
        if (sign == '<' && upper(record.from).find(filter) == std::string::npos) continue;
        // Another station's private message appears only in a plain LIST, and only when it is
        // addressed to ALL.
        if (record.is_private() && !requester_may_read(run, record) &&
            !(sign == '\0' && korvax::pms::upper(to_call) == "ALL"))
            continue;
        // The header is added with the first matching row, so an empty search gives just "Nothing
        // found in search".
        if (body.empty())
            body.emplace_back(" Msg# STA  Size    To    @ BBS    From  Date/Time Title");
        // The from column is cut at its first blank. STA shows R, F and P flags, and titles are
        // cut to 29 characters.
        const std::string from = record.from.substr(0, record.from.find(' '));
        body.push_back(format("%5u %c%c%c %5u %7s %7s %7s %9s %s", record.number,
                              record.read() ? 'R' : ' ', record.forwarded() ? 'F' : ' ',
                              record.is_private() ? 'P' : ' ', record.size, to_call.c_str(),
                              bbs.c_str(), from.c_str(), record.date.c_str(),
                              record.subject.substr(0, 29).c_str()));
    }
    if (body.empty()) body.emplace_back("Nothing found in search");
    run.reply(title, body);
}

}  // namespace

// The handler returns true for a line it answered and false for any other line.
int main(int argc, char** argv) {
    korvax::servers::ServerDescription server =
        korvax::servers::describe_server("LETTRO", "lettro.hlp", false, kUsage);
    server.summary_line = "SUMMARY   - Sent LETTRO Action Summary";
    server.help_sent_line = "HELP      - Sent Help File";
    server.help_missing_line = "HELP      - Help File Not Found";
    return korvax::servers::run_server(server, argc, argv,
                                       [](RequestRun& run, const std::string& line) {
                                           // An empty line yields its terminating null here, which
                                           // is not a digit.
                                           if (std::isdigit(static_cast<unsigned char>(line[0]))) {
                                               send_message(run, line);
                                               return true;
                                           }
                                           if (line.starts_with("LIST")) {
                                               send_list(run, std::string_view(line).substr(4));
                                               return true;
                                           }
                                           return false;
                                       });
}
