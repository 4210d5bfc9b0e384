// src/pms: forwarding mail to and from partner mailboxes (BBSs).
//
// A partner is a station the sysop set up: a user with the BBS flag, or one with a forward list
// pms/forward/<CALL>.lst (one routing word a line). A message goes to a partner when its
// addressee or BBS begins with the partner's callsign, or when its addressee (or, for the plain
// protocol, its BBS) holds one of the words.
//
// Two sides, one module:
//   - calling side: a script on a terminal channel connects to the partner and runs the
//     operations below, each with the channel's link and its ForwardContext (which keeps the
//     collected list between statements):
//         collect(context, "GB7ABC,WW");
//         forward_plain(context, link, true);     // FORWARD BBS
//         reverse_forward(context, link);         // REVERSE
//   - answering side: a partner logs on and sends its system identifier; the session's
//     forwarding hook is answer_forwarding_partner(), which runs the plain mail transfer or
//     hands FBB partners to the FBB side.
//
// No mail is lost: a message is marked forwarded and killed only once the partner has taken it
// whole ("OK", the text, and the partner's next prompt) or said it has it already ("N..."/
// "GOT"); a run that breaks off leaves the message for the next run. A received message that
// breaks off midway is stored killed with its identifier cleared, so the partner's retry is
// taken; only messages stored whole reach the store's new-message hook.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pms/forward_io.h"
#include "pms/store_records.h"

namespace korvax::pms {

class MessageStore;
class PmsLog;
class Session;

// What one run of forwarding knows of its station and keeps between script statements.
struct ForwardContext {
    static constexpr std::size_t kCollectedCapacity = 250;

    explicit ForwardContext(MessageStore& base) : store(base) {}

    MessageStore& store;
    // Entries of the run go to pms.log under the partner's callsign; null: not logged.
    const PmsLog* log = nullptr;
    std::string partner;  // the partner's callsign without SSID
    // Text for the sysop's screen ("Input %d, output ..."); empty: not shown.
    std::function<void(std::string_view text)> console;
    bool verbose = false;  // the console's verbose setting: "Found message number %u\r"
    // True once the sysop has pressed Esc. Empty: never.
    std::function<bool()> escape;
    // Message numbers found by COLLECT, at most kCollectedCapacity; cleared after each run.
    std::vector<std::uint32_t> collected;
    // Message numbers already offered in this session: none is offered twice. The caller
    // clears it when a new connection starts.
    std::set<std::uint32_t> proposed;
    // After a calling-side run that sent or received mail: the new-mail indication and the
    // ports' mailbox beacon. Empty: nothing more.
    std::function<void()> base_changed;

    // A pms.log entry under the partner's callsign; text ends with its own "\r\n".
    void write_log(std::string_view text) const;
    // The hooks a ForwardIo of this run needs.
    ForwardIoHooks io_hooks() const;
};

struct ForwardResult {
    bool link_failed = false;  // a read failed: time-out, link lost, retries exceeded, Esc
    std::size_t sent = 0;      // messages marked forwarded and killed
    std::size_t received = 0;  // messages stored whole
};

// --- who gets what ---

// The routing words of pms/forward/<CALL>.lst, upper-cased and trimmed, empty lines skipped.
// nullopt when the callsign has characters a callsign never has, or the list is not a
// regular file.
std::optional<std::vector<std::string>> read_forward_list(const MessageStore& store,
                                                          std::string_view partner);
// The forward-list rule. plain: the BBS part may also hold a word (plain transfer).
bool goes_to_partner(const IndexRecord& record, std::string_view partner,
                     const std::vector<std::string>& words, bool plain);
// Live (not killed, read or forwarded) messages whose file exists and that go to the partner,
// oldest first.
std::vector<std::uint32_t> messages_for_partner(const MessageStore& store, std::string_view partner,
                                                const std::vector<std::string>& words, bool plain);
// A record carrying this identifier (compared without regard to case); killed ones count when
// include_killed.
bool has_bid(const MessageStore& store, std::string_view bid, bool include_killed);

// Marks a sent message forwarded and killed, after finding its record again by number; logs
// "Forwarded and killed message %u\r\n". False when the record is gone or was already killed
// (then nothing changes).
bool mark_forwarded(ForwardContext& context, std::uint32_t number);

// --- calling side (script statements) ---

// COLLECT words: the comma-separated words, upper-cased; walks the index from its start and
// collects every message that is neither killed, read nor forwarded and whose addressee call
// or BBS holds one of the words, up to kCollectedCapacity (the rest waits for the next run).
// Gives the number collected.
std::size_t collect(ForwardContext& context, std::string_view words);
// FORWARD [BBS]: the plain protocol for the collected messages.
ForwardResult forward_plain(ForwardContext& context, SessionLink& link, bool bbs_mode);
// REVERSE: asks the partner for its messages with "F>" until "*** DONE" or the link closes
// (FBB closes it when it has nothing more; link_failed then tells the script the link is gone).
ForwardResult reverse_forward(ForwardContext& context, SessionLink& link);

// --- both sides ---

enum class PlainReceive : std::uint8_t {
    Stored,   // stored whole, the new-message hook has run
    Refused,  // "N-BID" answered: the identifier is known (killed records count)
    Broken,   // the link failed midway: stored killed without its identifier, or not at all
    BadLine,  // not an "S" proposal with an addressee and a sender: "NO\r" answered
};
// Receives one plain message from its proposal line ("SP TO < FROM $BID").
PlainReceive receive_plain_message(ForwardContext& context, ForwardIo& io,
                                   std::string_view proposal);

// --- answering side ---

// Serves FBB partners (identifier with B and F); installed by the FBB forwarding module.
using FbbAnsweringSide = std::function<void(Session& session, ForwardContext& context,
                                            ForwardIo& io, const std::string& identifier)>;
// A ForwardContext for a session's partner: the session's store, log and callsign.
ForwardContext session_forward_context(Session& session);
// The session's forwarding hook. A caller who is no partner of this station is logged and
// not served; a plain partner gets the plain mail transfer; an FBB partner goes to fbb_side
// (empty: logged, not served).
void answer_forwarding_partner(Session& session, const std::string& identifier, bool fbb,
                               const FbbAnsweringSide& fbb_side);
// The plain mail transfer of the answering side: ">\r", then the partner's S lines, "F>" and
// "B". Ends on "B", a failed read, or the link's loss.
ForwardResult answer_plain(ForwardContext& context, SessionLink& link);

}  // namespace korvax::pms
