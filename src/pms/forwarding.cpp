/*
 * Moves mail between this station and partner mailboxes over the plain line protocol, and decides
 * which stored messages a partner gets. Routing reads the partner's forward list and matches each
 * live message's addressee and BBS against its callsign and words. collect and answer_plain build
 * lists of message numbers from the index, and the transfer loops then offer those messages one by
 * one through a ForwardIo made with the context's hooks. The context's proposed set keeps a
 * message from being offered twice in a session. A sent message is marked forwarded and killed
 * only after the partner has answered for it.
 */
#include "pms/forwarding.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "pms/forward_proposals.h"
#include "pms/message_store.h"
#include "pms/pms_log.h"
#include "pms/session.h"
#include "pms/text.h"

namespace korvax::pms {

namespace {

constexpr char kCtrlZ = '\x1A';

// Compares the line, upper-cased, with a prefix that must already be upper case; a line shorter
// than the prefix never matches.
bool starts_with_upper(std::string_view line, std::string_view prefix) {
    if (line.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(line[i])) != prefix[i]) return false;
    }
    return true;
}

// The part of a to field after its "@", trimmed; empty without one.
std::string bbs_part(std::string_view to) {
    const auto at = to.find('@');
    if (at == std::string_view::npos) return {};
    return std::string(trimmed(to.substr(at + 1)));
}

// The partner's callsign names the address itself, or its first part in a hierarchical one
// ("GB7XYZ.#23.GBR.EU"): a longer callsign that merely starts the same is someone else.
bool names_partner(std::string_view field, std::string_view partner) {
    // With partner "GB7XYZ", both "GB7XYZ" and "GB7XYZ.#23.GBR.EU" match, "GB7XYZA" fails because
    // its seventh character is no dot, and an empty partner matches nothing. Only the field is
    // upper-cased, so the partner must come in upper case.
    if (partner.empty() || !starts_with_upper(field, partner)) return false;
    return field.size() == partner.size() || field[partner.size()] == '.';
}

bool holds_word(std::string_view field, const std::vector<std::string>& words) {
    // A word matches anywhere inside the upper-cased field, not only as a whole word: "WW" is also
    // found in "WWW". Empty words are skipped so they cannot match every field.
    const std::string text = upper(field);
    for (const std::string& word : words) {
        if (!word.empty() && text.find(word) != std::string::npos) return true;
    }
    return false;
}

bool message_file_exists(const MessageStore& store, std::uint32_t number) {
    struct stat info {};
    // A path that exists but is no regular file, such as a directory, counts as missing, so its
    // message is never offered.
    return ::stat(store.message_path(number).c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool is_live(const IndexRecord& record) {
    // Read and forwarded messages drop out as well as killed ones. Received forwarded mail is
    // stored with the forwarded flag, so it is never offered onward from here.
    return !record.killed() && !record.read() && !record.forwarded();
}

// A body line that a partner's mailbox would take for the end of the text: sent with a blank
// in front, so the rest of the message still arrives. FBB ends a forwarded text at a line that
// begins "/ex" in any case even in forwarding mode, so this holds for both modes.
std::string escaped_body_line(const std::string& line) {
    // "/ex", "/EXIT" and "/Exx" all get the blank; a line that only holds "/ex" later on goes
    // unchanged.
    if (starts_with_upper(line, "/EX")) return " " + line;
    return line;
}

// The proposal of a stored message, or nothing when it has no addressee to give.
std::optional<std::string> plain_proposal_line(const IndexRecord& record) {
    PlainProposal proposal = plain_proposal_for(record);
    // An empty to field gives no proposal line, and callers then skip the message without marking
    // it.
    if (proposal.to.empty()) return std::nullopt;
    return format_plain_proposal(proposal);
}

// Sends the subject, every line of the message file and the end marker; false once the link
// is gone.
bool send_message_text(ForwardIo& io, const IndexRecord& record,
                       const std::vector<std::string>& lines, bool bbs_mode) {
    // The whole message is built into one string and handed to a single send, with the subject as
    // its first line.
    std::string text = record.subject;
    text += '\r';
    for (const std::string& line : lines) {
        text += escaped_body_line(line);
        text += '\r';
    }
    text += bbs_mode ? "\x1A\r" : "/ex\r";
    return io.send(text);
}

}  // namespace

void ForwardContext::write_log(std::string_view text) const {
    if (log != nullptr) log->write(partner, text);
}

ForwardIoHooks ForwardContext::io_hooks() const {
    ForwardIoHooks hooks;
    if (log != nullptr) {
        const PmsLog* target = log;
        std::string who = partner;
        // The lambda holds the log pointer and its own copy of the callsign, so the hook never
        // reads the context again after it is made.
        hooks.log = [target, who](std::string_view text) { target->write(who, text); };
    }
    hooks.escape = escape;
    return hooks;
}

std::optional<std::vector<std::string>> read_forward_list(const MessageStore& store,
                                                          std::string_view partner) {
    const std::string call = upper(partner);
    // A callsign that is_forward_partner turns down gives nullopt before any path is built from
    // it.
    if (!is_forward_partner(store, call)) return std::nullopt;
    // Opened without following a link that may have taken the file's place since the check.
    const std::string path = store.pms_path("forward/" + call + ".lst");
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // info starts zeroed, so when fstat fails its mode is no regular file and the check after
    // close gives nullopt.
    struct stat info {};
    std::string text;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        char chunk[4096];
        ssize_t got = 0;
        while ((got = ::read(fd, chunk, sizeof chunk)) > 0)
            text.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(fd);
    if (!S_ISREG(info.st_mode)) return std::nullopt;
    const auto stop = text.find(kCtrlZ);
    if (stop != std::string::npos) text.resize(stop);
    std::vector<std::string> words;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string word = upper(trimmed(std::string_view(text).substr(at, end - at)));
        while (!word.empty() && (word.back() == '\r' || blank(word.back()))) word.pop_back();
        if (!word.empty()) words.push_back(std::move(word));
        // at moves past the LF; after the last line, end is text.size(), so at passes the size and
        // the loop stops.
        at = end + 1;
    }
    return words;
}

bool goes_to_partner(const IndexRecord& record, std::string_view partner,
                     const std::vector<std::string>& words, bool plain) {
    const std::string to = addressee_call(record.to);
    const std::string bbs = bbs_part(record.to);
    const std::string call = upper(partner);
    if (names_partner(to, call) || names_partner(bbs, call)) return true;
    if (holds_word(to, words)) return true;
    // Words reach the BBS part only in plain mode. For example, with words {"EU"}, "G4ABC @
    // GB7XYZ.EU" goes to a non-plain partner only through the callsign rule.
    return plain && holds_word(bbs, words);
}

std::vector<std::uint32_t> messages_for_partner(const MessageStore& store, std::string_view partner,
                                                const std::vector<std::string>& words, bool plain) {
    std::vector<std::uint32_t> found;
    // Records are walked in index order; answer_plain takes from the back of the result, so it
    // offers the newest first.
    for (const IndexRecord& record : store.records()) {
        if (!is_live(record) || !goes_to_partner(record, partner, words, plain)) continue;
        if (!message_file_exists(store, record.number)) continue;
        found.push_back(record.number);
    }
    return found;
}

bool has_bid(const MessageStore& store, std::string_view bid, bool include_killed) {
    // An empty identifier never counts as known, so messages without one are always taken.
    if (bid.empty()) return false;
    const auto same = [](char a, char b) {
        return std::toupper(static_cast<unsigned char>(a)) ==
               std::toupper(static_cast<unsigned char>(b));
    };
    for (const IndexRecord& record : store.records()) {
        if (!include_killed && record.killed()) continue;
        // The four-iterator std::equal also compares lengths, so "1234_GB7" does not match
        // "1234_GB7KRV".
        if (std::equal(record.bid.begin(), record.bid.end(), bid.begin(), bid.end(), same))
            return true;
    }
    return false;
}

bool mark_forwarded(ForwardContext& context, std::uint32_t number) {
    const auto index = context.store.find(number);
    if (!index) return false;
    IndexRecord record = context.store.records()[*index];
    // The number is checked again on the copy, so only the record that really carries it is
    // changed.
    if (record.number != number || record.killed()) return false;
    // Both flags are set together; is_live rejects either one, so the message drops out of every
    // later lookup.
    record.flags |= kFlagForwarded | kFlagKilled;
    // When update fails, nothing is logged and false is given, so callers do not count the message
    // as sent.
    if (!context.store.update(record)) return false;
    context.write_log(format("Forwarded and killed message %u\r\n", number));
    return true;
}

std::size_t collect(ForwardContext& context, std::string_view words_text) {
    std::vector<std::string> words;
    std::string_view rest = words_text;
    // "GB7ABC, ww,,EU" gives GB7ABC, WW and EU: each piece is trimmed and upper-cased, and empty
    // pieces are dropped.
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        std::string word = upper(trimmed(rest.substr(0, comma)));
        if (!word.empty()) words.push_back(std::move(word));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (words.empty()) return 0;
    std::size_t added = 0;
    for (const IndexRecord& record : context.store.records()) {
        // The capacity is checked before each record, so once 250 numbers are held the remaining
        // matches wait for the next run.
        if (context.collected.size() >= ForwardContext::kCollectedCapacity) break;
        if (!is_live(record)) continue;
        // Unlike messages_for_partner, no callsign rule and no file check apply here;
        // forward_plain later skips a message whose lines cannot be read.
        if (!holds_word(addressee_call(record.to), words) &&
            !holds_word(bbs_part(record.to), words))
            continue;
        // A number already collected by an earlier COLLECT is neither added again nor counted in
        // added.
        if (std::find(context.collected.begin(), context.collected.end(), record.number) !=
            context.collected.end())
            continue;
        context.collected.push_back(record.number);
        ++added;
    }
    return added;
}

ForwardResult forward_plain(ForwardContext& context, SessionLink& link, bool bbs_mode) {
    ForwardResult result;
    ForwardIo io(link, context.io_hooks());
    if (bbs_mode) context.write_log("Starting forwarding\r\n");
    // The list is moved out and then cleared, because a moved-from vector's state is unspecified;
    // the next COLLECT then starts from an empty list.
    const std::vector<std::uint32_t> numbers = std::move(context.collected);
    context.collected.clear();
    for (const std::uint32_t number : numbers) {
        const auto index = context.store.find(number);
        if (!index) continue;
        const IndexRecord record = context.store.records()[*index];
        // A message killed since it was collected, or already offered in this session, is passed
        // over.
        if (record.killed() || context.proposed.count(number)) continue;
        const auto lines = context.store.read_message_lines(number);
        if (!lines) continue;
        const auto proposal = plain_proposal_line(record);
        if (!proposal) continue;
        // The message is recorded as offered before the partner answers, so a refused or broken
        // offer is not repeated in this session.
        context.proposed.insert(number);

        bool wanted = true;
        if (bbs_mode) {
            if (!io.send(*proposal)) {
                result.link_failed = true;
                break;
            }
            std::string answer;
            // Lines other than OK, GOT or N are read and ignored. A failed read leaves the loop
            // and is caught by the failure check below.
            for (;;) {
                if (io.read_protocol_line(answer) != ForwardRead::Ok) break;
                const std::string word = upper(trimmed(answer));
                if (word.starts_with("OK")) break;
                if (word.starts_with("GOT") || word.starts_with("N")) {
                    wanted = false;
                    break;
                }
            }
            if (io.failure() != ForwardRead::Ok) {
                result.link_failed = true;
                break;
            }
        } else {
            // Without BBS mode no answer is read back: only the type and the to field are sent,
            // the text follows at once, and wanted stays true.
            std::string command = record.is_private() ? "SP " : "SB ";
            command += record.to;
            command += '\r';
            if (!io.send(command)) {
                result.link_failed = true;
                break;
            }
        }
        if (wanted && !send_message_text(io, record, *lines, bbs_mode)) {
            result.link_failed = true;
            break;
        }
        // The message is marked before the prompt is read, so a link lost while waiting for the
        // prompt still leaves the refused message settled.
        if (!wanted) {
            // The partner has it already: nothing is lost by letting it go now.
            if (mark_forwarded(context, number)) ++result.sent;
        }
        // The partner's next prompt is its word that it has stored the whole text.
        if (io.read_until_prompt() != ForwardRead::Ok) {
            result.link_failed = true;
            break;
        }
        // A sent message is marked only after its prompt has arrived; a failed read above breaks
        // out first and leaves the message live for the next run.
        if (wanted && mark_forwarded(context, number)) ++result.sent;
    }
    if (bbs_mode) context.write_log("Finished forwarding\r\n");
    // Counters are written even when the run broke off, because messages may have been marked
    // before the failure.
    context.store.write_counters();
    if (result.sent != 0 && context.base_changed) context.base_changed();
    return result;
}

PlainReceive receive_plain_message(ForwardContext& context, ForwardIo& io,
                                   std::string_view proposal_line) {
    const auto proposal = parse_plain_proposal(trimmed(proposal_line));
    if (!proposal) {
        // Neither OK nor N: the partner keeps the message for a later run.
        io.send("*** Bad proposal\r");
        return PlainReceive::BadLine;
    }
    // Killed records count, so a message that was received and later forwarded onward is still
    // refused as known.
    if (!proposal->bid.empty() && has_bid(context.store, proposal->bid, true)) {
        io.send("N-BID\r");
        return PlainReceive::Refused;
    }
    // After "OK" the partner sends the subject, then the body lines, which create_message reads
    // through the callback below until the body ends or a read fails.
    if (!io.send("OK\r")) return PlainReceive::Broken;
    std::string subject;
    if (io.read_line(subject, ForwardIo::kLongLineMax) != ForwardRead::Ok)
        return PlainReceive::Broken;

    NewMessage message;
    message.to = proposal->addressee();
    // Without a "< from" part, the sender is taken to be the partner's callsign, upper-cased.
    message.from = proposal->from.empty() ? upper(context.partner) : proposal->from;
    message.subject = subject;
    const bool is_private = proposal->type == 'P';
    // Received mail carries the forwarded flag, so is_live keeps it out of collect and
    // messages_for_partner.
    message.flags = (is_private ? kFlagPrivate : 0) | kFlagForwarded;
    if (!proposal->bid.empty()) message.bid = proposal->bid;
    message.rules = BodyRules::Forwarding;
    const auto created = context.store.create_message(message, [&io](std::string& line) {
        return io.read_line(line, ForwardIo::kLongLineMax) == ForwardRead::Ok
                   ? BodyStatus::Line
                   : BodyStatus::LinkLost;
    });
    if (!created) return PlainReceive::Broken;
    // A killed result is treated as a broken transfer: the record's identifier is cleared and
    // Broken is given, so the message never counts as received.
    if (created->killed) {
        // Without its identifier the cut-off copy cannot turn the partner's retry away.
        if (const auto index = context.store.find(created->number)) {
            IndexRecord record = context.store.records()[*index];
            record.bid.clear();
            context.store.update(record);
        }
        return PlainReceive::Broken;
    }
    context.write_log(format(is_private ? "Received message %u\r\n" : "Received bulletin %u\r\n",
                             created->number));
    return PlainReceive::Stored;
}

ForwardResult reverse_forward(ForwardContext& context, SessionLink& link) {
    ForwardResult result;
    ForwardIo io(link, context.io_hooks());
    context.write_log("Starting reverse forwarding\r\n");
    bool done = false;
    // Each pass asks once with "F>" and takes at most one message, then asks again; Refused and
    // BadLine answers just lead to the next "F>".
    while (!done && !result.link_failed) {
        if (!io.send("F>\r")) {
            result.link_failed = true;
            break;
        }
        std::string line;
        for (;;) {
            // Any line other than an SP or SB proposal or "*** DONE" is skipped, so the partner's
            // prompts and notes do not end the run.
            if (io.read_protocol_line(line, ForwardIo::kLongLineMax) != ForwardRead::Ok) {
                result.link_failed = true;
                break;
            }
            const std::string text = upper(trimmed(line));
            if (text.starts_with("SP") || text.starts_with("SB")) {
                const PlainReceive got = receive_plain_message(context, io, line);
                if (got == PlainReceive::Stored) ++result.received;
                if (got == PlainReceive::Broken) result.link_failed = true;
                break;
            }
            if (text.starts_with("*** DONE")) {
                done = true;
                break;
            }
        }
    }
    context.write_log("Finished reverse forwarding\r\n");
    context.store.write_counters();
    if (result.received != 0 && context.base_changed) context.base_changed();
    return result;
}

ForwardContext session_forward_context(Session& session) {
    ForwardContext context(session.store());
    context.log = &session.mailbox().log;
    context.partner = session.callsign();
    // The transfer figures and failures show on the session's page, never on the air.
    context.console = [&session](std::string_view text) { session.io().link().note(text); };
    return context;
}

ForwardResult answer_plain(ForwardContext& context, SessionLink& link) {
    ForwardResult result;
    ForwardIo io(link, context.io_hooks());
    context.write_log("Enter mail transfer\r\n");
    if (!io.send(">\r")) {
        result.link_failed = true;
        return result;
    }
    std::vector<std::uint32_t> waiting;  // newest last: taken from the back
    bool listed = false;
    std::uint32_t sent = 0;  // sent whole, marked when the partner speaks again (0: none)
    std::string line;
    for (;;) {
        if (io.read_protocol_line(line, ForwardIo::kLongLineMax) != ForwardRead::Ok) {
            result.link_failed = true;
            break;
        }
        // The previous message is marked only now that the partner has sent another line after its
        // text; if that read fails, the message stays live.
        if (sent != 0) {
            if (mark_forwarded(context, sent)) ++result.sent;
            sent = 0;
        }
        const std::string command = command_text(line);
        if (command.empty()) continue;
        // A message sent just before "B" has already been marked above, because "B" itself is the
        // partner's next line.
        if (command[0] == 'B') break;
        if (command[0] == 'S') {
            const PlainReceive got = receive_plain_message(context, io, command);
            if (got == PlainReceive::Stored) ++result.received;
            if (got == PlainReceive::Broken) {
                result.link_failed = true;
                break;
            }
            // The ">" prompt goes out again after each received message, whether it was stored or
            // refused.
            if (!io.send(">\r")) {
                result.link_failed = true;
                break;
            }
            continue;
        }
        if (!command.starts_with("F>")) continue;
        // The forward list and the message list are built once per transfer, on the first "F>". A
        // list that cannot be read means no words, so only the callsign rule applies.
        if (!listed) {
            const auto words = read_forward_list(context.store, context.partner);
            waiting = messages_for_partner(context.store, context.partner,
                                           words.value_or(std::vector<std::string>{}), true);
            listed = true;
        }
        bool offered = false;
        // Each "F>" gets at most one offer. Numbers already proposed, no longer live, or without
        // readable lines or an addressee are dropped, and the next one is tried.
        while (!waiting.empty() && !offered) {
            const std::uint32_t number = waiting.back();
            waiting.pop_back();
            const auto index = context.store.find(number);
            if (!index || context.proposed.count(number)) continue;
            const IndexRecord record = context.store.records()[*index];
            if (!is_live(record)) continue;
            const auto lines = context.store.read_message_lines(number);
            const auto proposal = plain_proposal_line(record);
            if (!lines || !proposal) continue;
            context.proposed.insert(number);
            offered = true;
            // A failed send or read leaves the loop with offered already set, so no "*** DONE"
            // follows and the check after the loop ends the transfer.
            if (!io.send(*proposal)) break;
            std::string answer;
            if (io.read_protocol_line(answer) != ForwardRead::Ok) break;
            const std::string word = upper(trimmed(answer));
            if (word.starts_with("OK")) {
                // On OK the message is only remembered in sent; it is marked when the partner's
                // next line arrives.
                if (send_message_text(io, record, *lines, true)) sent = number;
            } else if (word.starts_with("GOT") || word.starts_with("N")) {
                if (mark_forwarded(context, number)) ++result.sent;
            }
            // Any other answer leaves the message for another run.
        }
        // A failed read and a dropped link both end the transfer here, after the offer loop.
        if (io.failure() != ForwardRead::Ok || !link.connected()) {
            result.link_failed = true;
            break;
        }
        // With nothing left to offer, "*** DONE" and a new prompt go out in one send; the partner
        // may then send its own messages or "B".
        if (!offered && !io.send("*** DONE\r>\r")) {
            result.link_failed = true;
            break;
        }
    }
    // Counters are written however the transfer ended, but no base_changed call is made on this
    // side.
    context.store.write_counters();
    return result;
}

void answer_forwarding_partner(Session& session, const std::string& identifier, bool fbb,
                               const FbbAnsweringSide& fbb_side) {
    const std::string& call = session.callsign();
    // Any one of the session's partner flag, the BBS user flag or a forward list makes the caller
    // a partner.
    const bool partner = session.partner() || is_bbs_partner(session.store(), call) ||
                         is_forward_partner(session.store(), call);
    if (!partner) {
        session.log(
            format("Forwarding refused: %s is no partner of this station\r\n", identifier.c_str()));
        return;
    }
    ForwardContext context = session_forward_context(session);
    if (fbb) {
        if (!fbb_side) {
            session.log(format("Forwarding partner %s not served (FBB)\r\n", identifier.c_str()));
            return;
        }
        // Compressed blocks hold any byte, CR LF and CR NUL among them.
        session.io().link().begin_binary_transfer();
        ForwardIo io(session.io().link(), context.io_hooks());
        fbb_side(session, context, io, identifier);
        return;
    }
    answer_plain(context, session.io().link());
}

}  // namespace korvax::pms
