// src/pms: the mailbox commands about users, the station and the session itself:
//   ? topic, H          help files (pms/help/pms.TOPIC, pms/pms.hlp)
//   B                   log off
//   C                   page the sysop and chat (the console side comes through hooks)
//   DU [call], DS       the user list, the system statistics
//   EN, EH, EC          the caller's own name, home BBS and colour switch
//   EU call letter ...  edit any user (sysop mode)
//   EM number letter    edit a message's record, EM n S the next message number (sysop mode)
//   ER                  reply in the console's editor (the keyboard session only)
//   J                   the station heard list (through a hook: the monitor keeps it)
//   P, X                the paging and expert switches
//   T                   tidy the message base (sysop mode)
//   V                   the version (V with a number is a read and not handled here)
//   @                   the sysop challenge
//
// The station binds its configuration to the mailbox once:
//   UserCommands user_commands(mailbox, config);   // lives as long as the mailbox
// and the mailbox's command hook tries run_user_command() among the other command sets.
// A mailbox without a binding runs with an empty configuration: no secret (so @ is refused),
// an empty heard list, the sysop never available.
//
// The sysop challenge: three wrong answers from one callsign (in any sessions) lock @ for that
// callsign for ten minutes; each wrong answer and the lock go to pms.log.
//
// Callsigns given to EU and EM are letters and digits only, at most seven, so that a callsign
// can name the password file pms/CALL.pwd and never a path outside the pms folder.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pms/session.h"

namespace korvax::pms {

// One station heard, as the monitor shows it.
struct HeardEntry {
    int port = 0;
    std::string call;   // with its SSID
    std::string heard;  // the date and time text of the monitor's heard display
};

struct UserCommandConfig {
    // [PMS] Secret: the station's secret that every sysop password is derived from. Without it
    // no sysop password can be checked or handed out.
    std::optional<std::int32_t> secret;
    // The station heard list of all ports, newest first.
    std::function<std::vector<HeardEntry>()> heard;
    // The sysop's "available for chat" switch.
    std::function<bool()> sysop_available;
    // Shows "<name> would like a chat" on the console and calls the sysop for up to 30 seconds;
    // true when the sysop answered.
    std::function<bool(Session& session)> page_sysop;
    // The chat itself, until Ctrl-Z from either side or the link drops.
    std::function<void(Session& session)> chat;
    // The console's editor for ER: the quoted lines offered, the finished text back (nullopt:
    // the sysop gave up).
    std::function<std::optional<std::vector<std::string>>(Session& session,
                                                          const std::vector<std::string>& quotes)>
        editor;
};

// [PMS] Secret as written in korvax.ini: a decimal number (blanks around it allowed) that fits
// 32 bits; anything else, or nothing, is no secret.
std::optional<std::int32_t> parse_station_secret(std::string_view text);

// A callsign as EU and EM take it: A-Z and 0-9 only, 1 to 7 characters.
bool valid_user_callsign(std::string_view call);
// A help topic: A-Z and 0-9 only, 1 to 8 characters.
bool valid_help_topic(std::string_view topic);

// The @ lock: wrong answers per callsign, shared by every session of a mailbox.
class ChallengeGuard {
  public:
    static constexpr int kMaxWrong = 3;
    static constexpr std::uint64_t kLockMs = 10 * 60 * 1000;

    bool locked(const std::string& call, std::uint64_t now_ms) const;
    // Counts a wrong answer; true when it locks the callsign.
    bool wrong(const std::string& call, std::uint64_t now_ms);
    void right(const std::string& call) { calls_.erase(call); }

  private:
    struct Count {
        int wrong = 0;
        std::uint64_t last_ms = 0;  // the latest wrong answer, or the start of the lock
        bool locked = false;
    };
    std::map<std::string, Count> calls_;
};

// The binding of a configuration to a mailbox, for as long as it lives.
class UserCommands {
  public:
    UserCommands(Mailbox& mailbox, UserCommandConfig config);
    ~UserCommands();
    UserCommands(const UserCommands&) = delete;
    UserCommands& operator=(const UserCommands&) = delete;

    const UserCommandConfig& config() const { return config_; }
    ChallengeGuard& guard() { return guard_; }

  private:
    Mailbox& mailbox_;
    UserCommandConfig config_;
    ChallengeGuard guard_;
};

// nullopt when the line is not one of these commands.
std::optional<CommandOutcome> run_user_command(Session& session, const std::string& line);

// Sends a text file of the mailbox (CR LF, LF or CR lines, ending at its first Ctrl-Z) after
// two carriage returns, a line at a time, stopping when a send fails; `missing` when there is
// no such regular file.
CommandOutcome send_text_file(Session& session, const std::string& path, std::string_view missing);

}  // namespace korvax::pms
