/*
 * Runs whole mailbox sessions against a fake link, with the caller scripted as a second
 * cooperative thread under the fixture's scheduler. Most tests queue input or install a hook, call
 * run with the scripted caller, and then check the exact bytes sent, the user records, the log
 * file, the channel table and the hook calls. The hooks (ended, forwarding, command,
 * connect_filter) are how a test watches or steers a session from outside. The tests cover logon
 * and screening, the sysop flag, BBS identifiers, the command loop and its line ends, the idle
 * timeout, paging, channel allocation and logoff. The pure text helpers are tested at the end.
 */
#include "pms/session.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pms/access_lists.h"
#include "pms/durable_file.h"
#include "pms/text.h"
#include "session_fixture.h"

namespace korvax::pms::test {
namespace {

using Logon = SessionTest;

// A first call with an empty user store covers the whole new-user path, from registration through
// logoff, plus the welcome note that is left for the sysop.
TEST_F(Logon, FirstCallerIsRegisteredWithoutSysopFlagAndTheSysopIsWelcomedInMailIn) {
    int ended = 0;
    hooks.ended = [&] { ++ended; };
    pms_log.write("G4XYZ", "Logon by G4XYZ (Bob)\r\n");
    dir.write("pms/pms.day", "Net tonight at 8\r\n");
    // The link's own connect text waits in the input; taken as the answer it would be a name.
    type("\r*** CONNECTED to G4ABC-7\r");
    run("G4ABC-7", [&] {
        ASSERT_TRUE(wait_for("[KORVAX-2.00-BFHM$]\r\r"));
        ASSERT_TRUE(wait_for("\rWelcome G4ABC to KORVAX\r"));
        ASSERT_TRUE(wait_for("\rYou are a new user so please tell me your name >\r"));
        type("Jo\r");  // too short: asked again
        ASSERT_TRUE(wait_for("\rYou are a new user so please tell me your name >\r"));
        // The blanks around the name are trimmed, so the record below holds the name without them.
        type("  John  \r");
        // A new user is no expert: the statistics, the last caller and the day's notes.
        ASSERT_TRUE(
            wait_for("\rYou have downloaded    0 file(s) in      0K\r"
                     "You have uploaded      0 file(s) in      0K\r"
                     "\rThere are 0 active messages\r"
                     "\rLast caller was G4XYZ (Bob) on 07-Dec-26 at 14:05\r"
                     "Net tonight at 8\r"
                     "\rG4ABC de N0CALL>\r"))
            << link.output;
        type("B\r");
        wait_for_end();
    });
    // One call gives one record, with calls at 1 and lastcall at the session start. The test also
    // expects one disconnect, both sounds, one ended hook and a freed channel 1.
    auto users = store->users().read_all();
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0].call, "G4ABC");
    EXPECT_EQ(users[0].name, "John");
    EXPECT_EQ(users[0].flags & kUserSysop, 0) << "the first caller over the air is no sysop";
    EXPECT_EQ(users[0].calls, 1u);
    EXPECT_EQ(users[0].lastcall, static_cast<std::uint32_t>(kSessionStart));
    EXPECT_EQ(link.disconnect_requests, 1);
    EXPECT_EQ(sounds, (std::vector<std::string>{"ConnectPMS", "DisconnectPMS"}));
    EXPECT_EQ(ended, 1);
    EXPECT_FALSE(table.busy(1));

    // The welcome note is written as mail to import, so it appears only after import_mail. It is
    // private, goes to the sysop's call and marks the sysop as having unread mail.
    ASSERT_EQ(store->import_mail(), 1u);
    const IndexRecord& welcome = store->records().back();
    EXPECT_EQ(welcome.to, "N0CALL");
    EXPECT_EQ(welcome.subject, "Welcome to KORVAX");
    EXPECT_TRUE(welcome.is_private());
    EXPECT_TRUE(store->sysop_has_unread_mail());
    // Its lines break between words to fit the sysop's screen.
    std::string body;
    ASSERT_TRUE(pms::read_file(store->message_path(welcome.number), body));
    // Walks the body one CR LF line at a time and checks that no line is longer than 79
    // characters.
    std::size_t start = 0;
    for (std::size_t end = body.find("\r\n"); end != std::string::npos;
         start = end + 2, end = body.find("\r\n", start))
        EXPECT_LE(end - start, 79u) << body.substr(start, end - start);
    // This break falls between two words, which shows that the wrap cuts at a blank and not in
    // mid-word.
    EXPECT_NE(body.find("when pms/pms.ok exists, only\r\nthose listed in it are let in."),
              std::string::npos)
        << body;

    const std::string log = read_file("pms/pms.log");
    EXPECT_NE(log.find("07-Dec-26 14:05 : G4ABC - Logon by G4ABC (John)\r\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find(" : G4ABC - Logged off\r\n"), std::string::npos) << log;
}

// Input typed before any output is kept for a node session. The ESC byte inside it is dropped, so
// the name reads as four letters, and the question is asked only once because the answer was
// already waiting.
TEST_F(Logon, ANameTypedBeforeTheQuestionKeepsItsLeadingA) {
    // Typed before the session sent anything (a caller handed over by the node keeps its input).
    type(
        "Al\x1b"
        "an\r\n");
    run(
        "G4ABC",
        [&] {
            ASSERT_TRUE(wait_for("de N0CALL>\r"));
            type("B\r");
            wait_for_end();
        },
        SessionKind::Node);
    auto users = store->users().read_all();
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0].name, "Alan");
    EXPECT_EQ(count("your name >\r"), 1u);
}

// Each case gets its own temporary home, so the caller is always new and is asked for a name. The
// configured sysop call matches in any case and with any SSID, but a shorter prefix of a call does
// not match. A local session with no caller is flagged as sysop, gets the # prompt and is sent no
// banner.
TEST_F(Logon, SysopFlagGoesToTheSysopCallsignAndToTheKeyboardOnly) {
    struct Case {
        const char* configured_sysop;
        const char* caller;
        SessionKind kind;
        bool sysop_flag;
        const char* prompt;
    };
    const Case cases[] = {
        {"n0call-1", "N0CALL-3", SessionKind::Radio, true, "\r\rN0CALL de N0CALL>\r"},
        {"N0CAL", "N0CALL", SessionKind::Radio, false, "\r\rN0CALL de N0CALL>\r"},
        {"N0CALL", "", SessionKind::Local, true, "\r#\r"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.caller);
        test_support::TempDir home;
        StoreConfig sc = store_config;
        sc.home = home.home();
        MessageStore fresh(sc, clock);
        ASSERT_TRUE(fresh.open());
        PmsLog log({home.home(), true, 0}, clock);
        ChannelTable t;
        SessionConfig cfg = config;
        cfg.sysop = c.configured_sysop;
        Mailbox box{fresh, t, log, clock, cfg, {}};
        FakeLink l;
        bool ended = false;
        // The session thread sets ended when it returns, so the caller thread's waits can stop
        // even if the expected text never comes.
        scheduler.createthread(
            [&] {
                if (c.kind == SessionKind::Radio)
                    serve_connection(box, l, 1, c.caller, {});
                else
                    run_session(box, l, c.kind, 0, c.caller, false);
                ended = true;
            },
            std::make_unique<GData>(), "pms", 6144);
        // The caller thread waits for the name question, answers it, then waits for this case's
        // prompt and logs off.
        scheduler.createthread(
            [&] {
                while (l.output.find("your name >\r") == std::string::npos && !ended)
                    wait_for_event();
                l.type("Fred\r");
                while (l.output.find(c.prompt) == std::string::npos && !ended) wait_for_event();
                l.type("B\r");
            },
            std::make_unique<GData>(), "caller", 6144);
        scheduler.run();
        EXPECT_NE(l.output.find(c.prompt), std::string::npos) << l.output;
        // A radio session begins its output with the banner at offset 0, while a local session
        // never sends one.
        EXPECT_EQ(l.output.find("[KORVAX-"), c.kind == SessionKind::Local ? std::string::npos : 0u);
        auto users = fresh.users().read_all();
        ASSERT_EQ(users.size(), 1u);
        EXPECT_EQ((users[0].flags & kUserSysop) != 0, c.sysop_flag);
    }
}

// The link drops while the name question is waiting, and the session must end at once. No user is
// stored, no mail.in is written, nothing is answered as a command, and less than 10 s pass on the
// fake clock.
TEST_F(Logon, ATwoLetterNameAfterTheLinkDropsIsNeverTakenAndNothingIsRegistered) {
    // The link's "*** DISCONNECTED" text lands in the input as the link goes; were it read, it
    // would be a name of more than three letters.
    run("G4ABC", [&] {
        ASSERT_TRUE(wait_for("please tell me your name >\r"));
        link.drop();
        wait_for_end();
    });
    EXPECT_EQ(store->users().count(), 0u);
    EXPECT_EQ(count("please tell me your name >\r"), 1u);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "pms/mail.in"));
    EXPECT_EQ(link.output.find("Unrecognised"), std::string::npos);
    EXPECT_LT(clock.now_ms(), 10'000u) << "the session waited instead of ending";
    EXPECT_FALSE(table.busy(1));
}

// In these cases, entries are trimmed and upper-cased and match as call prefixes, so G bans the
// caller and M does not. Blank lines are skipped, both inside a file and when a file holds nothing
// else. The bad list wins over the ok list. An ok file with no entries refuses every call, while a
// missing file refuses nobody.
TEST_F(Logon, AccessListsTrimmedUpperCasedBadWinsOkEmptyRefusesAll) {
    struct Case {
        const char* bad;  // nullptr: no file
        const char* ok;
        const char* call;
        Screening expected;
    };
    const Case cases[] = {
        {nullptr, nullptr, "G4ABC", Screening::New},
        {nullptr, "", "G4ABC", Screening::NotAllowed},
        {nullptr, "\r\n  \r\n", "G4ABC", Screening::NotAllowed},
        {nullptr, "g4\r\n", "G4ABC", Screening::New},
        {"G4ABC\r\n", "G4ABC\r\n", "G4ABC", Screening::Banned},
        {"g4abc \r\n", nullptr, "G4ABC", Screening::Banned},
        {"M\n", nullptr, "G4ABC", Screening::New},
        {"M\n\nG\n", nullptr, "G4ABC", Screening::Banned},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.bad ? c.bad : "-") + "|" + (c.ok ? c.ok : "-"));
        std::filesystem::remove(dir.path() / "pms/pms.bad");
        std::filesystem::remove(dir.path() / "pms/pms.ok");
        if (c.bad) dir.write("pms/pms.bad", c.bad);
        if (c.ok) dir.write("pms/pms.ok", c.ok);
        EXPECT_EQ(screen_call(store->pms_path(""), c.call), c.expected);
    }
}

// The output is exactly the banner and one refusal line, the caller is disconnected without being
// stored, and the attempt is logged.
TEST_F(Logon, ARefusedCallerIsToldAndDisconnectedWithoutRegistering) {
    dir.write("pms/pms.ok", "");
    run("G4ABC", [&] { wait_for_end(); });
    EXPECT_EQ(link.output, "[KORVAX-2.00-BFHM$]\r\rSorry G4ABC, you cannot access KORVAX\r");
    EXPECT_EQ(link.disconnect_requests, 1);
    EXPECT_EQ(store->users().count(), 0u);
    EXPECT_NE(read_file("pms/pms.log").find("G4ABC - Illegal access attempt\r\n"),
              std::string::npos);
}

// The refusal uses the stored name of an excluded user, and no welcome is sent.
TEST_F(Logon, AnExcludedUserIsToldByName) {
    add_user("G4ABC", "John", kUserExcluded);
    run("G4ABC", [&] { wait_for_end(); });
    EXPECT_NE(link.output.find("Sorry John, you have been excluded from KORVAX\r"),
              std::string::npos);
    EXPECT_EQ(link.output.find("Welcome"), std::string::npos);
}

// The sysop record is added first, so the caller is record 1. The counts are shown in whole K, so
// 3072 bytes appear as 3K and 10240 as 10K. The call count is shown before this call adds to it,
// hence once before.
TEST_F(Logon, KnownUserSeesStatisticsLastCallerAndDayFileExpertOnlyMailWaiting) {
    store->users().add(UserRecord{"N0CALL", "Sysop", "", kUserSysop, 0, 0, 0, 0, 0, 0});
    UserRecord john{"G4ABC", "John", "", 0, 0xF0000000u, 1, 2, 3072, 5, 10240};
    store->users().add(john);
    pms_log.write("G4XYZ", "Logon by G4XYZ (Bob)\r\n");
    dir.write("pms/pms.day", "Net tonight at 8\r\nBring coffee\r\n");
    NewMessage to_john;
    to_john.to = "G4ABC @ GB7XYZ";
    to_john.from = "N0CALL";
    to_john.subject = "hi";
    // The body callback ends at once, so the message has no body. Its address carries an @ part
    // and still counts as mail waiting for this caller.
    store->create_message(to_john, [](std::string&) { return BodyStatus::End; });

    run("G4ABC", [&] {
        ASSERT_TRUE(wait_for("de N0CALL>\r"));
        type("B\r");
        wait_for_end();
    });
    const std::string expected =
        "[KORVAX-2.00-BFHM$]\r\r"
        "\rWelcome John to KORVAX\r"
        // lastcall above 2^31 is a date after 2038, not one before 1970.
        "\rYou last called Mon Aug  5 09:04:00 2097 and have called once before\r"
        "You have downloaded    5 file(s) in     10K\r"
        "You have uploaded      2 file(s) in      3K\r"
        "\rThere is 1 active message\r"
        "You have mail waiting\r"
        "\rLast caller was G4XYZ (Bob) on 07-Dec-26 at 14:05\r"
        "Net tonight at 8\r"
        "Bring coffee\r"
        "\rG4ABC de N0CALL>\r";
    EXPECT_EQ(link.output, expected);

    // The expert sees the greeting and the mail notice only.
    john.flags = kUserExpert;
    store->users().update(1, john);
    next_call();
    run("G4ABC", [&] {
        ASSERT_TRUE(wait_for("\r>\r"));
        type("B\r");
        wait_for_end();
    });
    EXPECT_EQ(link.output,
              "[KORVAX-2.00-BFHM$]\r\r\rWelcome John to KORVAX\rYou have mail waiting\r\r>\r");
}

// A BBS identifier typed instead of a name goes to the forwarding hook, marked fbb when the
// identifier offers it. Both calls are stored, but only the one with a forward list gets the BBS
// flag, and neither is a partner on this first call.
TEST_F(Logon, ABbsIdentifierAsTheNameForwardsButOnlyAConfiguredPartnerBecomesABbs) {
    std::vector<std::string> forwarded;
    hooks.forwarding = [&](Session& session, const std::string& identifier, bool fbb) {
        forwarded.push_back(identifier + (fbb ? " fbb" : " plain") +
                            (session.partner() ? " partner" : ""));
    };
    std::filesystem::create_directories(dir.path() / "pms/forward");
    dir.write("pms/forward/GB7XYZ.lst", "");
    for (const char* call : {"GB7XYZ", "M0EVE"}) {
        SCOPED_TRACE(call);
        next_call();
        run(call, [&] {
            ASSERT_TRUE(wait_for("your name >\r"));
            type("[FBB-7.00-ABFHM$]\r");
            wait_for_end();
        });
        EXPECT_EQ(forwarded.back(), "[FBB-7.00-ABFHM$] fbb");
        EXPECT_EQ(link.disconnect_requests, 1);
    }
    auto users = store->users().read_all();
    ASSERT_EQ(users.size(), 2u);
    EXPECT_EQ(users[0].call, "GB7XYZ");
    EXPECT_NE(users[0].flags & kUserBbs, 0) << "the sysop forwards with GB7XYZ";
    EXPECT_EQ(users[1].call, "M0EVE");
    EXPECT_EQ(users[1].flags & kUserBbs, 0) << "an identifier is no proof of a BBS";

    // Next time the partner is served as one: no greeting, the partner prompt.
    next_call();
    // With the BBS flag now set, a call with an SSID is served as a partner and gets only the
    // banner and the > prompt. An identifier without the fbb offer reaches the hook as plain.
    run("GB7XYZ-1", [&] {
        ASSERT_TRUE(wait_for("[KORVAX-2.00-BFHM$]\r\r>\r"));
        type("[BPQ-6.0-B$]\r");
        wait_for_end();
    });
    EXPECT_EQ(link.output, "[KORVAX-2.00-BFHM$]\r\r>\r");
    EXPECT_EQ(forwarded.back(), "[BPQ-6.0-B$] plain partner");

    // The other is a user like any: greeted, and his identifier again changes nothing stored.
    next_call();
    run("M0EVE", [&] {
        ASSERT_TRUE(wait_for("\rWelcome M0EVE to KORVAX\r"));
        type("[EVE-1.0-BF$]\r");
        wait_for_end();
    });
    EXPECT_EQ(forwarded.back(), "[EVE-1.0-BF$] fbb");
    EXPECT_EQ(store->users().read(1)->flags & kUserBbs, 0);
}

// Each remote that is not a callsign gets the single refusal line and one disconnect, and its
// channel is freed. The control characters in the name are shown as ? in the log, and no logon is
// logged. Only the sysop record stays in the store.
TEST_F(Logon, ARemoteThatIsNoCallsignGetsOneLineAndTheDisconnectNeverTheSysop) {
    add_user("N0CALL", "Sysop", kUserSysop);
    // Six blanks with SSID 5 read back from the address field as "-5".
    for (const char* remote : {"-5", "", "NODE", "G4ABC\x1b[2J"}) {
        SCOPED_TRACE(remote);
        next_call();
        run(remote, [&] { wait_for_end(); });
        EXPECT_EQ(link.output, "Sorry, your callsign is not valid here\r");
        EXPECT_EQ(link.disconnect_requests, 1);
        EXPECT_FALSE(table.busy(1));
    }
    EXPECT_EQ(store->users().count(), 1u);
    const std::string log = read_file("pms/pms.log");
    EXPECT_NE(log.find(" : -5 - Refused: not a callsign\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" : G4ABC??2J - Refused: not a callsign\r\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Logon by"), std::string::npos) << log;

    // Handed over by the node or the chat, an empty or bad name is refused the same way.
    for (const char* call : {"", "A B"}) {
        next_call();
        run(
            call, [&] { wait_for_end(); }, SessionKind::Node);
        EXPECT_EQ(link.output, "Sorry, your callsign is not valid here\r");
    }
    EXPECT_EQ(store->users().count(), 1u);
}

// The configured sysop call counts in any case, and so does any user whose record has the sysop
// flag. Other users count only as themselves, and unknown calls never count.
TEST_F(Logon, OnlyTheSysopCallOrTheSysopFlagStandsForTheSysop) {
    add_user("G4ABC", "John");
    add_user("G4OPS", "Deputy", kUserSysop);
    EXPECT_TRUE(stands_for_sysop(*store, "N0CALL"));
    EXPECT_TRUE(stands_for_sysop(*store, "n0call"));
    EXPECT_TRUE(stands_for_sysop(*store, "G4OPS"));
    EXPECT_FALSE(stands_for_sysop(*store, "G4ABC"));
    EXPECT_FALSE(stands_for_sysop(*store, "M0NEW"));

    // A forward list names a partner only as a regular file of a callsign's name.
    std::filesystem::create_directories(dir.path() / "pms/forward");
    dir.write("pms/forward/GB7AAA.lst", "");
    std::filesystem::create_directories(dir.path() / "pms/forward/GB7DIR.lst");
    std::filesystem::create_symlink(dir.path() / "pms/forward/GB7AAA.lst",
                                    dir.path() / "pms/forward/GB7LNK.lst");
    dir.write("pms/x.lst", "");
    EXPECT_TRUE(is_forward_partner(*store, "GB7AAA"));
    EXPECT_TRUE(is_forward_partner(*store, "gb7aaa"));
    EXPECT_FALSE(is_forward_partner(*store, "GB7DIR"));
    EXPECT_FALSE(is_forward_partner(*store, "GB7LNK"));
    EXPECT_FALSE(is_forward_partner(*store, "../x"));
    EXPECT_FALSE(is_forward_partner(*store, "GB7AAA-1"));
}

// No forwarding hook is set, so a partner that sends its identifier is logged as not served and
// disconnected. Its channel is freed too.
TEST_F(Logon, WithoutForwardingAPartnerIsLoggedAndLoggedOff) {
    add_user("GB7XYZ", "GB7XYZ", kUserBbs);
    run("GB7XYZ", [&] {
        ASSERT_TRUE(wait_for(">\r"));
        type("[FBB-7.00-ABFHM$]\r");
        wait_for_end();
    });
    EXPECT_EQ(link.output, "[KORVAX-2.00-BFHM$]\r\r>\r");
    EXPECT_EQ(link.disconnect_requests, 1);
    const std::string log = read_file("pms/pms.log");
    EXPECT_NE(log.find("GB7XYZ - Forwarding partner [FBB-7.00-ABFHM$] not served"),
              std::string::npos)
        << log;
    EXPECT_FALSE(table.busy(1));
}

// The filter's Sysop verdict gives the # prompt only when the record has the sysop flag, and
// otherwise the session goes on as normal. Disconnect ends the call before any greeting. A new
// Mailbox is built for each case after that case's filter is set.
TEST_F(Logon, ConnectFilterMayDisconnectOrGrantSysopModeToAUserWithTheFlag) {
    struct Case {
        std::uint8_t flags;
        FilterVerdict verdict;
        const char* expected;  // in the output
    };
    const Case cases[] = {
        {kUserSysop, FilterVerdict::Sysop, "\r#\r"},
        {0, FilterVerdict::Sysop, "\rG4ABC de N0CALL>\r"},
        {kUserSysop, FilterVerdict::Disconnect, nullptr},
    };
    add_user("G4ABC", "John");
    for (const Case& c : cases) {
        UserRecord record = *store->users().read(0);
        record.flags = c.flags;
        store->users().update(0, record);
        hooks.connect_filter = [&](Session&) { return c.verdict; };
        next_call();
        auto stopped =
            std::make_unique<Mailbox>(Mailbox{*store, table, pms_log, clock, config, hooks});
        bool ended = false;
        scheduler.createthread(
            [&] {
                serve_connection(*stopped, link, 1, "G4ABC", {});
                ended = true;
            },
            std::make_unique<GData>(), "pms", 6144);
        // The caller thread waits for either prompt, or for the session to end in the Disconnect
        // case, and then sends the logoff.
        scheduler.createthread(
            [&] {
                while (!ended && link.output.find("de N0CALL>\r") == std::string::npos &&
                       link.output.find("\r#\r") == std::string::npos)
                    wait_for_event();
                link.type("B\r");
            },
            std::make_unique<GData>(), "caller", 6144);
        scheduler.run();
        if (c.expected) {
            EXPECT_NE(link.output.find(c.expected), std::string::npos) << link.output;
        } else {
            EXPECT_EQ(link.output.find("Welcome"), std::string::npos);
            EXPECT_EQ(link.disconnect_requests, 1);
        }
    }
}

using Commands = SessionTest;

// command_text removes any number of cmd: prefixes in any case, along with the blanks, and
// upper-cases the rest. The hook therefore sees LM 5 and B, and the default handler answers the
// first one as unrecognised.
TEST_F(Commands, CmdPrefixesAndCaseAreIgnoredAndAnythingButBIsUnrecognised) {
    add_user("G4ABC", "John", kUserExpert);
    std::vector<std::string> lines;
    hooks.command = [&](Session& session, const std::string& line) {
        lines.push_back(line);
        return session.default_command(line);
    };
    run("G4ABC", [&] {
        ASSERT_TRUE(wait_for("\r>\r"));
        type("cmd:CMD: cmd:  lm 5\r");
        ASSERT_TRUE(wait_for("\r>\r"));
        type("CMD:b\r");
        wait_for_end();
    });
    EXPECT_EQ(lines, (std::vector<std::string>{"LM 5", "B"}));
    EXPECT_NE(link.output.find("\r\rUnrecognised command 'LM 5'\r\r>\r"), std::string::npos);
    EXPECT_EQ(link.disconnect_requests, 1);
}

// Each case sends X and Y with different line ends, and each must give exactly one answer. That
// makes three prompts in all, counting the first one, and two unrecognised replies. The LF that
// finishes a CR LF split across packets must not count as an empty line.
TEST_F(Commands, EveryLineEndGivesOneAnswer) {
    const std::vector<std::vector<std::string>> cases = {
        {"X\rY\r"},
        {"X\r\nY\r\n"},
        {"X\nY\n"},
        {"X\r", "\nY\r\n"},  // the LF of a CR LF in the next packet
    };
    add_user("G4ABC", "John", kUserExpert);
    for (const auto& packets : cases) {
        SCOPED_TRACE(packets[0]);
        next_call();
        run("G4ABC", [&] {
            ASSERT_TRUE(wait_for("\r>\r"));
            for (const std::string& packet : packets) {
                type(packet);
                while (link.unread() != 0) wait_for_event();
            }
            ASSERT_TRUE(wait_for("'Y'\r\r>\r"));
            type("B\r\n");
            wait_for_end();
        });
        EXPECT_EQ(count("\r>\r"), 3u) << link.output;
        EXPECT_EQ(count("Unrecognised command"), 2u) << link.output;
    }
}

// The caller types half a line after 500 s. The session must stay up for 600 s from that byte and
// end within one more second, logging the logoff without answering the half line.
TEST_F(Commands, ASixHundredSecondSilenceLogsOff) {
    add_user("G4ABC", "John", kUserExpert);
    std::uint64_t typed_at = 0;
    run("G4ABC", [&] {
        ASSERT_TRUE(wait_for("\r>\r"));
        delayms(500'000);
        typed_at = clock.now_ms();
        type("X");  // half a line still counts as a sign of life
        wait_for_end();
    });
    EXPECT_GE(clock.now_ms(), typed_at + 600'000);
    EXPECT_LT(clock.now_ms(), typed_at + 601'000);
    EXPECT_EQ(link.disconnect_requests, 1);
    EXPECT_EQ(link.output.find("Unrecognised"), std::string::npos);
    EXPECT_NE(read_file("pms/pms.log").find("G4ABC - Logged off\r\n"), std::string::npos);
}

// When the link drops at the prompt, its text is not run as a command. No disconnect is asked for,
// because the link is already gone.
TEST_F(Commands, LinkTextAtThePromptIsNotACommand) {
    add_user("G4ABC", "John", kUserExpert);
    run("G4ABC", [&] {
        ASSERT_TRUE(wait_for("\r>\r"));
        link.drop();
        wait_for_end();
    });
    EXPECT_EQ(link.output.find("Unrecognised"), std::string::npos);
    EXPECT_EQ(count("\r>\r"), 1u);
    EXPECT_EQ(link.disconnect_requests, 0);
}

// A listing of 40 lines through the command hook, as the list commands do it.
class Paging : public SessionTest {
  protected:
    // For L, the hook sends up to 40 lines and stops at the first nonzero result from send, then
    // records that result. Any other line goes to the default handler.
    void SetUp() override {
        hooks.command = [this](Session& session, const std::string& line) {
            if (line != "L") return session.default_command(line);
            int result = 0;
            for (int i = 1; i <= 40 && result == 0; ++i)
                result = session.send(std::string("line ").append(std::to_string(i)) + "\r");
            results.push_back(result);
            return CommandOutcome::Continue;
        };
    }
    // One entry per L command. In these tests, 0 means all 40 lines were sent, 2 means the caller
    // aborted and 1 means the link dropped at the pause.
    std::vector<int> results;
};

TEST_F(Paging, AnAAtThePauseStopsTheListingAndReturnKeepsItGoing) {
    add_user("G4ABC", "John", kUserExpert | kUserPaging);
    run("G4ABC", [&] {
        ASSERT_TRUE(wait_for("\r>\r"));
        type("L\r");
        ASSERT_TRUE(wait_for("line 15\rPress RETURN to continue or A to abort >\r"));
        type("\r\n");
        ASSERT_TRUE(wait_for("line 30\rPress RETURN to continue or A to abort >\r"));
        type("abort\r\n");
        ASSERT_TRUE(wait_for("\r>\r"));
        type("B\r\n");
        wait_for_end();
    });
    EXPECT_EQ(results, (std::vector<int>{2}));
    EXPECT_EQ(link.output.find("line 31"), std::string::npos);
    EXPECT_EQ(link.output.find("Unrecognised"), std::string::npos) << "LF taken as a line";
}

// If the link drops during the pause, send returns 1 and the session ends quickly. No further
// prompt is sent.
TEST_F(Paging, TheLinkDroppingAtThePauseEndsTheSession) {
    add_user("G4ABC", "John", kUserExpert | kUserPaging);
    run("G4ABC", [&] {
        ASSERT_TRUE(wait_for("\r>\r"));
        type("L\r");
        ASSERT_TRUE(wait_for("Press RETURN to continue or A to abort >\r"));
        link.drop();
        wait_for_end();
    });
    EXPECT_EQ(results, (std::vector<int>{1}));
    EXPECT_LT(clock.now_ms(), 10'000u);
    EXPECT_EQ(count("\r>\r"), 1u);
}

// Without paging there is no pause, but an A line typed ahead still stops the first listing with
// result 2. The next L then runs all 40 lines.
TEST_F(Paging, WithoutPagingATypedAheadAStopsTheListing) {
    add_user("G4ABC", "John", kUserExpert);
    run("G4ABC", [&] {
        ASSERT_TRUE(wait_for("\r>\r"));
        type("L\r\nA\r\n");
        ASSERT_TRUE(wait_for("\r>\r"));
        type("L\r");
        ASSERT_TRUE(wait_for("\r>\r"));
        type("B\r");
        wait_for_end();
    });
    EXPECT_EQ(results, (std::vector<int>{2, 0}));
    EXPECT_EQ(link.output.find("Press RETURN"), std::string::npos);
    EXPECT_EQ(count("line 1\r"), 2u);
    EXPECT_EQ(count("line 40\r"), 1u);
    EXPECT_EQ(link.output.find("Unrecognised"), std::string::npos);
}

using Sessions = SessionTest;

// Channels 1 and 2 are left free and every entry from 3 up is taken, and a node session is still
// refused. Once the last entry is freed the session takes it, shows the caller and AtPrompt there,
// and keeps the node's link up at logoff.
TEST_F(Sessions, NodeSessionsTakeEntriesAfterTheChannelsAndAreToldWhenNoneIsFree) {
    for (int channel = 3; channel <= kMaxSessions; ++channel) {
        ASSERT_TRUE(table.take(channel, std::string("X").append(std::to_string(channel))));
    }
    run(
        "G4ABC", [&] { wait_for_end(); }, SessionKind::Node);
    EXPECT_EQ(link.output, "Sorry, PMS Unavailable\r");

    table.release(kMaxSessions);
    next_call();
    int seen_channel = 0;
    hooks.command = [&](Session& session, const std::string& line) {
        seen_channel = session.channel();
        return session.default_command(line);
    };
    add_user("G4ABC", "John", kUserExpert);
    Mailbox box{*store, table, pms_log, clock, config, hooks};
    scheduler.createthread(
        [&] {
            run_session(box, link, SessionKind::Node, 0, "G4ABC", false);
            session_ended = true;
        },
        std::make_unique<GData>(), "pms", 6144);
    scheduler.createthread(
        [&] {
            ASSERT_TRUE(wait_for("\r>\r"));
            EXPECT_EQ(table.entry(kMaxSessions).callsign, "G4ABC");
            EXPECT_EQ(table.entry(kMaxSessions).state, SessionState::AtPrompt);
            type("B\r");
            wait_for_end();
        },
        std::make_unique<GData>(), "caller", 6144);
    scheduler.run();
    EXPECT_EQ(seen_channel, kMaxSessions);
    EXPECT_EQ(link.disconnect_requests, 0) << "the node keeps its link";
    EXPECT_FALSE(table.busy(kMaxSessions));
}

// A message queued for the channel is sent after the answer to the next command and before the
// prompt. One queued just before logoff is discarded with the session.
TEST_F(Sessions, ChannelMessagesArriveBeforeThePromptAndDieWithTheSession) {
    add_user("G4ABC", "John", kUserExpert);
    run("G4ABC", [&] {
        ASSERT_TRUE(wait_for("\r>\r"));
        table.queue_message(1, "\rFrom Bob (G4XYZ) Channel 2 : hello\r");
        type("X\r");
        ASSERT_TRUE(wait_for("'X'\r\rFrom Bob (G4XYZ) Channel 2 : hello\r\r>\r"));
        table.queue_message(1, "too late");
        type("B\r");
        wait_for_end();
    });
    EXPECT_TRUE(table.take_messages(1).empty());
}

// The link neither drains nor goes down, so logoff stops waiting after at most two drain periods
// and one disconnect period, plus 1 s of slack on each side. It still releases the channel.
TEST_F(Sessions, LogoffGivesUpOnALinkThatNeverGoesDown) {
    add_user("G4ABC", "John", kUserExpert);
    link.goes_down_when_asked = false;
    run("G4ABC", [&] {
        ASSERT_TRUE(wait_for("\r>\r"));
        link.drained = false;
        type("B\r");
        wait_for_end();
    });
    EXPECT_EQ(link.disconnect_requests, 1);
    EXPECT_FALSE(table.busy(1));
    EXPECT_LE(clock.now_ms(), 1000 + 2 * Session::kDrainMs + Session::kDisconnectMs + 1000);
}

// A $ followed by one of these letters, in either case, becomes its field. An unknown letter, $$
// and a trailing $ stay as typed. The result always has a CR at each end, even when the template
// is empty.
TEST(Prompt, DollarFieldsExpandInAnyCase) {
    PromptFields fields;
    fields.active = 12;
    fields.callsign = "G4ABC";
    fields.date = "07/12/26";
    fields.home_bbs = "GB7XYZ";
    fields.next = 40;
    fields.name = "John";
    fields.time = "14:05";
    fields.users = 3;
    EXPECT_EQ(expand_prompt("$a $C $d $H $m $N $t $U", fields),
              "\r12 G4ABC 07/12/26 GB7XYZ 40 John 14:05 3\r");
    EXPECT_EQ(expand_prompt("$$ $x 5$", fields), "\r$$ $x 5$\r");
    EXPECT_EQ(expand_prompt("", fields), "\r\r");
}

// At width 7, words are split at runs of blanks and leading and trailing blanks are dropped. Only
// a word longer than 7 is cut at 7, and its rest joins the next word. An empty text gives no
// lines.
TEST(WordWrap, BreaksBetweenWordsAndCutsOnlyAWordLongerThanALine) {
    struct Case {
        std::string_view text;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"", {}},
        {"one two three", {"one two", "three"}},
        {"  one   two  ", {"one two"}},
        {"exactly", {"exactly"}},
        {"abcdefghijk xy", {"abcdefg", "hijk xy"}},
    };
    for (const Case& c : cases) EXPECT_EQ(word_wrapped(c.text, 7), c.lines) << c.text;
}

// session_callsign keeps only the first word, without its SSID, in upper case, and sysop_callsign
// also trims blanks. Only a complete bracketed identifier counts, and the FBB cases decide which
// identifiers offer FBB. command_text returns an empty string when only a prefix is left.
TEST(CallerText, CallsignsIdentifiersAndCommandLines) {
    EXPECT_EQ(session_callsign("g4abc-7 via X"), "G4ABC");
    EXPECT_EQ(sysop_callsign(" n0call-1 "), "N0CALL");
    EXPECT_TRUE(is_bbs_identifier(" [FBB-7.00-ABFHM$] "));
    EXPECT_FALSE(is_bbs_identifier("[FBB"));
    EXPECT_TRUE(identifier_offers_fbb("[FBB-7.00-ABFHM$]"));
    EXPECT_FALSE(identifier_offers_fbb("[BPQ-6.0-B$]"));
    EXPECT_FALSE(identifier_offers_fbb("[XFB]"));
    EXPECT_EQ(command_text("  cmd: cmd:CMD:  l 5"), "L 5");
    EXPECT_EQ(command_text("CMD:"), "");
}

}  // namespace
}  // namespace korvax::pms::test
