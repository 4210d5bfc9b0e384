/*
 * Serves a session's file-area commands: W lists areas or files, DA/DY download, UA/UY upload, F
 * copies a stored message into an area file, and '*' hands a sysop line to run_dos_command.
 * run_file_area_command dispatches on the first character. target() parses the area and file
 * words, checks the area's direction and sends the error answer itself. Transfers update the
 * user's counters on a freshly reloaded record. Uploads and conversions go through AreaUpload:
 * begin, write, then commit, or abandon in the YAPP paths. The options live in one function-local
 * static, replaced by set_file_area_options and read by file_area_options.
 */
#include "pms/file_areas.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "platform/files.h"
#include "pms/message_store.h"
#include "pms/text.h"

namespace korvax::pms {

namespace {

constexpr std::string_view kNoArea = "\r\rYou forgot to specify a file area!!\r";
constexpr const char* kNotActive = "\r\rArea %s not active !!\r";
constexpr std::string_view kNoFile = "\r\rYou forgot to specify a file !!\r";
constexpr const char* kNotFound = "\r\rFile '%s' not found !!\r";
constexpr const char* kExists = "\r\rFile '%s' already exists !!\r";
constexpr const char* kCannotCreate = "\r\rError in creating file '%s' !!\r";
constexpr const char* kCannotAccess = "\r\rError in accessing file '%s' !!\r";
constexpr std::string_view kAborted = "\r\rTransfer aborted\r";
constexpr std::string_view kNotLocally = "\r\rNot in local mode !!\r";
constexpr std::string_view kNoYapp = "\r\rSorry - YAPP Unavailable\r";
constexpr std::string_view kDiskFull = "\r\rSorry - Not enough disk space, upload stopped\r";
// ASCII downloads break lines at 299 characters; uploaded lines wrap at 255.
constexpr std::size_t kDownloadLine = 299;
constexpr std::size_t kUploadLine = 255;
constexpr char kCtrlZ = '\x1A';

// A function-local static, created on first use and shared by all sessions.
FileAreaOptions& options_store() {
    static FileAreaOptions options;
    return options;
}

// Only kSent counts as success; any other status stops the transfer or listing.
bool sent(int result) {
    return result == SessionIo::kSent;
}

// Consumes one word: "  ARC  a.txt" gives "ARC" and leaves rest at "a.txt". It gives an empty word
// when rest is blank.
std::string first_word(std::string_view& rest) {
    rest = trimmed(rest);
    std::size_t end = 0;
    while (end < rest.size() && !blank(rest[end])) ++end;
    std::string word(rest.substr(0, end));
    rest = trimmed(rest.substr(end));
    return word;
}

// The area and file of "DA area file"; an answer has been sent when nothing comes back.
struct Target {
    const FileArea* area = nullptr;
    std::string name;
};
// The checks run in this order: area given, area known, direction allowed, file given, name
// acceptable. The first failure sends its answer and gives nothing back.
std::optional<Target> target(Session& session, std::string_view args, bool upload) {
    const std::string area_name = first_word(args);
    if (area_name.empty()) {
        session.send(kNoArea);
        return std::nullopt;
    }
    const FileArea* area = find_area(file_area_options().areas, area_name);
    if (area == nullptr) {
        session.send(format(kNotActive, area_name.c_str()));
        return std::nullopt;
    }
    if (!(upload ? area->upload : area->download)) {
        session.send(format(upload ? "\r\rYou cannot upload to area %s !!\r"
                                   : "\r\rYou cannot download from area %s !!\r",
                            area->name.c_str()));
        return std::nullopt;
    }
    const std::string typed = first_word(args);
    if (typed.empty()) {
        session.send(kNoFile);
        return std::nullopt;
    }
    // caller_file_name gives nothing for a typed name it does not accept.
    std::optional<std::string> name = caller_file_name(typed);
    if (!name) {
        // A name that cannot be a file of the area is, for the caller, a file that is not there.
        session.send(format(upload ? kCannotCreate : kNotFound, std::string(typed).c_str()));
        return std::nullopt;
    }
    return Target{area, std::move(*name)};
}

std::string home_of(Session& session) {
    return session.store().config().home;
}

void count_download(Session& session, std::uint64_t bytes) {
    // The user record is reloaded first, so the counters are added to the stored record as it is
    // now rather than to the session's older copy. The total is shown in whole K: 5000 bytes shows
    // as 4K.
    session.reload_user();
    UserRecord& user = session.user();
    ++user.downfiles;
    user.downbytes += static_cast<std::uint32_t>(bytes);
    session.save_user();
    session.send(format("\rYou have downloaded %d file(s) in %6ldK\r",
                        static_cast<int>(user.downfiles),
                        static_cast<long>(user.downbytes / 1024)));
}

void count_upload(Session& session, std::uint64_t bytes) {
    session.reload_user();
    UserRecord& user = session.user();
    ++user.upfiles;
    user.upbytes += static_cast<std::uint32_t>(bytes);
    session.save_user();
    session.send(format("\rYou have uploaded %d file(s) in %6ldK\r", static_cast<int>(user.upfiles),
                        static_cast<long>(user.upbytes / 1024)));
}

// ---- W ----

CommandOutcome listing(Session& session, std::string_view args) {
    // With no area word the table of areas is sent, with a known area that area's listing for the
    // remaining arguments, and otherwise the not-active answer. Sending stops at the first piece
    // that is not sent.
    session.set_state(SessionState::FileInformation);
    const std::string area_name = first_word(args);
    std::vector<std::string> pieces;
    if (area_name.empty()) {
        pieces = area_table(file_area_options().areas);
    } else if (const FileArea* area = find_area(file_area_options().areas, area_name)) {
        pieces = area_file_listing(home_of(session), *area, args);
    } else {
        pieces.push_back(format(kNotActive, area_name.c_str()));
    }
    for (const std::string& piece : pieces)
        if (!sent(session.send(piece))) break;
    return CommandOutcome::Continue;
}

// ---- DA / DY ----

CommandOutcome ascii_download(Session& session, const Target& what, int fd) {
    platform::FileDescriptor file(fd);
    std::uint64_t bytes = 0;
    std::string line;
    char buffer[4096];
    // Kept across reads, so a CR at the end of one 4096-byte buffer and an LF at the start of the
    // next still make one line end.
    bool after_cr = false;
    int status = SessionIo::kSent;
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        // A read interrupted by a signal is retried; end of file or any other error ends reading.
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        // Counts bytes read from the file, not bytes sent, and includes the dropped line-end
        // bytes.
        bytes += static_cast<std::uint64_t>(got);
        for (ssize_t i = 0; i < got && sent(status); ++i) {
            const char c = buffer[i];
            // CR, LF and CR LF each end exactly one line, sent with a CR: "a\r\nb\n" sends "a\r"
            // and "b\r".
            if (c == '\n' && after_cr) {
                after_cr = false;
                continue;
            }
            after_cr = c == '\r';
            if (c == '\r' || c == '\n') {
                status = session.send(line + "\r");
                line.clear();
                continue;
            }
            line.push_back(c);
            // A run of 650 characters with no line end goes out as lines of 299, 299 and 52.
            if (line.size() == kDownloadLine) {
                status = session.send(line + "\r");
                line.clear();
            }
        }
        if (!sent(status)) break;
    }
    if (sent(status) && !line.empty()) status = session.send(line + "\r");
    // A caller who is gone ends the session; any other send failure aborts only the download.
    if (status == SessionIo::kGone) return CommandOutcome::LogOff;
    if (!sent(status)) {
        session.send(kAborted);
        return CommandOutcome::Continue;
    }
    session.log(format("ASCII download of %s, %llu bytes OK\r\n", what.name.c_str(),
                       static_cast<unsigned long long>(bytes)));
    count_download(session, bytes);
    return CommandOutcome::Continue;
}

CommandOutcome yapp_download(Session& session, const Target& what, int fd, std::uint64_t size) {
    platform::FileDescriptor file(fd);
    const FileAreaOptions& options = file_area_options();
    // Without a YAPP handler the command is refused.
    if (!options.yapp) {
        session.send(kNoYapp);
        return CommandOutcome::Continue;
    }
    if (!sent(session.send("\rPrepare to receive file\r"))) return CommandOutcome::Continue;
    const YappOutcome outcome =
        options.yapp(session, YappJob{file.get(), what.name, true, size, 0});
    const char* name = what.name.c_str();
    // Result 2 is logged as a timeout and ends the session; anything other than 1 is an abort. The
    // count comes from the handler, not from the file size.
    if (outcome.result == 2) {
        session.log(format("Timed out on YAPP download of %s\r\n", name));
        return CommandOutcome::LogOff;
    }
    if (outcome.result != 1) {
        session.log(format("Abort on YAPP download of %s\r\n", name));
        session.send(kAborted);
        return CommandOutcome::Continue;
    }
    session.log(format("YAPP download of %s, %llu bytes OK\r\n", name,
                       static_cast<unsigned long long>(outcome.bytes)));
    count_download(session, outcome.bytes);
    return CommandOutcome::Continue;
}

CommandOutcome download(Session& session, const std::string& line) {
    // The second character picks the mode ("DA ARC a.txt" gives 'A'); the words after the first
    // two characters are parsed by target().
    const char kind = line.size() > 1 ? line[1] : '\0';
    if (kind != 'A' && kind != 'Y') {
        session.send("\r\rUse DA for ASCII or DY for YAPP !!\r");
        return CommandOutcome::Continue;
    }
    session.set_state(SessionState::Downloading);
    const std::optional<Target> what = target(session, std::string_view(line).substr(2), false);
    if (!what) return CommandOutcome::Continue;
    // Area and name errors are answered before the local-mode refusal of YAPP.
    if (kind == 'Y' && session.local()) {
        session.send(kNotLocally);
        return CommandOutcome::Continue;
    }
    std::uint64_t size = 0;
    // A negative descriptor means the file could not be opened, which is answered as not found;
    // size is filled for the YAPP path.
    const int fd = open_area_file(area_folder(home_of(session), *what->area), what->name, &size);
    if (fd < 0) {
        session.send(format(kNotFound, what->name.c_str()));
        return CommandOutcome::Continue;
    }
    return kind == 'A' ? ascii_download(session, *what, fd)
                       : yapp_download(session, *what, fd, size);
}

// ---- UA / UY ----

// One line of the caller's text, up to kUploadLine characters: a longer one goes on in the next.
// False when the caller is gone or was idle too long.
bool read_upload_line(Session& session, std::string& line, bool& after_cr, bool& wrapped) {
    SessionLink& link = session.io().link();
    line.clear();
    for (;;) {
        int c = -1;
        // The predicate also returns true when the link drops, with c still -1, so both a drop and
        // an idle timeout return false.
        const bool ready = SessionIo::wait_until(
            [&] {
                if (!link.connected()) return true;
                c = link.read();
                return c >= 0;
            },
            SessionIo::kIdleMs);
        if (!ready || c < 0) return false;
        // A LF right after a CR is skipped, so CR LF ends one line.
        if (c == '\n' && after_cr) {
            after_cr = false;
            continue;
        }
        after_cr = c == '\r';
        // A line end right after a full line ends that line, not an empty one after it.
        if ((c == '\r' || c == '\n') && wrapped) {
            wrapped = false;
            continue;
        }
        wrapped = false;
        if (c == '\r' || c == '\n') return true;
        // Backspace and DEL remove the last character; NUL is ignored.
        if (c == 8 || c == 127) {
            if (!line.empty()) line.pop_back();
            continue;
        }
        if (c == 0) continue;
        line.push_back(static_cast<char>(c));
        if (line.size() == kUploadLine) {
            wrapped = true;
            return true;
        }
    }
}

// Ends on "/ex" or "/EX" or a line starting with Ctrl-Z. A Ctrl-Z elsewhere becomes a space, and
// each line is stored with CR LF.
CommandOutcome ascii_upload(Session& session, const Target& what, AreaUpload& upload) {
    if (!sent(session.io().send_prompt("\rEnter Text - Ctrl Z or /ex to end\r")))
        return CommandOutcome::LogOff;
    std::string line;
    bool after_cr = false;
    bool wrapped = false;
    for (;;) {
        if (!read_upload_line(session, line, after_cr, wrapped)) return CommandOutcome::LogOff;
        if (line == "/ex" || line == "/EX") break;
        if (!line.empty() && line.front() == kCtrlZ) break;
        std::replace(line.begin(), line.end(), kCtrlZ, ' ');
        const AreaUpload::Write wrote = upload.write(line + "\r\n");
        if (wrote == AreaUpload::Write::Ok) continue;
        // The caller goes on typing; his text must not be read as commands.
        while (read_upload_line(session, line, after_cr, wrapped)) {
            if (line == "/ex" || line == "/EX" || (!line.empty() && line.front() == kCtrlZ)) break;
        }
        session.send(wrote == AreaUpload::Write::DiskFull
                         ? kDiskFull
                         : std::string_view(format(kCannotAccess, what.name.c_str())));
        session.send(kAborted);
        return CommandOutcome::Continue;
    }
    // Taken before commit.
    const std::uint64_t bytes = upload.bytes();
    if (!upload.commit()) {
        session.send(format(kCannotAccess, what.name.c_str()));
        session.send(kAborted);
        return CommandOutcome::Continue;
    }
    session.log(format("ASCII upload of %s, %llu bytes OK\r\n", what.name.c_str(),
                       static_cast<unsigned long long>(bytes)));
    count_upload(session, bytes);
    return CommandOutcome::Continue;
}

CommandOutcome yapp_upload(Session& session, const Target& what, AreaUpload& upload,
                           const std::string& folder) {
    const FileAreaOptions& options = file_area_options();
    if (!options.yapp) {
        session.send(kNoYapp);
        return CommandOutcome::Continue;
    }
    if (!sent(session.send("\rReady to receive file\r"))) return CommandOutcome::Continue;
    const std::uint64_t free = free_bytes(folder);
    // The room offered to YAPP keeps the reserve free: 10 MB free with a 2 MB reserve gives 8 MB,
    // and free space at or under the reserve gives 0.
    const std::uint64_t room = free > options.upload_reserve ? free - options.upload_reserve : 0;
    const YappOutcome outcome =
        options.yapp(session, YappJob{upload.fd(), what.name, false, 0, room});
    const char* name = what.name.c_str();
    if (outcome.result == 2) {
        upload.abandon();
        session.log(format("Timed out on YAPP upload of %s\r\n", name));
        return CommandOutcome::LogOff;
    }
    struct stat info {};
    // After a successful transfer the size comes from the file itself; if it cannot be read, the
    // upload is abandoned.
    if (outcome.result == 1 && ::fstat(upload.fd(), &info) != 0) {
        upload.abandon();
        session.send(format(kCannotAccess, name));
        return CommandOutcome::Continue;
    }
    // A failed transfer or a failed commit abandons the file and aborts.
    if (outcome.result != 1 || !upload.commit()) {
        upload.abandon();
        session.log(format("Abort on YAPP upload of %s\r\n", name));
        session.send(kAborted);
        return CommandOutcome::Continue;
    }
    const auto bytes = static_cast<std::uint64_t>(info.st_size);
    session.log(format("YAPP upload of %s, %llu bytes OK\r\n", name,
                       static_cast<unsigned long long>(bytes)));
    count_upload(session, bytes);
    return CommandOutcome::Continue;
}

CommandOutcome upload(Session& session, const std::string& line) {
    const char kind = line.size() > 1 ? line[1] : '\0';
    if (kind != 'A' && kind != 'Y') {
        session.send("\r\rUse UA for ASCII or UY for YAPP !!\r");
        return CommandOutcome::Continue;
    }
    session.set_state(SessionState::Uploading);
    const std::optional<Target> what = target(session, std::string_view(line).substr(2), true);
    if (!what) return CommandOutcome::Continue;
    if (kind == 'Y' && session.local()) {
        session.send(kNotLocally);
        return CommandOutcome::Continue;
    }
    const std::string folder = area_folder(home_of(session), *what->area);
    bool exists = false;
    // When begin fails, exists picks between the already-exists and cannot-create answers.
    std::optional<AreaUpload> upload =
        AreaUpload::begin(folder, what->name, file_area_options().upload_reserve, &exists);
    if (!upload) {
        session.send(format(exists ? kExists : kCannotCreate, what->name.c_str()));
        return CommandOutcome::Continue;
    }
    // Refused before any text is taken when the folder is already past its reserve.
    if (upload->over_reserve()) {
        session.send(kDiskFull);
        return CommandOutcome::Continue;
    }
    return kind == 'A' ? ascii_upload(session, *what, *upload)
                       : yapp_upload(session, *what, *upload, folder);
}

// ---- F ----

std::optional<std::uint32_t> message_number(std::string_view word) {
    // Accepts 1 to 9 digits only, so the value always fits in 32 bits; "0" gives 0.
    if (word.empty() || word.size() > 9 ||
        !std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return static_cast<std::uint32_t>(std::strtoul(std::string(word).c_str(), nullptr, 10));
}

CommandOutcome convert(Session& session, const std::string& line) {
    // For a non-sysop session the line is handled as an ordinary command.
    if (!session.sysop_mode()) return session.default_command(line);
    session.set_state(SessionState::Converting);
    std::string_view args = std::string_view(line).substr(1);
    bool verbose = false;
    // The V flag may be glued on ("FV 12 ARC a.txt") or a separate word ("F V 12 ARC a.txt"); args
    // then starts at the number.
    if (!args.empty() && args.front() == 'V') {
        verbose = true;
        args.remove_prefix(1);
    } else {
        std::string_view probe = args;
        if (first_word(probe) == "V") {
            verbose = true;
            args = probe;
        }
    }
    const std::string number_text = first_word(args);
    const std::optional<std::uint32_t> number = message_number(number_text);
    if (number_text.empty() || !number) {
        session.send("\r\rYou forgot to tell me which message to convert !!\r");
        return CommandOutcome::Continue;
    }
    MessageStore& store = session.store();
    const std::optional<std::size_t> index = store.find(*number);
    if (!index || store.records()[*index].killed()) {
        session.send(format("\r\rMessage %u not on system !!\r", *number));
        return CommandOutcome::Continue;
    }
    const IndexRecord record = store.records()[*index];
    const std::string area_name = first_word(args);
    if (area_name.empty()) {
        session.send(kNoArea);
        return CommandOutcome::Continue;
    }
    const FileArea* area = find_area(file_area_options().areas, area_name);
    if (area == nullptr) {
        session.send(format(kNotActive, area_name.c_str()));
        return CommandOutcome::Continue;
    }
    const std::string typed = first_word(args);
    if (typed.empty()) {
        session.send("\r\rYou forgot to tell me what to call it !!\r");
        return CommandOutcome::Continue;
    }
    const std::optional<std::string> name = caller_file_name(typed);
    if (!name) {
        session.send(format(kCannotCreate, typed.c_str()));
        return CommandOutcome::Continue;
    }
    const std::optional<std::vector<std::string>> lines = store.read_message_lines(*number);
    if (!lines) {
        session.send("\r\rNothing found in search\r");
        return CommandOutcome::Continue;
    }
    bool exists = false;
    std::optional<AreaUpload> file = AreaUpload::begin(area_folder(home_of(session), *area), *name,
                                                       file_area_options().upload_reserve, &exists);
    if (!file) {
        session.send(format(exists ? kExists : kCannotCreate, name->c_str()));
        return CommandOutcome::Continue;
    }
    const std::size_t routing = leading_routing_lines(*lines);
    std::string text = format("Msg     : %u\r\nTo      : %s\r\nFrom    : %s\r\n", record.number,
                              record.to.c_str(), record.from.c_str());
    if (!record.bid.empty()) text += format("MID     : %s\r\n", record.bid.c_str());
    text += format("Time    : %s\r\nSubject : %s\r\n", record.date.c_str(), record.subject.c_str());
    const std::vector<std::string> routing_lines(lines->begin(),
                                                 lines->begin() + static_cast<long>(routing));
    if (routing > 0) text += path_line(routing_lines) + "\r\n";
    text += "\r\n";
    for (std::size_t i = verbose ? 0 : routing; i < lines->size(); ++i)
        text += (*lines)[i] + "\r\n";
    // The whole text is one write followed by commit; either failure is answered as cannot create.
    if (file->write(text) != AreaUpload::Write::Ok || !file->commit()) {
        session.send(format(kCannotCreate, name->c_str()));
        return CommandOutcome::Continue;
    }
    session.log(format("Converted message %u to file %s\r\n", *number, name->c_str()));
    session.send("\r\rMessage converted ok\r");
    return CommandOutcome::Continue;
}

}  // namespace

void set_file_area_options(FileAreaOptions options) {
    options_store() = std::move(options);
}
const FileAreaOptions& file_area_options() {
    return options_store();
}

std::optional<CommandOutcome> run_file_area_command(Session& session, const std::string& line) {
    // No value means the line is not a file-area command and is left to the caller.
    if (line.empty()) return std::nullopt;
    switch (line[0]) {
        case 'W':
            return listing(session, std::string_view(line).substr(1));
        case 'D':
            return download(session, line);
        case 'U':
            return upload(session, line);
        case 'F':
            return convert(session, line);
        case '*': {
            // A non-sysop gets no answer at all.
            if (!session.sysop_mode()) return CommandOutcome::Continue;
            const std::string& typed = session.typed_line();
            const std::size_t star = typed.find('*');
            // The text after the first '*' of the typed line is used when there is one; otherwise
            // the line after its first character.
            return run_dos_command(
                session, star == std::string::npos ? line.substr(1) : typed.substr(star + 1));
        }
        default:
            return std::nullopt;
    }
}

}  // namespace korvax::pms
