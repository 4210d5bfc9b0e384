// src/pms: the mailbox's message store.
//
// The base lives in the "pms" folder below the station's home directory:
//   pms/pms.sys                three counters (users, last message number, active messages)
//   pms/pms.idx                one 206-byte IndexRecord per message, in creation order
//   pms/pms.usr                the users (UserFile, user_file.h)
//   pms/mail/msg%05u.txt       one message: CR LF lines, one Ctrl-Z after the last line end
//                              (numbers above 99999 simply get a sixth digit)
//   pms/mail/oldmail/CALL/     archive of killed messages, filled by tidy() when oldmail exists
//   pms/mail.in                messages handed in by the companion programs (import_mail())
// Byte layouts are in store_records.h.
//
// Using it
//   MessageStore store(config, clock, hooks);
//   if (!store.open()) ...           // hooks.fatal has been told "Error Accessing - <path>"
//   store.records()                  // the index in memory, oldest first; walk it backwards for
//                                    // newest-first listings. Index i sits at byte i * 206 of
//                                    // pms.idx (position_of(i)), the handle external programs get
//   store.find(number)               // index of a message's record
//   store.create_message(message, source)   // send, reply, forwarding reception, copy
//   store.kill(number, who) / store.zap(who) / store.tidy(who) / store.update(record)
//   store.import_mail_if_due(yield)  // the engine's every pass: imports every 540 ticks
//   store.has_unread_for(call), store.sysop_has_unread_mail(), store.mail_beacon_text(...)
//   store.users()                    // the user file
//
// Left to the caller (the session and the mailbox commands):
//   - answers to the user ("\r\rMessage base zapped !!\r", "\r\rPlease wait ... tidying message
//     base\r", active_messages_text() after a tidy, ...) and the rule that zap and tidy run only
//     while exactly one mailbox channel is in use;
//   - after import_mail(): the new-mail indication (sysop_has_unread_mail()), the repaint, and
//     the ports' mailbox beacon (mail_beacon_text()); the same after a session ends;
//   - copying a message (CM): create_message() with size = the original's size, no bid, no
//     hook, and the original's lines as the source (its first line dropped when routing lines
//     are on). It goes through a .tmp file like every other message;
//   - a message received compressed: size = the size of the received file;
//   - a body source whose link goes down returns BodyStatus::LinkLost: the message is kept,
//     killed, and its sender must not be told it was saved;
//   - reading: read_message_lines() gives every line, routing lines first (the leading lines
//     that begin "R:"); path_line() makes the "Path    : " line of them;
//   - "EM n S": set_last_number(); other EM edits: update() with the changed record;
//   - the log hook decides whether pms.log is written ([PMS] Log).
// There is no need to close and reopen the base after a session, an import or a forwarding
// run: write_counters() is enough. open() may be called again all the same; it rereads the
// files and leaves a message that is being composed alone.
//
// Every operation runs to its end without yielding, except create_message (its body source may
// yield, e.g. while the caller types) and import_mail (yields between messages through the
// callback it is given). The in-memory index is the store's own and is kept equal to the file at
// every step, so a listing of 10,000 messages never touches the disk; another task may create,
// kill, zap or tidy while a message is being composed: the composing message is found again by
// its number, never by a remembered position.
//
// Crash safety (a station killed at any instant comes back consistent):
//   - pms.sys is synced with the new last number before the message's record is appended, and
//     open() takes the larger of the counter, the highest number in the index and the highest
//     message file number, so a number is never given out twice; a number whose .txt or .tmp
//     file exists is skipped.
//   - A message is written to msgN.tmp, which is synced, renamed to msgN.txt (never over an
//     existing file) and the directory synced before create_message() reports success.
//   - open() cuts pms.idx and pms.usr back to whole records, recounts the active messages,
//     takes the user count from the size of pms.usr, finishes a message whose complete .tmp was
//     not yet renamed, stores a cut-off one killed, kills a live record without any file, and
//     removes .tmp files that belong to no record. Each repair is reported through
//     hooks.repaired.
//   - tidy() and removing a user write the new file, sync it and rename it over the old one.
//   - import_mail() first moves mail.in aside to mail.in.work and keeps a progress mark in
//     mail.in.pos (where the entry under way starts and the number it was given, synced before
//     its record can reach the disk), so a run cut short goes on where it stopped and never
//     imports a message twice.
//   Only files that changed are synced.
//
// Errors: open() reports a base file that cannot be opened or created, and a mail folder that
// cannot be listed, through hooks.fatal with "Error Accessing - <path>: <reason>" and changes
// nothing; the station passes korvax::fatal_error there. A record is marked killed for a missing
// message file only when that file is positively missing (ENOENT). Every other failure (a full
// disk, an I/O error, also during the repair at start-up) goes to hooks.error, the operation
// is given up and the call returns false / nullopt; the repair leaves what it cannot finish
// and says so through hooks.repaired. Files that come from outside (message files, mail.in) are
// opened without blocking and only when they are regular files.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/clock.h"
#include "pms/durable_file.h"
#include "pms/store_records.h"
#include "pms/user_file.h"

namespace korvax::pms {

// The configuration keys the store reads.
struct StoreConfig {
    std::string home;      // the station's directory, with its trailing "/"
    std::string sysop;     // [PMS] Sysop: the sysop's callsign, also the BBS callsign
    std::string fwd_text;  // [PMS] FwdText, in the routing line
    std::string my_bbs;    // [Calls] MyBBS: its first word is the home BBS when the sysop has none
    bool route = true;     // [PMS] Route: stamp a routing line on each new message
    int bst_hours = 0;     // [TNC] BST: hours taken off the clock for every date
    // [PMS] MaxMessageSize (kilobytes): a longer message text is refused, not stored.
    std::uint64_t max_message_bytes = kDefaultMaxMessageBytes;
    static constexpr std::uint64_t kDefaultMaxMessageBytes = 2048 * 1024;
};

struct StoreHooks {
    // "Error Accessing - <path>: <reason>" when the base cannot be opened at all. Must not
    // return in the station (korvax::fatal_error).
    std::function<void(const std::string& text)> fatal;
    // "Error Accessing - <path>: <reason>" for a read or write that failed while the station
    // runs (a full disk, an I/O error): the operation is given up, the base stays consistent
    // and the station goes on. For the activity log.
    std::function<void(const std::string& text)> error;
    // A line for the mailbox log (pms.log): who (session callsign) and the text with its "\r\n".
    std::function<void(std::string_view who, std::string_view text)> log;
    // A repair made by open(), one sentence, for the activity log.
    std::function<void(const std::string& text)> repaired;
    // A message just created by a user or by forwarding (not by import, not a copy, not one
    // stored killed): white pages, message filter, servers. position is the record's byte
    // offset in pms.idx.
    std::function<void(const IndexRecord& record, std::uint64_t position)> new_message;
};

// Where the body lines of a new message come from; each ends its text by its own rules.
enum class BodyRules {
    // A user's send or reply: "/ex" or "/EX" ends it (not stored); a line that begins with
    // Ctrl-Z ends it (not stored); a line holding a Ctrl-Z is stored with a blank in its place
    // and ends it.
    UserSend,
    // Plain forwarding reception: a line that begins with Ctrl-Z ends it; one holding a Ctrl-Z
    // is stored with a blank in its place and ends it; a line beginning "From :" is stored and
    // puts the text from its eighth character on into the record's from field.
    Forwarding,
    // mail.in: a line "/EX" ends it (not stored). A Ctrl-Z inside a line becomes a blank, so it
    // cannot end the stored file early.
    Import,
    // A message received compressed: each piece the source gives is stored byte for byte, line
    // ends and all; the source leaves out the final Ctrl-Z (the store adds it).
    Verbatim,
};

// What a body source gives for each call: a line (without its line end), the end of its input
// (the end of a file, or the link's end of text already seen), or the link lost midway.
enum class BodyStatus { Line, End, LinkLost };
using BodySource = std::function<BodyStatus(std::string& line)>;

struct NewMessage {
    std::string to;  // "CALL" or "CALL @ BBS"; fields longer than their width are cut
    std::string from;
    std::string subject;
    std::uint32_t flags = 0;         // kFlagPrivate for a personal message
    std::optional<std::string> bid;  // none: "%u_%s" with the number and the sysop callsign
    BodyRules rules = BodyRules::UserSend;
    bool run_new_message_hook = true;   // false for copies (and imports)
    std::optional<std::uint32_t> size;  // a copy carries the size of its original
};

struct CreatedMessage {
    std::uint32_t number = 0;
    std::uint64_t position = 0;  // byte offset of the record in pms.idx when created
    std::uint32_t size = 0;
    bool killed = false;  // the link was lost before the body ended: stored killed
};

// A command line of mail.in: "SP CALL < FROM" or "SB CALL < FROM".
struct ImportCommand {
    bool is_private = false;  // begins "SP"; anything else is a bulletin
    std::string to;
    std::string from;
};
ImportCommand parse_import_command(std::string_view line);

// "R:%02d%02d%02d/%02d%02d %u@%s%s %s KORVAX V%s": the station's routing line for a message.
// routing_suffix is "." and the station's home BBS, "" when it has none; an empty fwd_text
// leaves two blanks before "KORVAX".
std::string routing_line(const std::tm& when, std::uint32_t number, std::string_view sysop,
                         std::string_view routing_suffix, std::string_view fwd_text);
// "%02d%02d/%02d%02d": day, month / hour, minute.
std::string date_field(const std::tm& when);
// How many of a message's first lines are routing lines (they begin "R:"); the body follows.
std::size_t leading_routing_lines(const std::vector<std::string>& lines);
// "Path    : !" and, for each routing line, the BBS after its first "@" (a ":" right after it
// skipped) up to the first character that is not a letter or digit, then "!"; added while the
// line is under 240 characters.
std::string path_line(const std::vector<std::string>& routing_lines);
// "\rThere is 1 active message\r" or "\rThere are %d active messages\r".
std::string active_messages_text(std::uint32_t active);
// "msg%05u.txt" / "msg%05u.tmp".
std::string message_file_name(std::uint32_t number, bool temporary = false);
// The oldmail folder for a message's from field: cut at its first blank and first "@"; only
// A-Z, 0-9 and "-" are taken, anything else (or nothing) gives kOtherArchiveFolder.
std::string archive_folder_name(std::string_view from);
inline constexpr const char* kOtherArchiveFolder = "_OTHER";

class MessageStore {
  public:
    MessageStore(StoreConfig config, const platform::Clock& clock, StoreHooks hooks = {});
    ~MessageStore();
    MessageStore(const MessageStore&) = delete;
    MessageStore& operator=(const MessageStore&) = delete;

    // Opens the base, creating an empty one (folders included) when pms.sys is missing, and
    // repairs what a crash left behind. False after a fatal report.
    bool open();
    // Writes the counters (if changed) and closes the files.
    void close();
    bool is_open() const { return idx_.is_open(); }
    // Writes the counters if they changed since the last write.
    bool write_counters();

    const SystemCounters& counters() const { return counters_; }
    const StoreConfig& config() const { return config_; }
    std::string pms_path(std::string_view name) const;  // home + "pms/" + name
    std::string message_path(std::uint32_t number, bool temporary = false) const;

    // The index, oldest first; equal to pms.idx.
    const std::vector<IndexRecord>& records() const { return records_; }
    static std::uint64_t position_of(std::size_t index) {
        return static_cast<std::uint64_t>(index) * kIndexRecordSize;
    }
    // The index of the newest record with that number.
    std::optional<std::size_t> find(std::uint32_t number) const;

    // The message's text up to its first Ctrl-Z, split at CR LF (routing lines included);
    // nullopt when the file is missing.
    std::optional<std::vector<std::string>> read_message_lines(std::uint32_t number) const;

    // Makes a message: the number, its record, its file. The source is read until its rules
    // end the text, it ends, or the link is lost (the message is then stored killed).
    // nullopt when it could not be stored (failure_text() says why, for the caller): nothing of
    // it stays live, and the source has been read to its end all the same, so that what the
    // caller typed is not taken for commands.
    std::optional<CreatedMessage> create_message(const NewMessage& message,
                                                 const BodySource& source);
    // Why the last create_message() gave nullopt, one line without line ends, e.g.
    // "Error Accessing - msg00012.tmp" or "Message too long, over 2048K".
    const std::string& failure_text() const { return failure_text_; }

    // Sets the killed flag; false when there is no such live message. Logs
    // "Killed message %u\r\n" as who.
    bool kill(std::uint32_t number, std::string_view who);
    // Rewrites the record with record.number in place (flags, fields, size); the active count
    // follows a change of the killed flag. False when the number is not in the index.
    bool update(const IndexRecord& record);
    // Sets the last number given out (the next message gets one more). It never goes down: a
    // number given out once, even to a message tidied away since, was seen by partners and
    // names an archive file. False when last is below it, or pms.sys cannot be written.
    bool set_last_number(std::uint32_t last);

    // "K 0": empties the index and deletes every message file; numbering goes on.
    bool zap(std::string_view who);
    // Drops killed messages from the index (archiving them when pms/mail/oldmail exists) and
    // deletes their files. Gives the active count, or nullopt after a fatal report.
    std::optional<std::uint32_t> tidy(std::string_view who);

    // Imports pms/mail.in (and finishes a run that was cut short); yield_between is called after
    // each message. Gives the number of messages imported.
    std::size_t import_mail(const std::function<void()>& yield_between = {});
    // Appends one entry to pms/mail.in for the next import ("#", "SP to < from" or
    // "SB to < from", the subject, the lines, "/EX"), synced; e.g. the welcome message to the
    // sysop when the first user registers. A body line that the import would read as "/EX" (the
    // whole line, or a 255-character piece of a longer one) would end the entry early, so that
    // piece is written as a line "/EX " of its own. False when mail.in cannot be written.
    bool queue_for_import(bool is_private, std::string_view to, std::string_view from,
                          std::string_view subject, const std::vector<std::string>& lines);
    // For the engine's every pass: runs import_mail() when more than kImportIntervalTicks ticks
    // of the clock have passed since the last run (or since open()); otherwise does nothing.
    std::size_t import_mail_if_due(const std::function<void()>& yield_between = {});
    static constexpr std::uint32_t kImportIntervalTicks = 540;
    // Ticks of the clock until import_mail_if_due() will run the import (0: it is due now).
    std::uint32_t ticks_until_import() const;
    // Makes the import due at once, e.g. when a server has just handed in its answers: the
    // requester need not wait for the next regular run.
    void import_soon();

    // Unread, unkilled mail whose addressee (to field cut at "@") is call.
    bool has_unread_for(std::string_view call) const;
    bool sysop_has_unread_mail() const { return has_unread_for(config_.sysop); }
    // btext, "\r", "Mail For : ", the addressees of unread, unforwarded, unkilled mail not to
    // the sysop, each once with a blank after it, while the text stays under 165 characters;
    // "None" when none; "\r". Without third-party mail, only mail to "ALL" or from the sysop.
    std::string mail_beacon_text(std::string_view btext, bool third_party) const;

    UserFile& users() { return users_; }
    const UserFile& users() const { return users_; }
    // "." + the home BBS of the sysop's own record (the user with the Sysop callsign), else of
    // the first word of MyBBS; "" when neither names one. Read from pms.usr at each call, so an
    // edit of the sysop's record shows in the next routing line.
    std::string routing_suffix() const;

    // Local calendar time of now less the summer-time offset.
    std::tm now() const;

  private:
    bool fail(const std::string& path);
    bool fail(const std::string& path, int error);
    bool fault(const std::string& path);
    void abandon(std::uint32_t number, const std::string& tmp);
    bool list_message_files(std::set<std::uint32_t>& texts, std::set<std::uint32_t>& temps);
    void repaired(const std::string& text);
    void log(std::string_view who, std::string_view text);
    bool write_record(std::size_t index, bool sync = true);
    bool append_record(const IndexRecord& record, bool sync = true);
    void rebuild_number_map();
    std::optional<std::uint32_t> pick_number() const;
    bool repair_message_files(std::set<std::uint32_t> texts, std::set<std::uint32_t> temps);
    std::optional<CreatedMessage> create(const NewMessage& message, const BodySource& source,
                                         const std::function<bool(std::uint32_t)>& numbered);
    bool archive(const IndexRecord& record);

    StoreConfig config_;
    const platform::Clock& clock_;
    StoreHooks hooks_;
    DurableFile sys_;
    DurableFile idx_;
    UserFile users_;
    SystemCounters counters_;
    SystemCounters disk_counters_;
    bool counters_on_disk_ = false;
    std::vector<IndexRecord> records_;
    std::unordered_map<std::uint32_t, std::size_t> by_number_;
    std::set<std::uint32_t> composing_;
    bool importing_ = false;
    std::string failure_text_;
    std::uint32_t last_import_tick_ = 0;
};

}  // namespace korvax::pms
