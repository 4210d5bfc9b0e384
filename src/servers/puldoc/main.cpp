// puldoc: the file-request server. A caller mails the sysop a message titled "/PULDOC" with
// lines such as "ASCII PUB README.TXT", "UUCODE PUB PROG.ZIP" or "7PLUS PUB PROG.ZIP" and gets
// the files back as messages.
#include <unistd.h>

#include <cerrno>

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/window_message.h"
#include "pms/area_files.h"
#include "servers/frame/mail_server.h"
#include "servers/puldoc/file_replies.h"

namespace {

using namespace korvax;

const char* const kUsage =
    "usage: puldoc RECORD_OFFSET MESSAGE_FILE SYSOP WINDOW\n"
    "       puldoc --help\n"
    "\n"
    "The file-request server: the station runs it for a message to the sysop titled\n"
    "\"/PULDOC\". Request lines:\n"
    "  ASCII area file    the file as text, in parts of FileSize kilobytes\n"
    "  UUCODE area file   UU-encoded sections NAME.U01 ...\n"
    "  7PLUS area file    7PLUS parts name.p01 ... (name.7pl for one part)\n"
    "  SUMMARY            a list of what was done\n"
    "  HELP               pms/servers/puldoc.hlp\n"
    "Answers are appended to pms/mail.in. Files come from the areas [FileArea<n>] of\n"
    "korvax.ini with Download=Yes, up to [PMS] MaxSize kilobytes.\n"
    "The station folder is $KORVAX_HOME; without it, two folders above this program's.\n"
    "Result (also the exit code): 0 handled, 1 file areas not configured (or FileSize 0),\n"
    "2 malformed command line, 3 no summary file.\n";

// Chooses which file_replies builder a request uses.
enum class Encoding { kAscii, kUu, kSevenPlus };

// word is matched as a prefix of the request line; the remaining text is the request.
struct Command {
    std::string_view word;
    std::string_view summary_form;  // before the request text and "by ..."
    Encoding encoding;
};

// Tried in this order by prefix alone, so any text after the word, even without a blank, becomes
// the request.
constexpr Command kCommands[] = {
    {"ASCII", "ASCII   - Sent File", Encoding::kAscii},
    {"UUCODE", "UUCODE  - Sent File", Encoding::kUu},
    {"7PLUS", "7PLUS   - Sent File", Encoding::kSevenPlus},
};

// Skips spaces only; tabs stay.
std::string_view skip_blanks(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    return text;
}

// Returns the whole text when it has no space.
std::string_view first_word(std::string_view text) {
    return text.substr(0, text.find(' '));
}

// The part of a typed name after its last "/", "\" or ":".
std::string_view last_part(std::string_view typed) {
    // "C:\DOCS\README.TXT" gives "README.TXT", so typed paths never reach the area folder lookup.
    const std::size_t cut = typed.find_last_of("/\\:");
    return cut == std::string_view::npos ? typed : typed.substr(cut + 1);
}

// form must contain exactly one %.*s; the length is passed because a string_view need not end in a
// null. Output is cut to 511 characters.
std::string printf_text(const char* form, std::string_view a) {
    char text[512];
    std::snprintf(text, sizeof text, form, static_cast<int>(a.size()), a.data());
    return text;
}

// form must contain exactly one %lld.
std::string printf_number(const char* form, long long value) {
    char text[128];
    std::snprintf(text, sizeof text, form, value);
    return text;
}

// Every error reply is the message followed by one blank line.
void reply_error(servers::RequestRun& run, const std::string& title, const std::string& error) {
    run.reply(title, {error, ""});
}

void send_replies(servers::RequestRun& run, const std::vector<puldoc::Reply>& replies) {
    for (const auto& reply : replies) run.reply(reply.title, reply.body);
}

// request still begins with the blank after the command word, e.g. " PUB README.TXT", giving the
// title "PulDoc : PUB README.TXT" and the summary "ASCII   - Sent File PUB README.TXT by ASCII".
void handle_file_request(servers::RequestRun& run, const Command& command,
                         std::string_view request) {
    const std::string title = "PulDoc : " + std::string(skip_blanks(request));
    const std::string summary_line = std::string(command.summary_form) + std::string(request) +
                                     " by " + std::string(command.word);
    const auto& settings = run.areas();

    std::string_view rest = skip_blanks(request);
    if (rest.empty()) {
        // Each refusal still records the same "Sent File" summary line before the error reply.
        run.summary(summary_line);
        return reply_error(run, title, "You forgot to specify a file area!!");
    }
    const std::string_view area_name = first_word(rest);
    const pms::FileArea* area = pms::find_area(settings.areas, area_name);
    if (area == nullptr) {
        run.summary(summary_line);
        return reply_error(run, title, printf_text("Area %.*s not active !!", area_name));
    }
    if (!area->download) {
        run.summary(summary_line);
        return reply_error(run, title,
                           printf_text("You cannot download from area %.*s !!", area_name));
    }
    rest = skip_blanks(rest.substr(area_name.size()));
    if (rest.empty()) {
        run.summary(summary_line);
        return reply_error(run, title, "You forgot to specify a file !!");
    }
    // Only the first word after the area is used, with any path before its last separator dropped:
    // "PUB ../X/README.TXT" asks for "README.TXT".
    const std::string_view typed = last_part(first_word(rest));
    const std::string not_found = printf_text("File '%.*s' not found !!", typed);
    // Only a plain name inside the area's own folder is served: "", "." and "..", hidden
    // names, links and anything but a regular file are simply not there.
    const auto name = pms::caller_file_name(typed);
    std::uint64_t size = 0;
    platform::FileDescriptor file(
        name ? pms::open_area_file(pms::area_folder(run.home(), *area), *name, &size) : -1);
    if (!file.valid()) {
        run.summary(summary_line);
        return reply_error(run, title, not_found);
    }
    // max_size is compared with the byte size and divided by 1024 for the message, so 100000 shows
    // as "97K".
    if (size > static_cast<std::uint64_t>(settings.max_size)) {
        run.summary(summary_line);
        return reply_error(run, title,
                           printf_number("Filesize exceeds %lldK - cannot send !!",
                                         static_cast<long long>(settings.max_size / 1024)));
    }
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(size));
    std::size_t got = 0;
    // Retries on EINTR and stops at end of file or on an error; the resize afterwards keeps only
    // the bytes read if the file shrank.
    while (got < bytes.size()) {
        const ssize_t n = ::read(file.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    // data views bytes, which lives until the function returns.
    const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                             bytes.size());

    switch (command.encoding) {
        case Encoding::kAscii: {
            run.summary(summary_line);
            // An empty file gives one reply with an empty body, since ascii_replies always returns
            // at least one part.
            const auto replies = puldoc::ascii_replies(bytes, settings.file_size, title);
            if (!replies) {
                run.reply(title, {"This file doesn't appear to be ASCII", "",
                                  "Please send a request for the file to be sent encoded"});
                return;
            }
            return send_replies(run, *replies);
        }
        case Encoding::kUu: {
            run.summary(summary_line);
            // Checked here because uu_replies returns nothing for no bytes.
            if (data.empty())
                return reply_error(run, title, printf_text("File '%.*s' is empty !!", typed));
            // name holds a value here, since the file only opens when it does.
            return send_replies(run, puldoc::uu_replies(data, *name, settings.file_size));
        }
        case Encoding::kSevenPlus: {
            // The summary waits for the outcome so the too-many-parts case can record its own line
            // instead.
            const auto parts = puldoc::sevenplus_replies(data, *name, settings.file_size);
            using Outcome = puldoc::SevenPlusReplies::Outcome;
            if (parts.outcome == Outcome::kTooManyParts) {
                // A part number is one byte in the 7PLUS header.
                run.summary("7PLUS   - Not Sent: File" + std::string(request) +
                            " needs more than 255 parts");
                return reply_error(
                    run, title,
                    printf_text("File '%.*s' needs more than 255 7PLUS parts - cannot send !!",
                                typed));
            }
            run.summary(summary_line);
            // kEmpty also covers encoder failures other than too many parts.
            if (parts.outcome == Outcome::kEmpty)
                return reply_error(run, title, printf_text("File '%.*s' is empty !!", typed));
            return send_replies(run, parts.replies);
        }
    }
}

bool handle_line(servers::RequestRun& run, const std::string& line) {
    for (const Command& command : kCommands) {
        if (!std::string_view(line).starts_with(command.word)) continue;
        handle_file_request(run, command, std::string_view(line).substr(command.word.size()));
        return true;
    }
    // No command word starts the line.
    return false;
}

// Every file is cut into FileSize pieces: a FileSize of 0 is a station set up wrongly, reported
// as such before anything is read or written. A malformed command line is left to the frame.
int refuse_zero_file_size(int argc, char** argv) {
    // -1 means "carry on to run_server", including when the command line or korvax.ini cannot be
    // parsed, so the frame reports those itself.
    const std::vector<std::string> fields(argv + 1, argv + argc);
    if (!servers::parse_command_line(fields)) return -1;
    const std::string home = servers::server_station_home();
    const auto settings = servers::read_area_settings(home + "korvax.ini");
    if (!settings || settings->file_size > 0) return -1;
    const auto window = servers::reply_window_of(fields);
    // When a reply window is named, the code is posted to it as a WM_USER message before the exit.
    if (window)
        platform::post_window_message(platform::run_directory_of(home), *window, platform::WM_USER,
                                      servers::kAreaConfigIncomplete, 0);
    return servers::kAreaConfigIncomplete;
}

}  // namespace

int main(int argc, char** argv) {
    const servers::ServerDescription server =
        servers::describe_server("PULDOC", "puldoc.hlp", true, kUsage);
    // Only a run with exactly four arguments gets this check; --help and malformed counts go
    // straight to run_server.
    if (argc == 5) {
        // Any non-negative result is the exit code.
        if (const int refused = refuse_zero_file_size(argc, argv); refused >= 0) return refused;
    }
    return servers::run_server(server, argc, argv, handle_line);
}
