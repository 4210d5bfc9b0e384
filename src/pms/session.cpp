/*
 * Runs one caller's mailbox session: screening, logon and greeting, then either the command loop
 * or mail forwarding, and finally logoff. run_session or serve_connection first checks the
 * callsign and takes a channel table entry, which Session::logoff releases. Session keeps the
 * caller's UserRecord and its index in the user file. It reloads the record before changing it,
 * because other sessions may change or move records. While logging on, a line filter watches for a
 * BBS identifier, so every greeting step checks identifier_ after each exchange. Commands,
 * forwarding, filters and user programs come from the mailbox hooks, with plain defaults where a
 * hook is unset.
 */
#include "pms/session.h"
#include "pms/text.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

#include "ax25/callsign.h"
#include "pms/access_lists.h"
#include "pms/message_store.h"
#include "runtime/version.h"

namespace korvax::pms {

namespace {

constexpr std::size_t kNameMax = kNameWidth - 1;
constexpr std::size_t kRecordCallMax = kCallWidth - 1;
// pms.day lines longer than this go out as several 99-character pieces, each ending in a carriage
// return.
constexpr std::size_t kDayLineMax = 99;
// Lines the mailbox writes itself fit an 80-column screen with the cursor after them.
constexpr std::size_t kStationLineMax = 79;
// A name shorter than this, after control characters are dropped, makes the name question repeat.
constexpr std::size_t kNameMin = 3;

// The 24-character calendar form, "Sun Dec 13 08:10:36 2026".
std::string calendar_time(std::uint32_t when) {
    const auto seconds = static_cast<std::time_t>(when);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[64];
    // %e pads a one-digit day with a space, which keeps the result at 24 characters; the time
    // shown is local time.
    std::strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &local);
    return text;
}

}  // namespace

// Example: "$c de $x>" with callsign G4ABC gives "\rG4ABC de $x>\r". The letter after '$' may be
// upper or lower case.
std::string expand_prompt(std::string_view templ, const PromptFields& fields) {
    std::string out = "\r";
    for (std::size_t i = 0; i < templ.size(); ++i) {
        const char c = templ[i];
        if (c != '$' || i + 1 >= templ.size()) {
            out += c;
            continue;
        }
        switch (std::toupper(static_cast<unsigned char>(templ[i + 1]))) {
            case 'A':
                out += std::to_string(fields.active);
                break;
            case 'C':
                out += fields.callsign;
                break;
            case 'D':
                out += fields.date;
                break;
            case 'H':
                out += fields.home_bbs;
                break;
            case 'M':
                out += std::to_string(fields.next);
                break;
            case 'N':
                out += fields.name;
                break;
            case 'T':
                out += fields.time;
                break;
            case 'U':
                out += std::to_string(fields.users);
                break;
            // An unknown letter copies the '$' and skips the ++i, so that letter is copied on the
            // next pass; a '$' at the very end is copied too.
            default:
                out += c;
                continue;
        }
        ++i;
    }
    out += '\r';
    return out;
}

std::string session_callsign(std::string_view remote) {
    return ax25::caller_callsign(remote).value_or(std::string());
}

std::string sysop_callsign(std::string_view configured) {
    configured = trimmed(configured);
    // Example: " g4abc-1 " becomes "G4ABC"; the SSID is dropped.
    return upper(configured.substr(0, configured.find('-')));
}

bool is_bbs_identifier(std::string_view line) {
    line = trimmed(line);
    return line.size() >= 2 && line.front() == '[' && line.back() == ']';
}

bool identifier_offers_fbb(std::string_view identifier) {
    // Only the text after the last dash is searched, for both a 'B' and an 'F' anywhere in it;
    // "[ABC-BF$]" qualifies.
    const std::size_t dash = identifier.rfind('-');
    if (dash == std::string_view::npos) return false;
    const std::string_view features = identifier.substr(dash + 1);
    return features.find('B') != std::string_view::npos &&
           features.find('F') != std::string_view::npos;
}

std::string command_text(std::string_view line) {
    const std::string text = upper(line);
    std::string_view rest(text);
    // Repeated "CMD:" prefixes, with blanks before each, are all stripped: "cmd: cmd:  l" becomes
    // "L". Trailing blanks stay.
    for (;;) {
        while (!rest.empty() && blank(rest.front())) rest.remove_prefix(1);
        if (!rest.starts_with("CMD:")) break;
        rest.remove_prefix(4);
    }
    return std::string(rest);
}

Session::Session(Mailbox& mailbox, SessionLink& link, SessionKind kind, int channel,
                 std::string callsign, bool partner)
    : mailbox_(mailbox),
      link_(link),
      io_(link),
      kind_(kind),
      channel_(channel),
      callsign_(std::move(callsign)),
      partner_(partner) {}

std::optional<std::uint64_t> Session::user_position() const {
    if (!user_index_) return std::nullopt;
    return UserFile::position(*user_index_);
}

std::string Session::record_call() const {
    // Cut to the user file's call width, so lookups and new records use the same key.
    return callsign_.substr(0, kRecordCallMax);
}

bool Session::save_user() {
    if (user_index_ && store().users().update(*user_index_, user_)) return true;
    // No index: the record could not be read back before this write.
    log(format("Error Accessing - %s: %s\r\n", store().users().path().c_str(),
               user_index_ ? std::strerror(errno) : "the caller's record was not found"));
    return false;
}

bool Session::reload_user() {
    if (!user_index_) return false;
    UserFile& users = store().users();
    // The stored index is trusted only while the record there still has this caller's call.
    if (auto record = users.read(*user_index_); record && record->call == user_.call) {
        user_ = std::move(*record);
        return true;
    }
    // Another user was removed and the records moved down, or this one was renamed or removed.
    if (auto index = users.find(user_.call)) {
        if (auto record = users.read(*index)) {
            user_index_ = index;
            user_ = std::move(*record);
            return true;
        }
    }
    // With no index left, later save_user calls fail and log instead of writing over another
    // caller's record.
    user_index_.reset();
    return false;
}

void Session::set_state(SessionState state) {
    mailbox_.table.set_state(channel_, state);
}

void Session::log(std::string_view text) const {
    mailbox_.log.write(callsign_, text);
}

std::string Session::prompt() const {
    // A forwarding partner gets only ">" and a return, with no template fields.
    if (partner_) return ">\r";
    const SessionConfig& config = mailbox_.config;
    const std::string& templ = sysop_mode_                        ? config.sysop_prompt
                               : (user_.flags & kUserExpert) != 0 ? config.expert_prompt
                                                                  : config.normal_prompt;
    const MessageStore& base = mailbox_.store;
    const std::tm now = base.now();
    PromptFields fields;
    fields.active = base.counters().active;
    fields.callsign = callsign_;
    // The date is dd/mm/yy and the time hh:mm, both taken from the store's clock.
    fields.date = format("%02d/%02d/%02d", now.tm_mday, now.tm_mon + 1, (now.tm_year + 1900) % 100);
    fields.home_bbs = user_.homebbs;
    fields.next = base.counters().last_number + 1;
    fields.name = user_.name;
    fields.time = format("%02d:%02d", now.tm_hour, now.tm_min);
    fields.users = base.counters().users;
    return expand_prompt(templ, fields);
}

CommandOutcome Session::default_command(const std::string& line) {
    // command_text has already uppercased the line, so "b" and "bye" both log off here.
    if (!line.empty() && line[0] == 'B') {
        set_state(SessionState::LoggingOff);
        return CommandOutcome::LogOff;
    }
    send(format("\r\rUnrecognised command '%s'\r", line.c_str()));
    return CommandOutcome::Continue;
}

void Session::run() {
    Next next = logon();
    if (next == Next::Commands) command_loop();
    if (next == Next::Forward && identifier_) forward(*identifier_);
    logoff();
}

bool Session::take_identifier(const std::string& line) {
    // The filter is installed only during logon. A bracketed line seen then is stored, and the
    // greeting steps notice it after their next send or read.
    if (!in_logon_ || !is_bbs_identifier(line)) return false;
    identifier_ = std::string(trimmed(line));
    return true;
}

Session::Next Session::logon() {
    last_read_ = {};
    sysop_mode_ = local();
    if (callsign_.empty() && local()) callsign_ = sysop_callsign(mailbox_.config.sysop);
    set_state(SessionState::LoggingOn);
    const SessionConfig& config = mailbox_.config;
    // Nothing of the logon is a listing to abort; an A typed early is the start of an answer.
    io_.set_typed_ahead_abort(false);

    // Only link callers see the identifier line; a kGone result means the caller is already gone.
    if (!local() && send(format("[KORVAX-%s-BFHM$]\r\r", kVersionText)) == SessionIo::kGone)
        return Next::LogOff;

    // The sysop at the keyboard is never locked out of his own mailbox.
    FoundUser found;
    if (!local()) {
        // Over a link the caller is screened by find_user; at the keyboard an existing record is
        // loaded directly, unscreened.
        found = find_user(mailbox_.store, record_call());
    } else if (auto index = store().users().find(record_call())) {
        if (auto record = store().users().read(*index)) {
            found.result = Screening::Known;
            found.index = index;
            found.record = std::move(*record);
        }
    }
    if (found.result == Screening::Banned || found.result == Screening::NotAllowed) {
        log("Illegal access attempt\r\n");
        send(format("Sorry %s, you cannot access %s\r", callsign_.c_str(),
                    config.board_name.c_str()));
        return Next::LogOff;
    }
    if (found.result == Screening::Known) {
        user_ = std::move(found.record);
        user_index_ = found.index;
        mailbox_.table.set_name(channel_, user_.name);
        // The excluded flag turns away link callers only, never the keyboard.
        if (!local() && (user_.flags & kUserExcluded) != 0) {
            log("Illegal access attempt\r\n");
            send(format("Sorry %s, you have been excluded from %s\r", user_.name.c_str(),
                        config.board_name.c_str()));
            return Next::LogOff;
        }
    }

    in_logon_ = true;
    io_.set_line_filter([this](const std::string& line) { return take_identifier(line); });
    Next next = Next::Commands;
    if (!partner_) {
        next = user_index_ ? greet_known_user() : greet_new_user();
    } else if (!user_index_ && !register_user(callsign_.substr(0, kNameMax), kUserBbs)) {
        next = Next::LogOff;
    }
    in_logon_ = false;
    io_.set_typed_ahead_abort(true);
    // Abort on typed-ahead input and the filter are restored before anything below can send a
    // listing.
    io_.set_line_filter(nullptr);

    if (identifier_ && next != Next::LogOff) {
        // An identifier seen during logon upgrades the record only for a known forward partner,
        // then sends the session to forwarding.
        mark_as_bbs();
        next = Next::Forward;
    }
    if (next == Next::LogOff || !user_index_) return Next::LogOff;
    // The logon is logged and counted only once a record exists, which the check above ensures.
    count_logon();
    return io_.gone() ? Next::LogOff : next;
}

Session::Next Session::greet_new_user() {
    const SessionConfig& config = mailbox_.config;
    if (send(format("\rWelcome %s to %s\r", callsign_.c_str(), config.board_name.c_str())) ==
        SessionIo::kGone)
        return Next::LogOff;
    std::string name;
    for (;;) {
        if (identifier_) break;
        if (io_.send_prompt("\rYou are a new user so please tell me your name >\r") ==
            SessionIo::kGone)
            return Next::LogOff;
        if (identifier_) break;
        std::string line;
        if (read_line(line) != SessionIo::kLine) {
            if (identifier_) break;
            return Next::LogOff;
        }
        name.clear();
        // Bytes below a space and DEL are dropped, and the blanks at each end are trimmed first.
        for (char c : trimmed(line)) {
            if (static_cast<unsigned char>(c) >= ' ' && c != '\x7f') name += c;
        }
        if (name.size() >= kNameMin) break;
    }
    if (identifier_) {
        // A BBS answered the name question with its identifier: it is registered under its
        // callsign and this session forwards. Only a partner the sysop set up for forwarding
        // keeps the BBS flag: anyone can send an identifier.
        const std::uint8_t flags =
            is_forward_partner(mailbox_.store, record_call()) ? kUserBbs : std::uint8_t{0};
        return register_user(callsign_.substr(0, kNameMax), flags) ? Next::Forward : Next::LogOff;
    }
    if (!register_user(name.substr(0, kNameMax), 0)) return Next::LogOff;
    if (send("\r") == SessionIo::kGone) return Next::LogOff;
    // A new user is no expert: he gets what every non-expert gets at logon.
    return send_last_caller_and_notices() ? Next::Commands : Next::LogOff;
}

bool Session::register_user(std::string name, std::uint8_t flags) {
    UserRecord record;
    record.call = record_call();
    record.name = std::move(name);
    record.flags = flags;
    // The keyboard user and the configured sysop callsign get the sysop flag when their record is
    // created.
    if (local() || record.call == sysop_callsign(mailbox_.config.sysop)) record.flags |= kUserSysop;
    auto index = store().users().add(record);
    if (!index) {
        log(format("Error Accessing - %s: %s\r\n", store().users().path().c_str(),
                   std::strerror(errno)));
        send("\r\rError Accessing - pms.usr\r");
        return false;
    }
    user_ = std::move(record);
    user_index_ = index;
    mailbox_.table.set_name(channel_, user_.name);
    // Index 0 means the user file was empty, so this caller is the first one and the sysop gets
    // the welcome message.
    if (*index == 0) write_first_run_welcome();
    return true;
}

void Session::write_first_run_welcome() {
    const std::string sysop = sysop_callsign(mailbox_.config.sysop);
    const std::string& board = mailbox_.config.board_name;
    std::string first_user = "Your mailbox ";
    first_user += board;
    first_user += " is open and has its first user: ";
    first_user += user_.call;
    first_user += " (";
    first_user += user_.name;
    first_user += ").";
    std::string sysop_line = "Only the Sysop callsign ";
    sysop_line += sysop;
    sysop_line += " gets the sysop flag; others gain sysop mode with @.";
    std::vector<std::string> lines;
    for (const std::string& paragraph :
         {first_user,
          std::string("Callers listed in pms/pms.bad are turned away; when pms/pms.ok exists, "
                      "only those listed in it are let in."),
          sysop_line}) {
        // Each paragraph is wrapped to 79 columns, and the lines are queued as one message from
        // the sysop to the sysop.
        for (std::string& line : word_wrapped(paragraph, kStationLineMax))
            lines.push_back(std::move(line));
    }
    std::string subject = "Welcome to ";
    subject += board;
    store().queue_for_import(true, sysop, sysop, subject, lines);
}

Session::Next Session::greet_known_user() {
    const SessionConfig& config = mailbox_.config;
    if (!local()) {
        if (mailbox_.hooks.connect_filter) {
            switch (mailbox_.hooks.connect_filter(*this)) {
                case FilterVerdict::Disconnect:
                    return Next::LogOff;
                case FilterVerdict::Sysop:
                    // The filter can grant sysop mode only to a record that already has the sysop
                    // flag.
                    if ((user_.flags & kUserSysop) != 0) sysop_mode_ = true;
                    break;
                case FilterVerdict::Continue:
                    break;
            }
            if (io_.gone()) return Next::LogOff;
        }
    }
    if (send(format("\rWelcome %s to %s\r", user_.name.c_str(), config.board_name.c_str())) ==
        SessionIo::kGone)
        return Next::LogOff;
    const bool expert = (user_.flags & kUserExpert) != 0;
    if (!expert) {
        std::string text = "\rYou last called ";
        text += calendar_time(user_.lastcall);
        text += " and have called ";
        // Example: calls 1 prints "once", calls 4 prints "4 times".
        text += user_.calls == 1 ? std::string("once") : format("%u times", user_.calls);
        text += " before\r";
        if (send(text) == SessionIo::kGone) return Next::LogOff;
    }
    // Paging follows the caller's record from here on.
    io_.set_paging((user_.flags & kUserPaging) != 0);
    if (identifier_) return Next::Forward;
    return send_last_caller_and_notices() ? Next::Commands : Next::LogOff;
}

bool Session::send_last_caller_and_notices() {
    const bool expert = (user_.flags & kUserExpert) != 0;
    const MessageStore& base = mailbox_.store;
    if (!expert) {
        // The byte totals are shown in whole kilobytes, rounded down: 5000 bytes prints as 4K.
        const std::string text = format("You have downloaded %4u file(s) in %6uK\r",
                                        user_.downfiles, user_.downbytes / 1024) +
                                 format("You have uploaded   %4u file(s) in %6uK\r", user_.upfiles,
                                        user_.upbytes / 1024);
        if (send(text) == SessionIo::kGone) return false;
        if (send(active_messages_text(base.counters().active)) == SessionIo::kGone) return false;
    }
    if (base.has_unread_for(record_call()) && send("You have mail waiting\r") == SessionIo::kGone)
        return false;
    // Experts and forwarding BBSs skip the last-caller line and the day file.
    if (expert || identifier_) return true;
    if (auto caller = mailbox_.log.last_caller()) {
        if (send(format("\rLast caller was %s on %s at %s\r", caller->who.c_str(),
                        caller->date.c_str(), caller->time.c_str())) == SessionIo::kGone)
            return false;
    }
    // Read whole and only when it is a regular file: a FIFO put there would hold the station.
    std::string text;
    if (!read_file(store().pms_path("pms.day"), text)) text.clear();
    std::istringstream day(text);
    std::string line;
    // Each line is stripped of its line-end characters and sent in pieces. A kGone result ends the
    // session, and any other result except kSent stops the day file but not the session.
    while (day && std::getline(day, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        std::size_t at = 0;
        int result = SessionIo::kSent;
        do {
            std::string piece = line.substr(at, kDayLineMax);
            at += kDayLineMax;
            piece += '\r';
            result = send(piece);
        } while (result == SessionIo::kSent && at < line.size());
        if (result == SessionIo::kGone) return false;
        if (result != SessionIo::kSent || identifier_) break;
    }
    return true;
}

void Session::count_logon() {
    // The logon is logged before the reload, so the entry is written even when the record can no
    // longer be found.
    log(format("Logon by %s (%s)\r\n", callsign_.c_str(), user_.name.c_str()));
    if (!reload_user()) return;
    ++user_.calls;
    // lastcall is stored as wall time minus bst_hours hours; with bst_hours 1 it is one hour
    // earlier.
    const auto now =
        mailbox_.clock.wall_time() - static_cast<std::time_t>(store().config().bst_hours) * 3600;
    user_.lastcall = static_cast<std::uint32_t>(now);
    save_user();
}

void Session::mark_as_bbs() {
    if (!user_index_ || (user_.flags & kUserBbs) != 0) return;
    // The flag is set only when a forward list file exists for the call, and the record is
    // reloaded first so that other fields changed meanwhile are kept.
    if (!is_forward_partner(mailbox_.store, record_call())) return;
    reload_user();
    user_.flags |= kUserBbs;
    save_user();
}

void Session::command_loop() {
    ChannelTable& table = mailbox_.table;
    for (;;) {
        // Each round delivers messages queued for this channel, reloads the record and writes the
        // counters before prompting.
        for (const std::string& text : table.take_messages(channel_)) {
            if (send(text) == SessionIo::kGone) return;
        }
        reload_user();
        store().write_counters();
        if (io_.send_prompt(prompt()) != SessionIo::kSent) return;
        set_state(SessionState::AtPrompt);
        std::string line;
        if (read_line(line) != SessionIo::kLine) return;

        const std::string_view content = trimmed(line);
        if (!content.empty() && content.front() == '/' && mailbox_.hooks.user_program) {
            set_state(SessionState::ExternalServer);
            const ProgramOutcome ran = mailbox_.hooks.user_program(*this, line);
            if (ran == ProgramOutcome::CallerGone || io_.gone()) return;
            // A program that reports it did not run lets the line fall through to normal handling.
            if (ran == ProgramOutcome::Ran) continue;
        }
        if (is_bbs_identifier(content)) {
            // An FBB identifier typed at the keyboard is refused; any other identifier starts
            // forwarding and ends the loop.
            if (identifier_offers_fbb(content) && local()) {
                send("\r\rNot in local mode !!\r");
                continue;
            }
            forward(std::string(content));
            return;
        }
        const std::string command = command_text(line);
        if (command.empty()) continue;
        // The raw line is kept for the command hook next to the cleaned command.
        typed_line_ = line;
        const CommandOutcome outcome = mailbox_.hooks.command
                                           ? mailbox_.hooks.command(*this, command)
                                           : default_command(command);
        if (outcome == CommandOutcome::LogOff || io_.gone()) return;
    }
}

void Session::forward(const std::string& identifier) {
    set_state(SessionState::MailTransfer);
    const bool fbb = identifier_offers_fbb(identifier);
    if (mailbox_.hooks.forwarding) {
        mailbox_.hooks.forwarding(*this, identifier, fbb);
        return;
    }
    // With no forwarding hook the partner is only logged.
    log(format("Forwarding partner %s not served (%s)\r\n", identifier.c_str(),
               fbb ? "FBB" : "plain"));
}

void Session::logoff() {
    set_state(SessionState::LoggingOff);
    log("Logged off\r\n");
    SessionLink& link = link_;
    switch (kind_) {
        case SessionKind::Radio:
            // A radio link gets time to drain its output before a disconnect is requested, and
            // then time to go down.
            SessionIo::wait_until([&] { return link.output_drained() || link.down(); }, kDrainMs);
            if (!link.down()) {
                link.request_disconnect();
                SessionIo::wait_until([&] { return link.down(); }, kDisconnectMs);
            }
            break;
        case SessionKind::Node:
            SessionIo::wait_until([&] { return link.output_drained() || !link.connected(); },
                                  kDrainMs);
            break;
        case SessionKind::Local:
            // The keyboard gets only a final carriage return.
            link.write("\r");
            break;
    }
    if (mailbox_.hooks.ended) mailbox_.hooks.ended();
    store().write_counters();
    // The channel entry taken by run_session is released last, after the hook and the counters.
    mailbox_.table.release(channel_);
}

bool run_session(Mailbox& mailbox, SessionLink& link, SessionKind kind, int channel,
                 std::string_view callsign, bool partner) {
    std::string call = std::string(callsign);
    // Only the keyboard stands for the sysop; whoever comes over a link is his callsign.
    if (kind == SessionKind::Local && call.empty()) {
        call = sysop_callsign(mailbox.config.sysop);
    } else if (!ax25::plausible_callsign(call)) {
        mailbox.log.write(ax25::shown_callsign(call), "Refused: not a callsign\r\n");
        if (link.connected()) link.write(ax25::kNotACallsign);
        return false;
    }
    std::optional<int> entry;
    if (kind == SessionKind::Radio) {
        // A radio session needs its own channel entry, while other kinds take any free one among
        // num_pms.
        if (mailbox.table.take(channel, call)) entry = channel;
    } else {
        entry = mailbox.table.take_free(mailbox.config.num_pms, call);
    }
    if (!entry) {
        if (link.connected()) link.write("Sorry, PMS Unavailable\r");
        return false;
    }
    Session session(mailbox, link, kind, *entry, std::move(call), partner);
    session.run();
    return true;
}

bool is_forward_partner(const MessageStore& store, std::string_view call) {
    // A call with an SSID never counts. Example: G4ABC is a partner when forward/G4ABC.lst exists.
    if (!ax25::plausible_callsign(call) || call.find('-') != std::string_view::npos) return false;
    std::error_code error;
    const auto status =
        std::filesystem::symlink_status(store.pms_path("forward/" + upper(call) + ".lst"), error);
    return !error && std::filesystem::is_regular_file(status);
}

bool stands_for_sysop(const MessageStore& store, std::string_view call) {
    // Matching is case-insensitive against the configured sysop, then falls back to the sysop flag
    // in the caller's record.
    if (upper(call) == sysop_callsign(store.config().sysop)) return true;
    if (auto index = store.users().find(upper(call).substr(0, kRecordCallMax)))
        if (auto record = store.users().read(*index)) return (record->flags & kUserSysop) != 0;
    return false;
}

bool is_bbs_partner(const MessageStore& store, std::string_view call) {
    if (auto index = store.users().find(call.substr(0, kRecordCallMax)))
        if (auto record = store.users().read(*index)) return (record->flags & kUserBbs) != 0;
    return false;
}

void serve_connection(Mailbox& mailbox, SessionLink& link, int channel, std::string_view remote,
                      const std::function<void(std::string_view sound)>& play_sound) {
    const std::optional<std::string> call = ax25::caller_callsign(remote);
    // A remote address with no usable callsign is told so, disconnected after its output drains,
    // and its input is thrown away.
    if (!call) {
        // No user can be made of it, and the sysop least of all.
        mailbox.log.write(ax25::shown_callsign(remote), "Refused: not a callsign\r\n");
        link.write(ax25::kNotACallsign);
        SessionIo::wait_until([&] { return link.output_drained() || link.down(); },
                              Session::kDrainMs);
        if (!link.down()) {
            link.request_disconnect();
            SessionIo::wait_until([&] { return link.down(); }, Session::kDisconnectMs);
        }
        link.discard_input();
        return;
    }
    if (play_sound) play_sound("ConnectPMS");
    SessionIo::wait_until([&] { return link.output_drained() || !link.connected(); },
                          Session::kDrainMs);
    // What waits now is the link's own connect text, not the caller's.
    link.discard_input();
    // Whether the caller is treated as a partner comes from the BBS flag in its user record.
    run_session(mailbox, link, SessionKind::Radio, channel, *call,
                is_bbs_partner(mailbox.store, *call));
    SessionIo::wait_until([&] { return link.output_drained() || link.down(); }, Session::kDrainMs);
    // Leftover input is thrown away once the session ends and the output has drained or the link
    // is down.
    link.discard_input();
    if (play_sound) play_sound("DisconnectPMS");
}

}  // namespace korvax::pms
