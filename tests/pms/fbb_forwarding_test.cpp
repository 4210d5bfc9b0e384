// FBB forwarding against a scripted partner that speaks as FBB 7.0.11 did in recorded sessions:
// its proposal lines, checksums and answers are copied from those sessions; its line ends are
// CR LF, its block header carries the offset as "     0", and a stray LF may precede a header.
#include "pms/fbb_forwarding.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "pms/fbb_blocks.h"
#include "pms/forward_proposals.h"
#include "session_fixture.h"

namespace korvax::pms::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The text FBB compresses for a message: its routing line, From/To header, body, no Ctrl-Z.
std::string fbb_text(std::string_view body) {
    return "R:261213/1710Z @:F0FBB.FRA.EU #:101 [Testville] $:101_F0FBB\r\n\r\n"
           "From: F0SYS@F0FBB.FRA.EU\r\nTo  : F0PMS@F0PMS\r\n\r\n" +
           std::string(body);
}

// One message as FBB puts it on the wire, with blocks of `block` bytes (256 goes out as a
// length byte of 0).
std::string fbb_wire(std::string_view subject, const Bytes& image, std::size_t block = 250) {
    std::string out;
    out += '\x01';
    out += static_cast<char>(subject.size() + 8);
    out += subject;
    out += '\0';
    out += "     0";
    out += '\0';
    for (std::size_t at = 0; at < image.size(); at += block) {
        const std::size_t n = std::min(block, image.size() - at);
        out += '\x02';
        out += static_cast<char>(n == 256 ? 0 : n);
        out.append(reinterpret_cast<const char*>(image.data() + at), n);
    }
    out += '\x04';
    out += static_cast<char>(fbb_checksum(image));
    return out;
}

Bytes image_of(std::string_view text) {
    return *fbb_compress_message(bytes_of(text));
}

class FbbForwardingTest : public SessionTest {
  protected:
    FbbForwardingTest() {
        StoreHooks store_hooks;
        store_hooks.fatal = [this](const std::string& text) { fatals.push_back(text); };
        store_hooks.new_message = [this](const IndexRecord& record, std::uint64_t) {
            hooked.push_back(record.number);
        };
        store = std::make_unique<MessageStore>(store_config, clock, store_hooks);
        store->open();
    }

    std::uint32_t add_message(const std::string& to, const std::string& subject,
                              const std::vector<std::string>& lines, std::uint32_t flags = 0,
                              std::optional<std::string> bid = std::nullopt) {
        NewMessage message;
        message.to = to;
        message.from = "N0CALL";
        message.subject = subject;
        message.flags = flags;
        message.bid = std::move(bid);
        message.run_new_message_hook = false;
        std::size_t next = 0;
        return store
            ->create_message(message,
                             [&](std::string& line) {
                                 if (next == lines.size()) return BodyStatus::End;
                                 line = lines[next++];
                                 return BodyStatus::Line;
                             })
            ->number;
    }

    ForwardContext& context() {
        if (!context_) {
            context_ = std::make_unique<ForwardContext>(*store);
            context_->partner = "F0FBB";
            context_->console = [this](std::string_view text) { console += text; };
        }
        return *context_;
    }

    // The station's operation and the partner's script side by side.
    void run(std::function<void()> station, std::function<void()> partner) {
        scheduler.createthread(
            [this, station] {
                station();
                session_ended = true;
                platform::note_activity();
            },
            std::make_unique<GData>(), "station", 16384);
        scheduler.createthread(std::move(partner), std::make_unique<GData>(), "partner", 16384);
        scheduler.run();
    }

    // As the partner: the next compressed message the station sent, decoded (its Ctrl-Z added by
    // the decoder).
    std::string next_sent_message() {
        FbbBlockParser parser;
        for (;;) {
            const std::size_t used =
                parser.feed(bytes_of(std::string_view(link.output).substr(sent_at_)));
            sent_at_ += used;
            if (parser.status() != FbbBlockParser::Status::need_more) break;
            if (session_ended) return "(nothing)";
            wait_for_event();
        }
        EXPECT_EQ(parser.status(), FbbBlockParser::Status::done);
        std::vector<std::uint8_t> text;
        EXPECT_EQ(fbb_decompress_message(parser.image(), text), FbbDecodeStatus::ok);
        return std::string(text.begin(), text.end());
    }
    // What the station sends from now on is binary.
    void binary_from_here() { sent_at_ = link.output.size(); }

    const IndexRecord& record(std::uint32_t number) {
        return store->records()[*store->find(number)];
    }
    const IndexRecord* record_with_bid(std::string_view bid) {
        for (const IndexRecord& r : store->records())
            if (r.bid == bid) return &r;
        return nullptr;
    }
    std::string stored_text(std::uint32_t number) {
        return read_file("pms/mail/" + message_file_name(number));
    }
    // What the store holds for a text received compressed: our routing line, the text, Ctrl-Z.
    std::string received_file(const IndexRecord& r) {
        const std::string file = stored_text(r.number);
        EXPECT_EQ(file.rfind("R:", 0), 0u);
        return file.substr(file.find("\r\n") + 2);
    }

    std::vector<std::uint32_t> hooked;
    std::string console;
    ForwardResult result;

  private:
    std::unique_ptr<ForwardContext> context_;
    std::size_t sent_at_ = 0;
};

// Recorded session 01: we propose two, FBB answers "FS ++", proposes two of its own, we take
// them, then "FF" and "FQ".
TEST_F(FbbForwardingTest, CallingSideSendsTakesAndEndsAsWithFbb) {
    const std::string big_line(70, 'x');
    std::vector<std::string> long_body(70, big_line);
    const std::uint32_t first =
        add_message("F0SYS @ F0FBB", "Short message", {"Hello", "73"}, kFlagPrivate, "D1_F0PMS");
    const std::uint32_t second =
        add_message("F0SYS @ F0FBB", "Five kilobytes of text", long_body, kFlagPrivate, "D2_F0PMS");
    const std::uint32_t no_at = add_message("F0SYS", "Nowhere to route", {"x"}, kFlagPrivate);
    context().collected = {first, no_at, second};
    const std::string private_text = fbb_text("Private text.\r\n");
    const std::string bulletin_text = fbb_text("Bulletin text.\r\n");

    std::string sent_first, sent_second;
    run([&] { result = forward_fbb(context(), link); },
        [&] {
            ASSERT_TRUE(wait_for("F> "));
            ASSERT_TRUE(wait_for("\r"));
            binary_from_here();
            type("FS ++\r\n");
            sent_first = next_sent_message();
            sent_second = next_sent_message();
            type(
                "FA P F0SYS F0PMS F0PMS 101_F0FBB 69\r\nFA B F0SYS WW TEST 102_F0FBB 52\r\n"
                "F> E9\r\n");
            ASSERT_TRUE(wait_for("FS ++\r"));
            type(fbb_wire("Private message for the partner", image_of(private_text)));
            type("\n" + fbb_wire("Bulletin for the partner", image_of(bulletin_text)));
            ASSERT_TRUE(wait_for("FF\r"));
            type("FQ\r\n");
        });

    // Our batch and its checksum line: the sum of the lines and the checksum is 0 mod 256.
    const std::string proposals = link.output.substr(0, link.output.find("F> "));
    EXPECT_EQ(proposals, "FA P N0CALL F0FBB F0SYS D1_F0PMS " +
                             std::to_string(stored_text(first).size()) +
                             "\rFA P N0CALL F0FBB F0SYS D2_F0PMS " +
                             std::to_string(stored_text(second).size()) + "\r");
    unsigned sum = 0;
    for (unsigned char c : proposals) sum += c;
    const std::string check = link.output.substr(proposals.size() + 3, 2);
    EXPECT_EQ((sum + std::stoul(check, nullptr, 16)) % 256, 0u);

    // What went out is the stored file, byte for byte.
    EXPECT_EQ(sent_first, stored_text(first));
    EXPECT_EQ(sent_second, stored_text(second));
    EXPECT_TRUE(record(first).killed() && record(first).forwarded());
    EXPECT_TRUE(record(second).killed() && record(second).forwarded());
    EXPECT_FALSE(record(no_at).killed());

    const IndexRecord* got_private = record_with_bid("101_F0FBB");
    const IndexRecord* got_bulletin = record_with_bid("102_F0FBB");
    ASSERT_TRUE(got_private && got_bulletin);
    EXPECT_EQ(got_private->to, "F0PMS @ F0PMS");
    EXPECT_EQ(got_private->subject, "Private message for the partner");
    EXPECT_TRUE(got_private->is_private() && got_private->forwarded());
    EXPECT_EQ(got_bulletin->to, "TEST @ WW");
    EXPECT_FALSE(got_bulletin->is_private());
    EXPECT_EQ(received_file(*got_private), private_text + "\x1a");
    EXPECT_EQ(received_file(*got_bulletin), bulletin_text + "\x1a");
    EXPECT_EQ(hooked, (std::vector<std::uint32_t>{got_private->number, got_bulletin->number}));

    EXPECT_EQ(result.sent, 2u);
    EXPECT_EQ(result.received, 2u);
    EXPECT_FALSE(result.link_failed);
    EXPECT_TRUE(context().collected.empty());
    EXPECT_NE(console.find("Input "), std::string::npos);
    EXPECT_EQ(link.disconnect_requests, 1);
}

// Recorded session 04: "FS -=+" for a known BID, a deferred one and a new one; then FBB has
// nothing ("FF") and the deferred message is not offered again in the same session.
TEST_F(FbbForwardingTest, OnlyPlusSentWholeAndMinusAreKilled) {
    const std::uint32_t known =
        add_message("F0SYS @ F0FBB", "Known", {"a"}, kFlagPrivate, "D1_F0PMS");
    const std::uint32_t deferred =
        add_message("F0SYS @ F0FBB", "Deferred", {"b"}, kFlagPrivate, "D123456_F0PMS");
    const std::uint32_t fresh =
        add_message("F0SYS @ F0FBB", "New message", {"c"}, kFlagPrivate, "D3_F0PMS");
    context().collected = {known, deferred, fresh};
    std::string sent;
    run([&] { result = forward_fbb(context(), link); },
        [&] {
            ASSERT_TRUE(wait_for("F> "));
            ASSERT_TRUE(wait_for("\r"));
            binary_from_here();
            type("FS -=+\r\n");
            sent = next_sent_message();
            EXPECT_FALSE(record(fresh).killed());  // not before the partner speaks again
            type("FF\r\n");
            ASSERT_TRUE(wait_for("FQ\r"));
        });
    EXPECT_EQ(sent, stored_text(fresh));
    EXPECT_TRUE(record(known).killed());
    EXPECT_FALSE(record(deferred).killed());
    EXPECT_FALSE(record(deferred).forwarded());
    EXPECT_TRUE(record(fresh).killed());
    EXPECT_EQ(count("FA "), 3u);
    EXPECT_EQ(result.sent, 2u);
}

// Seen over the air with FBB: a second session held the channel, FBB answered "FS -==" and "FF",
// and our "FQ" still waited in the link when we hung up. A disconnect throws away what the link
// has not sent, so FBB never got "FQ". The hang-up waits until the link has sent everything.
TEST_F(FbbForwardingTest, LastWordsReachTheLinkBeforeTheHangUp) {
    const std::uint32_t known =
        add_message("F0PMT @ F0FBB", "Known", {"a"}, kFlagPrivate, "12_N0KVX");
    const std::uint32_t busy =
        add_message("F0PMT @ F0FBB", "In progress", {"b"}, kFlagPrivate, "13_N0KVX");
    context().collected = {known, busy};
    int disconnects_before_sent = -1;
    run([&] { result = forward_fbb(context(), link); },
        [&] {
            ASSERT_TRUE(wait_for("F> "));
            ASSERT_TRUE(wait_for("\r"));
            link.drained = false;  // the channel is busy: what we say now waits in the link
            type("FS -=\r\nFF\r\n");
            ASSERT_TRUE(wait_for("FQ\r"));
            delayms(5000);
            disconnects_before_sent = link.disconnect_requests;
            link.drained = true;
            platform::note_activity();
        });
    EXPECT_EQ(disconnects_before_sent, 0);
    EXPECT_EQ(link.disconnect_requests, 1);
    EXPECT_TRUE(record(known).killed());
    EXPECT_FALSE(record(busy).killed());
    EXPECT_FALSE(result.link_failed);
}

// A link lost after the blocks went out, before the partner took its turn: nothing is killed,
// whatever else came first. Only a turn ("FA"/"FB", "F>", "FF", "FQ") says the partner stored
// the message; an error line does not, nor the answers of a TNC that a Ctrl-C in the image
// dropped to command mode (seen over the air on a terminal channel in converse mode).
TEST_F(FbbForwardingTest, MessageSentButNotConfirmedStaysLive) {
    const char* const said_before_the_loss[] = {"", "*** Erreur checksum\r\n", "?EH\r\ncmd:\r\n"};
    for (const char* said : said_before_the_loss) {
        SCOPED_TRACE(said);
        const std::uint32_t number = add_message("F0SYS @ F0FBB", "Lost", {"a"}, 0);
        context().collected = {number};
        run([&] { result = forward_fbb(context(), link); },
            [&] {
                ASSERT_TRUE(wait_for("F> "));
                ASSERT_TRUE(wait_for("\r"));
                binary_from_here();
                type("FS +\r\n");
                next_sent_message();
                type(said);
                delayms(1000);
                link.drop();
            });
        EXPECT_TRUE(result.link_failed);
        EXPECT_FALSE(record(number).killed());
        next_call();
        context().proposed.clear();
    }
}

// Recorded session 05, through the whole mailbox: FBB calls, logs on, sends its identifier after
// our prompt and proposes first.
TEST_F(FbbForwardingTest, AnsweringSideTakesFbbsMessageThroughTheSession) {
    add_user("F0FBB", "", kUserBbs);
    hooks.forwarding = [](Session& session, const std::string& identifier, bool fbb) {
        answer_forwarding_partner(session, identifier, fbb, fbb_answering_side());
    };
    const std::string text = fbb_text("FBB calls.\r\n");
    SessionTest::run("F0FBB", [&] {
        ASSERT_TRUE(wait_for(">"));
        type("[FBB-7.0.11-ABFHM$]\r\nFA P F0SYS F0PMS F0PMS 109_F0FBB 49\r\nF> 75\r\n");
        ASSERT_TRUE(wait_for("FS +\r"));
        type("\n" + fbb_wire("FBB calls the partner", image_of(text)));
        ASSERT_TRUE(wait_for("FF\r"));
        type("FQ\r\n");
        wait_for_end();
    });
    const IndexRecord* got = record_with_bid("109_F0FBB");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->subject, "FBB calls the partner");
    EXPECT_EQ(received_file(*got), text + "\x1a");
    EXPECT_EQ(hooked, std::vector<std::uint32_t>{got->number});
    // A telnet text session stops turning line ends before the partner's blocks can come.
    ASSERT_TRUE(link.binary_from);
    EXPECT_LE(*link.binary_from, link.output.find("FS +\r"));
    // The transfer's figures are the sysop's, on the session's page, not the partner's.
    EXPECT_NE(link.notes.find("Input "), std::string::npos) << link.notes;
    EXPECT_EQ(link.output.find("Input "), std::string::npos);
}

// The answering side's answers: six proposals before "F>", a BID held only by a killed record,
// a BID that is new.
TEST_F(FbbForwardingTest, AnswersDuplicatesMinusAndProposalsBeyondFiveEquals) {
    const std::uint32_t sent_before = add_message("F0SYS @ F0FBB", "Gone", {"a"}, 0, "5_F0FBB");
    ASSERT_TRUE(store->kill(sent_before, "N0CALL"));
    const std::string text = fbb_text("One.\r\n");
    std::string proposals;
    for (int i = 1; i <= 6; ++i)
        proposals += "FA B F0SYS WW TEST " + std::to_string(i) + "_F0FBB 10\r\n";
    run(
        [&] {
            ForwardIo io(link);
            result = answer_fbb(context(), io);
        },
        [&] {
            type(proposals + "F>\r\n");
            ASSERT_TRUE(wait_for("FS ++++-=\r"));
            for (int i = 1; i <= 4; ++i)
                type(fbb_wire("Bulletin " + std::to_string(i), image_of(text)));
            ASSERT_TRUE(wait_for("FF\r"));
            type("FQ\r\n");
        });
    EXPECT_EQ(result.received, 4u);
    EXPECT_FALSE(record_with_bid("6_F0FBB"));
}

// A batch whose "F>" checksum does not match its lines is not answered: the session ends.
TEST_F(FbbForwardingTest, WrongBatchChecksumEndsTheSessionUnanswered) {
    run(
        [&] {
            ForwardIo io(link);
            result = answer_fbb(context(), io);
        },
        [&] { type("FA P F0SYS F0PMS F0PMS 109_F0FBB 49\r\nF> 76\r\n"); });
    EXPECT_TRUE(result.link_failed);
    EXPECT_EQ(link.output.find("FS"), std::string::npos);
    EXPECT_EQ(link.disconnect_requests, 1);
}

// Transfers that cannot be trusted: never stored as good, stored killed without their BID, the
// hook not run, the session ended with a disconnect. A block of length 0 carries 256 bytes.
TEST_F(FbbForwardingTest, BrokenTransfersAreKilledAndEndTheSession) {
    std::string long_text = fbb_text("");
    for (int i = 0; long_text.size() < 3000; ++i) long_text += std::to_string(i * 7919) + " ";
    const Bytes image = image_of(long_text);
    std::string bad_sum = fbb_wire("Bad sum", image);
    bad_sum.back() = static_cast<char>(bad_sum.back() + 1);
    std::string corrupt_image = fbb_wire("Bad image", Bytes(image.begin(), image.begin() + 12));
    const std::string full = fbb_wire("Cut", image);
    struct Case {
        const char* name;
        std::string wire;
        bool drop;
        bool good;
    } cases[] = {
        {"checksum", bad_sum, false, false},
        {"image", corrupt_image, false, false},
        {"link lost mid-block", full.substr(0, full.size() / 2), true, false},
        {"blocks of 256", fbb_wire("Full blocks", image, 256), false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        next_call();
        hooked.clear();
        run(
            [&] {
                ForwardIo io(link);
                result = answer_fbb(context(), io);
            },
            [&] {
                type("FA P F0SYS F0PMS F0PMS 77_F0FBB 3000\r\nF>\r\n");
                ASSERT_TRUE(wait_for("FS +\r"));
                type(c.wire);
                if (c.drop) link.drop();
                if (c.good) {
                    ASSERT_TRUE(wait_for("FF\r"));
                    type("FQ\r\n");
                }
            });
        const IndexRecord& last = store->records().back();
        if (c.good) {
            EXPECT_EQ(last.bid, "77_F0FBB");
            EXPECT_EQ(received_file(last), long_text + "\x1a");
            EXPECT_EQ(hooked.size(), 1u);
            EXPECT_FALSE(result.link_failed);
        } else {
            EXPECT_TRUE(last.killed());
            EXPECT_EQ(last.bid, "");
            EXPECT_TRUE(hooked.empty());
            EXPECT_TRUE(result.link_failed);
            EXPECT_GE(link.disconnect_requests, c.drop ? 0 : 1);
            EXPECT_NE(console.find("Disconnected - message deleted"), std::string::npos);
        }
    }
}

// FBBCOLLECT and FBBREAD: the selected bulletins are asked for with "F< n", stored under
// "n_NAME", and the index file records the last one fetched.
TEST_F(FbbForwardingTest, BulletinGrabFetchesTheSelectionAndRecordsTheLastFetched) {
    ::mkdir((dir.home() + "log").c_str(), 0755);
    auto listing_record = [](long n, const char* to, const char* subject) {
        char line[128], out[128];
        std::snprintf(line, sizeof line, "%-6ld B %6d %-6s@%-6s %-6s %s", n, 900, to, "WW", "F6ABC",
                      subject);
        std::snprintf(out, sizeof out, "13-Dec-26 17:10 %-79.79s\r\n", line);
        return std::string(out);
    };
    dir.write("log/F0FBB.fbb", listing_record(201, "ALL", "Keps 1") +
                                   listing_record(202, "ALL", "Other") +
                                   listing_record(203, "AMSAT", "Keps 2"));
    dir.write("log/F0FBB.idx", "203\n200\n");
    const std::string text = fbb_text("Keps.\r\n");
    BulletinGrab grab;
    ASSERT_EQ(fbb_collect(context(), grab, dir.home(), "f0fbb,KEPS"), 2u);
    run([&] { result = fbb_read(context(), link, dir.home(), grab); },
        [&] {
            ASSERT_TRUE(wait_for("F< 201\r"));
            type(fbb_wire("Keps 1", image_of(text)) + "F0FBB BBS>\r\n");
            ASSERT_TRUE(wait_for("F< 203\r"));
            type(fbb_wire("Keps 2", image_of(text)) + "F0FBB BBS>\r\n");
        });
    EXPECT_EQ(result.received, 2u);
    const IndexRecord* second = record_with_bid("203_F0FBB");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->to, "AMSAT @ WW");
    EXPECT_EQ(second->from, "F6ABC");
    EXPECT_EQ(read_file("log/F0FBB.idx"), "203\n203\n");
    EXPECT_TRUE(grab.positions.empty());
}

// READFBB: "K n" follows only a good receive; a broken one ends the run without it.
TEST_F(FbbForwardingTest, ReadFbbKillsAtThePartnerOnlyWhatArrivedWhole) {
    ASSERT_TRUE(write_list_lines(dir.home(), 3,
                                 {"301    B    52    ALL    WW     F6ABC  one",
                                  "302    B    52    ALL    WW     F6ABC  two"}));
    const std::string text = fbb_text("List.\r\n");
    std::string bad = fbb_wire("Two", image_of(text));
    bad.back() = static_cast<char>(bad.back() ^ 0x55);
    run(
        [&] {
            result = read_fbb(context(), link, dir.home(), 3, {0, 1}, "N0CALL");
        },
        [&] {
            ASSERT_TRUE(wait_for("F< 301\r"));
            type(fbb_wire("One", image_of(text)) + ">\r\n");
            ASSERT_TRUE(wait_for("K 301\r"));
            type(">\r\n");
            ASSERT_TRUE(wait_for("F< 302\r"));
            type(bad);
        });
    EXPECT_TRUE(record_with_bid("301_N0CALL"));
    EXPECT_EQ(count("K 30"), 1u);
    EXPECT_TRUE(result.link_failed);
}

}  // namespace
}  // namespace korvax::pms::test
