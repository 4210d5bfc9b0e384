/*
 * Serves one node caller for each call to run: it greets him, then loops sending a prompt built
 * from the settings' pattern and reading a line, which command dispatches by its first letter.
 * Listings and text files are sent through the visit's SessionIo, and D and U lines parse an area
 * and a file, check both, and run the YAPP engine over the caller's own link through
 * SessionLinkAdapter. The log records the logon, the logoff and each transfer's outcome. A failed
 * prompt, no line, or a false result from command ends the visit; run then gives the output up to
 * kDrainMs to drain.
 */
#include "yapp/server.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <utility>

#include "node/text_files.h"
#include "platform/activity.h"
#include "runtime/scheduler.h"
#include "yapp/links.h"
#include "yapp/yapp.h"

namespace korvax::yapp {

namespace {

constexpr std::string_view kInfoUnavailable = "\r\rSorry - Info File Unavailable\r";
constexpr std::string_view kForgotArea = "\r\rYou forgot to specify a file area!!\r";
constexpr std::string_view kForgotFile = "\r\rYou forgot to specify a file !!\r";
constexpr std::string_view kTransferAborted = "\r\rTransfer aborted\r";

std::string with(std::string_view before, std::string_view middle, std::string_view after) {
    std::string text(before);
    text.append(middle);
    text.append(after);
    return text;
}

std::string_view skip_spaces(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    return text;
}

std::string_view first_word(std::string_view text) {
    return text.substr(0, text.find(' '));
}

// What the caller typed for a file, as the answers name it: its last part, without the
// characters that would upset a terminal.
std::string shown_name(std::string_view typed) {
    // Only the part after the last slash, backslash or colon is shown, at most kMaxCallerName
    // characters, with unprintable ones as '?'; e.g. "../x\ty" becomes "x?y".
    const std::size_t cut = typed.find_last_of("/\\:");
    if (cut != std::string_view::npos) typed.remove_prefix(cut + 1);
    std::string text;
    for (const char c : typed.substr(0, pms::kMaxCallerName))
        text.push_back(std::isprint(static_cast<unsigned char>(c)) ? c : '?');
    return text;
}

}  // namespace

// One caller's state for the length of run(); the reader keeps a partial line between read_line
// calls.
struct Server::Visit {
    node::ServiceLink& link;
    pms::SessionIo io;
    std::string call;
    std::string name;  // from the user file, else the callsign
    pms::LineReader reader;

    // False once the caller aborted the text or has gone: whatever was to follow is dropped.
    bool say(std::string_view text) { return io.send(text) == pms::SessionIo::kSent; }

    // The caller's next line; nothing when he drops or stays silent for kIdleMs.
    std::optional<std::string> read_line() {
        Scheduler* scheduler = Scheduler::active();
        // Without a scheduler there is no clock and no way to wait, so no line is read.
        if (scheduler == nullptr) return std::nullopt;
        platform::Clock& clock = scheduler->runtime().clock();
        std::uint64_t last_heard = clock.now_ms();
        while (link.connected() && !scheduler->quit()) {
            bool heard = false;
            // Reads every byte on hand before waiting and returns at the first complete line;
            // bytes after it stay on the link for the next call.
            for (int byte; link.connected() && (byte = link.read()) >= 0;) {
                heard = true;
                if (std::optional<std::string> line = reader.feed(static_cast<std::uint8_t>(byte)))
                    return line;
            }
            const std::uint64_t now = clock.now_ms();
            if (heard) {
                last_heard = now;
                platform::note_activity();
            }
            // The idle time counts from the last byte heard, not from the call's start; e.g. a
            // byte heard at 10 000 ms sets the wake for 310 000 ms.
            if (now - last_heard >= kIdleMs) return std::nullopt;
            scheduler->runtime().wake_at(last_heard + kIdleMs);
            scheduler->wait_for_event();
        }
        return std::nullopt;
    }
};

Server::Server(ServerSettings settings, ServerServices services, const platform::Clock& clock)
    : settings_(std::move(settings)),
      services_(std::move(services)),
      clock_(clock),
      log_(pms::PmsLogSettings{settings_.home, settings_.log, settings_.bst_hours, "yapp.log"},
           clock) {}

std::string Server::prompt(std::string_view name) const {
    // $D, $T and $N, with the letter in either case, are replaced; any other character, a lone '$'
    // and a '$' at the end are copied. E.g. "$n at $t" for name X at 14:05 gives "\rX at 14:05\r".
    const std::tm now = platform::local_time_less_bst(clock_.wall_time(), settings_.bst_hours);
    std::string text = "\r";
    const std::string& pattern = settings_.prompt;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char next =
            i + 1 < pattern.size()
                ? static_cast<char>(std::toupper(static_cast<unsigned char>(pattern[i + 1])))
                : '\0';
        char field[32];
        if (pattern[i] == '$' && next == 'D') {
            // Day, month and the last two digits of the year, each in two digits.
            std::snprintf(field, sizeof field, "%02d/%02d/%02d", now.tm_mday, now.tm_mon + 1,
                          now.tm_year % 100);
            text += field;
        } else if (pattern[i] == '$' && next == 'T') {
            std::snprintf(field, sizeof field, "%02d:%02d", now.tm_hour, now.tm_min);
            text += field;
        } else if (pattern[i] == '$' && next == 'N') {
            text += name;
        } else {
            text.push_back(pattern[i]);
            continue;
        }
        // Skips the letter after '$' as well.
        ++i;
    }
    text.push_back('\r');
    return text;
}

void Server::run(node::ServiceLink& link, const std::string& call) {
    // The name starts as the callsign and is replaced only by a non-empty name from the user file.
    Visit visit{link, pms::SessionIo(link), call, call, {}};
    // Drops whatever arrived before the greeting so it is not read as a command.
    link.discard_input();
    if (services_.sound) services_.sound("ConnectYAPP");
    log_.write(call, "Logon by " + call + "\r\n");
    if (services_.user_name)
        if (std::optional<std::string> name = services_.user_name(call); name && !name->empty())
            visit.name = std::move(*name);
    visit.say(with("\rWelcome ", visit.name, " to " + settings_.board_name + "\r"));
    if (std::optional<std::string> day = node::caller_text_file(settings_.home + "yapp.day"))
        visit.say(*day);

    for (;;) {
        if (visit.io.send_prompt(prompt(visit.name)) != pms::SessionIo::kSent) break;
        std::optional<std::string> line = visit.read_line();
        // No line means the caller dropped, stayed idle for kIdleMs or the scheduler is quitting.
        if (!line || !command(visit, std::move(*line))) break;
    }

    log_.write(call, "Logged off\r\n");
    // Lets the last text and the logoff reach the caller before returning to the node, stopping
    // early if the link drops.
    pms::SessionIo::wait_until([&] { return link.output_drained() || !link.connected(); },
                               kDrainMs);
    if (services_.sound) services_.sound("DisconnectYAPP");
}

bool Server::command(Visit& visit, std::string line) {
    // Only the first letter chooses the command, in either case; the argument is the rest in upper
    // case, so area and file names reach download and upload upper-cased. E.g. " dy files a.txt"
    // gives 'D' with argument "Y FILES A.TXT".
    std::string_view text = skip_spaces(line);
    std::string upper(text);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string_view argument =
        upper.empty() ? std::string_view{} : std::string_view(upper).substr(1);
    // An empty line falls to the unrecognised-command answer.
    switch (upper.empty() ? '\0' : upper.front()) {
        case 'B':
            // B is the only command that ends the visit by itself.
            return false;
        case 'D':
            return download(visit, argument);
        case 'U':
            return upload(visit, argument);
        case 'H':
            text_file(visit, "yapp.hlp");
            return true;
        case 'I':
            text_file(visit, "yapp.inf");
            return true;
        case 'V':
            visit.say(with("\r\rMultiuser Yapp Server Ver ", kVersion, " ") +
                      std::string(kReleaseDate) + "\r");
            return true;
        case 'W':
            list(visit, argument);
            return true;
        default:
            visit.say(with("\r\rUnrecognised command '", upper, "'\r"));
            return true;
    }
}

void Server::text_file(Visit& visit, std::string_view name) {
    std::optional<std::string> text = node::caller_text_file(settings_.home + std::string(name));
    if (!text) {
        visit.say(kInfoUnavailable);
        return;
    }
    // The text follows only when the blank lines got through.
    if (visit.say("\r\r")) visit.say(*text);
}

void Server::list(Visit& visit, std::string_view argument) {
    argument = skip_spaces(argument);
    const std::string_view area_name = first_word(argument);
    // With no area name the caller gets the table of areas; otherwise the named area's listing,
    // filtered by the rest of the argument.
    if (area_name.empty()) {
        for (const std::string& piece : pms::area_table(settings_.areas))
            if (!visit.say(piece)) return;
        return;
    }
    const pms::FileArea* area = pms::find_area(settings_.areas, area_name);
    if (area == nullptr) {
        visit.say(with("\r\rArea ", area_name, " not active !!\r"));
        return;
    }
    for (const std::string& piece :
         pms::area_file_listing(settings_.home, *area, argument.substr(area_name.size())))
        if (!visit.say(piece)) return;
}

namespace {

// The area and file of a D or U line: after the letter an optional Y or blank, blanks, the
// area's name, blanks and the file.
struct Request {
    std::string_view area;
    std::string_view file;
};

// E.g. "Y FILES A.TXT" gives area "FILES" and file "A.TXT"; anything after the file's first word
// is ignored.
Request parse_request(std::string_view argument) {
    if (!argument.empty() && (argument.front() == 'Y' || argument.front() == ' '))
        argument.remove_prefix(1);
    argument = skip_spaces(argument);
    Request request;
    request.area = first_word(argument);
    request.file = first_word(skip_spaces(argument.substr(request.area.size())));
    return request;
}

}  // namespace

bool Server::download(Visit& visit, std::string_view argument) {
    const Request request = parse_request(argument);
    // Each refusal answers why and keeps the visit going.
    if (request.area.empty()) return visit.say(kForgotArea), true;
    const pms::FileArea* area = pms::find_area(settings_.areas, request.area);
    if (area == nullptr)
        return visit.say(with("\r\rArea ", request.area, " not active !!\r")), true;
    if (!area->download)
        return visit.say(with("\r\rYou cannot download from area ", request.area, " !!\r")), true;
    if (request.file.empty()) return visit.say(kForgotFile), true;

    const std::string folder = pms::area_folder(settings_.home, *area);
    // A name that caller_file_name refuses is reported as not found, shown through shown_name.
    const std::optional<std::string> name = pms::caller_file_name(request.file);
    std::optional<std::string> on_disk;
    if (name) on_disk = pms::find_file(folder, *name);
    std::uint64_t size = 0;
    // open_area_file fills size, which becomes the size announced in the header.
    const int fd = on_disk ? pms::open_area_file(folder, *on_disk, &size) : -1;
    if (fd < 0)
        return visit.say(
                   with("\r\rFile '", name ? *name : shown_name(request.file), "' not found !!\r")),
               true;

    Transfer transfer;
    transfer.fd = fd;
    transfer.name = *on_disk;
    transfer.directory_size = static_cast<long>(size);
    visit.say("\rPrepare to receive file\r");
    SessionLinkAdapter link(visit.link);
    const int result = send_file(link, transfer, Controls{});
    ::close(fd);

    // A timeout ends the visit; an abort returns to the prompt.
    if (result == kTimedOut) {
        log_.write(visit.call, "Timed out on YAPP download of " + *on_disk + "\r\n");
        return false;
    }
    if (result == kCompleted) {
        log_.write(visit.call, "YAPP download of " + *on_disk + ", " +
                                   std::to_string(transfer.bytes) + " bytes OK\r\n");
        visit.say("\r\rTransfer OK\r");
    } else {
        log_.write(visit.call, "Abort on YAPP download of " + *on_disk + "\r\n");
        visit.say(kTransferAborted);
    }
    return true;
}

bool Server::upload(Visit& visit, std::string_view argument) {
    const Request request = parse_request(argument);
    if (request.area.empty()) return visit.say(kForgotArea), true;
    const pms::FileArea* area = pms::find_area(settings_.areas, request.area);
    if (area == nullptr)
        return visit.say(with("\r\rArea ", request.area, " not active !!\r")), true;
    if (!area->upload)
        return visit.say(with("\r\rYou cannot upload to area ", request.area, " !!\r")), true;
    if (request.file.empty()) return visit.say(kForgotFile), true;

    const std::string folder = pms::area_folder(settings_.home, *area);
    const std::optional<std::string> name = pms::caller_file_name(request.file);
    if (!name)
        return visit.say(with("\r\rError in creating file '", shown_name(request.file), "' !!\r")),
               true;
    bool exists = false;
    // begin sets exists so a refusal can say whether the file was already there.
    std::optional<pms::AreaUpload> file =
        pms::AreaUpload::begin(folder, *name, settings_.upload_reserve_bytes, &exists);
    if (!file) {
        visit.say(with(exists ? "\r\rFile '" : "\r\rError in creating file '", *name,
                       exists ? "' already exists !!\r" : "' !!\r"));
        return true;
    }

    Transfer transfer;
    transfer.fd = file->fd();
    transfer.name = *name;
    Controls controls;
    // Free space on the area's file system is read during the transfer, with upload_reserve_bytes
    // as the reserve the engine receives.
    controls.free_space = [&folder] { return pms::free_bytes(folder); };
    controls.reserve = settings_.upload_reserve_bytes;
    visit.say("\rReady to receive file\r");
    SessionLinkAdapter link(visit.link);
    int result = receive_file(link, transfer, controls);
    bool kept = false;
    // Only a completed transfer is committed; a failed commit is counted as cancelled, so it is
    // logged and answered as an abort.
    if (result == kCompleted) {
        kept = file->commit();
        if (!kept) {
            visit.say(with("\r\rError in accessing file '", *name, "' !!\r"));
            result = kCancelled;
        }
    } else {
        // Any result but completion abandons the partial file, a timeout included.
        file->abandon();
    }

    // The timeout ends the visit only after the partial file is abandoned.
    if (result == kTimedOut) {
        log_.write(visit.call, "Timed out on YAPP upload of " + *name + "\r\n");
        return false;
    }
    if (kept) {
        log_.write(visit.call, "YAPP upload of " + *name + ", " + std::to_string(transfer.bytes) +
                                   " bytes OK\r\n");
        visit.say("\rTransfer OK\r");
    } else {
        log_.write(visit.call, "Abort on YAPP upload of " + *name + "\r\n");
        visit.say(kTransferAborted);
    }
    return true;
}

}  // namespace korvax::yapp
