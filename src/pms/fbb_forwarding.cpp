/*
 * Runs FBB forwarding sessions and bulletin grabs over a ForwardIo. FbbExchange alternates turns:
 * propose() offers a batch from the candidate list and sends each accepted message through
 * send_fbb_message, while partner_turn() gathers the partner's proposal lines and take_batch()
 * answers them and receives each accepted one through receive_fbb_message. The exchange shares
 * state across turns: context.proposed (what was offered this session), unconfirmed_ (sent but not
 * yet acknowledged), partner_done_ and ended_. run_exchange wraps the exchange with logging and
 * counter writes, and forward_fbb adds hang_up. fbb_read and read_fbb request bulletins one at a
 * time through fetch_bulletin and wait for a prompt between requests.
 */
#include "pms/fbb_forwarding.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <optional>
#include <span>

#include "pms/durable_file.h"
#include "pms/forward_proposals.h"
#include "pms/message_store.h"
#include "pms/session.h"
#include "pms/text.h"

namespace korvax::pms {

namespace {

// Pauses used by hang_up: once output has drained, 100 ms pass before the disconnect is asked for,
// then 1000 ms more so that the partner's late bytes arrive and can be thrown away.
constexpr std::uint64_t kDisconnectDelayMs = 100;
constexpr std::uint64_t kDiscardMs = 1000;

// Compares the upper() form of the line's first prefix.size() characters with prefix, so prefix
// must be given in that form; a line shorter than the prefix never matches.
bool starts_with(std::string_view line, std::string_view prefix) {
    return line.size() >= prefix.size() && upper(line.substr(0, prefix.size())) == prefix;
}

// The console hook is optional; with none set, the text is dropped.
void show(const ForwardContext& context, std::string_view text) {
    if (context.console) context.console(text);
}

// The whole message file as one string, or nothing when read_file fails; callers skip or refuse
// the message in that case.
std::optional<std::string> message_bytes(const MessageStore& store, std::uint32_t number) {
    std::string text;
    if (!read_file(store.message_path(number), text)) return std::nullopt;
    return text;
}

// Ends a run we started: the partner is asked to go, and whatever it still sends is dropped.
// A disconnect throws away what the link has not sent yet, so our last words ("FQ") must be
// out first; on a busy channel that takes seconds.
void hang_up(SessionLink& link) {
    // Waits at most Session::kDrainMs for the output to drain, and stops early if the link drops.
    SessionIo::wait_until([&] { return link.output_drained() || link.down(); }, Session::kDrainMs);
    // A predicate that is never true turns wait_until into a plain pause of the full delay.
    SessionIo::wait_until([] { return false; }, kDisconnectDelayMs);
    link.request_disconnect();
    // Bytes that arrive during this second after the disconnect request are discarded together, so
    // none are left for a later reader.
    SessionIo::wait_until([] { return false; }, kDiscardMs);
    link.discard_input();
}

// One FBB session from either side's first turn to "FQ" or a failure.
class FbbExchange {
  public:
    // The order of candidates is the order in which messages are offered.
    FbbExchange(ForwardContext& context, ForwardIo& io, std::vector<std::uint32_t> candidates)
        : context_(context), io_(io), candidates_(std::move(candidates)) {}

    // Turns alternate strictly, starting with us when we_start is set. The loop ends only when
    // ended_ is set, which happens when FQ is sent or received or when fail() runs.
    ForwardResult run(bool we_start) {
        bool our_turn = we_start;
        while (!ended_) {
            if (our_turn)
                propose();
            else
                partner_turn();
            our_turn = !our_turn;
        }
        return result_;
    }

  private:
    // Each failure path returns through here, so result_.link_failed is set exactly when the loop
    // ends without FQ.
    void fail() {
        result_.link_failed = true;
        ended_ = true;
    }

    // The next batch of our messages, or "FF" / "FQ" when none is left.
    void propose() {
        // Pairs a message number with its formatted proposal line, so the answers, which come back
        // by position, can be matched to messages.
        struct Offer {
            std::uint32_t number;
            std::string line;
        };
        std::vector<Offer> offers;
        MessageStore& store = context_.store;
        // At most kFbbBatchMax offers per batch. Each candidate is taken off the front whether it
        // is offered or skipped, so a skipped one is not looked at again this session. Skipped:
        // already proposed, not in the store, killed, unreadable, or refused by fbb_proposal_for.
        while (!candidates_.empty() && offers.size() < kFbbBatchMax) {
            const std::uint32_t number = candidates_.front();
            candidates_.erase(candidates_.begin());
            // context_.proposed keeps the at-most-once-per-session rule across batches and across
            // both turns.
            if (context_.proposed.count(number) != 0) continue;
            const auto index = store.find(number);
            if (!index || store.records()[*index].killed()) continue;
            const auto text = message_bytes(store, number);
            if (!text) continue;
            const auto proposal =
                fbb_proposal_for(store.records()[*index], static_cast<std::uint32_t>(text->size()));
            if (!proposal) continue;
            context_.proposed.insert(number);
            offers.push_back({number, format_fbb_proposal(*proposal)});
        }
        // With nothing to offer, FQ is sent only if the partner's last turn was FF; otherwise FF
        // hands the turn over and the partner may still propose.
        if (offers.empty()) {
            if (partner_done_) {
                io_.send("FQ\r");
                ended_ = true;
            } else {
                io_.send("FF\r");
            }
            return;
        }

        std::vector<std::string> lines;
        std::string batch;
        for (const Offer& offer : offers) {
            lines.push_back(offer.line);
            batch += offer.line;
        }
        // The closing line carries a checksum over the proposal lines; the whole batch goes out in
        // one send.
        batch += format_fbb_batch_end(fbb_batch_checksum(lines));
        if (!io_.send(batch)) return fail();

        std::string line;
        std::optional<std::vector<FbbAnswer>> answers;
        // Lines other than FS are skipped, and so is an FS line that parse_fbb_answers rejects;
        // only a failed read ends the wait.
        while (!answers) {
            if (io_.read_protocol_line(line, ForwardIo::kLongLineMax) != ForwardRead::Ok)
                return fail();
            if (starts_with(line, "FS")) answers = parse_fbb_answers(line, offers.size());
        }
        // Once we have proposed, the partner must say FF again before we may end the session with
        // FQ.
        partner_done_ = false;
        for (std::size_t i = 0; i < offers.size(); ++i) {
            switch ((*answers)[i]) {
                case FbbAnswer::accept: {
                    const auto index = store.find(offers[i].number);
                    if (!index) break;
                    // The escape hook is checked before each transfer, and a true answer ends the
                    // session as a failure.
                    if (context_.escape && context_.escape()) return fail();
                    if (!send_fbb_message(context_, io_, store.records()[*index])) return fail();
                    // Taken once the partner speaks again: a link lost now keeps it here.
                    unconfirmed_.push_back(offers[i].number);
                    break;
                }
                case FbbAnswer::have_it:
                    // "Have it" counts as sent only when mark_forwarded reports success; no
                    // transfer takes place.
                    if (mark_forwarded(context_, offers[i].number)) ++result_.sent;
                    break;
                default:
                    break;  // deferred or not understood: stays for a later session
            }
        }
    }

    // The messages the partner took whole, once it has said something after them.
    void confirm_sent() {
        // Marks every transfer the partner has acknowledged by speaking again, and writes the
        // counters once if any were pending.
        for (std::uint32_t number : unconfirmed_)
            if (mark_forwarded(context_, number)) ++result_.sent;
        if (!unconfirmed_.empty()) context_.store.write_counters();
        unconfirmed_.clear();
    }

    void partner_turn() {
        std::vector<std::optional<FbbProposal>> slots;
        std::vector<std::string> raw;
        std::string line;
        for (;;) {
            if (io_.read_protocol_line(line, ForwardIo::kLongLineMax) != ForwardRead::Ok) {
                // On a failed read, the sent but unacknowledged messages are not marked and stay
                // for the next session.
                unconfirmed_.clear();
                return fail();
            }
            // The upper-cased copy is used both for matching and for the stored raw lines, so the
            // batch checksum is computed over upper-cased text.
            const std::string text = upper(line);
            // Only the partner's turn says it stored what we sent: an error line or the text of
            // a TNC in between does not.
            if (is_fbb_proposal_line(text) || starts_with(text, "F>") || starts_with(text, "FF") ||
                starts_with(text, "FQ"))
                confirm_sent();
            if (is_fbb_proposal_line(text)) {
                raw.push_back(text);
                slots.push_back(parse_fbb_proposal(text));
                continue;
            }
            if (starts_with(text, "F>")) {
                const auto end = parse_fbb_batch_end(text);
                // The checksum is checked only when the end line carries one and proposals came
                // before it; on a mismatch the session is logged, disconnected and ended.
                if (end && end->checksum && !raw.empty() &&
                    *end->checksum != fbb_batch_checksum(raw)) {
                    context_.write_log("FBB proposal checksum error\r\n");
                    io_.link().request_disconnect();
                    return fail();
                }
                if (!take_batch(slots)) return fail();
                return;
            }
            if (starts_with(text, "FF")) {
                partner_done_ = true;
                return;
            }
            if (starts_with(text, "FQ")) {
                ended_ = true;
                return;
            }
            // Greetings, identifiers and prompts between turns are not ours to answer.
        }
    }

    // Answers a batch and receives what was accepted; false when the session must end.
    bool take_batch(const std::vector<std::optional<FbbProposal>>& slots) {
        std::vector<FbbAnswer> answers;
        std::vector<std::string> accepted_bids;
        for (std::size_t i = 0; i < slots.size(); ++i) {
            const auto& proposal = slots[i];
            // Defer for a slot past kFbbBatchMax, a line that did not parse, or a size over
            // kFbbTextMax. A bid seen earlier in the same batch gets have_it, so bids A, B, A are
            // answered accept, accept, have_it and only two messages come.
            if (i >= kFbbBatchMax || !proposal || proposal->size > kFbbTextMax) {
                answers.push_back(FbbAnswer::defer);
            } else if (has_bid(context_.store, proposal->bid, true) ||
                       std::find(accepted_bids.begin(), accepted_bids.end(), proposal->bid) !=
                           accepted_bids.end()) {
                answers.push_back(FbbAnswer::have_it);
            } else {
                answers.push_back(FbbAnswer::accept);
                accepted_bids.push_back(proposal->bid);
            }
        }
        // The answer line goes out before any transfer, and transfers then arrive in the order of
        // the accepted slots. *slots[i] is always engaged here, because accept is only given to a
        // parsed proposal.
        if (!io_.send(format_fbb_answers(answers))) return false;
        for (std::size_t i = 0; i < answers.size(); ++i) {
            if (answers[i] != FbbAnswer::accept) continue;
            const FbbReceive got = receive_fbb_message(context_, io_, *slots[i]);
            // Every outcome other than Stored ends the session, including Cancelled.
            if (got == FbbReceive::Stored) {
                ++result_.received;
                continue;
            }
            // The stream cannot be resynchronised: the partner keeps the rest for next time.
            io_.link().request_disconnect();
            return false;
        }
        return true;
    }

    ForwardContext& context_;
    ForwardIo& io_;
    std::vector<std::uint32_t> candidates_;
    std::vector<std::uint32_t> unconfirmed_;
    ForwardResult result_;
    bool partner_done_ = false;
    bool ended_ = false;
};

// After the exchange, context.collected is cleared and the counters are written, whatever the
// result.
ForwardResult run_exchange(ForwardContext& context, ForwardIo& io,
                           std::vector<std::uint32_t> candidates, bool we_start) {
    context.write_log("Starting FBB forwarding\r\n");
    FbbExchange exchange(context, io, std::move(candidates));
    ForwardResult result = exchange.run(we_start);
    context.write_log("Finished FBB forwarding\r\n");
    context.collected.clear();
    context.store.write_counters();
    return result;
}

// Waits for the partner's prompt: a line holding ">".
bool wait_prompt(ForwardIo& io) {
    // Any line containing '>' anywhere counts as the prompt; a failed read gives false.
    std::string line;
    for (;;) {
        if (io.read_line(line, ForwardIo::kLongLineMax) != ForwardRead::Ok) return false;
        if (line.find('>') != std::string::npos) return true;
    }
}

}  // namespace

// Reads the file, compresses it (nothing when the text is over kFbbTextMax), frames it with the
// record's subject and sends it in one piece. The report, text size against image size, is shown
// only after the send succeeds.
bool send_fbb_message(ForwardContext& context, ForwardIo& io, const IndexRecord& record) {
    const auto text = message_bytes(context.store, record.number);
    if (!text) return false;
    const auto image =
        fbb_compress_message({reinterpret_cast<const std::uint8_t*>(text->data()), text->size()});
    if (!image) return false;
    const std::vector<std::uint8_t> wire = fbb_frame_message(record.subject, *image);
    if (!io.send({reinterpret_cast<const char*>(wire.data()), wire.size()})) return false;
    show(context, fbb_compression_report(text->size(), image->size()));
    return true;
}

FbbReceive receive_fbb_message(ForwardContext& context, ForwardIo& io,
                               const FbbProposal& proposal) {
    // Reads chunks until the parser leaves need_more or a read fails. Bytes the parser did not
    // use, such as a proposal line arriving in the same chunk as the checksum, are put back for
    // the next reader.
    FbbBlockParser parser;
    std::string chunk;
    bool header_seen = false;
    while (parser.status() == FbbBlockParser::Status::need_more) {
        chunk.clear();
        if (io.read_bytes(chunk) != ForwardRead::Ok) break;
        const std::size_t used =
            parser.feed({reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()});
        if (used < chunk.size()) io.put_back(std::string_view(chunk).substr(used));
        // Set once the parser holds a subject or any image bytes.
        if (!parser.subject().empty() || parser.image().size() > 0) header_seen = true;
    }
    // On CAN the partner's text goes to the console and nothing is stored.
    if (parser.status() == FbbBlockParser::Status::cancelled) {
        show(context, parser.cancel_text() + "\r");
        return FbbReceive::Cancelled;
    }

    std::vector<std::uint8_t> text;
    const bool good = parser.status() == FbbBlockParser::Status::done &&
                      fbb_decompress_message(parser.image(), text) == FbbDecodeStatus::ok;
    // LinkLost only when a read failed while the parser still wanted more and no header had been
    // seen. A parser error, or a read failure after the header, goes on to store a broken record.
    if (!good && !header_seen && parser.status() == FbbBlockParser::Status::need_more)
        return FbbReceive::LinkLost;

    NewMessage message;
    // For example, to "F6FBB" with bbs "F6ABC" becomes "F6FBB @ F6ABC"; with no bbs the address is
    // just to.
    message.to = proposal.bbs.empty() ? proposal.to : proposal.to + " @ " + proposal.bbs;
    message.from = proposal.from;
    message.subject = parser.subject();
    // Every received message is flagged forwarded; type 'P' adds the private flag.
    message.flags = kFlagForwarded | (proposal.type == 'P' ? kFlagPrivate : 0);
    message.rules = BodyRules::Verbatim;
    // A broken transfer keeps no identifier, so that the partner's next offer is taken.
    message.bid = good ? proposal.bid : std::string();
    std::string body;
    if (good) {
        // The decoded text ends in one Ctrl-Z, which is dropped before the body is handed to the
        // store.
        if (!text.empty() && text.back() == kCtrlZ) text.pop_back();
        body.assign(text.begin(), text.end());
    } else {
        body = "Corrupt Message !!\r\n";
    }
    bool given = false;
    // The producer gives the whole body as its first piece. On the next call it answers End for a
    // good transfer and LinkLost for a broken one.
    const auto created = context.store.create_message(message, [&](std::string& piece) {
        if (given) return good ? BodyStatus::End : BodyStatus::LinkLost;
        given = true;
        piece = body;
        return BodyStatus::Line;
    });
    // A good transfer also counts as Broken when the store returns no message.
    if (!good || !created) {
        show(context, "Disconnected - message deleted\r");
        return FbbReceive::Broken;
    }
    // The output adds 1 for the dropped Ctrl-Z: an image of 400 bytes that decodes to 1001 bytes
    // is reported as input 400, output 1001.
    show(context, fbb_compression_report(parser.image().size(), text.size() + 1));
    context.write_log(
        std::string(proposal.type == 'P' ? "Received message " : "Received bulletin ") +
        std::to_string(created->number) + "\r\n");
    return FbbReceive::Stored;
}

// We propose first from a copy of context.collected, and hang_up runs whatever the result.
ForwardResult forward_fbb(ForwardContext& context, SessionLink& link) {
    ForwardIo io(link, context.io_hooks());
    ForwardResult result = run_exchange(context, io, context.collected, true);
    hang_up(link);
    return result;
}

// A missing forward list is treated as an empty word list. In verbose mode each candidate and the
// total are shown before the exchange starts.
ForwardResult answer_fbb(ForwardContext& context, ForwardIo& io) {
    const auto words = read_forward_list(context.store, context.partner);
    std::vector<std::uint32_t> candidates = messages_for_partner(
        context.store, context.partner, words ? *words : std::vector<std::string>{}, false);
    if (context.verbose) {
        for (std::uint32_t number : candidates)
            show(context, "Found message number " + std::to_string(number) + "\r");
        show(context, "Total messages " + std::to_string(candidates.size()) + "\r");
    }
    return run_exchange(context, io, std::move(candidates), false);
}

FbbAnsweringSide fbb_answering_side() {
    return [](Session&, ForwardContext& context, ForwardIo& io, const std::string&) {
        // The ForwardResult is not used by the session side.
        answer_fbb(context, io);
    };
}

std::size_t fbb_collect(ForwardContext& context, BulletinGrab& grab, const std::string& home,
                        std::string_view arguments) {
    // Splits on commas, keeping empty words: "F0FBB,KEPS,AMSAT" gives F0FBB, KEPS and AMSAT, and
    // "A," gives "A" and "". The first word is the grab name, upper-cased and stripped of spaces;
    // the rest are the selection words.
    std::vector<std::string> words;
    std::size_t at = 0;
    while (at <= arguments.size()) {
        std::size_t comma = arguments.find(',', at);
        if (comma == std::string_view::npos) comma = arguments.size();
        words.emplace_back(arguments.substr(at, comma - at));
        at = comma + 1;
    }
    grab.name = words.empty() ? std::string() : upper(words.front());
    while (!grab.name.empty() && grab.name.back() == ' ') grab.name.pop_back();
    while (!grab.name.empty() && grab.name.front() == ' ') grab.name.erase(0, 1);
    if (!words.empty()) words.erase(words.begin());
    std::function<void(const std::string&)> report;
    // Outside verbose mode, report stays empty.
    if (context.verbose) report = [&](const std::string& text) { show(context, text); };
    grab.positions = select_bulletins(home, grab.name, words, report);
    return grab.positions.size();
}

namespace {

// Asks for one bulletin and receives it; false when the run must end.
bool fetch_bulletin(ForwardContext& context, ForwardIo& io, const GrabbedBulletin& bulletin,
                    FbbReceive& got) {
    char request[40];
    // 40 bytes leave room for "F< ", a signed 64-bit number and the CR.
    std::snprintf(request, sizeof request, "F< %" PRId64 "\r", bulletin.number);
    if (!io.send(request)) return false;
    // The proposal is built from the listing, so the stored message gets the bulletin's
    // addressing.
    FbbProposal proposal;
    proposal.type = bulletin.type;
    proposal.from = bulletin.from;
    proposal.bbs = bulletin.bbs;
    proposal.to = bulletin.to;
    proposal.bid = bulletin.bid;
    got = receive_fbb_message(context, io, proposal);
    // Broken and LinkLost end the run with a disconnect. Cancelled goes on to wait for the prompt
    // like a success.
    if (got == FbbReceive::Broken || got == FbbReceive::LinkLost) {
        io.link().request_disconnect();
        return false;
    }
    return wait_prompt(io);
}

}  // namespace

ForwardResult fbb_read(ForwardContext& context, SessionLink& link, const std::string& home,
                       BulletinGrab& grab) {
    ForwardResult result;
    ForwardIo io(link, context.io_hooks());
    context.write_log("Starting FBB bulletin grabbing\r\n");
    // The number of the last bulletin stored, in the order of positions. The index keeps the
    // larger value: storing 120 when the index says 130 leaves 130.
    std::optional<std::int64_t> last_fetched;
    for (std::uint64_t position : grab.positions) {
        const auto line = listing_line_at(home, grab.name, position);
        // The listing line is upper-cased before parsing; positions with no readable or parsable
        // line are skipped.
        const auto bulletin = line ? bulletin_from_listing(upper(*line), grab.name) : std::nullopt;
        if (!bulletin) continue;
        FbbReceive got{};
        const bool go_on = fetch_bulletin(context, io, *bulletin, got);
        // A stored bulletin counts even when the run ends right after it.
        if (got == FbbReceive::Stored) {
            ++result.received;
            last_fetched = bulletin->number;
        }
        if (!go_on) {
            result.link_failed = true;
            break;
        }
    }
    if (last_fetched) {
        GrabIndex index = read_grab_index(home, grab.name);
        index.fetched = std::max(index.fetched, *last_fetched);
        write_grab_index(home, grab.name, index);
    }
    // The selection is cleared even after a failure, so another FBBREAD needs a fresh FBBCOLLECT.
    grab.positions.clear();
    context.write_log("Finished FBB bulletin grabbing\r\n");
    return result;
}

ForwardResult read_fbb(ForwardContext& context, SessionLink& link, const std::string& home,
                       int channel, const std::vector<std::size_t>& entries,
                       std::string_view call) {
    ForwardResult result;
    ForwardIo io(link, context.io_hooks());
    context.write_log("Starting READFBB grabbing\r\n");
    // Only a Stored bulletin is killed at the partner. A cancelled one is left there, and the run
    // goes on to the next entry.
    for (std::size_t entry : entries) {
        const auto line = list_line_at(home, channel, entry);
        const auto bulletin = line ? bulletin_from_list_line(*line, call) : std::nullopt;
        if (!bulletin) continue;
        FbbReceive got{};
        if (!fetch_bulletin(context, io, *bulletin, got)) {
            result.link_failed = true;
            break;
        }
        if (got != FbbReceive::Stored) continue;
        ++result.received;
        char kill[40];
        std::snprintf(kill, sizeof kill, "K %" PRId64 "\r", bulletin->number);
        if (!io.send(kill) || !wait_prompt(io)) {
            result.link_failed = true;
            break;
        }
    }
    context.write_log("Finished READFBB grabbing\r\n");
    return result;
}

}  // namespace korvax::pms
