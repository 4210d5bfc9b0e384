// Plain forwarding on simulated time: our calling side (FORWARD, REVERSE) against a partner
// that answers as a real FBB 7.0.11 does on TCP (lines end CR LF, "OK " with a blank, "N - BID",
// a closed link instead of "*** DONE"), and our answering side behind a real mailbox session.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pms/forward_io.h"
#include "pms/forwarding.h"
#include "pms/message_store.h"
#include "pms/session_fixture.h"

namespace korvax::pms {
namespace {

// From a real session with FBB: the message our side offered, and the one FBB sent back.
const std::vector<std::string> kOurBody = {
    "Hello Dave,",
    "",
    "Thanks for the QSO on 2m this morning. The new antenna works fine;",
    "signals into the node were 5/9 all the way.",
    "",
    "73 de F0PMS",
};
constexpr std::string_view kFbbReverseProposal = "SP F0PMS @ F0PMS < F0SYS $106_F0FBB\r\n";
constexpr std::string_view kFbbReverseText =
    "Plain protocol\r\n"
    "R:261212/1321Z @:F0FBB.FRA.EU #:106 [Testville] $:106_F0FBB\r\n"
    "From: F0SYS@F0FBB.FRA.EU\r\n"
    "To  : F0PMS@F0PMS\r\n"
    "This one goes out with the plain protocol.\r\n"
    "\x1a\r\n";
constexpr std::string_view kFbbReverseFile =
    "R:261212/1321Z @:F0FBB.FRA.EU #:106 [Testville] $:106_F0FBB\r\n"
    "From: F0SYS@F0FBB.FRA.EU\r\n"
    "To  : F0PMS@F0PMS\r\n"
    "This one goes out with the plain protocol.\r\n"
    "\x1a";

// Builds the exact bytes our calling side writes for one message: the subject, then each body
// line, each ended by a bare CR, then the given end marker. For example, subject "S", lines {"a",
// ""} and end "\x1a\r" give "S\ra\r\r\x1a\r".
std::string text_of(const std::string& subject, const std::vector<std::string>& lines,
                    std::string_view end) {
    // Our side ends each line with CR alone, unlike the partner's CR LF, so the expected output
    // must be built the same way.
    std::string text = subject + "\r";
    for (const std::string& line : lines) text += line + "\r";
    text += end;
    return text;
}

// Fixture that swaps the session fixture's store for one whose hooks this test captures, and binds
// a ForwardContext to it with F0FBB as the partner.
class ForwardingTest : public test::SessionTest {
  protected:
    ForwardingTest() {
        // Without our routing line the stored files are exactly what crossed the link.
        store_config.route = false;
        // Fatal store errors are collected in fatals, and log lines go to the same PMS log that
        // the tests later read back.
        StoreHooks store_hooks;
        store_hooks.fatal = [this](const std::string& text) { fatals.push_back(text); };
        store_hooks.log = [this](std::string_view who, std::string_view text) {
            pms_log.write(who, text);
        };
        // Records each message number that reaches the new-message hook, so tests can check which
        // stored messages were announced and which were not.
        store_hooks.new_message = [this](const IndexRecord& record, std::uint64_t) {
            hooked.push_back(record.number);
        };
        // The old store is destroyed before the new one is built on the same config, so two stores
        // never have the same base open at once.
        store.reset();
        store = std::make_unique<MessageStore>(store_config, clock, store_hooks);
        store->open();
        // The context holds a reference to *store. It is declared in this derived class, so it is
        // destroyed before the base class's store.
        context = std::make_unique<ForwardContext>(*store);
        context->log = &pms_log;
        context->partner = "F0FBB";
    }

    // Creates a message directly in the store, handing body lines to the store one at a time
    // through a callback until End. It returns the new number, or 0 when creation fails.
    std::uint32_t add_message(const std::string& to, const std::string& from,
                              const std::string& subject, const std::string& bid,
                              const std::vector<std::string>& lines, bool is_private = true) {
        NewMessage message;
        message.to = to;
        message.from = from;
        message.subject = subject;
        message.bid = bid;
        message.flags = is_private ? kFlagPrivate : 0;
        // The hook is skipped for these local messages, so hooked lists only messages that came in
        // over the link.
        message.run_new_message_hook = false;
        message.rules = BodyRules::Import;  // a body line "/ex" is text here
        std::size_t at = 0;
        // The store calls this repeatedly; at counts the lines already handed over, and the
        // callback answers End once every given line has gone.
        auto created = store->create_message(message, [&](std::string& line) {
            if (at == lines.size()) return BodyStatus::End;
            line = lines[at++];
            return BodyStatus::Line;
        });
        return created ? created->number : 0;
    }

    // Looks a message up by number. value() fails rather than returning a record when the number
    // is not in the store.
    const IndexRecord& record(std::uint32_t number) const {
        return store->records()[store->find(number).value()];
    }
    // The bytes the store kept on disk for a message, as compared byte for byte against what
    // crossed the link.
    std::string file_of(std::uint32_t number) const {
        return read_file("pms/mail/" + message_file_name(number));
    }

    // Our calling side and the scripted partner as two tasks, until both have ended.
    void run_calling(std::function<void()> ours, std::function<void()> partner) {
        // When our side returns, the session is marked ended and activity is noted, so tasks
        // waiting on the link can see that our side has finished.
        scheduler.createthread(
            [this, ours = std::move(ours)] {
                ours();
                session_ended = true;
                platform::note_activity();
            },
            std::make_unique<GData>(), "forward", 6144);
        scheduler.createthread(std::move(partner), std::make_unique<GData>(), "partner", 6144);
        scheduler.run();
    }

    std::unique_ptr<ForwardContext> context;
    std::vector<std::uint32_t> hooked;
};

// Two messages carry the same BID. The first is sent in full. The second is refused with "N - BID"
// and is still counted as sent and killed. A third message, for another station, is left alone.
TEST_F(ForwardingTest, BbsModeSendsTheTextAndKillsOnlyOnThePartnersWord) {
    const std::uint32_t first =
        add_message("F0SYS @ F0FBB", "F0PMS", "Plain protocol test", "P1_F0PMS", kOurBody);
    const std::uint32_t again =
        add_message("F0SYS @ F0FBB", "F0PMS", "Plain protocol test", "P1_F0PMS", kOurBody);
    add_message("G4ABC @ GB7XYZ", "F0PMS", "Not for this partner", "X1_F0PMS", {"x"});
    // The partner name is matched without regard to case: "f0fbb" picks the two messages for F0SYS
    // @ F0FBB and not the one for GB7XYZ.
    ASSERT_EQ(collect(*context, "f0fbb"), 2u);

    // The proposal names the addressee, the sender and the BID after "$", and ends with a bare CR.
    const std::string proposal = "SP F0SYS @ F0FBB < F0PMS $P1_F0PMS\r";
    bool live_before_prompt = false;
    ForwardResult result;
    run_calling([&] { result = forward_plain(*context, link, true); },
                [&] {
                    ASSERT_TRUE(wait_for(proposal));
                    // The partner's CR LF line ends, its blank after OK, and a prompt line before
                    // the answer must all be accepted.
                    type(">\r\nOK \r\n");
                    ASSERT_TRUE(wait_for("\x1a\r"));
                    // Taken once the whole text has been sent and before the partner's prompt; the
                    // message must still be live at that point, because the text could yet be
                    // lost.
                    live_before_prompt = !record(first).killed();
                    type(">\r\n");
                    ASSERT_TRUE(wait_for(proposal));
                    // A refusal for a BID the partner already holds. Our side kills the duplicate
                    // without sending its text.
                    type("N - BID\r\n>\r\n");
                });

    // The output holds only one copy of the text, because the second proposal was refused before
    // any text went out.
    EXPECT_EQ(link.output,
              proposal + text_of("Plain protocol test", kOurBody, "\x1a\r") + proposal);
    EXPECT_TRUE(live_before_prompt);
    EXPECT_FALSE(result.link_failed);
    EXPECT_EQ(result.sent, 2u);
    for (std::uint32_t number : {first, again}) {
        EXPECT_TRUE(record(number).killed()) << number;
        EXPECT_TRUE(record(number).forwarded()) << number;
    }
    // Only the message for the other station stays active; both copies for this partner are gone.
    EXPECT_EQ(store->counters().active, 1u);
    // Nothing is left queued in the context once the run is over.
    EXPECT_TRUE(context->collected.empty());
    const std::string log = read_file("pms/pms.log");
    EXPECT_NE(log.find("F0FBB - Starting forwarding"), std::string::npos);
    EXPECT_NE(log.find("F0FBB - Forwarded and killed message 1"), std::string::npos);
    EXPECT_NE(log.find("F0FBB - Finished forwarding"), std::string::npos);
}

// Whatever breaks the run before the partner's prompt, the message stays for the next run.
TEST_F(ForwardingTest, AMessageNotConfirmedStaysUnsent) {
    // Each case is a partner script, plus whether our side should give up through its own line
    // timeout.
    struct Case {
        const char* name;
        std::function<void()> partner;
        bool timed_out;
    };
    const std::vector<Case> cases = {
        {"link lost before the answer",
         [this] {
             ASSERT_TRUE(wait_for("$P1_F0PMS\r"));
             link.drop();
         },
         false},
        {"link lost after OK, before the prompt",
         [this] {
             ASSERT_TRUE(wait_for("$P1_F0PMS\r"));
             type("OK \r\n");
             ASSERT_TRUE(wait_for("\x1a\r"));
             link.drop();
         },
         false},
        {"partner silent after the text",
         [this] {
             ASSERT_TRUE(wait_for("$P1_F0PMS\r"));
             type("OK \r\n");
             ASSERT_TRUE(wait_for("\x1a\r"));
         },
         true},
        {"retries exceeded after the text",
         [this] {
             ASSERT_TRUE(wait_for("$P1_F0PMS\r"));
             type("OK \r\n");
             ASSERT_TRUE(wait_for("\x1a\r"));
             // A retry-exceeded notice from the partner's side, led by a CR, must be treated as a
             // broken link even though the link itself stays up.
             type("\r*** retry count exceeded\r");
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        next_call();
        // Every case reuses the same BID. The message from the previous case is killed at the end
        // of its loop, so each collect finds only the new one.
        const std::uint32_t number =
            add_message("F0SYS @ F0FBB", "F0PMS", "Test", "P1_F0PMS", kOurBody);
        // The active count is taken after the message is added, so failing to forward must leave
        // it unchanged.
        const std::uint32_t active = store->counters().active;
        // Context state from the previous case is cleared, so the repeated BID is offered again.
        context->proposed.clear();
        ASSERT_EQ(collect(*context, "F0FBB"), 1u);
        // The start time on the simulated clock, used to check that the silent case waited at
        // least one full line timeout.
        const std::uint64_t started = clock.now_ms();
        ForwardResult result;
        run_calling([&] { result = forward_plain(*context, link, true); }, [&] { c.partner(); });
        // Every case counts as a failed link, and no message is sent, killed or marked forwarded,
        // because no prompt confirmed it.
        EXPECT_TRUE(result.link_failed);
        EXPECT_EQ(result.sent, 0u);
        EXPECT_FALSE(record(number).killed());
        EXPECT_FALSE(record(number).forwarded());
        EXPECT_EQ(store->counters().active, active);
        // Only the silent partner runs into the timeout. Our side then asks for exactly one
        // disconnect and logs it.
        if (c.timed_out) {
            EXPECT_GE(clock.now_ms(), started + ForwardIo::kLineTimeoutMs);
            EXPECT_EQ(link.disconnect_requests, 1);
            EXPECT_NE(read_file("pms/pms.log").find("F0FBB - Disconnected\r\n"), std::string::npos);
        }
        // The message is killed so the next case's collect does not pick it up as well.
        store->kill(number, "TEST");
    }
}

// Without BBS mode our side types the message as a user would: SP with no BID, the subject, the
// body, and a closing "/ex". Any body line that starts with "/ex", in any case, gets a leading
// blank so it cannot end the text early.
TEST_F(ForwardingTest, WithoutBbsModeTheTextIsTypedAndAnExLineCannotEndItEarly) {
    const std::vector<std::string> body = {"first", "/ex", "/EX and more", "last"};
    const std::uint32_t number = add_message("F0SYS @ F0FBB", "F0PMS", "Typed", "T1_F0PMS", body);
    ASSERT_EQ(collect(*context, "F0FBB"), 1u);
    bool live_before_prompt = false;
    ForwardResult result;
    run_calling([&] { result = forward_plain(*context, link, false); },
                [&] {
                    // The last body line followed by our closing "/ex" marks the end of the typed
                    // text.
                    ASSERT_TRUE(wait_for("\rlast\r/ex\r"));
                    // Ordinary mailbox chatter from the partner, which our side must read past
                    // without treating it as the prompt. The message is still live until the
                    // prompt comes.
                    type("Subject:\rEnter Text - Ctrl Z or /ex to end\rMessage 7 saved\r");
                    live_before_prompt = !record(number).killed();
                    // A prompt without a line end, as a mailbox leaves it standing.
                    type("F0FBB de F0PMS>");
                });
    // "/ex" and "/EX and more" went out as " /ex" and " /EX and more". Lines that do not start
    // with "/ex" pass unchanged, and no Ctrl-Z is sent.
    EXPECT_EQ(link.output, "SP F0SYS @ F0FBB\rTyped\rfirst\r /ex\r /EX and more\rlast\r/ex\r");
    EXPECT_TRUE(live_before_prompt);
    EXPECT_EQ(result.sent, 1u);
    // A prompt with no line end after it is still enough to confirm the message and kill it.
    EXPECT_TRUE(record(number).killed());
}

// Reverse forwarding: our side sends "F>" to hand over, answers the partner's proposal with "OK",
// takes the text, and sends "F>" again. The partner then drops the link instead of sending "***
// DONE".
TEST_F(ForwardingTest, ReverseStoresFbbsMessageByteForByteAndEndsWhenFbbCloses) {
    int changed = 0;
    // Counts how often the context reports a change to the base; it should fire once for the one
    // stored message.
    context->base_changed = [&] { ++changed; };
    ForwardResult result;
    run_calling([&] { result = reverse_forward(*context, link); },
                [&] {
                    ASSERT_TRUE(wait_for("F>\r"));
                    type(kFbbReverseProposal);
                    ASSERT_TRUE(wait_for("OK\r"));
                    type(kFbbReverseText);
                    ASSERT_TRUE(wait_for("F>\r"));
                    link.drop();
                });
    // Our side wrote only the two hand-overs and the acceptance, each ended by a bare CR.
    EXPECT_EQ(link.output, "F>\rOK\rF>\r");
    EXPECT_EQ(result.received, 1u);
    // The store started empty, so its only record is the received message.
    ASSERT_EQ(store->records().size(), 1u);
    const IndexRecord& got = store->records()[0];
    // The addressee, sender and BID come from the proposal line, and the subject from the first
    // line of the text. SP makes the message private, and the received message is marked
    // forwarded.
    EXPECT_EQ(got.to, "F0PMS @ F0PMS");
    EXPECT_EQ(got.from, "F0SYS");
    EXPECT_EQ(got.subject, "Plain protocol");
    EXPECT_EQ(got.bid, "106_F0FBB");
    EXPECT_EQ(got.flags, kFlagPrivate | kFlagForwarded);
    // The stored file is the text without its subject line, with CR LF kept and the closing Ctrl-Z
    // as the last byte.
    EXPECT_EQ(file_of(got.number), kFbbReverseFile);
    // Unlike messages made by add_message, the received message reaches the new-message hook
    // exactly once.
    EXPECT_EQ(hooked, std::vector<std::uint32_t>{got.number});
    EXPECT_EQ(changed, 1);
    const std::string log = read_file("pms/pms.log");
    EXPECT_NE(log.find("F0FBB - Starting reverse forwarding"), std::string::npos);
    EXPECT_NE(log.find("F0FBB - Received message 1"), std::string::npos);
    EXPECT_NE(log.find("F0FBB - Finished reverse forwarding"), std::string::npos);
}

// The body's end rules: what the partner sends, and what the store keeps.
TEST_F(ForwardingTest, ReceivedBodyEndsAtCtrlZAndTakesFromLines) {
    struct Case {
        const char* name;
        std::string proposal;
        std::string text;
        std::string file;
        std::string from;
        std::string bid;
        std::uint32_t flags;
    };
    const std::vector<Case> cases = {
        {"Ctrl-Z inside the last line", "SB ALL @ WW < G4ABC $B7_GB7XYZ\r",
         "Sub\rone\rtwo\x1athree\rnot stored\r", "one\r\ntwo three\r\n\x1a", "G4ABC", "B7_GB7XYZ",
         kFlagForwarded},
        {"From : line names the sender", "SP F0PMS < F0FBB\r",
         "Sub\rFrom : M0KRV@GB7AAA\rbody\r\x1a\r", "From : M0KRV@GB7AAA\r\nbody\r\n\x1a",
         "M0KRV@GB7AAA", "1_N0CALL", kFlagPrivate | kFlagForwarded},
        {"a line of 200 characters kept whole", "SP F0PMS < F0FBB $L1\r",
         "Sub\r" + std::string(200, 'x') + "\r\x1a\r", std::string(200, 'x') + "\r\n\x1a", "F0FBB",
         "L1", kFlagPrivate | kFlagForwarded},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        next_call();
        // zap empties the base, so each case's message is again records()[0], and hooked is reset
        // to count this case alone.
        store->zap("TEST");
        hooked.clear();
        run_calling([&] { reverse_forward(*context, link); },
                    [&] {
                        ASSERT_TRUE(wait_for("F>\r"));
                        type(c.proposal);
                        ASSERT_TRUE(wait_for("OK\r"));
                        type(c.text);
                        ASSERT_TRUE(wait_for("F>\r"));
                        // Here the partner ends the exchange with "*** DONE" instead of dropping
                        // the link.
                        type("*** DONE\r");
                    });
        ASSERT_EQ(store->records().size(), 1u);
        const IndexRecord& got = store->records()[0];
        EXPECT_EQ(file_of(got.number), c.file);
        EXPECT_EQ(got.from, c.from);
        // The case without a BID in its proposal: the store builds one from the message's own
        // number.
        if (c.bid == "1_N0CALL") {
            EXPECT_EQ(got.bid, std::to_string(got.number) + "_N0CALL");
        } else {
            EXPECT_EQ(got.bid, c.bid);
        }
        EXPECT_EQ(got.flags, c.flags);
        EXPECT_EQ(hooked.size(), 1u);
    }
}

// A BID already in the base is refused even though its message was killed. The match ignores case:
// "106_f0fbb" hits "106_F0FBB".
TEST_F(ForwardingTest, KnownIdentifierIsRefusedEvenWhenItsMessageWasKilled) {
    const std::uint32_t old = add_message("F0PMS", "F0SYS", "Old", "106_F0FBB", {"x"});
    store->kill(old, "TEST");
    ForwardResult result;
    run_calling([&] { result = reverse_forward(*context, link); },
                [&] {
                    ASSERT_TRUE(wait_for("F>\r"));
                    type("SP F0PMS @ F0PMS < F0SYS $106_f0fbb\r\n");
                    // Our refusal is written "N-BID", without blanks.
                    ASSERT_TRUE(wait_for("N-BID\r"));
                    ASSERT_TRUE(wait_for("F>\r"));
                    type("*** DONE\r\n");
                });
    EXPECT_EQ(link.output, "F>\rN-BID\rF>\r");
    EXPECT_EQ(result.received, 0u);
    // A refusal is part of a normal exchange and does not mark the link as failed.
    EXPECT_FALSE(result.link_failed);
    EXPECT_EQ(store->records().size(), 1u);
}

// A message cut off by the link is kept killed without its identifier, so the partner's retry
// is taken, and it never reaches the new-message hook.
TEST_F(ForwardingTest, MessageCutOffMidwayIsKeptKilledAndTheRetryIsTaken) {
    // The partner sends a subject, one full line and half a line, then drops the link.
    run_calling([&] { reverse_forward(*context, link); },
                [&] {
                    ASSERT_TRUE(wait_for("F>\r"));
                    type(kFbbReverseProposal);
                    ASSERT_TRUE(wait_for("OK\r"));
                    type("Plain protocol\r\nfirst line\r\nhalf a li");
                    while (link.unread() > 0) wait_for_event();
                    // Dropped only after our side has read every byte, so the cut comes in the
                    // middle of a received line.
                    link.drop();
                });
    // The partial message is kept but killed, with its BID emptied, and it never reaches the
    // new-message hook.
    ASSERT_EQ(store->records().size(), 1u);
    EXPECT_TRUE(store->records()[0].killed());
    EXPECT_EQ(store->records()[0].bid, "");
    EXPECT_TRUE(hooked.empty());

    // The same proposal and BID on a new call are accepted, because the killed partial no longer
    // holds the BID.
    next_call();
    ForwardResult retry;
    run_calling([&] { retry = reverse_forward(*context, link); },
                [&] {
                    ASSERT_TRUE(wait_for("F>\r"));
                    type(kFbbReverseProposal);
                    ASSERT_TRUE(wait_for("OK\r"));
                    type(kFbbReverseText);
                    ASSERT_TRUE(wait_for("F>\r"));
                    link.drop();
                });
    EXPECT_EQ(retry.received, 1u);
    ASSERT_EQ(store->records().size(), 2u);
    // The retry is stored as the complete file, and it is the only message announced to the hook.
    EXPECT_EQ(file_of(store->records()[1].number), kFbbReverseFile);
    EXPECT_EQ(hooked.size(), 1u);
}

// Collect takes live messages for the given words: a word matches either the addressee or the
// first part of the routing after "@". Read or killed messages are skipped, and the words list may
// contain blanks and lower case.
TEST_F(ForwardingTest, CollectTakesLiveMessagesByAddresseeOrBbsUpToItsRoom) {
    add_message("G4ABC @ GB7XYZ.#23.GBR.EU", "F0PMS", "by bbs", "A1", {"x"});
    add_message("GB7XYZ", "F0PMS", "by call", "A2", {"x"}, false);
    const std::uint32_t read_one = add_message("GB7XYZ", "F0PMS", "read", "A3", {"x"});
    IndexRecord read_record = record(read_one);
    read_record.flags |= kFlagRead;
    store->update(read_record);
    const std::uint32_t killed = add_message("GB7XYZ", "F0PMS", "killed", "A4", {"x"});
    store->kill(killed, "TEST");
    add_message("ALL @ WW", "F0PMS", "bulletin", "A5", {"x"}, false);
    add_message("M0KRV @ GB7AAA", "F0PMS", "elsewhere", "A6", {"x"});

    // The matches are messages 1 (GB7XYZ in the route), 2 (GB7XYZ as addressee) and 5 (WW).
    // Message 3 is read, message 4 is killed, and message 6 goes elsewhere.
    EXPECT_EQ(collect(*context, " gb7xyz , WW"), 3u);
    EXPECT_EQ(context->collected, (std::vector<std::uint32_t>{1, 2, 5}));
    // A second collect adds nothing, since each message is queued only once.
    EXPECT_EQ(collect(*context, "GB7XYZ"), 0u);  // each message once

    // Fills the list to one below capacity with a placeholder, so a further collect can add only
    // one entry and must stop at capacity.
    context->collected.assign(ForwardContext::kCollectedCapacity - 1, 9999);
    EXPECT_EQ(collect(*context, "GBR,GB7AAA"), 1u);
    EXPECT_EQ(context->collected.size(), ForwardContext::kCollectedCapacity);
}

// read_forward_list upper-cases the call to find the file, then trims and upper-cases each word
// and drops blank lines. A missing file, a name that is not a callsign, or a symlinked file all
// give nullopt.
TEST_F(ForwardingTest, ForwardListNamesOnlyRegularFilesOfPlausibleCallsigns) {
    std::filesystem::create_directories(dir.path() / "pms/forward");
    dir.write("pms/forward/GB7XYZ.lst", " gbr \r\n\r\nWW\r\n");
    EXPECT_EQ(read_forward_list(*store, "gb7xyz"), (std::vector<std::string>{"GBR", "WW"}));
    EXPECT_EQ(read_forward_list(*store, "GB7AAA"), std::nullopt);
    EXPECT_EQ(read_forward_list(*store, "../forward/GB7XYZ"), std::nullopt);
    std::filesystem::create_symlink(dir.path() / "pms/forward/GB7XYZ.lst",
                                    dir.path() / "pms/forward/GB7LNK.lst");
    EXPECT_EQ(read_forward_list(*store, "GB7LNK"), std::nullopt);

    // goes_to_partner compares the whole station after "@" with the partner, so GB7XY does not
    // match GB7XYZ.
    IndexRecord r;
    r.to = "G4ABC @ GB7XYZ";
    EXPECT_TRUE(goes_to_partner(r, "GB7XYZ", {}, false));
    EXPECT_FALSE(goes_to_partner(r, "GB7XY", {}, false));  // another station's prefix
    r.to = "ALL @ WW";
    // With the last argument true, a word from the list can match the route "WW". With it false,
    // only the addressee counts.
    EXPECT_TRUE(goes_to_partner(r, "GB7XYZ", {"WW"}, true));
    EXPECT_FALSE(goes_to_partner(r, "GB7XYZ", {"WW"}, false));  // FBB: the addressee only
    r.to = "GBRALL";
    // A word matches an addressee by its start: GBR matches GBRALL.
    EXPECT_TRUE(goes_to_partner(r, "GB7XYZ", {"GBR"}, false));
}

// --- the answering side, behind a real mailbox session ---

class AnsweringTest : public ForwardingTest {
  protected:
    // Every test here routes the session's forwarding hook to our answering side, passing on the
    // partner's identifier and whether it asked for the F protocol.
    AnsweringTest() {
        hooks.forwarding = [](Session& session, const std::string& identifier, bool fbb) {
            answer_forwarding_partner(session, identifier, fbb, {});
        };
    }
};

// The partner sends first: it proposes a bulletin, gets OK and sends the text. Then it hands over
// with "F>". We propose ours, it answers OK and we send. At its next "F>" there is nothing left,
// so we answer "*** DONE" and a prompt.
TEST_F(AnsweringTest, PlainPartnerSendsTakesAndIsToldDone) {
    add_user("F0FBB", "F0FBB", kUserBbs);
    const std::uint32_t ours =
        add_message("F0SYS @ F0FBB", "N0CALL", "For you", "9_N0CALL", {"line one", "line two"});
    bool live_before_next_line = false;
    run("F0FBB", [&] {
        ASSERT_TRUE(wait_for("[KORVAX-2.00-BFHM$]"));
        type("[MBL-5.14-HM$]\r");
        ASSERT_TRUE(wait_for(">\r"));
        type("SB ALL @ WW < F0FBB $B1_F0FBB\r");
        ASSERT_TRUE(wait_for("OK\r"));
        type("Bulletin\rfirst\r\x1a\r");
        ASSERT_TRUE(wait_for(">\r"));
        type("F>\r");
        ASSERT_TRUE(wait_for("SP F0SYS @ F0FBB < N0CALL $9_N0CALL\r"));
        type("OK\r");
        ASSERT_TRUE(wait_for("For you\rline one\rline two\r\x1a\r"));
        // Taken after our text and before the partner's next line; the message must still be live
        // here.
        live_before_next_line = !record(ours).killed();
        type("F>\r");
        ASSERT_TRUE(wait_for("*** DONE\r>\r"));
        type("B\r");
    });
    EXPECT_TRUE(live_before_next_line);
    // The partner's next line confirms our message, which is then killed and marked forwarded.
    EXPECT_TRUE(record(ours).killed());
    EXPECT_TRUE(record(ours).forwarded());
    ASSERT_EQ(store->records().size(), 2u);
    const IndexRecord& got = store->records()[1];
    EXPECT_EQ(got.to, "ALL @ WW");
    EXPECT_EQ(got.bid, "B1_F0FBB");
    // SB makes a bulletin, so only the forwarded flag is set and not the private one.
    EXPECT_EQ(got.flags, kFlagForwarded);
    EXPECT_EQ(file_of(got.number), "first\r\n\x1a");
    const std::string log = read_file("pms/pms.log");
    EXPECT_NE(log.find("F0FBB - Enter mail transfer"), std::string::npos);
    EXPECT_NE(log.find("F0FBB - Received bulletin 2"), std::string::npos);
}

// The partner drops the link after our text without sending another line, so the message is never
// confirmed and stays live.
TEST_F(AnsweringTest, MessageWhoseTakerVanishesIsNotKilled) {
    add_user("F0FBB", "F0FBB", kUserBbs);
    const std::uint32_t ours = add_message("F0SYS @ F0FBB", "N0CALL", "For you", "9_N0CALL", {"x"});
    run("F0FBB", [&] {
        ASSERT_TRUE(wait_for("[KORVAX-2.00-BFHM$]"));
        type("[MBL-5.14-HM$]\r");
        ASSERT_TRUE(wait_for(">\r"));
        type("F>\r");
        ASSERT_TRUE(wait_for("$9_N0CALL\r"));
        type("OK\r");
        ASSERT_TRUE(wait_for("\x1a\r"));
        link.drop();
    });
    EXPECT_FALSE(record(ours).killed());
}

// GB7XYZ is not flagged as a BBS, but its forward list makes it a partner. Messages matched by its
// word GBR are offered newest first, and both refusal forms ("N - BID" and "NO") kill the message
// offered.
TEST_F(AnsweringTest, ForwardListPartnerGetsWhatItsWordsNameNewestFirst) {
    add_user("GB7XYZ", "Xyz");
    std::filesystem::create_directories(dir.path() / "pms/forward");
    dir.write("pms/forward/GB7XYZ.lst", "GBR\r\n");
    const std::uint32_t older =
        add_message("ALL @ GBR", "N0CALL", "Older", "1_N0CALL", {"a"}, false);
    const std::uint32_t newer =
        add_message("ALL @ GBR", "N0CALL", "Newer", "2_N0CALL", {"b"}, false);
    const std::uint32_t other = add_message("G4ABC @ GB7AAA", "N0CALL", "Other", "3_N0CALL", {"c"});
    run("GB7XYZ", [&] {
        ASSERT_TRUE(wait_for("[KORVAX-2.00-BFHM$]"));
        type("[MBL-5.14-HM$]\r");
        // The partner hands over without waiting for our prompt, so our side must take lines sent
        // ahead of the prompt.
        type("F>\r");
        ASSERT_TRUE(wait_for("SB ALL @ GBR < N0CALL $2_N0CALL\r"));
        type("N - BID\r");
        type("F>\r");
        ASSERT_TRUE(wait_for("SB ALL @ GBR < N0CALL $1_N0CALL\r"));
        type("NO\r");
        type("F>\r");
        ASSERT_TRUE(wait_for("*** DONE\r>\r"));
        type("B\r");
    });
    EXPECT_TRUE(record(newer).killed());
    EXPECT_TRUE(record(older).killed());
    // A message to another station, not named by the list, is never offered.
    EXPECT_FALSE(record(other).killed());
}

// A caller without the BBS flag and without a forward list sends an identifier but is refused.
// Nothing is proposed, its waiting mail stays, and the refusal is logged.
TEST_F(AnsweringTest, CallerWhoIsNoPartnerIsNotServed) {
    add_user("G4XYZ", "Bob");
    const std::uint32_t waiting = add_message("G4XYZ", "N0CALL", "For Bob", "5_N0CALL", {"x"});
    run("G4XYZ", [&] {
        // Such a caller gets the ordinary user prompt rather than our identifier line.
        ASSERT_TRUE(wait_for("de N0CALL>"));
        type("[MBL-5.14-HM$]\r");
        wait_for_end();
    });
    EXPECT_EQ(link.output.find("SP G4XYZ"), std::string::npos);
    EXPECT_FALSE(record(waiting).killed());
    EXPECT_NE(read_file("pms/pms.log").find("G4XYZ - Forwarding refused"), std::string::npos);
}

// --- two of our stations: A calls B, forwards, and takes B's mail in reverse ---

// One end of a connection whose other end is another SessionLink in the same test.
class PairedLink : public SessionLink {
  public:
    // One end of an in-memory link. in_ is the other end's output, read by the index at_. up_ is
    // shared by both ends, so a disconnect from either side takes down both.
    PairedLink(std::string& in, std::string& out, bool& up) : in_(in), out_(out), up_(up) {}
    bool connected() const override { return up_; }
    bool down() const override { return !up_; }
    int read() override {
        // Gives -1 when the link is down or no unread byte has arrived yet.
        if (!up_ || at_ >= in_.size()) return -1;
        return static_cast<unsigned char>(in_[at_++]);
    }
    int peek() const override {
        return up_ && at_ < in_.size() ? static_cast<unsigned char>(in_[at_]) : -1;
    }
    // Text written while the link is down is dropped. Otherwise it is appended to the other end's
    // input, and activity is noted to wake the reader.
    void write(std::string_view text) override {
        if (!up_) return;
        out_ += text;
        platform::note_activity();
    }
    // Writes land in the peer's buffer at once, so there is never output left to drain.
    bool output_drained() const override { return true; }
    void request_disconnect() override {
        up_ = false;
        platform::note_activity();
    }
    // Skips only the bytes already received; bytes that arrive later are still read.
    void discard_input() override { at_ = in_.size(); }

  private:
    std::string& in_;
    std::string& out_;
    bool& up_;
    std::size_t at_ = 0;
};

// Two of our stations share one simulated clock. A calls B, forwards A's message to B, then takes
// B's message for A in reverse. Each stored copy must equal the sender's file, except for one
// line.
TEST_F(ForwardingTest, TwoStationsExchangeMailBothWaysByteForByte) {
    // Station B: its own base, a mailbox session answering station A (GB7AAA).
    test_support::TempDir b_dir;
    StoreConfig b_config = store_config;
    b_config.home = b_dir.home();
    b_config.sysop = "GB7BBB";
    // B has its own directory, store, log, channel table and mailbox session. A's base is the
    // fixture's store.
    MessageStore b_store(b_config, clock, {});
    ASSERT_TRUE(b_store.open());
    PmsLog b_log{PmsLogSettings{b_dir.home(), true, 0}, clock};
    ChannelTable b_table;
    SessionConfig b_session = config;
    b_session.sysop = "GB7BBB";
    Mailbox b_mailbox{b_store, b_table, b_log, clock, b_session, {}};
    b_mailbox.hooks.forwarding = [](Session& session, const std::string& identifier, bool fbb) {
        answer_forwarding_partner(session, identifier, fbb, {});
    };
    UserRecord a_user;
    a_user.call = "GB7AAA";
    a_user.name = "Aaa";
    a_user.flags = kUserBbs;
    // On B, A's call is a user flagged as a BBS, so B's mailbox serves A as a forwarding partner.
    ASSERT_TRUE(b_store.users().add(a_user));

    // The body carries a routing-like line, an empty line, a tab, a 120-character line and a line
    // starting "/ex", to test that all of them survive the transfer.
    const std::vector<std::string> body = {
        "R:261212/1321Z @:GB7AAA", "",           "Line with a tab\there",
        std::string(120, 'w'),     "/ex inside", "end"};
    const std::uint32_t to_b = add_message("G4XYZ @ GB7BBB", "M0AAA", "To B", "10_GB7AAA", body);
    // B's message for A, made on B.
    NewMessage for_a;
    for_a.to = "M0AAA @ GB7AAA";
    for_a.from = "G4XYZ";
    for_a.subject = "To A";
    for_a.bid = "20_GB7BBB";
    for_a.flags = kFlagPrivate;
    for_a.rules = BodyRules::Import;
    std::size_t at = 0;
    const auto from_b = b_store.create_message(for_a, [&](std::string& line) {
        if (at == body.size()) return BodyStatus::End;
        line = body[at++];
        return BodyStatus::Line;
    });
    ASSERT_TRUE(from_b);

    std::string a_to_b;
    std::string b_to_a;
    // Both ends share one up flag, and each reads the string the other writes.
    bool up = true;
    PairedLink a_end(b_to_a, a_to_b, up);
    PairedLink b_end(a_to_b, b_to_a, up);
    context->partner = "GB7BBB";
    ASSERT_EQ(collect(*context, "GB7BBB"), 1u);
    ForwardResult sent;
    ForwardResult taken;
    // B answers the connection as a mailbox session for the caller GB7AAA.
    scheduler.createthread([&] { serve_connection(b_mailbox, b_end, 1, "GB7AAA", {}); },
                           std::make_unique<GData>(), "B", 6144);
    scheduler.createthread(
        [&] {
            // What A's connect script does before the statements: wait for B's prompt, then
            // give A's identifier (without F: the plain protocol).
            ForwardIo io(a_end);
            ASSERT_EQ(io.read_until_prompt(), ForwardRead::Ok);
            io.send("[KORVAX-2.00-HM$]\r");
            sent = forward_plain(*context, a_end, true);
            // Reverse forwarding runs on the same link right after forwarding, and "B" then logs A
            // off B.
            taken = reverse_forward(*context, a_end);
            a_end.write("B\r");
        },
        std::make_unique<GData>(), "A", 6144);
    scheduler.run();

    EXPECT_EQ(sent.sent, 1u);
    EXPECT_EQ(taken.received, 1u);
    EXPECT_FALSE(taken.link_failed);
    EXPECT_TRUE(record(to_b).killed());
    // B's own message for A is killed on B once A has taken it.
    EXPECT_TRUE(b_store.records()[0].killed());

    ASSERT_EQ(b_store.records().size(), 2u);
    const IndexRecord& on_b = b_store.records()[1];
    EXPECT_EQ(on_b.to, "G4XYZ @ GB7BBB");
    EXPECT_EQ(on_b.bid, "10_GB7AAA");
    EXPECT_EQ(on_b.subject, "To B");
    // The one change on the way: a line that would end the text at a partner's mailbox.
    std::string expected = file_of(to_b);
    // Replaces "\r\n/" with "\r\n /", so "/ex inside" becomes " /ex inside". The line got a
    // leading blank on the way, as any line starting "/ex" does.
    expected.replace(expected.find("\r\n/ex inside"), 3, "\r\n /");
    EXPECT_EQ(b_dir.read("pms/mail/" + message_file_name(on_b.number)), expected);

    // A now holds its killed outgoing message plus the one taken from B.
    ASSERT_EQ(store->records().size(), 2u);
    const IndexRecord& on_a = store->records()[1];
    EXPECT_EQ(on_a.to, "M0AAA @ GB7AAA");
    EXPECT_EQ(on_a.bid, "20_GB7BBB");
    expected = b_dir.read("pms/mail/" + message_file_name(from_b->number));
    expected.replace(expected.find("\r\n/ex inside"), 3, "\r\n /");
    // B's file with the same one-blank change is what A must have stored.
    EXPECT_EQ(file_of(on_a.number), expected);
}

}  // namespace
}  // namespace korvax::pms
