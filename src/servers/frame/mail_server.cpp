/*
 * Runs one mail request through a server. run_server reads the command line, the area settings
 * when the server uses them, the request message and its index record, then finds the return
 * address; it opens an unlinked summary file before any command runs, since summary() writes there
 * and send_summary() reads it back at the end. Each request line, upper-cased and trimmed, goes to
 * SUMMARY, HELP or the server's handler, and every reply is appended as one entry to pms/mail.in.
 * The outcome goes as WM_USER to the reply window when one was given and is the exit code.
 */
#include "servers/frame/mail_server.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/files.h"
#include "platform/window_message.h"
#include "pms/text.h"

namespace korvax::servers {

namespace {

// The report: WM_USER with the code to the reply window, when there is one to post to; the
// exit code says the same to a caller that only waits for the process.
int report(const std::string& home, std::optional<std::uint32_t> window, int code) {
    if (window)
        platform::post_window_message(platform::run_directory_of(home), *window, platform::WM_USER,
                                      static_cast<std::uint64_t>(code), 0);
    return code;
}

std::optional<pms::IndexRecord> read_request_record(const std::string& index_path,
                                                    std::uint64_t offset) {
    // Reads exactly one index record at the offset; EINTR retries, and an error or end of file
    // before the record is whole gives nullopt.
    platform::FileDescriptor file(platform::open_regular_file(index_path, O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return std::nullopt;
    pms::IndexBytes bytes{};
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::pread(file.get(), bytes.data() + got, bytes.size() - got,
                                  static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        got += static_cast<std::size_t>(n);
    }
    return pms::decode_index(bytes);
}

// One write per reply: a server that dies leaves whole replies behind it.
bool append_to_mail_in(const std::string& home, const std::string& entry) {
    platform::FileDescriptor file(platform::open_regular_file(
        home + "pms/mail.in", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!file.valid()) return false;
    if (!platform::write_all(file.get(), entry) || ::fsync(file.get()) != 0) return false;
    return file.close();
}

// The summary collects its lines in a file of its own, gone as soon as it is closed.
int create_summary_file(const std::string& home) {
    std::string pattern = home + "pms/.summary-XXXXXX";
    // mkostemp fills in the XXXXXX; unlinking at once leaves the descriptor as the file's only
    // handle. A failure returns -1.
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(pattern.c_str());
    return fd;
}

// The request line as commands are compared: upper case, without the blanks around it.
std::string command_text(const std::string& line) {
    return pms::upper(pms::trimmed(line));
}

}  // namespace

ServerDescription describe_server(std::string name, std::string help_file, bool uses_file_areas,
                                  std::string usage) {
    ServerDescription server;
    // Built before name is moved away below.
    server.summary_line = "SUMMARY - Sent " + name + " Action Summary";
    server.help_sent_line = "HELP    - Sent Help File";
    server.help_missing_line = "HELP    - Help File Not Found";
    server.name = std::move(name);
    server.help_file = std::move(help_file);
    server.uses_file_areas = uses_file_areas;
    server.usage = std::move(usage);
    return server;
}

RequestRun::RequestRun(const ServerDescription& server, std::string home, CommandLine command_line,
                       pms::IndexRecord request, std::vector<std::string> request_lines,
                       ReturnAddress address, std::optional<AreaSettings> areas, int summary_fd)
    : server_(server),
      home_(std::move(home)),
      command_line_(std::move(command_line)),
      request_(std::move(request)),
      request_lines_(std::move(request_lines)),
      address_(std::move(address)),
      areas_(std::move(areas)),
      summary_fd_(summary_fd) {}

std::string RequestRun::requester() const {
    const std::string& address = address_.address;
    // The address up to its first blank or @: "G1ABC @ GB7XYZ" gives "G1ABC"; with neither, the
    // whole address.
    return address.substr(0, address.find_first_of(" @"));
}

bool RequestRun::reply(std::string_view title, const std::vector<std::string>& body) {
    // Sent from the sysop's callsign on the command line to the request's return address.
    return reply_to(address_.address, command_line_.sysop, title, body);
}

bool RequestRun::reply_to(std::string_view to, std::string_view from, std::string_view title,
                          const std::vector<std::string>& body) {
    return append_to_mail_in(home_, reply_entry(to, from, title, body, server_.name));
}

void RequestRun::summary(std::string_view line) {
    (void)platform::write_all(summary_fd_, std::string(line) + "\n");
}

void RequestRun::send_help() {
    // The station's own server folder first; the first place that reads gives the help.
    std::vector<std::string> places{home_ + "pms/servers/" + server_.help_file};
    // Beside the program itself, for a server run from where it was built.
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) places.push_back((program.parent_path() / server_.help_file).string());
    for (const std::string& place : places) {
        const std::optional<std::vector<std::string>> lines = read_text_file(place);
        if (!lines) continue;
        reply(server_.name + " Help File", *lines);
        summary(server_.help_sent_line);
        return;
    }
    summary(server_.help_missing_line);
}

void RequestRun::send_summary() {
    std::string text;
    char buffer[4096];
    for (off_t at = 0;;) {
        // pread from offset 0 reads what summary() has written without moving the descriptor's
        // append position; EINTR retries.
        const ssize_t n = ::pread(summary_fd_, buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        at += n;
    }
    reply(server_.name + " Summary", text_lines(text));
}

int run_server(const ServerDescription& server, int argc, char** argv,
               const CommandHandler& handler) {
    // Drops the program name; with argc 0 no fields remain.
    std::vector<std::string> fields(argv + std::min(argc, 1), argv + argc);
    if (fields.size() == 1 && (fields[0] == "--help" || fields[0] == "-h")) {
        std::fputs(server.usage.c_str(), stdout);
        return kHandled;
    }
    const std::string home = server_station_home();
    const std::optional<CommandLine> command_line = parse_command_line(fields);
    // The reply window is looked up in the raw fields, as the line could not be parsed.
    if (!command_line) return report(home, reply_window_of(fields), kBadCommandLine);
    const std::optional<std::uint32_t> window = command_line->window;

    std::optional<AreaSettings> areas;
    if (server.uses_file_areas) {
        areas = read_area_settings(home + "korvax.ini");
        if (!areas) return report(home, window, kAreaConfigIncomplete);
    }
    platform::FileDescriptor summary_file(create_summary_file(home));
    if (!summary_file.valid()) return report(home, window, kNoSummaryFile);

    // A request that cannot be read is no request this command line can stand for.
    std::optional<std::vector<std::string>> lines = read_text_file(command_line->message_path);
    const std::optional<pms::IndexRecord> record =
        read_request_record(home + "pms/pms.idx", command_line->record_offset);
    // Either missing makes the whole run a bad command line.
    if (!lines || !record) return report(home, window, kBadCommandLine);

    ReturnAddress address = find_return_address(*record, *lines);
    // The sysop is told in a reply of its own; the replies still go to the sender's address when
    // it is acceptable.
    if (!address.known) {
        append_to_mail_in(
            home, reply_entry(
                      command_line->sysop, server.name, "Return Address Unknown",
                      {pms::format("%s has sent message number %u to this server and I cannot find",
                                   address.sender.c_str(), record->number),
                       "a return address. Please forward my reply manually"},
                      server.name));
        // Not even the sender's callsign will do: the sysop gets the replies to pass on.
        if (address.address.empty() || !acceptable_address(address.address))
            address.address = command_line->sysop;
    }
    RequestRun run(server, home, *command_line, *record, *lines, address, std::move(areas),
                   summary_file.get());
    bool any_command = false;
    for (const std::string& line : run.request_lines()) {
        const std::string command = command_text(line);
        // SUMMARY only sets the flag and logs its line; the summary is sent after every command.
        if (command == "SUMMARY") {
            run.summary_wanted = true;
            run.summary(server.summary_line);
        } else if (command == "HELP") {
            run.send_help();
        } else if (!handler(run, command)) {
            // An unknown line is skipped and not counted.
            continue;
        }
        any_command = true;
    }
    // A request with no known command gets the help file.
    if (!any_command) run.send_help();
    // Sent last, so it holds the lines of every command, the help included.
    if (run.summary_wanted) run.send_summary();
    return report(home, window, kHandled);
}

}  // namespace korvax::servers
