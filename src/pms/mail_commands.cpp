/*
 * Parses and carries out the mailbox's list, read, kill, send, channel-message and copy commands
 * for one session against the shared message store. run_mail_command builds a fresh MailCommands
 * for each line. That object copies the caller's callsign, sysop mode and the process-wide
 * open-mail setting into a Viewer, and run dispatches on the first letter, returning nullopt for
 * lines that belong to other command families. Visibility and permission checks go through the
 * mail_filters helpers, and output goes through Session::send, so a failed send ends the command.
 * Because a send or a typed line may let other sessions run, a record is looked up again after
 * such a wait before it is changed.
 */
#include "pms/mail_commands.h"
#include "pms/text.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <utility>
#include <vector>

#include "pms/mail_filters.h"
#include "pms/message_store.h"

namespace korvax::pms {

namespace {

// Shared reply for an empty result and also for refused kills and copies, so these outcomes read
// the same to the caller.
constexpr std::string_view kNothingFound = "\r\rNothing found in search\r";

// A function-local static built on first use. set_mail_options replaces its contents, and each
// MailCommands keeps a reference to it rather than a copy.
MailOptions& stored_options() {
    static MailOptions options;
    return options;
}

// The first blank-separated word of text, and what follows it (leading blanks removed).
std::pair<std::string_view, std::string_view> first_word(std::string_view text) {
    // For example, "  12  34 " gives {"12", "34"}, and blank or empty text gives two empty views.
    text = trimmed(text);
    std::size_t end = 0;
    while (end < text.size() && !blank(text[end])) ++end;
    return {text.substr(0, end), trimmed(text.substr(end))};
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_routing_line(const std::string& line) {
    return line.starts_with("R:");
}

class MailCommands {
  public:
    // The Viewer is filled afresh for each command, so a change of sysop mode shows from the next
    // line typed.
    explicit MailCommands(Session& session)
        : session_(session),
          store_(session.store()),
          options_(mail_options()),
          sysop_(sysop_callsign(session.mailbox().config.sysop)) {
        viewer_.me = session.callsign();
        viewer_.sysop_mode = session.sysop_mode();
        viewer_.open_mail = options_.open_mail;
    }

    // Needs a non-empty line, which run_mail_command checks. A recognised command returns Continue
    // even when it failed, since its own error text has already been sent.
    std::optional<CommandOutcome> run(const std::string& line) {
        const std::string_view rest = std::string_view(line).substr(1);
        switch (line[0]) {
            case 'L':
                list(line, rest);
                break;
            case 'R':
                read(line, rest);
                break;
            case 'V': {
                const std::string_view argument = trimmed(rest);
                // A V without a leading digit is left to the other command families, unlike R,
                // which answers every form itself.
                if (argument.empty() || !is_digit(argument.front())) return std::nullopt;
                session_.set_state(SessionState::Reading);
                read_numbered(argument, true, false);
                break;
            }
            case 'K':
                kill(line, rest);
                break;
            case 'S':
                send(line, rest);
                break;
            case 'C':
                // A C not followed by M likewise falls through to the other command families.
                if (!rest.starts_with('M')) return std::nullopt;
                copy(rest.substr(1));
                break;
            default:
                return std::nullopt;
        }
        return CommandOutcome::Continue;
    }

  private:
    // Shown counts towards the total and Skipped passes silently. Refused ends a batch, and
    // Stopped means a send failed, so nothing more is said.
    enum class Read : std::uint8_t { Shown, Skipped, Refused, Stopped };

    int say(std::string_view text) { return session_.send(text); }
    // Text after which the caller is to type: no page pause and no look at typed-ahead input,
    // which belongs to the answer.
    bool ask(std::string_view text) { return session_.io().send_prompt(text) == SessionIo::kSent; }
    void unrecognised(const std::string& line) {
        say(format("\r\rUnrecognised command '%s'\r", line.c_str()));
    }

    // --- L ---
    void list(const std::string& line, std::string_view rest) {
        session_.set_state(SessionState::Listing);
        ListKind kind = ListKind::All;
        std::uint32_t low = 1;
        std::uint32_t high = store_.counters().last_number;
        std::optional<std::uint32_t> limit;
        std::string text;
        const std::string_view argument = trimmed(rest);
        // Taken from the untrimmed rest, so only "LM", "LK" and "LL" select those lists. "L M"
        // reaches the numeric branch, where "M" reads as 0 and gives Nothing found.
        const char letter = rest.empty() ? ' ' : rest.front();
        if (letter == 'M') {
            kind = ListKind::Mine;
        } else if (letter == 'K') {
            if (!viewer_.sysop_mode) return unrecognised(line);
            kind = ListKind::Killed;
        } else if (letter == 'L') {
            // A missing or non-numeric count reads as 0, which is answered with Nothing found
            // below.
            limit = number_of(rest.substr(1));
        } else if (argument.starts_with('<') || argument.starts_with('>')) {
            kind = argument.front() == '<' ? ListKind::From : ListKind::To;
            text = std::string(trimmed(argument.substr(1)));
            if (text.empty()) {
                say(kind == ListKind::From
                        ? "\r\rYou forgot to tell me who to list messages from !!\r"
                        : "\r\rYou forgot to tell me who to list messages to !!\r");
                return;
            }
        } else if (blank(letter) || is_digit(letter)) {
            // "L 5" gives low 1 and high min(last, 5). "L 10 3" gives low 3 and high min(last,
            // 10): the order of the two numbers does not matter, and a 0 for low is raised to 1.
            const auto [first, others] = first_word(argument);
            const auto [second, ignored] = first_word(others);
            if (!first.empty()) high = std::min(high, number_of(first));
            if (!second.empty()) {
                const std::uint32_t a = number_of(first);
                const std::uint32_t b = number_of(second);
                low = std::max<std::uint32_t>(1, std::min(a, b));
                high = std::min(store_.counters().last_number, std::max(a, b));
            }
        } else {
            return unrecognised(line);
        }

        if (limit == 0u) {
            say(kNothingFound);
            return;
        }
        std::size_t shown = 0;
        const std::vector<IndexRecord>& records = store_.records();
        // Walked by position and checked against the size at every step: while a send waits at
        // a page pause another session may zap or tidy the base.
        for (std::size_t at = records.size(); at > 0;) {
            --at;
            // The base has shrunk below this position, so the walk resumes from the new end.
            if (at >= records.size()) {
                at = records.size();
                continue;
            }
            const IndexRecord& record = records[at];
            // The number range applies only to the plain listing. LM, LL, L<, L> and LK ignore low
            // and high.
            if (kind == ListKind::All && (record.number < low || record.number > high)) continue;
            if (!may_list(record, viewer_, kind, text)) continue;
            // Made before the first send: a send may yield, and the record may go meanwhile.
            const std::string entry = list_line(record);
            // The header goes out only once something qualifies, so an empty result prints only
            // Nothing found.
            if (shown == 0 && say(kListHeader) != SessionIo::kSent) return;
            if (say(entry) != SessionIo::kSent) return;
            ++shown;
            // The limit counts entries shown, not records examined, so LL 3 gives the three newest
            // the caller may see.
            if (limit && shown >= *limit) break;
        }
        if (shown == 0) say(kNothingFound);
    }

    // --- R, V ---
    void read(const std::string& line, std::string_view rest) {
        session_.set_state(SessionState::Reading);
        const char letter = rest.empty() ? ' ' : rest.front();
        // RM gathers live, unread messages addressed to the caller, and RA gathers every live
        // message the caller may read. Both are newest first because records are walked in
        // reverse. Only numbers are kept, and read_one finds each one again.
        if (letter == 'M' || letter == 'A') {
            std::vector<std::uint32_t> numbers;
            const std::vector<IndexRecord>& records = store_.records();
            for (auto it = records.rbegin(); it != records.rend(); ++it) {
                if (it->killed()) continue;
                const bool wanted =
                    letter == 'M' ? !it->read() && to_me(*it, viewer_) : may_read(*it, viewer_);
                if (wanted) numbers.push_back(it->number);
            }
            read_all(numbers, false, false);
        } else if (letter == 'K') {
            if (!viewer_.sysop_mode) return unrecognised(line);
            // Sysop-only. It reads only killed messages, because read_one skips any record whose
            // killed state differs from the flag.
            read_numbered(rest.substr(1), false, true);
        } else if (blank(letter) || is_digit(letter)) {
            read_numbered(rest, false, false);
        } else {
            unrecognised(line);
        }
    }

    void read_numbered(std::string_view argument, bool verbose, bool killed) {
        argument = trimmed(argument);
        if (argument.empty()) {
            say("\r\rYou forgot to tell me which message to read !!\r");
            return;
        }
        const std::uint32_t number = number_of(argument);
        // Text that does not start with a digit reads as 0, so "R x" answers "Message 0 not on
        // system".
        if (number == 0 || number > store_.counters().last_number) {
            say(format("\r\rMessage %u not on system !!\r", number));
            return;
        }
        read_all({number}, verbose, killed);
    }

    void read_all(const std::vector<std::uint32_t>& numbers, bool verbose, bool killed) {
        std::size_t shown = 0;
        for (std::uint32_t number : numbers) {
            const Read result = read_one(number, verbose, killed);
            if (result == Read::Stopped) return;
            // Refused ends the whole batch. A Stopped result returns without Nothing found,
            // because the link can no longer take output.
            if (result == Read::Refused) break;
            if (result == Read::Shown) ++shown;
        }
        if (shown == 0) say(kNothingFound);
    }

    Read read_one(std::uint32_t number, bool verbose, bool killed) {
        const auto index = store_.find(number);
        if (!index) return Read::Skipped;
        // Copied rather than referenced, because the sends below may let the vector change.
        const IndexRecord record = store_.records()[*index];
        if (record.killed() != killed) return Read::Skipped;
        const auto lines = store_.read_message_lines(number);
        if (!lines) return Read::Skipped;
        if (!may_read(record, viewer_)) return Read::Refused;

        const Address to = split_address(record.to);
        std::vector<std::string> head = {
            format("\r\rMsg     : %u\r", record.number),
            format("To      : %s @ %s\r", to.call.c_str(), to.bbs.c_str()),
            format("From    : %s\r", record.from.c_str()),
        };
        if (!record.bid.empty()) head.push_back(format("MID     : %s\r", record.bid.c_str()));
        head.push_back(format("Time    : %s\r", record.date.c_str()));
        head.push_back(format("Subject : %s\r", record.subject.c_str()));
        for (const std::string& text : head) {
            if (say(text) != SessionIo::kSent) return Read::Stopped;
        }
        // Remembered as soon as the header has gone out, so SR can reply even if the body is cut
        // short.
        LastRead& last = session_.last_read();
        last.number = record.number;
        last.from = record.from;
        last.subject = record.subject;

        // With lines "R:a", "R:b", "", "Hello", body is 2. R starts at 2, skips the one blank line
        // and shows only Hello, while V starts at 0 and shows all four. With no routing lines,
        // only "\r" stands in for the path.
        const std::size_t body = leading_routing_lines(*lines);
        const std::vector<std::string> routing(lines->begin(),
                                               lines->begin() + static_cast<std::ptrdiff_t>(body));
        std::string path = body == 0 ? std::string("\r") : path_line(routing);
        if (body != 0) path += "\r\r";
        if (say(path) != SessionIo::kSent) return Read::Stopped;
        std::size_t from = verbose ? 0 : body;
        if (!verbose && from < lines->size() && (*lines)[from].empty()) ++from;
        for (std::size_t i = from; i < lines->size(); ++i) {
            std::string text = (*lines)[i];
            text += '\r';
            if (say(text) != SessionIo::kSent) return Read::Stopped;
        }

        // Only the addressee's own reading sets the read flag; a sysop or open-mail reader leaves
        // it unchanged.
        if (to.call == viewer_.me && !record.read()) {
            // Found again: the sends above may have let another session change the base.
            if (const auto now = store_.find(number)) {
                IndexRecord marked = store_.records()[*now];
                if (!marked.read()) {
                    marked.flags |= kFlagRead;
                    store_.update(marked);
                }
            }
        }
        return Read::Shown;
    }

    // --- K ---
    void kill(const std::string& line, std::string_view rest) {
        session_.set_state(SessionState::Killing);
        const char letter = rest.empty() ? ' ' : rest.front();
        // Only "KM" as typed kills the caller's read mail; "K M" falls to the number check and
        // gets Nothing found.
        if (letter == 'M') return kill_mine();
        if (!blank(letter) && !is_digit(letter)) return unrecognised(line);
        const std::string_view argument = trimmed(rest);
        if (argument.empty()) {
            say("\r\rYou forgot to tell me which message to kill !!\r");
            return;
        }
        // Only a plain 0 empties the base: any other text, a mistyped number, names no message.
        if (first_word(argument).first == "0") {
            if (!viewer_.sysop_mode) {
                say(kNothingFound);
            } else if (session_.mailbox().table.busy_count() != 1) {
                say("\r\rPlease wait until no-one is using PMS !!\r");
            } else if (store_.zap(session_.callsign())) {
                say("\r\rMessage base zapped !!\r");
            }
            return;
        }
        // Text such as "00" or "x" reaches here and reads as 0, which the check below answers with
        // Nothing found.
        const std::uint32_t number = number_of(argument);
        const auto index = store_.find(number);
        if (!index || number == 0) {
            say(kNothingFound);
            return;
        }
        const IndexRecord& record = store_.records()[*index];
        // The killer must be the addressee, the sender, or in sysop mode. A store kill that fails
        // gives the same answer as a missing message.
        if (record.killed() ||
            !(to_me(record, viewer_) || from_me(record, viewer_) || viewer_.sysop_mode) ||
            !store_.kill(number, session_.callsign())) {
            say(kNothingFound);
            return;
        }
        say(format("\r\rMessage %u killed\r", number));
    }

    // KM kills only live messages addressed to the caller that are already read, leaving unread
    // ones. The numbers are collected before any kill or send happens.
    void kill_mine() {
        std::vector<std::uint32_t> numbers;
        const std::vector<IndexRecord>& records = store_.records();
        for (auto it = records.rbegin(); it != records.rend(); ++it) {
            if (!it->killed() && it->read() && to_me(*it, viewer_)) numbers.push_back(it->number);
        }
        std::size_t killed = 0;
        for (std::uint32_t number : numbers) {
            if (!store_.kill(number, session_.callsign())) continue;
            ++killed;
            // A failed send ends the loop, so the remaining messages are not killed.
            if (say(format("\r\rMessage %u killed\r", number)) != SessionIo::kSent) return;
        }
        if (killed == 0) say(kNothingFound);
    }

    // --- S ---
    void send(const std::string& line, std::string_view rest) {
        session_.set_state(SessionState::Sending);
        // SM is split off before the P and B prefixes, so it never starts a mail send.
        if (rest.starts_with('M')) return channel_message(rest.substr(1));
        // Sends are private unless B is given. For example, "SB ALL" stores flags 0, while "S" and
        // "SP" both keep kFlagPrivate.
        std::uint32_t flags = kFlagPrivate;
        if (rest.starts_with('P')) {
            rest.remove_prefix(1);
        } else if (rest.starts_with('B')) {
            flags = 0;
            rest.remove_prefix(1);
        }
        // Only "SR", "SPR" and "SBR" (trailing blanks allowed) reply. "SR x" fails this test and
        // then the blank test below, so it is unrecognised.
        if (rest.starts_with('R') && trimmed(rest) == "R") return reply(flags);
        if (!rest.empty() && !blank(rest.front())) return unrecognised(line);

        std::string_view argument = trimmed(rest);
        std::string from = viewer_.me;
        // In sysop mode, "S CALL < OTHER" sends to CALL as OTHER, with OTHER completed from the
        // white pages. An empty sender keeps the caller's own callsign.
        if (viewer_.sysop_mode) {
            const std::size_t lt = argument.find('<');
            if (lt != std::string_view::npos) {
                const std::string_view sender = trimmed(argument.substr(lt + 1));
                argument = trimmed(argument.substr(0, lt));
                if (!sender.empty()) from = completed(sender);
            }
        }
        if (argument.empty()) {
            say("\r\rYou forgot to tell me who to send it to !!\r");
            return;
        }
        std::string to(argument);
        // Permission is checked before the white pages, so a refused addressee is never looked up.
        if (!may_mail(to)) return;
        if (!complete_addressee(to)) return;
        if (!ask("\r\rSubject:\r")) return;
        std::string subject;
        // If the subject line is not read (for example the link is lost), the command ends and
        // nothing is stored.
        if (session_.read_line(subject) != SessionIo::kLine) return;
        compose(to, from, subject, flags);
    }

    void reply(std::uint32_t flags) {
        const LastRead& last = session_.last_read();
        if (last.number == 0) {
            say("\r\rI don't know the last message you read !!\r");
            return;
        }
        std::string to = last.from;
        if (trimmed(to).empty()) {
            say("\r\rYou forgot to tell me who to send it to !!\r");
            return;
        }
        std::string subject = last.subject;
        // The prefix is added only once, so replying to "Re: x" keeps "Re: x".
        if (!subject.starts_with("Re: ")) subject.insert(0, "Re: ");
        if (!may_mail(to)) return;
        if (!ask(format("\r\rSending %s to message %u (from %s)\r",
                        flags & kFlagPrivate ? "personal reply" : "reply", last.number,
                        last.from.c_str())))
            return;
        // The white-pages completion and its confirmation line come after the reply banner.
        if (!complete_addressee(to)) return;
        compose(to, viewer_.me, subject, flags);
    }

    // Without open mail, a caller outside sysop mode writes to the sysop only.
    bool may_mail(const std::string& to) {
        // The sysop test compares only the callsign part, so any "@ BBS" on the addressee is
        // ignored.
        if (viewer_.sysop_mode || viewer_.open_mail || split_address(to).call == sysop_)
            return true;
        say(format("\r\rYou can only mail the Sysop (%s) !!\r", sysop_.c_str()));
        return false;
    }

    // A callsign without "@" that the white pages know, with its home BBS.
    std::string completed(std::string_view call) const {
        std::string address(call);
        // Addresses that already name a BBS pass through unchanged, as does everything when no
        // white pages are set.
        if (address.find('@') != std::string::npos || !options_.white_pages) return address;
        const auto bbs = options_.white_pages(address);
        if (bbs && !bbs->empty()) {
            address += " @ ";
            address += *bbs;
        }
        return address;
    }

    bool complete_addressee(std::string& to) {
        std::string address = completed(to);
        // An unchanged address needs no confirmation. A completed one is shown to the caller, and
        // false means only that the line could not be sent.
        if (address == to) return true;
        to = std::move(address);
        return ask(format("\r\rSending message to %s\r", to.c_str()));
    }

    void compose(const std::string& to, const std::string& from, const std::string& subject,
                 std::uint32_t flags) {
        if (!ask("\rEnter Text - Ctrl Z or /ex to end\r")) return;
        NewMessage message;
        message.to = to;
        message.from = from;
        message.subject = subject;
        message.flags = flags;
        message.rules = BodyRules::UserSend;
        // The store pulls body lines through this callback until its own end rule. Any read result
        // other than a line reports a lost link.
        const auto created = store_.create_message(message, [this](std::string& line) {
            return session_.read_line(line) == SessionIo::kLine ? BodyStatus::Line
                                                                : BodyStatus::LinkLost;
        });
        if (!created) {
            say(format("\r\rMessage not saved: %s\r", store_.failure_text().c_str()));
            return;
        }
        // A body cut off by a lost link is still stored, but killed, and is only logged, because
        // the caller can no longer be told.
        if (created->killed) {
            session_.log(
                format("Message %u cut off by a lost link, stored killed\r\n", created->number));
            return;
        }
        session_.log(format("Sent message %u\r\n", created->number));
        say(format("\rMessage %u saved\r", created->number));
    }

    // --- SM ---
    void channel_message(std::string_view rest) {
        const auto [target, text] = first_word(rest);
        ChannelTable& table = session_.mailbox().table;
        // Built before the target is checked. %.*s is used because the text view is not
        // null-terminated.
        const std::string message = format(
            "\rFrom %s (%s) Channel %d : %.*s\r", session_.user().name.c_str(), viewer_.me.c_str(),
            session_.channel(), static_cast<int>(text.size()), text.data());
        // Only a sysop may broadcast. For anyone else, "ALL" fails the digit test below and gets
        // the usage line.
        if (target == "ALL" && viewer_.sysop_mode) {
            if (text.empty()) {
                say("\r\rYou forgot the message !!\r");
                return;
            }
            // Queued to every channel from 1 to kMaxSessions whose queue has room, without a busy
            // check; full queues are passed over silently.
            for (int channel = 1; channel <= kMaxSessions; ++channel) {
                if (table.entry(channel).messages.size() < kMaxPendingChannelMessages)
                    table.queue_message(channel, message);
            }
            say("\r\rMessage sent ok !!\r");
            return;
        }
        if (target.empty() || !is_digit(target.front())) {
            say("\r\rUse SM <channel> <msg> !!\r");
            return;
        }
        const std::uint32_t number = number_of(target);
        // number_of saturates on overflow, so an over-long number is also caught here.
        if (number < 1 || number > static_cast<std::uint32_t>(kMaxSessions)) {
            say("\r\rThe channel number should be from 1 - 20\r");
            return;
        }
        const int channel = static_cast<int>(number);
        if (!table.busy(channel)) {
            say(format("\r\rNo one is on channel %d at the moment\r", channel));
            return;
        }
        if (text.empty()) {
            say("\r\rYou forgot the message !!\r");
            return;
        }
        if (table.entry(channel).messages.size() >= kMaxPendingChannelMessages) {
            say(format("\r\rChannel %d has too many messages waiting !!\r", channel));
            return;
        }
        table.queue_message(channel, message);
        say("\r\rMessage sent ok !!\r");
    }

    // --- CM ---
    void copy(std::string_view rest) {
        session_.set_state(SessionState::Copying);
        // "CM 12 CALL @ BBS" splits into the number "12" and the addressee "CALL @ BBS".
        const auto [word, addressee] = first_word(rest);
        if (word.empty()) {
            say("\r\rYou forgot to tell me which message to copy !!\r");
            return;
        }
        if (addressee.empty()) {
            say("\r\rYou forgot to tell me who to send it to !!\r");
            return;
        }
        const std::uint32_t number = number_of(word);
        // Checked before any prompt so that a wrong number fails at once, and checked again after
        // the subject is typed.
        if (!copyable(number)) {
            say(kNothingFound);
            return;
        }
        std::string to(addressee);
        if (!may_mail(to)) return;
        if (!complete_addressee(to)) return;
        if (!ask("\r\rSubject:\r")) return;
        std::string subject;
        if (session_.read_line(subject) != SessionIo::kLine) return;

        // Looked at again: the base may have changed while the subject was typed.
        auto lines = store_.read_message_lines(number);
        if (!copyable(number) || !lines) {
            say(kNothingFound);
            return;
        }
        // find cannot fail here, because copyable has just found the same number.
        const IndexRecord original = store_.records()[*store_.find(number)];
        // The new message gets the station's own routing line; the original's stands in its
        // place only when it is one.
        if (store_.config().route && !lines->empty() && is_routing_line(lines->front()))
            lines->erase(lines->begin());
        NewMessage message;
        message.to = to;
        message.from = viewer_.me;
        message.subject = subject;
        // Only the private bit of the original is carried over; the read and forwarded flags start
        // clear.
        message.flags = original.flags & kFlagPrivate;
        // Forwarding rules end only at a Ctrl-Z, which a stored text never holds, so every
        // line of the original is taken whatever it says.
        message.rules = BodyRules::Forwarding;
        // The copy keeps the original's size and does not run the new-message hook.
        message.run_new_message_hook = false;
        message.size = original.size;
        std::size_t next = 0;
        const auto created = store_.create_message(message, [&lines, &next](std::string& line) {
            if (next >= lines->size()) return BodyStatus::End;
            line = (*lines)[next++];
            return BodyStatus::Line;
        });
        if (!created) {
            say(format("\r\rMessage not saved: %s\r", store_.failure_text().c_str()));
            return;
        }
        // A "From :" line in the text would have renamed the sender.
        if (const auto index = store_.find(created->number)) {
            IndexRecord record = store_.records()[*index];
            if (record.from != message.from) {
                record.from = message.from;
                store_.update(record);
            }
        }
        session_.log(format("Copied message %u\r\n", number));
        say(format("\rMessage %u saved\r", created->number));
    }

    // Sysop mode does not widen what may be copied: only messages to ALL, to the caller or from
    // the caller qualify.
    bool copyable(std::uint32_t number) const {
        const auto index = store_.find(number);
        if (!index || number == 0) return false;
        const IndexRecord& record = store_.records()[*index];
        return !record.killed() && (split_address(record.to).call == "ALL" ||
                                    to_me(record, viewer_) || from_me(record, viewer_));
    }

    Session& session_;
    MessageStore& store_;
    const MailOptions& options_;
    std::string sysop_;
    Viewer viewer_;
};

}  // namespace

void set_mail_options(MailOptions options) {
    // Replaced as a whole. Each MailCommands reads it through a reference, so commands started
    // afterwards see the new values.
    stored_options() = std::move(options);
}

const MailOptions& mail_options() {
    return stored_options();
}

std::optional<CommandOutcome> run_mail_command(Session& session, const std::string& line) {
    // Besides rejecting empty lines, this check is what makes line[0] in run valid.
    if (line.empty()) return std::nullopt;
    return MailCommands(session).run(line);
}

}  // namespace korvax::pms
