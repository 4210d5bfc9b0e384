/*
 * Tests the mail commands by driving whole sessions over a fake link and then checking the message
 * store, its files and the log. MailTest opens a MessageStore whose sysop is N0KVX, and it
 * installs a command hook that offers each line to run_mail_command first and falls back to the
 * session's default commands. The post helper puts messages straight into the store. The converse
 * helper types lines at the prompt and returns each reply, and the record helper looks up an index
 * record by message number. The listed function turns a listing reply back into message numbers so
 * that tests can compare them.
 */
#include "pms/mail_commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pms/mail_filters.h"
#include "session_fixture.h"

namespace korvax::pms::test {
namespace {

constexpr std::uint8_t kExpert = kUserExpert;

// Sessions whose command hook runs the mail commands first; the sysop is N0KVX.
class MailTest : public SessionTest {
  protected:
    // The two sysop fields are set before the store is built, because the store is constructed
    // from store_config. Fatal store errors are collected in fatals, and log lines go to pms_log,
    // whose file the tests read back.
    MailTest() {
        store_config.sysop = "N0KVX";
        config.sysop = "N0KVX";
        StoreHooks store_hooks;
        store_hooks.fatal = [this](const std::string& text) { fatals.push_back(text); };
        store_hooks.log = [this](std::string_view who, std::string_view text) {
            pms_log.write(who, text);
        };
        store = std::make_unique<MessageStore>(store_config, clock, store_hooks);
        store->open();
        // run_mail_command gives an empty optional for lines it does not handle, and those lines
        // fall through to the session's own commands.
        hooks.command = [](Session& session, const std::string& line) {
            if (auto done = run_mail_command(session, line)) return *done;
            return session.default_command(line);
        };
        // The mail options are set by a free function and outlive any one fixture, so the
        // constructor and the destructor both reset them to default-constructed options. Without
        // this, one test's open mail or home-BBS lookup would carry into the next test.
        set_mail_options({});
    }
    ~MailTest() override { set_mail_options({}); }

    // Creates a message without a session. The body callback hands out one line per call and then
    // reports End, so the default body {"Body"} gives one line. The subject is "About " followed
    // by the addressee. Returns the new number, or 0 if create_message produced nothing.
    std::uint32_t post(const std::string& to, const std::string& from, std::uint32_t flags = 0,
                       std::vector<std::string> body = {"Body"}) {
        NewMessage message;
        message.to = to;
        message.from = from;
        message.subject = "About " + to;
        message.flags = flags;
        std::size_t next = 0;
        auto created = store->create_message(message, [&](std::string& line) {
            if (next >= body.size()) return BodyStatus::End;
            line = body[next++];
            return BodyStatus::Line;
        });
        return created ? created->number : 0;
    }

    // Types each command at the prompt and gives what came back before the next prompt. The
    // keyboard session is the sysop (N0KVX) in sysop mode.
    std::vector<std::string> converse(const std::string& call,
                                      const std::vector<std::string>& lines,
                                      SessionKind kind = SessionKind::Radio) {
        // Local sysop sessions prompt with "#" and all others with ">"; the prompt's own three
        // bytes are cut from each reply.
        const std::string prompt = kind == SessionKind::Local ? "\r#\r" : "\r>\r";
        // A local session needs the sysop's user record. It is added only once, with sysop and
        // expert flags.
        if (kind == SessionKind::Local && !store->users().find("N0KVX"))
            add_user("N0KVX", "Sysop", kUserSysop | kExpert);
        std::vector<std::string> answers;
        next_call();
        run(
            call,
            [&] {
                ASSERT_TRUE(wait_for(prompt));
                for (const std::string& line : lines) {
                    // The output length is taken before typing, so the reply is the slice from
                    // that mark up to the next prompt. For example, with a mark of 100, output of
                    // 130 bytes and a 3-byte prompt, the reply is bytes 100 to 126.
                    const std::size_t mark = link.output.size();
                    type(line + "\r");
                    ASSERT_TRUE(wait_for(prompt)) << line;
                    answers.push_back(
                        link.output.substr(mark, link.output.size() - mark - prompt.size()));
                }
                // B ends the session, and wait_for_end returns only once the session has finished.
                type("B\r");
                wait_for_end();
            },
            kind);
        return answers;
    }

    // value() throws if the number is not in the store, so asking for a missing message fails the
    // test instead of reading a wrong record.
    const IndexRecord& record(std::uint32_t number) {
        return store->records()[store->find(number).value()];
    }
};

// The numbers a listing showed, in order; empty when it found nothing.
std::vector<std::uint32_t> listed(const std::string& answer) {
    std::vector<std::uint32_t> numbers;
    // With no header in the reply, the result is empty, as for "Nothing found in search".
    std::size_t at = answer.find(kListHeader);
    if (at == std::string::npos) return numbers;
    at += kListHeader.size();
    while (at < answer.size()) {
        const std::size_t end = answer.find('\r', at);
        // Each line after the header is read with number_of, which takes its leading digits. A
        // reply "HDR    3 ...\r    2 ...\r" gives {3, 2}. A final line without '\r' is taken to
        // the end of the reply, and then the loop stops.
        numbers.push_back(number_of(answer.substr(at, end - at)));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return numbers;
}

// The new caller is asked for a name, is refused mail to anyone but the sysop, then sends to the
// sysop with everything typed ahead.
TEST_F(MailTest, ANewUserMailsOnlyTheSysopAndSeesHisMessageListedAndStored) {
    run("G4ABC", [&] {
        ASSERT_TRUE(wait_for("your name >\r"));
        type("John\r");
        ASSERT_TRUE(wait_for("\rG4ABC de N0CALL>\r"));
        type("SP G4XYZ\r");
        ASSERT_TRUE(wait_for("\r\rYou can only mail the Sysop (N0KVX) !!\r\rG4ABC de N0CALL>\r"));
        // All typed ahead: the body's leading "A" must not be taken for an abort.
        type("S N0KVX\rTest subject\rAnyone there?\rLine two\r/ex\r");
        ASSERT_TRUE(
            wait_for("\r\rSubject:\r\rEnter Text - Ctrl Z or /ex to end\r\rMessage 1 saved\r"
                     "\rG4ABC de N0CALL>\r"));
        type("L\r");
        ASSERT_TRUE(wait_for("de N0CALL>\r"));
        type("B\r");
        wait_for_end();
    });
    // The routing line the store adds at the top of each body. It is 35 characters long.
    const std::string routing = "R:261207/1405 1@N0KVX  KORVAX V2.00";
    EXPECT_EQ(read_file("pms/mail/msg00001.txt"),
              routing + "\r\nAnyone there?\r\nLine two\r\n\x1A");
    ASSERT_EQ(store->records().size(), 1u);
    EXPECT_EQ(record(1).to, "N0KVX");
    EXPECT_EQ(record(1).from, "G4ABC");
    EXPECT_EQ(record(1).subject, "Test subject");
    // The size counts line text only, without CR LF or the closing 0x1A: 35 + 13 ("Anyone there?")
    // + 8 ("Line two") = 56, the size the listing shows.
    EXPECT_EQ(record(1).size, routing.size() + 13 + 8);
    EXPECT_TRUE(record(1).is_private());
    EXPECT_NE(link.output.find("\r\r Msg# STA  Size    To    @ BBS    From  Date/Time Title\r"
                               "    1   P    56   N0KVX           G4ABC 0712/1405 Test subject\r"),
              std::string::npos)
        << link.output;
    EXPECT_NE(read_file("pms/pms.log").find("G4ABC - Sent message 1\r\n"), std::string::npos);
}

TEST_F(MailTest, ListFiltersRangesAndWhoSeesWhat) {
    // Message 1 is a bulletin. Messages 2 and 3 are private to and from G4ABC. Message 4 is
    // private between two others. Messages 5 and 7 are open mail of others. Message 6 is killed.
    post("ALL @ WW", "G4XYZ");                          // 1
    post("G4ABC", "G4XYZ", kFlagPrivate);               // 2
    post("G4XYZ", "G4ABC", kFlagPrivate);               // 3
    post("G4XYZ @ GB7XYZ.#23", "M0OTH", kFlagPrivate);  // 4
    post("M0OTH", "G4XYZ");                             // 5
    post("G4ABC", "N0KVX", kFlagPrivate);               // 6, killed below
    post("SALES @ GB7ABC", "M0OTH");                    // 7
    store->kill(6, "TEST");
    add_user("G4ABC", "John", kExpert);

    using N = std::vector<std::uint32_t>;
    struct Case {
        bool open_mail;
        SessionKind kind;
        const char* line;
        N shown;
    };
    // Without open mail, a radio caller sees bulletins and mail to or from himself. Open mail adds
    // others' non-private mail. The local sysop also sees message 4, and only LK shows the killed
    // message 6. Listings run newest first. "L n" lists from n down, "LL n" lists the last n
    // visible, and the two bounds of a range may come in either order.
    const Case cases[] = {
        {false, SessionKind::Radio, "L", {3, 2, 1}},
        {false, SessionKind::Radio, "LM", {2}},
        {false, SessionKind::Radio, "L< G4XYZ", {2}},
        {false, SessionKind::Radio, "L> G4XYZ", {3}},
        {false, SessionKind::Radio, "L> GB7", {}},
        {false, SessionKind::Radio, "L 2", {2, 1}},
        {true, SessionKind::Radio, "L", {7, 5, 3, 2, 1}},
        {true, SessionKind::Radio, "L< G4XYZ", {5, 2, 1}},
        {true, SessionKind::Radio, "L> GB7", {7}},
        {true, SessionKind::Radio, "LL 2", {7, 5}},
        {true, SessionKind::Radio, "LL 0", {}},
        {false, SessionKind::Local, "L", {7, 5, 4, 3, 2, 1}},
        {false, SessionKind::Local, "LK", {6}},
        {false, SessionKind::Local, "L 2 5", {5, 4, 3, 2}},
        {false, SessionKind::Local, "L 5 2", {5, 4, 3, 2}},
        {false, SessionKind::Local, "L 0 99", {7, 5, 4, 3, 2, 1}},
        {false, SessionKind::Local, "L> #23", {4}},
        {false, SessionKind::Local, "L ABC", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The options change per case, so each case is a fresh call made under its own setting.
        set_mail_options({c.open_mail, {}});
        const auto answers = converse("G4ABC", {c.line}, c.kind);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(listed(answers[0]), c.shown) << answers[0];
        if (c.shown.empty()) {
            EXPECT_EQ(answers[0], "\r\rNothing found in search\r");
        }
    }

    // On a radio session LK is not a command. An L< or L> with nothing but spaces after it is
    // refused with its own message.
    const auto errors = converse("G4ABC", {"LK", "L<", "L >  ", "LX"});
    EXPECT_EQ(errors, (std::vector<std::string>{
                          "\r\rUnrecognised command 'LK'\r",
                          "\r\rYou forgot to tell me who to list messages from !!\r",
                          "\r\rYou forgot to tell me who to list messages to !!\r",
                          "\r\rUnrecognised command 'LX'\r",
                      }));
}

TEST(ListFilters, VisibilityOfOneMessageToEachViewer) {
    // Both records are dated 0712/1405. The first is a bulletin and the second is private mail to
    // M0OTH.
    IndexRecord bulletin{0, 0, 1, "ALL @ WW", "G4XYZ @ GB7XYZ", "0712/1405", "s", ""};
    IndexRecord personal{0, kFlagPrivate, 2, "M0OTH @ GB7XYZ", "G4XYZ", "0712/1405", "s", ""};
    // Each viewer is built from its call and two flags. The sysop viewer sets the first flag, and
    // the open viewer sets the second.
    const Viewer user{"G4ABC", false, false};
    const Viewer sender{"G4XYZ", false, false};
    const Viewer open{"G4ABC", false, true};
    const Viewer sysop{"N0KVX", true, false};
    EXPECT_TRUE(may_read(bulletin, user));
    EXPECT_FALSE(may_read(personal, user));
    EXPECT_FALSE(may_read(personal, open)) << "private stays private with open mail";
    EXPECT_TRUE(may_read(personal, sender)) << "from field cut at its @";
    EXPECT_TRUE(may_read(personal, sysop));
    EXPECT_FALSE(may_list(personal, open, ListKind::To, "GB7"));
    EXPECT_TRUE(may_list(personal, sysop, ListKind::To, "GB7")) << "to filter: BBS part";
    EXPECT_FALSE(may_list(personal, sysop, ListKind::To, "G4XYZ")) << "to filter: to part only";
    EXPECT_TRUE(may_list(bulletin, sysop, ListKind::From, "GB7XYZ"))
        << "from filter: any part of the from field";
    personal.flags |= kFlagKilled;
    EXPECT_FALSE(may_list(personal, sysop, ListKind::All));
    EXPECT_TRUE(may_list(personal, sysop, ListKind::Killed));
    // number_of skips leading spaces, stops at the first non-digit, gives 0 when there are no
    // digits, and clamps on overflow: 99999999999 is above 4294967295, so the result is
    // 0xFFFFFFFF.
    EXPECT_EQ(number_of(" 12abc"), 12u);
    EXPECT_EQ(number_of("abc"), 0u);
    EXPECT_EQ(number_of("99999999999"), 0xFFFFFFFFu);
}

TEST_F(MailTest, ReadingShowsHeaderPathAndBodyAndMarksMailToMeRead) {
    post("G4ABC", "G4XYZ", kFlagPrivate, {"", "Hello John", "Bye"});  // 1
    post("M0OTH", "G4XYZ", kFlagPrivate);                             // 2
    add_user("G4ABC", "John", kExpert);
    // R 9 names a message that does not exist, while R 2 names one that exists but is private to
    // someone else; the two get different replies.
    const auto answers = converse("G4ABC", {"R 9", "R 2", "R", "R 1", "RM", "V 1", "RK 1", "RX"});
    ASSERT_EQ(answers.size(), 8u);
    EXPECT_EQ(answers[0], "\r\rMessage 9 not on system !!\r");
    EXPECT_EQ(answers[1], "\r\rNothing found in search\r");
    EXPECT_EQ(answers[2], "\r\rYou forgot to tell me which message to read !!\r");
    const std::string head =
        "\r\rMsg     : 1\rTo      : G4ABC @ \rFrom    : G4XYZ\rMID     : 1_N0KVX\r"
        "Time    : 0712/1405\rSubject : About G4ABC\rPath    : !N0KVX!\r\r";
    // The empty first body line is not shown.
    EXPECT_EQ(answers[3], head + "Hello John\rBye\r");
    EXPECT_EQ(answers[4], "\r\rNothing found in search\r") << "read once, no longer unread";
    // V also shows the routing line and the empty first body line that R leaves out.
    EXPECT_EQ(answers[5], head + "R:261207/1405 1@N0KVX  KORVAX V2.00\r\rHello John\rBye\r");
    EXPECT_EQ(answers[6], "\r\rUnrecognised command 'RK 1'\r");
    EXPECT_EQ(answers[7], "\r\rUnrecognised command 'RX'\r");
    EXPECT_TRUE(record(1).read());
    EXPECT_FALSE(record(2).read());

    // Another user may not read it; RA passes over it.
    add_user("M0OTH", "Mary", kExpert);
    // The second caller's RA reads only message 2, and that marks it read.
    const auto other = converse("M0OTH", {"R 1", "RA"});
    EXPECT_EQ(other[0], "\r\rNothing found in search\r");
    EXPECT_NE(other[1].find("Msg     : 2\r"), std::string::npos);
    EXPECT_EQ(other[1].find("Msg     : 1\r"), std::string::npos);
    EXPECT_TRUE(record(2).read());
}

TEST_F(MailTest, KillNeedsAMessageOfMineAndOnlyALiteralZeroZapsTheBase) {
    post("G4ABC", "G4XYZ", kFlagPrivate);  // 1
    post("N0KVX", "G4ABC", kFlagPrivate);  // 2
    post("M0OTH", "G4XYZ", kFlagPrivate);  // 3
    add_user("G4ABC", "John", kExpert);
    // K 3 is neither to nor from G4ABC. The second K 2 finds the message already killed. K ABC and
    // K 0 from an ordinary caller find nothing, and KM kills only read mail to the caller.
    const auto answers = converse("G4ABC", {"K", "K 3", "K 2", "K 2", "K ABC", "K 0", "KM"});
    EXPECT_EQ(answers, (std::vector<std::string>{
                           "\r\rYou forgot to tell me which message to kill !!\r",
                           "\r\rNothing found in search\r", "\r\rMessage 2 killed\r",
                           "\r\rNothing found in search\r", "\r\rNothing found in search\r",
                           "\r\rNothing found in search\r",
                           "\r\rNothing found in search\r",  // 1 is unread
                       }));
    EXPECT_EQ(store->counters().active, 2u) << "a second kill of 2 counted again";
    // Reading message 1 makes it read mail to the caller, so KM now kills it.
    EXPECT_EQ(converse("G4ABC", {"R 1", "KM"})[1], "\r\rMessage 1 killed\r");
    EXPECT_EQ(store->counters().active, 1u);

    // While another channel is taken, the sysop's K 0 is refused and the base keeps its 3 records.
    // K ABC does not zap either, even though number_of gives 0 for it.
    table.take(1, "G4XYZ");  // someone else on the mailbox
    const auto sysop = converse("", {"K ABC", "K 0"}, SessionKind::Local);
    EXPECT_EQ(sysop, (std::vector<std::string>{"\r\rNothing found in search\r",
                                               "\r\rPlease wait until no-one is using PMS !!\r"}));
    EXPECT_EQ(store->records().size(), 3u);
    table.release(1);
    EXPECT_EQ(converse("", {"K 0"}, SessionKind::Local)[0], "\r\rMessage base zapped !!\r");
    EXPECT_TRUE(store->records().empty());
    // Zapping empties the index but keeps the last number, so the next message is numbered after
    // 3.
    EXPECT_EQ(store->counters().last_number, 3u);
    EXPECT_EQ(store->counters().active, 0u);
}

TEST_F(MailTest, APagedListingPausesAfterFifteenLinesAndAStopsIt) {
    // The caller has the paging flag, so 40 bulletins overflow one page.
    for (int i = 0; i < 40; ++i) post("ALL", "G4XYZ");
    add_user("G4ABC", "John", kExpert | kUserPaging);
    std::string listing;
    run("G4ABC", [&] {
        ASSERT_TRUE(wait_for("\r>\r"));
        const std::size_t mark = link.output.size();
        type("L\r");
        ASSERT_TRUE(wait_for(SessionIo::kPagePrompt));
        // The slice is later cut at "Press" so that the page prompt is not parsed as a number-0
        // entry.
        listing = link.output.substr(mark);
        type("A\r");
        ASSERT_TRUE(wait_for("\r>\r"));
        type("B\r");
        wait_for_end();
    });
    // The header's two blank lines and its title count as three of the fifteen.
    EXPECT_EQ(listed(listing.substr(0, listing.find("Press"))),
              (std::vector<std::uint32_t>{40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29}));
    EXPECT_EQ(link.output.find("   28 "), std::string::npos);
    EXPECT_EQ(link.output.find("Nothing found"), std::string::npos);
}

TEST_F(MailTest, RepliesAndCopiesGoToWhiteHomeAndKeepOnlyThePrivateFlag) {
    post("ALL", "G4XYZ", 0, {"Sale on"});  // 1
    add_user("G4ABC", "John", kExpert);
    // Without open mail a reply is mail to another user too.
    const auto refused = converse("G4ABC", {"SR", "R 1", "SBR"});
    // SR needs a message read earlier in the session. SBR is refused because the sender of message
    // 1 is not the sysop.
    EXPECT_EQ(refused[0], "\r\rI don't know the last message you read !!\r");
    EXPECT_EQ(refused[2], "\r\rYou can only mail the Sysop (N0KVX) !!\r");

    // Open mail is on, and the lookup gives G4XYZ's home BBS, which the reply's address is
    // completed with.
    set_mail_options({true, [](std::string_view call) -> std::optional<std::string> {
                          if (call == "G4XYZ") return "GB7XYZ.#23";
                          return std::nullopt;
                      }});
    // The reply's lines go in one entry: no subject is asked for, because it is "Re:" plus the
    // original's subject.
    const auto replied = converse("G4ABC", {"R 1", "SBR\rGood price\r/EX"});
    EXPECT_EQ(replied[1],
              "\r\rSending reply to message 1 (from G4XYZ)\r"
              "\r\rSending message to G4XYZ @ GB7XYZ.#23\r"
              "\rEnter Text - Ctrl Z or /ex to end\r\rMessage 2 saved\r");
    EXPECT_EQ(record(2).to, "G4XYZ @ GB7XYZ.#23");
    EXPECT_EQ(record(2).subject, "Re: About ALL");
    EXPECT_FALSE(record(2).is_private());

    // A message without a routing line of its own, with a line that looks like a sender's.
    const std::uint32_t original = post("G4ABC", "G4XYZ", kFlagPrivate);
    // Message 3's body file is rewritten without a routing line and with a line that reads like a
    // header.
    dir.write("pms/mail/msg00003.txt", "First line\r\nFrom : FAKE\r\n\x1A");
    IndexRecord flagged = record(original);
    flagged.flags |= kFlagRead | kFlagForwarded;
    store->update(flagged);
    // CM 3 M0OTH takes "Copy" as its subject and saves without asking for text. CM 2 lacks an
    // addressee, and CM 9 names no message.
    const auto copied = converse("G4ABC", {"CM 3 M0OTH\rCopy", "CM 2", "CM", "CM 9 M0OTH"});
    EXPECT_EQ(copied[0], "\r\rSubject:\r\rMessage 4 saved\r");
    EXPECT_EQ(copied[1], "\r\rYou forgot to tell me who to send it to !!\r");
    EXPECT_EQ(copied[2], "\r\rYou forgot to tell me which message to copy !!\r");
    EXPECT_EQ(copied[3], "\r\rNothing found in search\r");
    const IndexRecord& copy = record(4);
    EXPECT_EQ(copy.flags, kFlagPrivate);
    EXPECT_EQ(copy.from, "G4ABC");
    EXPECT_EQ(copy.to, "M0OTH");
    EXPECT_EQ(copy.subject, "Copy");
    // The copy must report the size stored for message 3 when it was posted, although the file it
    // was copied from was rewritten afterwards.
    EXPECT_EQ(copy.size, flagged.size);
    EXPECT_EQ(read_file("pms/mail/msg00004.txt"),
              "R:261207/1405 4@N0KVX  KORVAX V2.00\r\nFirst line\r\nFrom : FAKE\r\n\x1A");
    EXPECT_NE(read_file("pms/pms.log").find("G4ABC - Copied message 3\r\n"), std::string::npos);
}

TEST_F(MailTest, TheSysopMaySendInAnotherSendersNameCompletedFromTheWhitePages) {
    // Open mail stays off. Only the lookup is set, and it completes the sender's field.
    set_mail_options({false, [](std::string_view call) -> std::optional<std::string> {
                          if (call == "G4XYZ") return "GB7XYZ.#23";
                          return std::nullopt;
                      }});
    // In sysop mode, "< G4XYZ" sets the sender, and the lookup adds " @ GB7XYZ.#23" to it.
    const auto answers = converse("", {"SB ALL < G4XYZ\rFor sale\rA rig\r/ex"}, SessionKind::Local);
    EXPECT_EQ(answers[0], "\r\rSubject:\r\rEnter Text - Ctrl Z or /ex to end\r\rMessage 1 saved\r");
    EXPECT_EQ(record(1).to, "ALL");
    EXPECT_EQ(record(1).from, "G4XYZ @ GB7XYZ.#23");
    EXPECT_FALSE(record(1).is_private());

    // Outside sysop mode the "<" is no sender: the whole text is the addressee.
    add_user("G4ABC", "John", kExpert);
    // Here the addressee is the whole "N0KVX < G4XYZ", which is not the sysop's call.
    EXPECT_EQ(converse("G4ABC", {"SP N0KVX < G4XYZ"})[0],
              "\r\rYou can only mail the Sysop (N0KVX) !!\r");
}

TEST_F(MailTest, ChannelMessagesReachTheOtherCallerAndAtMostTwentyWait) {
    add_user("G4ABC", "John", kExpert);
    add_user("M0OTH", "Mary", kExpert);
    FakeLink other;
    bool other_ended = false;
    std::vector<std::string> answers;
    Mailbox& box = mailbox();
    // Two sessions run on channels 1 and 2 as separate scheduler threads, and a third thread types
    // for both. Each session thread sets its ended flag when serve_connection returns.
    scheduler.createthread(
        [&] {
            serve_connection(box, link, 1, "G4ABC", {});
            session_ended = true;
        },
        std::make_unique<GData>(), "pms1", 6144);
    scheduler.createthread(
        [&] {
            serve_connection(box, other, 2, "M0OTH", {});
            other_ended = true;
        },
        std::make_unique<GData>(), "pms2", 6144);
    scheduler.createthread(
        [&] {
            auto ask = [&](const std::string& line) {
                const std::size_t mark = link.output.size();
                type(line + "\r");
                EXPECT_TRUE(wait_for("\r>\r"));
                answers.push_back(link.output.substr(mark, link.output.size() - mark - 3));
            };
            ASSERT_TRUE(wait_for("\r>\r"));
            while (other.output.find("\r>\r") == std::string::npos) wait_for_event();
            // The first six lines try channel 21 (out of range), empty channel 3, a missing text,
            // and three lines without a numeric channel.
            for (const char* line : {"SM 21 x", "SM 3 x", "SM 2", "SM X hi", "SM ALL hi", "SM"})
                ask(line);
            // There are 21 notes to channel 2: the first 20 are accepted and the 21st is refused.
            for (int i = 1; i <= 21; ++i) ask("SM 2 Note " + std::to_string(i));
            // The waiting notes appear at channel 2 after the reply to its next command, X, and
            // before its prompt; the loop waits for both.
            other.type("X\r");
            while (other.output.find("'X'\r") == std::string::npos ||
                   !other.output.ends_with("\r>\r"))
                wait_for_event();
            // The driver thread waits for both sessions to end, so scheduler.run returns only
            // after everything is finished.
            type("B\r");
            other.type("B\r");
            while (!session_ended || !other_ended) wait_for_event();
        },
        std::make_unique<GData>(), "callers", 6144);
    scheduler.run();
    // The count is 6 error replies plus 21 note replies.
    ASSERT_EQ(answers.size(), 27u);
    EXPECT_EQ(std::vector<std::string>(answers.begin(), answers.begin() + 6),
              (std::vector<std::string>{
                  "\r\rThe channel number should be from 1 - 20\r",
                  "\r\rNo one is on channel 3 at the moment\r",
                  "\r\rYou forgot the message !!\r",
                  "\r\rUse SM <channel> <msg> !!\r",
                  "\r\rUse SM <channel> <msg> !!\r",
                  "\r\rUse SM <channel> <msg> !!\r",
              }));
    EXPECT_EQ(answers[6], "\r\rMessage sent ok !!\r");
    EXPECT_EQ(answers[25], "\r\rMessage sent ok !!\r");
    EXPECT_EQ(answers[26], "\r\rChannel 2 has too many messages waiting !!\r");
    EXPECT_NE(other.output.find("'X'\r\rFrom John (G4ABC) Channel 1 : NOTE 1\r"
                                "\rFrom John (G4ABC) Channel 1 : NOTE 2\r"),
              std::string::npos)
        << other.output;
    EXPECT_NE(other.output.find(": NOTE 20\r\r>\r"), std::string::npos);
    EXPECT_EQ(other.output.find("NOTE 21"), std::string::npos);
}

TEST_F(MailTest, TheCallerLeavingWhileTypingKeepsTheMessageKilledAndUnannounced) {
    add_user("G4ABC", "John", kExpert);
    run("G4ABC", [&] {
        ASSERT_TRUE(wait_for("\r>\r"));
        type("SP N0KVX\rHi\rfirst line\r");
        ASSERT_TRUE(wait_for("Enter Text - Ctrl Z or /ex to end\r"));
        while (link.unread() != 0) wait_for_event();
        // The link is dropped only after all typed input has been read, so the loss comes in the
        // middle of the text and not before it.
        link.drop();
        wait_for_end();
    });
    ASSERT_EQ(store->records().size(), 1u);
    // The message is stored but killed, so the active count stays 0 and no "saved" is ever sent.
    EXPECT_TRUE(store->records()[0].killed());
    EXPECT_EQ(store->counters().active, 0u);
    EXPECT_EQ(link.output.find("saved"), std::string::npos);
    EXPECT_NE(dir.read("pms/pms.log").find("Message 1 cut off by a lost link, stored killed"),
              std::string::npos);
}

}  // namespace
}  // namespace korvax::pms::test
