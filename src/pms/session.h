// src/pms: one mailbox session, from the caller's logon to the logoff.
//
//   Mailbox mailbox{store, table, log, clock, config, hooks};   // shared by every session
//   serve_connection(mailbox, link, channel, remote, play_sound); // a mailbox channel's caller
//   run_session(mailbox, link, SessionKind::Node, 0, call, false); // from the node / keyboard
//
// The logon, in order: the system identifier (radio and node callers), the access lists and the
// user record, the connect filter (known users, not at the keyboard), the greeting, the name of
// a new user, the statistics, "You have mail waiting", the last caller and pms.day, the logon
// entry in pms.log. BBS partners (users with the BBS flag) skip everything from the filter to
// pms.day. Then the command loop: channel messages, the prompt, a line, the command hook. Then
// the logoff: drain, disconnect (radio), release the table entry.
//
// A line "[...]" read during the logon is a BBS system identifier: the session goes to the
// forwarding hook. The caller is registered (or marked) as a BBS only when the sysop set up
// forwarding with him (pms/forward/<CALL>.lst); for anyone else it is this session alone. At the
// prompt the same line goes to the forwarding hook as well; either way the session ends after it.
//
// Sysop mode is on for keyboard sessions and when the connect filter answers with its sysop
// code for a user with the sysop flag. The sysop flag is given at registration only to the
// configured Sysop callsign and to keyboard sessions; no caller over the air gets it by being
// first.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "pms/channel_table.h"
#include "pms/pms_log.h"
#include "pms/session_io.h"
#include "pms/store_records.h"

namespace korvax::pms {

class MessageStore;
class Session;

enum class SessionKind : std::uint8_t {
    Radio,  // a caller on a mailbox channel
    Local,  // the sysop at the keyboard
    Node,   // a caller handed over by the node (or the sysop chat); the node keeps the link
};

enum class FilterVerdict : std::uint8_t { Continue, Disconnect, Sysop };
enum class CommandOutcome : std::uint8_t { Continue, LogOff };
enum class ProgramOutcome : std::uint8_t { Ran, CallerGone, NotFound };

struct SessionConfig {
    std::string sysop;       // [PMS] Sysop
    std::string board_name;  // [PMS] BoardName
    std::string normal_prompt;
    std::string expert_prompt;
    std::string sysop_prompt;
    int num_pms = 0;  // [Ports] NumPMS: table entries 1 ... num_pms belong to the channels
};

struct SessionHooks {
    // The connect filter for a known caller who is not a BBS partner and not at the keyboard.
    // Empty: every caller goes on.
    std::function<FilterVerdict(Session&)> connect_filter;
    // A command line at the prompt, upper-cased, "CMD:" prefixes and leading blanks gone, never
    // empty. Empty: Session::default_command.
    std::function<CommandOutcome(Session&, const std::string& line)> command;
    // The partner's system identifier (as received, trimmed); fbb when the part after its last
    // "-" holds both B and F. The session ends when it returns. Empty: logged, then logoff.
    std::function<void(Session&, const std::string& identifier, bool fbb)> forwarding;
    // A line beginning with "/" (after blanks): a user program. Empty: NotFound.
    std::function<ProgramOutcome(Session&, const std::string& line)> user_program;
    // After every logoff: the new-mail indication, the repaint, the mailbox beacon text.
    std::function<void()> ended;
};

// What every session of the station shares.
struct Mailbox {
    MessageStore& store;
    ChannelTable& table;
    const PmsLog& log;
    const platform::Clock& clock;
    SessionConfig config;
    SessionHooks hooks;
};

struct LastRead {
    std::uint32_t number = 0;
    std::string from;
    std::string subject;
};

// The values a prompt template may name.
struct PromptFields {
    std::uint32_t active = 0;  // $A
    std::string callsign;      // $C
    std::string date;          // $D dd/mm/yy
    std::string home_bbs;      // $H
    std::uint32_t next = 0;    // $M
    std::string name;          // $N
    std::string time;          // $T hh:mm
    std::uint32_t users = 0;   // $U
};
// A carriage return, the template with its $ fields (any case) replaced, a carriage return.
// A "$" before any other character, or at the end, stays as it is.
std::string expand_prompt(std::string_view templ, const PromptFields& fields);

// The session callsign of a connected station: cut at the first blank and the first "-",
// upper-cased; empty when that is no plausible callsign.
std::string session_callsign(std::string_view remote);
// The configured sysop callsign compared with callers: upper-cased, trimmed, SSID removed.
std::string sysop_callsign(std::string_view configured);
// The caller's user record has the BBS flag: he is a forwarding partner.
bool is_bbs_partner(const MessageStore& store, std::string_view call);
// The sysop has set up forwarding with this station: pms/forward/<CALL>.lst is a regular file.
// Only such a partner gets the BBS flag from its system identifier.
bool is_forward_partner(const MessageStore& store, std::string_view call);
// The configured Sysop callsign, or a user with the sysop flag: no link may claim to be him.
bool stands_for_sysop(const MessageStore& store, std::string_view call);
// "[" ... "]": a BBS system identifier.
bool is_bbs_identifier(std::string_view line);
// The identifier's part after its last "-" holds both B and F.
bool identifier_offers_fbb(std::string_view identifier);
// Upper-cased, with leading blanks and "CMD:" prefixes (any number, in any mix) removed.
std::string command_text(std::string_view line);

class Session {
  public:
    static constexpr std::uint64_t kDrainMs = 300'000;
    static constexpr std::uint64_t kDisconnectMs = 300'000;

    // channel is the session's table entry, already taken for callsign.
    Session(Mailbox& mailbox, SessionLink& link, SessionKind kind, int channel,
            std::string callsign, bool partner);
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void run();

    // --- for the commands ---
    // 0 sent, 1 caller gone, 2 aborted.
    int send(std::string_view text) { return io_.send(text); }
    // 0 a line, 1 the caller is gone or was idle for 600 seconds.
    int read_line(std::string& line) { return io_.read_line(line); }
    SessionIo& io() { return io_; }
    Mailbox& mailbox() { return mailbox_; }
    MessageStore& store() { return mailbox_.store; }

    const std::string& callsign() const { return callsign_; }
    SessionKind kind() const { return kind_; }
    bool local() const { return kind_ == SessionKind::Local; }
    int channel() const { return channel_; }
    bool partner() const { return partner_; }
    bool sysop_mode() const { return sysop_mode_; }
    void set_sysop_mode(bool on) { sysop_mode_ = on; }

    // The caller's record; index and position are set once the caller is registered.
    const UserRecord& user() const { return user_; }
    UserRecord& user() { return user_; }
    std::optional<std::uint32_t> user_index() const { return user_index_; }
    std::optional<std::uint64_t> user_position() const;
    // Writes the caller's record back; false when the caller has no record (any more).
    bool save_user();
    // Reads the caller's record again (it may have been edited from another channel, or moved
    // by the removal of another user); false when it is gone.
    bool reload_user();

    LastRead& last_read() { return last_read_; }
    // The command line as the caller typed it (case kept), for commands whose arguments are
    // names that keep their case.
    const std::string& typed_line() const { return typed_line_; }
    // The remote file commands' current folder, relative to the station directory ("" is its
    // top); each session has its own.
    std::string& dos_folder() { return dos_folder_; }
    void set_state(SessionState state);
    // A pms.log entry under the session callsign; text ends with its own "\r\n".
    void log(std::string_view text) const;
    // The prompt of the session's mode, expanded.
    std::string prompt() const;

    // Until the command set is installed: B logs off, anything else is unrecognised.
    CommandOutcome default_command(const std::string& line);

  private:
    enum class Next : std::uint8_t { Commands, Forward, LogOff };

    Next logon();
    Next greet_new_user();
    Next greet_known_user();
    bool send_last_caller_and_notices();
    void count_logon();
    bool register_user(std::string name, std::uint8_t flags);
    void write_first_run_welcome();
    bool take_identifier(const std::string& line);
    void mark_as_bbs();
    void command_loop();
    void forward(const std::string& identifier);
    void logoff();
    std::string record_call() const;

    Mailbox& mailbox_;
    SessionLink& link_;
    SessionIo io_;
    SessionKind kind_;
    int channel_;
    std::string callsign_;
    bool partner_;
    bool sysop_mode_ = false;
    bool in_logon_ = false;
    UserRecord user_;
    std::optional<std::uint32_t> user_index_;
    LastRead last_read_;
    std::string typed_line_;
    std::string dos_folder_;
    std::optional<std::string> identifier_;  // a BBS identifier taken during the logon
};

// Runs one session on a table entry: a radio session on its channel's entry, the others on the
// first free entry after the mailbox channels. Without an entry the caller is told "Sorry, PMS
// Unavailable\r" and false is returned. An empty callsign is the sysop's at the keyboard only;
// from a link, a callsign that is not plausible is told so, logged and refused (false).
bool run_session(Mailbox& mailbox, SessionLink& link, SessionKind kind, int channel,
                 std::string_view callsign, bool partner);

// A mailbox channel's work for one connected caller (the link is connected). A remote address
// that is no plausible callsign gets one line, a pms.log entry and the disconnect. Otherwise plays
// "ConnectPMS", waits for the output to drain and drops the link's own texts, runs the session
// (as a BBS partner when the caller's record says so), drains and discards again, and plays
// "DisconnectPMS".
void serve_connection(Mailbox& mailbox, SessionLink& link, int channel, std::string_view remote,
                      const std::function<void(std::string_view sound)>& play_sound);

}  // namespace korvax::pms
