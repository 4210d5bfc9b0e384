// The mailbox's external programs, played by a stub program that runs as a real process and
// does what its ".do" file says (tests/programs/stub_companion.cpp).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/window_message.h"
#include "pms/companion_hooks.h"
#include "pms/companions.h"
#include "pms/text.h"
#include "session_fixture.h"

namespace korvax::pms::test {
namespace {

// The sessions and programs here run on the real clock: a stub process answers in real time.
// Every wait is ended by something the stub does (a reply, its exit), not by a time-out.
class CompanionTest : public ::testing::Test {
  protected:
    // Setting TZ and calling tzset makes local-time conversions in this process use UTC, whatever
    // the machine's own zone.
    CompanionTest() {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        // pms holds the filters, pms/servers the mail servers and pms/progs the user programs.
        for (const char* folder : {"pms", "pms/servers", "pms/progs"})
            std::filesystem::create_directories(dir.home() + folder);
        runtime.set_run_directory(platform::run_directory_of(dir.home()));
        store_config.home = dir.home();
        store_config.sysop = "N0CALL";
        StoreHooks hooks;
        // The store's log lines go to the same PmsLog that log_text reads back.
        hooks.log = [this](std::string_view who, std::string_view text) {
            pms_log.write(who, text);
        };
        // Each new message runs the new-message programs, and their messages are logged under
        // SERVER; the hook dereferences store, which is set just below, before open.
        hooks.new_message = [this](const IndexRecord& record, std::uint64_t position) {
            run_new_message_programs(
                runner, *store, record, position, "N0CALL",
                [this](std::string_view text) { pms_log.write("SERVER", text); });
        };
        store = std::make_unique<MessageStore>(store_config, clock, hooks);
        store->open();
        config.sysop = "N0CALL";
        config.board_name = "KORVAX";
        config.normal_prompt = "$C de N0CALL>";
        config.expert_prompt = ">";
        config.sysop_prompt = "#";
        config.num_pms = 2;
        // Connect filters and user programs run through the same runner as the mail programs.
        session_hooks.connect_filter = [this](Session& session) {
            return run_connect_filter(runner, session);
        };
        session_hooks.user_program = [this](Session& session, const std::string& line) {
            return run_user_program(runner, session, line);
        };
    }

    // The stub under a program name of the station, with its steps.
    void install(const std::string& relative, const std::string& steps) {
        // The stub is linked under the program's name and takes its steps from `<name>.do`.
        // symlink fails if the path already exists, which is why the connect-filter test removes
        // gateward before it installs again.
        ASSERT_EQ(::symlink(KORVAX_STUB_COMPANION, (dir.home() + relative).c_str()), 0);
        dir.write(relative + ".do", steps);
    }

    // Runs `body` as a task until it ends.
    void in_task(std::function<void()> body) {
        // A 6144-byte stack; run returns once the scheduler has no task left.
        scheduler.createthread(std::move(body), std::make_unique<GData>(), "pms", 6144);
        scheduler.run();
    }

    std::uint32_t send_message(const std::string& to, const std::string& subject) {
        std::uint32_t number = 0;
        in_task([&] {
            NewMessage message;
            message.to = to;
            message.from = "N1ABC";
            message.subject = subject;
            // The body source gives one line, "FILE 1", and then End; the mutable counter carries
            // the count between calls.
            auto created = store->create_message(message, [n = 0](std::string& line) mutable {
                if (n++ > 0) return BodyStatus::End;
                line = "FILE 1";
                return BodyStatus::Line;
            });
            // 0 stands for a failed creation, and the tests check for it.
            number = created ? created->number : 0;
        });
        return number;
    }
    const IndexRecord& record_of(std::uint32_t number) {
        // find is dereferenced without a check, so the number must be one that the store holds.
        return store->records()[*store->find(number)];
    }

    // A radio session of a known user with the caller's side in `script`.
    void session(const std::string& call, std::uint8_t flags, std::function<void()> script) {
        UserRecord user;
        user.call = call;
        user.name = "Bob";
        user.flags = flags;
        user.calls = 3;
        store->users().add(user);
        // The mailbox is kept in a member so that it outlives the session task that refers to it,
        // and each session gets a new one.
        mailbox_ = std::make_unique<Mailbox>(
            Mailbox{*store, table, pms_log, clock, config, session_hooks});
        scheduler.createthread(
            [this, call] {
                // Channel 1 serves the call; ended is set before note_activity, so a caller
                // blocked in wait_for_event can wake and see it.
                serve_connection(*mailbox_, link, 1, call, [](std::string_view) {});
                ended = true;
                platform::note_activity();
            },
            std::make_unique<GData>(), "session", 6144);
        // The session and caller tasks share one scheduler run, which returns when both have
        // ended.
        scheduler.createthread(std::move(script), std::make_unique<GData>(), "caller", 6144);
        scheduler.run();
    }
    // As the caller: waits until the session has sent `text`; false when it ended first.
    bool wait_for(std::string_view text) {
        for (;;) {
            // The search starts at seen, so each text is matched once and in order: after "Seen:
            // \r" is found at 0, seen becomes 7, and "Seen: first\r" is looked for from there.
            const std::size_t at = link.output.find(text, seen);
            if (at != std::string::npos) {
                seen = at + text.size();
                return true;
            }
            // ended is checked only after a failed search, so text sent just before the end still
            // counts.
            if (ended) return false;
            wait_for_event();
        }
    }
    void wait_for_end() {
        while (!ended) wait_for_event();
    }
    std::string log_text() const { return dir.read("pms/pms.log"); }

    // Members are built in declaration order: dir and clock come before the runtime, runner and
    // log that use them.
    test_support::TempDir dir;
    platform::SystemClock clock;
    platform::Runtime runtime{clock};
    Scheduler scheduler{runtime};
    CompanionRunner runner{runtime, dir.home()};
    StoreConfig store_config;
    PmsLog pms_log{PmsLogSettings{dir.home(), true, 0}, clock};
    std::unique_ptr<MessageStore> store;
    ChannelTable table;
    SessionConfig config;
    SessionHooks session_hooks;
    FakeLink link;
    // ended and seen belong to one session and are reset before the next one.
    bool ended = false;
    std::size_t seen = 0;

  private:
    // Declared last, so it is destroyed first, before the store, table, log and config it refers
    // to.
    std::unique_ptr<Mailbox> mailbox_;
};

// A name needs a leading slash and is taken from the first word only, in lower case. The cases
// refuse a nine-letter name, dots, slashes, a lone slash, a leading space and a control byte.
TEST(CompanionNamesTest, OnlyShortPlainNamesFromSubjectsNameAProgram) {
    const struct {
        const char* subject;
        std::optional<std::string> name;
    } cases[] = {
        {"/LETTRO LIST", "lettro"},   {"/puldoc", "puldoc"},    {"/a_b-9", "a_b-9"},
        {"/ABCDEFGHI", std::nullopt}, {"/../x", std::nullopt},  {"/a/b", std::nullopt},
        {"/", std::nullopt},          {"LETTRO", std::nullopt}, {"/ lettro", std::nullopt},
        {"/l.exe", std::nullopt},     {"/l\x01", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(server_name_from_subject(c.subject), c.name) << c.subject;
}

// write_lines ends each line with CR LF. read_lines accepts CR LF, LF or CR and stops at Ctrl-Z.
// The work file is removed when its WorkFile leaves scope.
TEST(CompanionNamesTest, WorkFileLinesReadWithAnyLineEndAndTheFileGoesWithItsOwner) {
    test_support::TempDir dir;
    std::string path;
    {
        WorkFile work(dir.home(), "gw");
        ASSERT_TRUE(work.made());
        path = work.path();
        ASSERT_TRUE(work.write_lines({"one", "two"}));
        // dir.read and dir.write take paths below home, so the home prefix is cut off.
        EXPECT_EQ(dir.read(path.substr(dir.home().size())), "one\r\ntwo\r\n");
        dir.write(path.substr(dir.home().size()), "a\r\nb\nc\rd\x1Ahidden");
        EXPECT_EQ(work.read_lines(), (std::vector<std::string>{"a", "b", "c", "d"}));
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

// Reply 1 from the mail filter kills the request before the server runs, which is shown by
// lettro.log never being written.
TEST_F(CompanionTest, MailFilterThatKillsStopsTheServer) {
    install("pms/mailward", "record\nreply 1\n");
    install("pms/servers/lettro", "record\nreply 0\n");
    const std::uint32_t number = send_message("N0CALL", "/LETTRO LIST");
    ASSERT_NE(number, 0u);
    EXPECT_TRUE(record_of(number).killed());
    EXPECT_FALSE(record_of(number).read());
    EXPECT_NE(log_text().find(format("Message %u killed by MAILWARD\r\n", number)),
              std::string::npos);
    EXPECT_FALSE(dir.exists("pms/servers/lettro.log"));
    // The filter's command line: record position, message file, sysop, window handle.
    const std::string args = dir.read("pms/mailward.log");
    // rfind at position 0 checks that the text starts with the filter's command line.
    EXPECT_EQ(args.rfind(format("0 %spms/mail/msg%05u.txt N0CALL ", dir.home().c_str(), number), 0),
              0u)
        << args;
    EXPECT_NE(args.find(" HOME=" + dir.home()), std::string::npos);
}

// Reply 0 leaves the request read but alive; the message the server leaves is taken in by
// import_mail, even though the request was addressed with an @ route.
TEST_F(CompanionTest, ServerRunLeavesTheRequestReadAndItsReplyIsImported) {
    install("pms/servers/lettro", "mail #|SP N1ABC < N0CALL|Your list|Nothing here|/EX\nreply 0\n");
    const std::uint32_t number = send_message("N0CALL @ GB7XYZ", "/Lettro list");
    EXPECT_TRUE(record_of(number).read());
    EXPECT_FALSE(record_of(number).killed());
    EXPECT_EQ(store->import_mail(), 1u);
    const IndexRecord& answer = store->records().back();
    EXPECT_EQ(answer.to, "N1ABC");
    EXPECT_EQ(answer.subject, "Your list");
}

// A server written as a shell script, as the README shows one.
TEST_F(CompanionTest, ShellServerRepliesWithKorvaxReply) {
    // The script's third argument is the sysop call, which becomes the reply's addressee; it hands
    // the fourth, the handle, to the reply program with code 1, so the request is killed.
    dir.write("pms/servers/hello",
              "#!/bin/sh\nprintf '#\\nSP %s < HELLO\\nHello\\nGot it\\n/EX\\n' \"$3\" >> "
              "\"$KORVAX_HOME/pms/mail.in\"\nexec " KORVAX_REPLY_PROGRAM " \"$4\" 1\n");
    // Without the execute bit the script would be treated like "plain" below and never run.
    std::filesystem::permissions(dir.home() + "pms/servers/hello",
                                 std::filesystem::perms::owner_all);
    const std::uint32_t number = send_message("N0CALL", "/hello");
    EXPECT_TRUE(record_of(number).killed());
    EXPECT_EQ(store->import_mail(), 1u);
    EXPECT_EQ(store->records().back().to, "N0CALL");
    EXPECT_EQ(store->records().back().subject, "Hello");
}

// The log names the server in lower case, as its file is named, while the mail filter is named in
// capitals.
TEST_F(CompanionTest, ServerReplyOneKillsTheRequestAndSaysWho) {
    install("pms/servers/areadx", "reply 1\n");
    const std::uint32_t number = send_message("N0CALL", "/AREADX");
    EXPECT_TRUE(record_of(number).read());
    EXPECT_TRUE(record_of(number).killed());
    EXPECT_NE(log_text().find(format("Message %u killed by areadx\r\n", number)),
              std::string::npos);
}

// Nothing runs for a missing server, for an addressee that is not exactly the sysop call, for a
// file that is not a program, or for a subject with a path in it.
TEST_F(CompanionTest, NothingRunsForAMissingServerOrAnotherAddressee) {
    install("pms/servers/lettro", "record\nreply 1\n");
    dir.write("pms/servers/plain", "not a program");
    for (const auto& [to, subject] :
         {std::pair{"N0CALL", "/NOSUCH"}, std::pair{"N0CALLX", "/LETTRO"},
          std::pair{"N0CAL", "/LETTRO"}, std::pair{"N0CALL", "/PLAIN"},
          std::pair{"N0CALL", "/../servers/lettro"}}) {
        const std::uint32_t number = send_message(to, subject);
        EXPECT_FALSE(record_of(number).read()) << to << " " << subject;
        EXPECT_FALSE(record_of(number).killed()) << to << " " << subject;
    }
    EXPECT_FALSE(dir.exists("pms/servers/lettro.log"));
}

// The filter runs once per attempt, with attempts 0, 1 and 2. A user with kUserSysop then gets the
// "#" prompt.
TEST_F(CompanionTest, ConnectFilterRunsWithAttemptsZeroOneTwoThenGivesSysopMode) {
    install("pms/gateward", "handle 3\nrecord\necho 2 Seen: \nreply-by-arg 4 1 1 3\n");
    session("N1ABC", kUserSysop, [this] {
        ASSERT_TRUE(wait_for("Seen: \r"));
        link.type("first\r");
        ASSERT_TRUE(wait_for("Seen: first\r"));
        link.type("second\r");
        ASSERT_TRUE(wait_for("Seen: second\r"));
        ASSERT_TRUE(wait_for("Welcome Bob"));
        ASSERT_TRUE(wait_for("#"));
        link.type("B\r");
        wait_for_end();
    });
    const std::vector<std::string> runs = split_text_lines(dir.read("pms/gateward.log"));
    ASSERT_EQ(runs.size(), 3u);
    for (std::size_t attempt = 0; attempt < runs.size(); ++attempt) {
        // Each run starts with the record position and a work file under pms/gw, and its attempt
        // number comes just before HOME=.
        EXPECT_EQ(runs[attempt].rfind("0 " + dir.home() + "pms/gw", 0), 0u) << runs[attempt];
        EXPECT_NE(runs[attempt].find(format(" %zu HOME=", attempt)), std::string::npos)
            << runs[attempt];
    }
    // The work file is gone.
    for (const auto& entry : std::filesystem::directory_iterator(dir.home() + "pms"))
        EXPECT_NE(entry.path().filename().string().rfind("gw", 0), 0u) << entry.path();
}

// A crash, a hang, a bad exit code or a bad reply each refuse the logon: no welcome is sent, a
// disconnect is asked for, and the log gives the reason.
TEST_F(CompanionTest, ConnectFilterThatFailsRefusesTheLogon) {
    const struct {
        const char* steps;
        const char* why;
    } cases[] = {
        {"crash\n", "crashed"},
        {"hang\n", "gave no reply in time"},
        {"exit 7\n", "answered with code 7"},
        {"handle 3\nreply 9\nexit 0\n", "answered with code 9"},
    };
    runner.set_deadline_ms(500);  // only the hanging filter ever reaches it
    for (const auto& c : cases) {
        SCOPED_TRACE(c.steps);
        // The old program and user file are removed so that install's symlink and the user add can
        // start fresh for each case.
        std::filesystem::remove(dir.home() + "pms/gateward");
        std::filesystem::remove(dir.home() + "pms/pms.usr");
        install("pms/gateward", c.steps);
        // wait_for depends on the link output, ended and seen, so all three are reset.
        link = FakeLink();
        ended = false;
        seen = 0;
        session("N1ABC", 0, [this] { wait_for_end(); });
        EXPECT_EQ(link.output.find("Welcome"), std::string::npos) << link.output;
        EXPECT_GT(link.disconnect_requests, 0);
        EXPECT_NE(log_text().find(format("GATEWARD %s: logon refused", c.why)), std::string::npos)
            << log_text();
    }
}

// The user program echoes its arguments and then the next line typed. Ctrl-Z ends the dialogue,
// and the program's final record step shows that it was told.
TEST_F(CompanionTest, UserProgramDialogueEndsWithCtrlZAndTheProgramIsTold) {
    install("pms/progs/hello",
            "window\necho 2 Args: \nreply 0\nawait 2\necho 2 Nice to meet you, \nreply 0\n"
            "await 1\nrecord\n");
    session("N1ABC", 0, [this] {
        ASSERT_TRUE(wait_for("N1ABC de N0CALL>"));
        link.type("/hello big  world\r");
        // The double space shows that the arguments are passed as typed.
        ASSERT_TRUE(wait_for("Args: big  world\r"));
        link.type("Bob\r");
        ASSERT_TRUE(wait_for("Nice to meet you, Bob\r"));
        link.type("\x1A\r");
        ASSERT_TRUE(wait_for("N1ABC de N0CALL>"));
        link.type("B\r");
        wait_for_end();
    });
    EXPECT_NE(log_text().find("Running server hello\r\n"), std::string::npos);
    // It got the finish message and ended on its own.
    EXPECT_TRUE(dir.exists("pms/progs/hello.log"));
    // The user program's work files, whose names start with up, are gone.
    for (const auto& entry : std::filesystem::directory_iterator(dir.home() + "pms/progs"))
        EXPECT_NE(entry.path().filename().string().rfind("up", 0), 0u) << entry.path();
}

// Reply 1 declines the line, which then goes to the command parser and is refused there in
// capitals.
TEST_F(CompanionTest, UserProgramThatDeclinesAtOnceLeavesTheLineToTheCommands) {
    install("pms/progs/quick", "reply 1\n");
    session("N1ABC", 0, [this] {
        ASSERT_TRUE(wait_for("N1ABC de N0CALL>"));
        link.type("/quick\r");
        ASSERT_TRUE(wait_for("N1ABC de N0CALL>"));
        link.type("B\r");
        wait_for_end();
    });
    EXPECT_NE(link.output.find("\r\rUnrecognised command '/QUICK'\r"), std::string::npos)
        << link.output;
}

// The program's output reaches the caller only after the stub deletes its semaphore file and
// exits.
TEST_F(CompanionTest, SemaphoreProgramOutputIsShownOnceTheSemaphoreIsGone) {
    install("pms/progs/dosprog.pif", "record\nwrite 1 From the old program\ndelete 2\nexit 0\n");
    session("N1ABC", 0, [this] {
        ASSERT_TRUE(wait_for("N1ABC de N0CALL>"));
        link.type("/dosprog one two\r");
        ASSERT_TRUE(wait_for("From the old program\r"));
        ASSERT_TRUE(wait_for("N1ABC de N0CALL>"));
        link.type("B\r");
        wait_for_end();
    });
    EXPECT_NE(log_text().find("Running server dosprog with parameters 'one two'\r\n"),
              std::string::npos);
    const std::string args = dir.read("pms/progs/dosprog.pif.log");
    EXPECT_NE(args.find(" one two HOME="), std::string::npos) << args;
}

// Simulated time: the stub never replies, another channel answers every second meanwhile, a
// second program waits its turn, and at the deadline the silent one is ended.
TEST(CompanionDeadlineTest, SilentProgramIsEndedAtTheDeadlineWhileOthersGoOn) {
    // A ManualClock runs the scheduler on simulated time, so a delay of the full deadline takes no
    // real time.
    test_support::TempDir dir;
    std::filesystem::create_directories(dir.home() + "pms");
    ASSERT_EQ(::symlink(KORVAX_STUB_COMPANION, (dir.home() + "pms/silent").c_str()), 0);
    dir.write("pms/silent.do", "hang\n");
    platform::ManualClock clock{1000};
    platform::Runtime runtime{clock};
    runtime.set_run_directory(platform::run_directory_of(dir.home()));
    Scheduler scheduler{runtime};
    CompanionRunner runner{runtime, dir.home()};

    CompanionReply reply;
    std::uint64_t started = 0;
    std::uint64_t second_got_turn = 0;
    bool done = false;
    int answers = 0;
    scheduler.createthread(
        [&] {
            // While this run is held, the second task's CompanionRun waits; second_got_turn shows
            // that it only got its turn after the deadline.
            CompanionRun run(runner);
            started = clock.now_ms();
            // The run's handle goes on the command line as the program's handle argument.
            ASSERT_TRUE(run.start({dir.home() + "pms/silent", std::to_string(run.handle())}));
            reply = run.wait_for_reply();
            done = true;
        },
        std::make_unique<GData>(), "first", 6144);
    scheduler.createthread(
        [&] {
            CompanionRun run(runner);
            second_got_turn = clock.now_ms();
        },
        std::make_unique<GData>(), "second", 6144);
    scheduler.createthread(
        [&] {
            // The channel keeps answering every 999 ms until the first run returns, which shows
            // the wait does not stop other tasks.
            while (!done) {
                ++answers;
                delayms(999);
            }
        },
        std::make_unique<GData>(), "channel", 6144);
    scheduler.run();

    EXPECT_EQ(reply.end, CompanionReply::End::TimedOut);
    EXPECT_GE(clock.now_ms() - started, kCompanionDeadlineMs);
    EXPECT_GE(answers, 59);
    EXPECT_GE(second_got_turn, started + kCompanionDeadlineMs);
    // Ended by its pid: a signal is on its way or it has been reaped already by the runtime.
    // The kernel takes a moment to carry the signal out.
    ASSERT_GT(reply.pid, 0);
    int status = 0;
    pid_t seen = 0;
    // The loop polls for up to 1000 tries of 10 ms, giving the kernel time to carry out the
    // signal.
    for (int tries = 0; tries < 1000 && seen == 0; ++tries) {
        seen = ::waitpid(reply.pid, &status, WNOHANG);
        if (seen == 0) ::usleep(10'000);
    }
    // ECHILD means the child has already been reaped elsewhere; otherwise it must have ended by a
    // signal.
    EXPECT_TRUE((seen < 0 && errno == ECHILD) || (seen == reply.pid && WIFSIGNALED(status)))
        << seen;
}

}  // namespace
}  // namespace korvax::pms::test
