/*
 * Runs the mailbox commands typed by a caller. run_user_command builds one Runner for each line.
 * The Runner finds the UserCommands bound to the session's mailbox in a registry shared by the
 * whole program; without a binding it falls back to one shared default config and guard. run
 * dispatches on the line's first letter, and sometimes its second. Each handler sets the session
 * state, answers through the session, and returns a CommandOutcome. nullopt means the line is not
 * one of these commands. ChallengeGuard counts wrong sysop-challenge answers for each callsign,
 * and a lock stops further tries for a time.
 */
#include "pms/user_commands.h"
#include "pms/text.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "pms/access_lists.h"
#include "pms/channel_table.h"
#include "pms/durable_file.h"
#include "pms/message_store.h"
#include "pms/password.h"
#include "runtime/version.h"

namespace korvax::pms {

namespace {

constexpr std::size_t kUserCallMax = 7;
constexpr std::size_t kTopicMax = 8;
// Each limit is its field width less the NUL that put_text always keeps: 9 for a name, 30 for a
// home BBS, 40 for an address.
constexpr std::size_t kNameMax = kNameWidth - 1;
constexpr std::size_t kHomeBbsMax = kHomeBbsWidth - 1;
constexpr std::size_t kAddressMax = kToWidth - 1;

constexpr std::string_view kUnrecognised = "\r\rUnrecognised command '%s'\r";
constexpr std::string_view kEuUsage =
    "\r\rUse EU <call> N <name>, EU <call> C <new callsign>, EU <call> H <bbs> or EU <call> D "
    "!!\r";
constexpr std::string_view kEmUsage = "\r\rUse EM <message> U, R, F, N, A, K, P, <, > or T\r";
constexpr std::string_view kNothingFound = "\r\rNothing found in search\r";
constexpr std::string_view kNoHelp = "\r\rSorry - Help File Unavailable\r";
constexpr std::string_view kOnlyOneChannel = "\r\rPlease wait until no-one is using PMS !!\r";
constexpr std::string_view kCallTooLong = "\r\rCallsign too long !!\r";
constexpr std::string_view kBadCall = "\r\rA callsign is letters and digits only !!\r";
constexpr std::string_view kNoSecret =
    "\r\rNo station secret is configured ([PMS] Secret): sysop passwords are off !!\r";

// A fixed text with one %s filled in (the texts above hold exactly one).
std::string fill(std::string_view pattern, std::string_view value) {
    std::string out;
    const std::size_t at = pattern.find("%s");
    // With no %s, at is npos and substr takes the whole pattern, which then comes back unchanged.
    out.append(pattern.substr(0, at));
    if (at == std::string_view::npos) return out;
    out.append(value);
    out.append(pattern.substr(at + 2));
    return out;
}

// Splits off the first word of text (after blanks); text keeps the rest.
std::string_view next_word(std::string_view& text) {
    // Example: "  EN  Bob H GB7" gives "EN" and leaves text as "Bob H GB7".
    text = trimmed(text);
    std::size_t end = 0;
    while (end < text.size() && !blank(text[end])) ++end;
    const std::string_view word = text.substr(0, end);
    text = trimmed(text.substr(end));
    return word;
}

bool letters_and_digits(std::string_view text) {
    // Only upper-case ASCII letters and digits pass: "G4ABC" does, "g4abc" and "G4-AB" do not.
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

// The first character kept, the rest in lower case, at most 9.
std::string user_name(std::string_view word) {
    // Example: "BOBBY" gives "Bobby", and "alexandria" gives "alexandri" (cut to 9 characters,
    // first letter kept as typed).
    std::string name(word.substr(0, kNameMax));
    for (std::size_t i = 1; i < name.size(); ++i)
        name[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
    return name;
}

// A number as a C reader of numbers takes it: leading digits after blanks; nothing (or more than
// fits 31 bits) reads as 0.
std::uint32_t number_of(std::string_view word) {
    word = trimmed(word);
    std::uint32_t value = 0;
    // from_chars takes no sign and stops at the first non-digit, so "12x" reads 12; "-3", "x" and
    // anything too big for 32 bits report an error and read 0, as does anything above 0x7FFFFFFF.
    const auto result = std::from_chars(word.data(), word.data() + word.size(), value);
    if (result.ec != std::errc() || value > 0x7FFFFFFFu) return 0;
    return value;
}

// "Dec 13 08:10:36 2026": the calendar form without its weekday.
std::string calendar_without_weekday(std::uint32_t when) {
    const auto seconds = static_cast<std::time_t>(when);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[64];
    // %e pads a one-digit day with a blank, which keeps the column width fixed.
    std::strftime(text, sizeof text, "%b %e %H:%M:%S %Y", &local);
    return text;
}

std::string up_to(std::string_view text, char stop) {
    // Without stop, the whole text comes back: "GB7XYZ.#23.GBR" gives "GB7XYZ", and "GB7XYZ" stays
    // as it is.
    return std::string(text.substr(0, text.find(stop)));
}

bool sent(int result) {
    return result == SessionIo::kSent;
}

struct Registry {
    // Holds one binding per Mailbox address; UserCommands adds itself when built and removes
    // itself when destroyed.
    std::map<const Mailbox*, UserCommands*> bound;
};

Registry& registry() {
    // A function-local static, so the registry exists before the first UserCommands registers,
    // whatever the order of static construction.
    static Registry instance;
    return instance;
}

// What a mailbox without a binding runs with.
struct Unbound {
    UserCommandConfig config;
    ChallengeGuard guard;
};

class Runner {
  public:
    Runner(Session& session, const std::string& line) : s_(session), line_(line) {
        auto& bound = registry().bound;
        if (auto it = bound.find(&session.mailbox()); it != bound.end()) {
            config_ = &it->second->config();
            guard_ = &it->second->guard();
        } else {
            // One default shared by every unbound mailbox: its config has no callbacks and no
            // secret, so those commands refuse or do nothing.
            static Unbound unbound;
            config_ = &unbound.config;
            guard_ = &unbound.guard;
        }
    }

    std::optional<CommandOutcome> run();

  private:
    CommandOutcome help_topic();
    CommandOutcome help_file(const std::vector<std::string>& paths);
    CommandOutcome log_off();
    CommandOutcome chat();
    CommandOutcome users();
    CommandOutcome stats();
    CommandOutcome edit();
    CommandOutcome edit_name();
    CommandOutcome edit_home();
    CommandOutcome edit_colour();
    CommandOutcome edit_user();
    CommandOutcome edit_message();
    CommandOutcome editor_reply();
    CommandOutcome heard();
    CommandOutcome version();
    CommandOutcome expert();
    CommandOutcome paging();
    CommandOutcome tidy();
    CommandOutcome challenge();

    // The send result is ignored here; a gone caller is seen later through the session.
    void answer(std::string_view text) { s_.send(text); }
    // Writes the caller's record back; a write that failed is answered, never taken for done,
    // and the session goes on with the record as it was.
    bool saved(const UserRecord& before) {
        // On a failed write the in-memory record is put back as it was before the edit, so the
        // session never shows a change that is not on disk.
        if (s_.save_user()) return true;
        s_.user() = before;
        answer(fill("\r\rError Accessing - %s\r", "pms.usr"));
        return false;
    }
    void unrecognised() { answer(fill(kUnrecognised, line_)); }
    MessageStore& store() { return s_.store(); }
    std::string sysop() const { return sysop_callsign(s_.mailbox().config.sysop); }
    std::uint32_t now_seconds() const {
        // Example: with bst_hours 1, a wall time of 12:00 is stored as 11:00, the same convention
        // as UserRecord::lastcall.
        const auto now = s_.mailbox().clock.wall_time() -
                         static_cast<std::time_t>(s_.store().config().bst_hours) * 3600;
        return static_cast<std::uint32_t>(now);
    }
    bool user_password_file(const std::string& call, std::string& path);

    Session& s_;
    // A reference: the line must outlive the Runner, which run_user_command ensures by using the
    // Runner only within its own call.
    const std::string& line_;
    const UserCommandConfig* config_ = nullptr;
    ChallengeGuard* guard_ = nullptr;
};

std::optional<CommandOutcome> Runner::run() {
    if (line_.empty()) return std::nullopt;
    // A one-letter line has '\0' as its second character, so it matches none of the two-letter
    // cases.
    const char second = line_.size() > 1 ? line_[1] : '\0';
    switch (line_[0]) {
        case '?':
            return help_topic();
        case '@':
            return challenge();
        case 'B':
            return log_off();
        case 'C':
            // CM goes back to the caller as not handled; any other line starting with C pages the
            // sysop.
            if (second == 'M') return std::nullopt;
            return chat();
        case 'D':
            if (second == 'U') return users();
            if (second == 'S') return stats();
            return std::nullopt;
        case 'E':
            return edit();
        case 'H':
            s_.set_state(SessionState::ReadingHelp);
            return help_file({store().pms_path("pms.hlp")});
        case 'J':
            return heard();
        case 'P':
            return paging();
        case 'T':
            return tidy();
        case 'V':
            // Only V alone, or V followed by blanks, is the version command; "VX" is left to other
            // handlers.
            if (!trimmed(std::string_view(line_).substr(1)).empty()) return std::nullopt;
            return version();
        case 'X':
            return expert();
        default:
            return std::nullopt;
    }
}

CommandOutcome Runner::help_topic() {
    s_.set_state(SessionState::ReadingHelp);
    // Example: "? EU" gives the topic "EU", so help/pms.EU is tried and then help/pms.eu.
    const std::string_view topic = trimmed(std::string_view(line_).substr(1));
    if (topic.empty()) {
        answer("\r\rPlease use ? <command>\r");
        return CommandOutcome::Continue;
    }
    // The topic becomes part of a file name: nothing but letters and digits may reach it.
    if (!valid_help_topic(topic)) {
        answer(kNoHelp);
        return CommandOutcome::Continue;
    }
    std::string lower(topic);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string upper_name = "help/pms.";
    upper_name += topic;
    std::string lower_name = "help/pms.";
    lower_name += lower;
    return help_file({store().pms_path(upper_name), store().pms_path(lower_name)});
}

CommandOutcome Runner::help_file(const std::vector<std::string>& paths) {
    // A name that cannot be checked (a symlink loop, an I/O error) counts as missing.
    std::error_code unknown;
    // The first path that is a regular file is sent; with the error_code overload, a failed check
    // returns false instead of throwing.
    for (const std::string& path : paths)
        if (std::filesystem::is_regular_file(path, unknown))
            return send_text_file(s_, path, kNoHelp);
    answer(kNoHelp);
    return CommandOutcome::Continue;
}

CommandOutcome Runner::log_off() {
    s_.set_state(SessionState::LoggingOff);
    return CommandOutcome::LogOff;
}

CommandOutcome Runner::chat() {
    // In local mode there is no remote caller to connect with the sysop.
    if (s_.local()) {
        answer("\r\rNot in local mode !!\r");
        return CommandOutcome::Continue;
    }
    s_.set_state(SessionState::Chatting);
    bool answered = false;
    // Both callbacks are optional: an empty sysop_available means the sysop is not available, and
    // an empty page_sysop means nobody answers.
    if (config_->sysop_available && config_->sysop_available()) {
        if (!sent(s_.send("\r\rPlease wait, paging Sysop ...\r"))) return CommandOutcome::Continue;
        answered = config_->page_sysop && config_->page_sysop(s_);
    }
    // Paging may wait a long time, so the link is checked before anything more is sent.
    if (s_.io().gone()) return CommandOutcome::LogOff;
    if (answered) {
        if (!sent(s_.send("Sysop answering your call ....\rPlease type Ctrl Z to return to the "
                          "PMS\r\r")))
            return CommandOutcome::Continue;
        if (config_->chat) config_->chat(s_);
        return s_.io().gone() ? CommandOutcome::LogOff : CommandOutcome::Continue;
    }
    if (!sent(s_.send("\r\rThe sysop is not available at the moment.\r")) ||
        !sent(s_.send("Would you like to leave the sysop a message ? [Y/N]\r")))
        return CommandOutcome::Continue;
    std::string reply;
    // No line means the link went down, the caller was idle too long, or the program is ending, so
    // the session logs off.
    if (s_.read_line(reply) != SessionIo::kLine) return CommandOutcome::LogOff;
    const std::string_view yes = trimmed(reply);
    if (yes.empty() || std::toupper(static_cast<unsigned char>(yes.front())) != 'Y')
        return CommandOutcome::Continue;
    std::string send_line = "SP ";
    send_line += sysop();
    const auto& command = s_.mailbox().hooks.command;
    // The offer is answered by running "SP <sysop>" through the mailbox's command hook when it has
    // one, otherwise through the default command, just as if the caller had typed it.
    return command ? command(s_, send_line) : s_.default_command(send_line);
}

CommandOutcome Runner::users() {
    s_.set_state(SessionState::Users);
    // Records hold callsigns without their SSID.
    std::string_view wanted = trimmed(std::string_view(line_).substr(2));
    // Example: "DU G4ABC-2" looks up "G4ABC"; without a '-' the whole word is kept.
    wanted = wanted.substr(0, wanted.find('-'));
    std::vector<UserRecord> all = store().users().read_all();
    if (!wanted.empty()) {
        // The match is exact and case-sensitive against the stored callsign.
        std::erase_if(all, [&](const UserRecord& u) { return u.call != wanted; });
        if (all.empty()) {
            answer(fill("\r\rUser %s not found !!\r", wanted));
            return CommandOutcome::Continue;
        }
    }
    std::string header =
        "\r\rCall    Name      HomeBBS Stat  Last Called          Downloaded  Uploaded  Calls\r";
    header += "======= ========= ======= ===== ==================== === ====== === ====== =====\r";
    if (!sent(s_.send(header))) return CommandOutcome::Continue;
    for (const UserRecord& u : all) {
        const auto flag = [&](std::uint8_t bit, char shown) {
            return (u.flags & bit) != 0 ? shown : ' ';
        };
        std::string text =
            format("%-7s %-9s %-7s %c%c%c%c%c %s", u.call.c_str(), u.name.c_str(),
                   up_to(u.homebbs, '.').c_str(), flag(kUserSysop, 'S'), flag(kUserExpert, 'X'),
                   flag(kUserBbs, 'B'), flag(kUserPaging, 'P'),
                   s_.sysop_mode() ? flag(kUserExcluded, 'E') : ' ',
                   calendar_without_weekday(u.lastcall).c_str());
        // Byte counts are shown in whole KiB, rounded down: 5000 uploaded bytes show as 4.
        text += format(" %3u %6u %3u %6u %5u\r", u.downfiles, u.downbytes / 1024, u.upfiles,
                       u.upbytes / 1024, u.calls);
        // A send that did not go out (caller gone or page aborted) ends the listing.
        if (!sent(s_.send(text))) break;
    }
    return CommandOutcome::Continue;
}

CommandOutcome Runner::stats() {
    s_.set_state(SessionState::Stats);
    const SystemCounters& counters = store().counters();
    if (!sent(s_.send(format("\r\r%u users, %u active messages, next message %u\r", counters.users,
                             counters.active, counters.last_number + 1))))
        return CommandOutcome::Continue;
    const ChannelTable& table = s_.mailbox().table;
    // Channels are numbered from 1 up to kMaxSessions inclusive; idle channels are skipped.
    for (int channel = 1; channel <= kMaxSessions; ++channel) {
        if (!table.busy(channel)) continue;
        const ChannelTable::Entry& e = table.entry(channel);
        const std::string words(state_words(e.state));
        const std::string text =
            e.name.empty()
                ? format("Channel %d, (%s) - %s\r", channel, e.callsign.c_str(), words.c_str())
                : format("Channel %d, %s (%s) - %s\r", channel, e.name.c_str(), e.callsign.c_str(),
                         words.c_str());
        if (!sent(s_.send(text))) break;
    }
    return CommandOutcome::Continue;
}

CommandOutcome Runner::edit() {
    s_.set_state(SessionState::Editing);
    // The second letter chooses the edit, so "EN Bob" runs edit_name.
    switch (line_.size() > 1 ? line_[1] : '\0') {
        case 'N':
            return edit_name();
        case 'H':
            return edit_home();
        case 'C':
            return edit_colour();
        case 'U':
            return edit_user();
        case 'M':
            return edit_message();
        case 'R':
            return editor_reply();
        default:
            answer("\r\rUse EN, EH or EA!!\r");
            return CommandOutcome::Continue;
    }
}

// "name [H bbs]" into a record.
bool take_name_and_home(std::string_view text, UserRecord& record) {
    // Example: "Bob H GB7XYZ" sets the name to "Bob" and the home BBS to "GB7XYZ"; H must stand
    // alone as an upper-case word. Without it the home BBS is left unchanged.
    const std::string_view name = next_word(text);
    if (name.empty()) return false;
    record.name = user_name(name);
    if (next_word(text) == "H") {
        const std::string_view home = next_word(text);
        if (!home.empty()) record.homebbs = std::string(home.substr(0, kHomeBbsMax));
    }
    return true;
}

CommandOutcome Runner::edit_name() {
    // The record is read again before the change, so the edit starts from the stored record, not
    // from the session's older copy.
    s_.reload_user();
    UserRecord& me = s_.user();
    const UserRecord before = me;
    if (!take_name_and_home(std::string_view(line_).substr(2), me)) {
        answer("\r\rYou forgot to tell me your name !!\r");
        return CommandOutcome::Continue;
    }
    if (!saved(before)) return CommandOutcome::Continue;
    // The channel table takes the new name only after the record is saved.
    s_.mailbox().table.set_name(s_.channel(), me.name);
    answer(fill("\rHi %s !!\r", me.name));
    return CommandOutcome::Continue;
}

CommandOutcome Runner::edit_home() {
    std::string_view rest = std::string_view(line_).substr(2);
    const std::string_view home = next_word(rest);
    if (home.empty()) {
        answer("\r\rYou forgot to tell me your home BBS !!\r");
        return CommandOutcome::Continue;
    }
    s_.reload_user();
    const UserRecord before = s_.user();
    // Only the first word is kept, cut to 30 characters.
    s_.user().homebbs = std::string(home.substr(0, kHomeBbsMax));
    if (!saved(before)) return CommandOutcome::Continue;
    answer(fill("\rThank you %s !!\r", s_.user().name));
    return CommandOutcome::Continue;
}

CommandOutcome Runner::edit_colour() {
    s_.reload_user();
    UserRecord& me = s_.user();
    const UserRecord before = me;
    // A toggle: each EC flips the colour bit, so a second EC undoes the first.
    me.flags ^= kUserColour;
    if (!saved(before)) return CommandOutcome::Continue;
    answer(format("\r\r%s %s colour !!\r", me.name.c_str(),
                  (me.flags & kUserColour) != 0 ? "wants" : "does not want"));
    return CommandOutcome::Continue;
}

bool Runner::user_password_file(const std::string& call, std::string& path) {
    std::string name = call;
    name += ".pwd";
    path = store().pms_path(name);
    // Dereferences the secret without checking it; edit_user refuses P before this point when no
    // secret is set.
    std::string contents = make_sysop_password(call, *config_->secret);
    contents += "\r\n";
    // Only the station's owner may read a password; a new file replaces the old in one step.
    std::string fresh = path;
    fresh += ".new";
    ::unlink(fresh.c_str());
    const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok =
        ::write(fd, contents.data(), contents.size()) == static_cast<ssize_t>(contents.size()) &&
        ::fsync(fd) == 0;
    // close runs even after a failed write, and its result counts toward ok.
    ok = ::close(fd) == 0 && ok;
    // The rename replaces the old password file in one step; on any failure the temporary file is
    // removed and path still names the target for the error text.
    if (!ok || ::rename(fresh.c_str(), path.c_str()) != 0) {
        ::unlink(fresh.c_str());
        return false;
    }
    // The directory is synced so that the rename itself is on disk.
    sync_directory(parent_directory(path));
    return true;
}

CommandOutcome Runner::edit_user() {
    if (!s_.sysop_mode()) {
        // Outside sysop mode, EU gets the same answer as any unknown command.
        unrecognised();
        return CommandOutcome::Continue;
    }
    std::string_view rest = std::string_view(line_).substr(2);
    const std::string call(next_word(rest));
    if (call.empty()) {
        answer("\r\rYou forgot to tell me who to edit !!\r");
        return CommandOutcome::Continue;
    }
    // Checked before valid_user_callsign (which also limits the length), so an over-long call gets
    // its own message.
    if (call.size() > kUserCallMax) {
        answer(kCallTooLong);
        return CommandOutcome::Continue;
    }
    if (!valid_user_callsign(call)) {
        answer(kBadCall);
        return CommandOutcome::Continue;
    }
    // The letter is checked before anything is created, so a mistyped command leaves no user.
    const char letter = rest.empty() ? '\0' : rest.front();
    if (rest.empty() || std::string_view("NHXGSBECPD").find(letter) == std::string_view::npos) {
        answer(kEuUsage);
        return CommandOutcome::Continue;
    }
    std::string_view text = trimmed(rest.substr(1));
    // A banned callsign is refused for every letter, D included, before any record is read or
    // created.
    if (screen_call(store().pms_path(""), call) == Screening::Banned) {
        answer(fill("\r\rUser %s is banned from system !!\r", call));
        return CommandOutcome::Continue;
    }
    const std::string sysop_call = sysop();
    UserFile& file = store().users();
    std::optional<std::uint32_t> index = file.find(call);

    if (letter == 'D') {
        if (!index) {
            answer(fill("\r\rUser %s not on system !!\r", call));
        } else if (call == sysop_call) {
            answer("\r\rYou cannot delete the Sysop !!\r");
        } else if (call == s_.user().call) {
            answer("\r\rYou cannot delete yourself !!\r");
        } else if (s_.mailbox().table.busy_count() != 1) {
            answer(kOnlyOneChannel);
        } else if (file.remove(*index)) {
            answer(fill("\r\rZapped user %s !!\r", call));
        } else {
            answer(fill("\r\rError Accessing - %s\r", file.path()));
        }
        // The records after the removed one have moved down: the caller's own is found again by
        // its callsign.
        s_.reload_user();
        return CommandOutcome::Continue;
    }

    // Refusals that need no record come before one is created.
    if (letter == 'S' && call == sysop_call) {
        answer("\r\rYou cannot change the Sysop !!\r");
        return CommandOutcome::Continue;
    }
    if (letter == 'E' && call == sysop_call) {
        answer("\r\rYou cannot exclude yourself !!\r");
        return CommandOutcome::Continue;
    }
    if (letter == 'P' && !config_->secret) {
        answer(kNoSecret);
        return CommandOutcome::Continue;
    }
    std::string new_call;
    if (letter == 'C') {
        std::string_view words = text;
        new_call = std::string(next_word(words));
        if (new_call.empty()) {
            answer("\r\rYou forgot to tell me your new callsign !!\r");
            return CommandOutcome::Continue;
        }
        if (new_call.size() > kUserCallMax) {
            answer(kCallTooLong);
            return CommandOutcome::Continue;
        }
        if (!valid_user_callsign(new_call)) {
            answer(kBadCall);
            return CommandOutcome::Continue;
        }
        // A second record under one callsign could never be found; the sysop's own record and
        // the caller's are what the mailbox finds them by.
        if (call == sysop_call) {
            answer("\r\rYou cannot change the Sysop !!\r");
            return CommandOutcome::Continue;
        }
        if (call == s_.user().call) {
            answer("\r\rYou cannot change yourself !!\r");
            return CommandOutcome::Continue;
        }
        // Renaming a call to itself is allowed; only a different existing call is refused.
        if (new_call != call && file.find(new_call)) {
            answer(fill("\r\rUser %s is already on system !!\r", new_call));
            return CommandOutcome::Continue;
        }
    }
    if ((letter == 'N' || letter == 'H') && text.empty()) {
        answer(letter == 'N' ? "\r\rYou forgot to tell me your name !!\r"
                             : "\r\rYou forgot to tell me your home BBS !!\r");
        return CommandOutcome::Continue;
    }

    UserRecord record;
    if (index) {
        record = file.read(*index).value_or(UserRecord{});
    } else {
        // An unknown call is added before the letter is applied, with its callsign as its name and
        // the current time as its last call: "EU G4XYZ X" creates G4XYZ as an expert.
        record.call = call;
        record.name = call;
        record.lastcall = now_seconds();
        index = file.add(record);
        if (!index) return CommandOutcome::Continue;
    }

    std::string reply;
    // Every flag letter toggles its bit, so the same command given twice restores the record; the
    // reply reports the new state.
    switch (letter) {
        case 'N':
            take_name_and_home(text, record);
            reply = fill("\rHi %s !!\r", record.name);
            break;
        case 'H': {
            std::string_view words = text;
            record.homebbs = std::string(next_word(words).substr(0, kHomeBbsMax));
            reply = fill("\rThank you %s !!\r", record.name);
            break;
        }
        case 'X':
            record.flags ^= kUserExpert;
            reply = format("\r\r%s is%s an expert !!\r", call.c_str(),
                           (record.flags & kUserExpert) != 0 ? "" : " not");
            break;
        case 'G':
            record.flags ^= kUserPaging;
            reply = format("\r\r%s does%s want paging !!\r", call.c_str(),
                           (record.flags & kUserPaging) != 0 ? "" : " not");
            break;
        case 'S':
            record.flags ^= kUserSysop;
            reply = format("\r\r%s is%s a SYSOP !!\r", call.c_str(),
                           (record.flags & kUserSysop) != 0 ? "" : " not");
            break;
        case 'B':
            record.flags ^= kUserBbs;
            reply = format("\r\r%s is%s a BBS !!\r", call.c_str(),
                           (record.flags & kUserBbs) != 0 ? "" : " not");
            break;
        case 'E':
            record.flags ^= kUserExcluded;
            reply = format("\r\r%s is%s excluded !!\r", call.c_str(),
                           (record.flags & kUserExcluded) != 0 ? "" : " not");
            break;
        case 'C':
            record.call = new_call;
            reply = fill("\rThank you %s !!\r", record.name);
            break;
        case 'P': {
            std::string path;
            // P writes a password file for the call instead of changing the record.
            reply = user_password_file(call, path) ? fill("\r\rPassword stored in %s\r", path)
                                                   : fill("\r\rError Accessing - %s\r", path);
            break;
        }
    }
    // For P the record is not written back; a failed update replaces the reply with the error
    // text.
    if (letter != 'P' && !file.update(*index, record))
        reply = fill("\r\rError Accessing - %s\r", file.path());
    // The edited user may be the caller, so the session's copy is read again.
    s_.reload_user();
    answer(reply);
    return CommandOutcome::Continue;
}

// "CALL" or "CALL @ BBS" with a callsign as EU takes it; the BBS part letters, digits and the
// punctuation of hierarchical addresses.
std::optional<std::string_view> address_fault(std::string_view address) {
    const std::size_t at = address.find('@');
    const std::string_view call = trimmed(address.substr(0, at));
    if (call.size() > kUserCallMax) return kCallTooLong;
    if (!valid_user_callsign(call)) return kBadCall;
    if (at != std::string_view::npos) {
        const std::string_view bbs = trimmed(address.substr(at + 1));
        const bool ok = !bbs.empty() && std::all_of(bbs.begin(), bbs.end(), [](char c) {
            return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '#' ||
                   c == '-' || c == '_';
        });
        if (!ok) return kBadCall;
    }
    return std::nullopt;
}

CommandOutcome Runner::edit_message() {
    if (!s_.sysop_mode()) {
        unrecognised();
        return CommandOutcome::Continue;
    }
    std::string_view rest = std::string_view(line_).substr(2);
    const std::string_view number_word = next_word(rest);
    if (number_word.empty()) {
        answer("\r\rYou forgot to give me a message number !!\r");
        return CommandOutcome::Continue;
    }
    const std::uint32_t number = number_of(number_word);
    const char letter = rest.empty() ? '\0' : rest.front();
    // The text starts right after the letter: "EM 12 T New subject" gives T and "New subject".
    const std::string_view text = rest.empty() ? rest : trimmed(rest.substr(1));
    if (rest.empty() || std::string_view("URFNAKP<>TS").find(letter) == std::string_view::npos) {
        answer(kEmUsage);
        return CommandOutcome::Continue;
    }

    if (letter == 'S') {
        // A number given out before, even one tidied away since, would give two messages one
        // number, one identifier and one archive file name.
        const std::uint64_t least = std::uint64_t{store().counters().last_number} + 1;
        if (number < least) {
            answer(format("\r\rIt must be at least %llu !!\r",
                          static_cast<unsigned long long>(least)));
            return CommandOutcome::Continue;
        }
        // Example: with last_number 500 the least allowed is 501; "EM 600 S" stores 599, so the
        // next message is 600. Number 0 is always below the bound, so number - 1 cannot wrap.
        if (store().set_last_number(number - 1))
            answer(format("\rEdited next message number to %u OK\r", number));
        else
            answer(format("\r\r%s\r", store().failure_text().c_str()));
        return CommandOutcome::Continue;
    }

    // 0 covers both an explicit 0 and a number that did not read.
    if (number == 0 || number > store().counters().last_number) {
        answer(format("\r\rMessage %u not on system !!\r", number));
        return CommandOutcome::Continue;
    }
    const auto index = store().find(number);
    // A number within range that the index no longer holds gets kNothingFound.
    if (!index) {
        answer(kNothingFound);
        return CommandOutcome::Continue;
    }
    // The change is made on a copy and goes to the store in one update.
    IndexRecord record = store().records()[*index];
    switch (letter) {
        case 'U':
            record.flags &= ~kFlagRead;
            break;
        case 'R':
            record.flags |= kFlagRead;
            break;
        case 'F':
            record.flags |= kFlagForwarded;
            break;
        case 'N':
            record.flags &= ~kFlagForwarded;
            break;
        case 'A':
            record.flags &= ~kFlagKilled;
            break;
        case 'K':
            record.flags |= kFlagKilled;
            break;
        case 'P':
            record.flags ^= kFlagPrivate;
            break;
        case '<':
        case '>':
            if (text.empty()) {
                answer(kEmUsage);
                return CommandOutcome::Continue;
            }
            if (auto fault = address_fault(text)) {
                answer(*fault);
                return CommandOutcome::Continue;
            }
            (letter == '<' ? record.from : record.to) = std::string(text.substr(0, kAddressMax));
            break;
        case 'T':
            if (text.empty()) {
                answer(kEmUsage);
                return CommandOutcome::Continue;
            }
            record.subject = std::string(text.substr(0, kSubjectWidth - 1));
            break;
    }
    if (store().update(record)) answer(format("\rMessage %u edited OK\r", number));
    return CommandOutcome::Continue;
}

CommandOutcome Runner::editor_reply() {
    if (!s_.local()) {
        answer("\r\rOnly in local mode !!\r");
        return CommandOutcome::Continue;
    }
    const LastRead last = s_.last_read();
    if (last.number == 0) {
        answer("\r\rI don't know the last message you read !!\r");
        return CommandOutcome::Continue;
    }
    if (!config_->editor) {
        answer("\r\rNo editor here !!\r");
        return CommandOutcome::Continue;
    }
    std::vector<std::string> quotes;
    if (auto lines = store().read_message_lines(last.number)) {
        std::size_t at = 0;
        while (at < lines->size() && (*lines)[at].starts_with("R:")) ++at;
        for (; at < lines->size(); ++at) {
            std::string quote = "> ";
            quote += (*lines)[at];
            quotes.push_back(std::move(quote));
        }
    }
    // The editor callback returns the body lines, or nothing when the reply is abandoned.
    const auto body = config_->editor(s_, quotes);
    if (!body) return CommandOutcome::Continue;

    s_.set_state(SessionState::Sending);
    NewMessage message;
    message.to = last.from;
    message.from = s_.callsign();
    message.flags = kFlagPrivate;
    // "Re: " is added only once: "Hello" becomes "Re: Hello", while "Re: Hello" stays as it is.
    if (last.subject.starts_with("Re: ")) {
        message.subject = last.subject;
    } else {
        message.subject = "Re: ";
        message.subject += last.subject;
    }
    if (!sent(s_.send(format("\r\rSending %s to message %u (from %s)\r", "personal reply",
                             last.number, last.from.c_str()))))
        return CommandOutcome::Continue;
    std::size_t next = 0;
    // create_message calls the callback for each body line until it returns End; next walks the
    // editor's lines in order.
    const auto created = store().create_message(message, [&](std::string& line) {
        if (next >= body->size()) return BodyStatus::End;
        line = (*body)[next++];
        return BodyStatus::Line;
    });
    if (!created) {
        answer(format("\r\rMessage not saved: %s\r", store().failure_text().c_str()));
        return CommandOutcome::Continue;
    }
    answer(format("\rMessage %u saved\r", created->number));
    s_.log(format("Sent message %u\r\n", created->number));
    return CommandOutcome::Continue;
}

CommandOutcome Runner::heard() {
    s_.set_state(SessionState::Jheard);
    const std::tm now = store().now();
    if (!sent(s_.send(format("\rKORVAX-PMS V %s MHlist at %02d:%02d:%02d %02d/%02d/%02d\r\r",
                             kVersionText, now.tm_hour, now.tm_min, now.tm_sec, now.tm_mday,
                             now.tm_mon + 1, (now.tm_year + 1900) % 100))))
        return CommandOutcome::Continue;
    // Without a heard callback only the header is sent.
    if (!config_->heard) return CommandOutcome::Continue;
    for (const HeardEntry& entry : config_->heard()) {
        if (entry.call.empty()) continue;
        if (!sent(s_.send(
                format("%d %-9s %s\r", entry.port, entry.call.c_str(), entry.heard.c_str()))))
            break;
    }
    return CommandOutcome::Continue;
}

CommandOutcome Runner::version() {
    s_.set_state(SessionState::Version);
    answer(format("\r\rKORVAX-PMS Ver %s %s\r", kVersionText, kVersionDate));
    return CommandOutcome::Continue;
}

CommandOutcome Runner::expert() {
    s_.set_state(SessionState::ExpertMode);
    s_.reload_user();
    UserRecord& me = s_.user();
    const UserRecord before = me;
    me.flags ^= kUserExpert;
    if (!saved(before)) return CommandOutcome::Continue;
    answer(format("\r\rYou are now %s user %s !!\r",
                  (me.flags & kUserExpert) != 0 ? "an expert" : "a normal", me.name.c_str()));
    return CommandOutcome::Continue;
}

CommandOutcome Runner::paging() {
    s_.reload_user();
    UserRecord& me = s_.user();
    const UserRecord before = me;
    me.flags ^= kUserPaging;
    if (!saved(before)) return CommandOutcome::Continue;
    const bool on = (me.flags & kUserPaging) != 0;
    // Paging takes effect on this session's output at once, but only after the record is saved.
    s_.io().set_paging(on);
    answer(format("\r\rYou now %s paging !!\r", on ? "want" : "do not want"));
    return CommandOutcome::Continue;
}

CommandOutcome Runner::tidy() {
    // Outside sysop mode T is ignored without an answer.
    if (!s_.sysop_mode()) return CommandOutcome::Continue;
    s_.set_state(SessionState::Tidying);
    if (s_.mailbox().table.busy_count() != 1) {
        answer(kOnlyOneChannel);
        return CommandOutcome::Continue;
    }
    if (!sent(s_.send("\r\rPlease wait ... tidying message base\r")))
        return CommandOutcome::Continue;
    if (auto active = store().tidy(s_.callsign())) answer(active_messages_text(*active));
    return CommandOutcome::Continue;
}

CommandOutcome Runner::challenge() {
    // Ignored without an answer in local mode and for users whose record lacks the sysop bit.
    if (s_.local() || (s_.user().flags & kUserSysop) == 0) return CommandOutcome::Continue;
    s_.set_state(SessionState::SysopMode);
    if (!config_->secret) {
        answer(kNoSecret);
        return CommandOutcome::Continue;
    }
    const std::string call = s_.user().call;
    const platform::Clock& clock = s_.mailbox().clock;
    // While a call is locked, no challenge is sent, so no answer can be tried.
    if (guard_->locked(call, clock.now_ms())) {
        answer("\r\rToo many wrong answers - try again later !!\r");
        return CommandOutcome::Continue;
    }
    const std::string password = make_sysop_password(call, *config_->secret);
    // The generator is seeded from the wall time in seconds.
    PasswordRandom random(static_cast<std::uint32_t>(clock.wall_time()));
    const SysopChallenge positions =
        make_sysop_challenge([&random] { return static_cast<unsigned>(random.next()); });
    if (!sent(s_.send(sysop_challenge_text(positions)))) return CommandOutcome::Continue;
    std::string reply;
    if (s_.read_line(reply) != SessionIo::kLine) return CommandOutcome::LogOff;
    if (sysop_answer_accepted(positions, password, reply)) {
        // A right answer clears the call's wrong count and turns on sysop mode.
        guard_->right(call);
        s_.set_sysop_mode(true);
        return CommandOutcome::Continue;
    }
    s_.set_sysop_mode(false);
    s_.log("Sysop password incorrect\r\n");
    // wrong returns true when this answer locks the call, and only then is the lock logged.
    if (guard_->wrong(call, clock.now_ms()))
        s_.log("Sysop challenge locked for 10 minutes after 3 wrong answers\r\n");
    answer(kSysopPasswordIncorrect);
    return CommandOutcome::Continue;
}

}  // namespace

std::optional<std::int32_t> parse_station_secret(std::string_view text) {
    text = trimmed(text);
    if (text.empty()) return std::nullopt;
    std::int32_t value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole trimmed text must be a signed 32-bit decimal: "42" and "-7" are accepted; "42x",
    // "+5" and out-of-range values give nullopt.
    if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

bool valid_user_callsign(std::string_view call) {
    return !call.empty() && call.size() <= kUserCallMax && letters_and_digits(call);
}

bool valid_help_topic(std::string_view topic) {
    return !topic.empty() && topic.size() <= kTopicMax && letters_and_digits(topic);
}

bool ChallengeGuard::locked(const std::string& call, std::uint64_t now_ms) const {
    const auto it = calls_.find(call);
    // The lock runs for kLockMs from the last wrong answer; after that the flag stays set but no
    // longer blocks, until wrong() starts a new count.
    return it != calls_.end() && it->second.locked && now_ms - it->second.last_ms < kLockMs;
}

bool ChallengeGuard::wrong(const std::string& call, std::uint64_t now_ms) {
    // operator[] creates a zero count for a call seen for the first time.
    Count& count = calls_[call];
    // Wrong answers far apart, or after a lock has run out, start a new count.
    if (count.wrong > 0 && now_ms - count.last_ms >= kLockMs) count = Count{};
    ++count.wrong;
    count.last_ms = now_ms;
    // Returns true from the kMaxWrong-th wrong answer on, for as long as the count is not reset.
    if (count.wrong < kMaxWrong) return false;
    count.locked = true;
    return true;
}

UserCommands::UserCommands(Mailbox& mailbox, UserCommandConfig config)
    : mailbox_(mailbox), config_(std::move(config)) {
    // A later UserCommands for the same mailbox replaces this binding.
    registry().bound[&mailbox_] = this;
}

UserCommands::~UserCommands() {
    auto& bound = registry().bound;
    // Erased only if the binding is still this object, so destroying an older UserCommands leaves
    // a newer binding in place.
    if (auto it = bound.find(&mailbox_); it != bound.end() && it->second == this) bound.erase(it);
}

std::optional<CommandOutcome> run_user_command(Session& session, const std::string& line) {
    return Runner(session, line).run();
}

CommandOutcome send_text_file(Session& session, const std::string& path, std::string_view missing) {
    std::string text;
    if (!read_file(path, text)) {  // regular files only
        session.send(missing);
        return CommandOutcome::Continue;
    }
    // A text file ends at its first Ctrl-Z.
    text = text.substr(0, text.find('\x1a'));
    // 0 is SessionIo::kSent; any other result (caller gone or page aborted) stops the file.
    if (session.send("\r\r") != 0) return CommandOutcome::Continue;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        // Lines end at LF; CRs before it are stripped and a single CR is sent instead:
        // "A\r\nB\r\n" goes out as "A\r" and "B\r", with no empty line after the last LF.
        at = end + 1;
        while (!line.empty() && line.back() == '\r') line.pop_back();
        line += '\r';
        if (session.send(line) != 0) break;
    }
    return CommandOutcome::Continue;
}

}  // namespace korvax::pms
