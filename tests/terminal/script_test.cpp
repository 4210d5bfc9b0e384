// The script interpreter against a fake terminal: the test plays the partner, feeding received
// text a byte at a time as the terminal does (the current line for the patterns, finished lines
// for READ and the password challenges), and reads what the script typed and sent.
#include "terminal/script.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pms/md2.h"
#include "pms/password.h"
#include "temp_dir.h"

namespace korvax::terminal {
namespace {

using test_support::TempDir;

// Records every ScriptHost call in public fields, so tests can read what the script typed, sent,
// showed, displayed, printed, captured and logged. Tests set the clock values now and now_ms_value
// directly.
class FakeTerminal final : public ScriptHost {
  public:
    // Typing stays pending until the fixture's typed() clears it. Until then typing() reports
    // true, and a REPLY waits on it.
    void type(std::string_view keystrokes) override {
        typed.append(keystrokes);
        typing_pending = true;
    }
    bool typing() const override { return typing_pending; }
    void send(std::string_view text) override { sent.append(text); }
    void command_mode() override { ++command_modes; }
    void show(std::string_view text) override { shown.append(text); }
    void display(std::string_view text) override { displayed.append(text); }
    void clear_received() override { ++clears; }
    void print(std::string_view text) override { printed.append(text); }
    bool capture_writing() const override { return capture_fd >= 0; }
    // ASSERT in a void function only returns from it, but it still fails the test if the write is
    // short.
    void write_capture(std::string_view text) override {
        ASSERT_EQ(::write(capture_fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // Closing any earlier capture first means at most one descriptor is held, and the destructor
    // closes the last one.
    void start_capture(int fd) override {
        stop_capture();
        capture_fd = fd;
    }
    void stop_capture() override {
        if (capture_fd >= 0) ::close(capture_fd);
        capture_fd = -1;
    }
    std::tm local_time() const override { return now; }
    void show_error(std::string_view text) override { errors.emplace_back(text); }
    void log(std::string_view text) override { logged.emplace_back(text); }
    std::uint64_t now_ms() const override { return now_ms_value; }

    ~FakeTerminal() override { stop_capture(); }

    std::string typed, sent, shown, displayed, printed;
    bool typing_pending = false;
    int command_modes = 0, clears = 0;
    int capture_fd = -1;
    std::tm now{};
    std::uint64_t now_ms_value = 1000;
    std::vector<std::string> errors, logged;
};

class ScriptTest : public ::testing::Test {
  protected:
    // start writes scripts under "script", so that directory must exist before any test starts
    // one.
    ScriptTest() { std::filesystem::create_directory(dir.path() / "script"); }

    // Starts a script of these lines (LF ends).
    void start(const std::string& text, bool unattended = false) {
        // Each start rewrites the same file. A start while a script is running ends that script,
        // as the last test checks.
        dir.write("script/test", text);
        ASSERT_TRUE(script.start(dir.file("script/test"), unattended));
    }
    // The partner's bytes, as the terminal hands them on.
    void arrive(const std::string& text) {
        // Mirrors the terminal: a CR hands the finished line to received_line and then reports an
        // empty current line, so the line end counts as a character too. Any other byte is
        // appended, and the whole current line is reported, so patterns are matched against its
        // end.
        for (const char c : text) {
            if (c == '\r') {
                script.received_line(line);
                line.clear();
                script.received_character("");
            } else {
                line.push_back(c);
                script.received_character(line);
            }
        }
    }
    // The terminal types what the script put in front of it; the script goes on.
    std::string typed() {
        // Hands over the pending keystrokes as if the terminal had typed them, then polls so the
        // script moves past its REPLY.
        std::string text = host.typed;
        host.typed.clear();
        host.typing_pending = false;
        script.poll();
        return text;
    }

    TempDir dir;
    FakeTerminal host;
    ScriptServices services;
    ScriptInterpreter script{host, dir.home(), services};
    std::string line;
};

TEST(ScriptPatternTest, HashStandsForARunOfDigitsAndCaseCounts) {
    struct Case {
        const char* text;
        const char* pattern;
        bool ends, starts;
    };
    // '#' needs a run of at least one digit, so "a>" and a bare ">" fail. "1234" matches "##" as
    // two runs split anywhere, but "7" cannot give two. Case counts, and an empty pattern matches
    // any text.
    const Case cases[] = {
        {"de N0ABC 12>", "#>", true, false},
        {"de N0ABC a>", "#>", false, false},
        {">", "#>", false, false},
        {"Msg 123 of 4567", "# of #", true, false},
        {"Msg 123 of 4567", "Msg #", false, true},
        {"Msg x of 4567", "Msg #", false, false},
        {"1234", "##", true, true},  // two runs: 1|234, 12|34 ...
        {"7", "##", false, false},
        {"Password:", "password:", false, false},
        {"anything", "", true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text_ends_with(c.text, c.pattern), c.ends) << c.text << " / " << c.pattern;
        EXPECT_EQ(text_starts_with(c.text, c.pattern), c.starts) << c.text << " / " << c.pattern;
    }
}

TEST_F(ScriptTest, ReplyWaitsForItsTextToBeTypedAndWhenForTheLineToEndWithThePattern) {
    // The leading ';' line is a comment. REPLY waits for its text to be typed, then WHEN waits for
    // received text.
    start("; call the mailbox\nREPLY C N0ABC^M\nWHEN #>\nREPLY L^M\n");
    EXPECT_EQ(script.wait(), ScriptWait::typing);
    EXPECT_FALSE(script.poll());  // not typed yet
    EXPECT_EQ(typed(), "C N0ABC^M");
    EXPECT_EQ(script.wait(), ScriptWait::when);
    // "de N0ABC a>" ends with a letter before '>', not digits, so nothing is typed yet.
    arrive("*** CONNECTED to N0ABC\rde N0ABC a>");
    EXPECT_EQ(host.typed, "");
    // The match restarts at each line end: "12>" on the next line, not "a>\r12>".
    arrive("\r12>");
    EXPECT_EQ(typed(), "L^M");
    EXPECT_FALSE(script.running());
}

TEST_F(ScriptTest, TheLocalStatementsActOnTheTerminalAndCommentsLabelsAndRunDoNothing) {
    host.now.tm_mday = 7;
    host.now.tm_mon = 2;
    host.now.tm_year = 126;
    host.now.tm_hour = 9;
    host.now.tm_min = 5;
    // Indented statements work, and ^M becomes CR in DISPLAY but CRLF in PRINT. WRITELOG before
    // any LOG writes nothing and raises no error. $T and $d come from host.now, while the unknown
    // $x stays as written. LOG news opens log/news.001.
    start(
        "CMD\nCLS\n  DISPLAY Dialling^M\n:label\nPRINT one^Mtwo\nRUN anything\n; nothing\n"
        "WRITELOG not captured\nLOG news\nWRITELOG at $T on $d $x\nENDLOG\n");
    EXPECT_EQ(host.command_modes, 1);
    EXPECT_EQ(host.clears, 1);
    EXPECT_EQ(host.displayed, "Dialling\r");
    EXPECT_EQ(host.printed, "one\r\ntwo");
    EXPECT_TRUE(host.errors.empty());
    EXPECT_EQ(dir.read("log/news.001"), "at 09:05 on 07/03/26 $x\n");
    EXPECT_FALSE(script.running());
}

TEST_F(ScriptTest, LogTakesTheFirstFreeNumberAndNeverWritesThroughALink) {
    std::filesystem::create_directory(dir.path() / "log");
    dir.write("log/news.001", "old capture");
    std::filesystem::create_symlink(dir.file("elsewhere"), dir.path() / "log/news.002");
    // Numbers start at 001 and skip any name already present, the symlink included, so its target
    // is never created. A second LOG closes the first capture and takes 004, and ENDLOG leaves no
    // descriptor open.
    start("LOG news\nWRITELOG new\nLOG news\nWRITELOG newer\nENDLOG\n");
    EXPECT_EQ(dir.read("log/news.001"), "old capture");
    EXPECT_FALSE(std::filesystem::exists(dir.file("elsewhere")));
    EXPECT_EQ(dir.read("log/news.003"), "new\n");
    EXPECT_EQ(dir.read("log/news.004"), "newer\n");
    EXPECT_EQ(host.capture_fd, -1);
}

TEST_F(ScriptTest, EachErrorShowsItsTextAndEndsTheScript) {
    struct Case {
        std::string script;
        std::string_view error;
    };
    const std::string nine_dos = "DO\nDO\nDO\nDO\nDO\nDO\nDO\nDO\nDO\n";
    std::string ten_ifs = "SCAN\n";
    for (int i = 0; i < 10; ++i) ten_ifs += "IF " + std::to_string(i) + ">\n";
    ten_ifs += "ENDSCAN\n";
    // Each script is followed by DISPLAY after, so an empty displayed string proves the error
    // stopped the script there. Keywords are matched in upper case and as whole words, so "reply"
    // and "STOPPED" are unrecognised. Nine DOs are allowed and a tenth is too deep. An IF outside
    // a SCAN is malformed, and PASSWORD needs a known type and a prompt before the password.
    const Case cases[] = {
        {"BOGUS\n", script_error::kUnrecognised},
        {"reply hello\n", script_error::kUnrecognised},
        {"STOPPED\n", script_error::kUnrecognised},
        {"GOTO nowhere\n:elsewhere\n", script_error::kMissingLabel},
        {"COLLECT nolabel,GB7ABC\n", script_error::kMissingLabel},
        {"FORWARD BBS\n", script_error::kNothingCollected},
        {"FBBREAD done\n:done\n", script_error::kNothingFbbCollected},
        {nine_dos + "DO\n", script_error::kDoTooDeep},
        {"UNTIL >\n", script_error::kNoDo},
        {ten_ifs, script_error::kTooManyIfs},
        {"SCAN\nIF >\nSCAN\nENDSCAN\n", script_error::kMalformedScan},
        {"IF >\nDISPLAY x\n", script_error::kMalformedScan},
        {"PASSWORD \n", script_error::kNoPasswordType},
        {"PASSWORD FBB\n", script_error::kNoPasswordPrompt},
        {"PASSWORD ,Pass>,secret\n", script_error::kNoPasswordType},
        {"PASSWORD MD2,\n", script_error::kNoPasswordPrompt},
        {"PASSWORD MD2,,secret\n", script_error::kNoPasswordPrompt},
        {"PASSWORD MD5,Pass>,secret\n", script_error::kBadPasswordType},
        {"READ ,Hamnet\n", script_error::kNoReadPrompt},
        {"LOG ../../etc/passwd\n", script_error::kBadLogName},
        {"DISPLAY " + std::string(300, 'x') + "\n", script_error::kLineTooLong},
    };
    for (const Case& c : cases) {
        host.errors.clear();
        host.displayed.clear();
        start(c.script + "DISPLAY after\n");
        EXPECT_EQ(host.errors, std::vector<std::string>{std::string(c.error)}) << c.script;
        EXPECT_EQ(host.displayed, "") << c.script;
        EXPECT_FALSE(script.running()) << c.script;
    }
    // Nobody saw a box of the sysop's own script in the log.
    EXPECT_TRUE(host.logged.empty());
}

TEST_F(ScriptTest, AnUnattendedScriptsErrorsAlsoGoToTheLog) {
    // An unattended script's error is also logged, together with the script's name.
    start("GOTO nowhere\n", true);
    EXPECT_EQ(host.errors, std::vector<std::string>{std::string(script_error::kMissingLabel)});
    ASSERT_EQ(host.logged.size(), 1u);
    EXPECT_NE(host.logged[0].find("test"), std::string::npos);
    EXPECT_NE(host.logged[0].find(script_error::kMissingLabel), std::string::npos);
}

// Trace: each arrival pushes the deadline back by kQuiet. The second WHEN, satisfied by ">",
// restarts it, so quiet - 1 ms later poll still waits, and one more millisecond reaches the
// deadline exactly. The script then ends with kQuietTooLong, which is logged once.
TEST_F(ScriptTest, AnUnattendedScriptEndsWhenNothingArrivesForTenMinutesWhileItWaits) {
    constexpr std::uint64_t kQuiet = ScriptInterpreter::kUnattendedQuietMs;
    start("WHEN never\n");
    EXPECT_EQ(script.deadline(), std::nullopt);  // the sysop's own script waits as he likes
    start("WHEN >\nWHEN never\n", true);
    EXPECT_EQ(script.deadline(), host.now_ms_value + kQuiet);
    // Text arriving pushes the deadline on, though it satisfies nothing.
    host.now_ms_value += kQuiet - 1;
    arrive("x");
    EXPECT_FALSE(script.poll());
    host.now_ms_value += kQuiet - 1;
    EXPECT_FALSE(script.poll());
    arrive(">");  // the second WHEN starts its wait afresh
    host.now_ms_value += kQuiet - 1;
    EXPECT_FALSE(script.poll());
    EXPECT_TRUE(script.running());
    host.now_ms_value += 1;
    EXPECT_TRUE(script.poll());
    EXPECT_FALSE(script.running());
    EXPECT_EQ(host.errors, std::vector<std::string>{std::string(script_error::kQuietTooLong)});
    EXPECT_EQ(host.logged.size(), 1u);
}

TEST_F(ScriptTest, AnyLineEndWorksAndALongLineIsNeverSplitIntoTwoStatements) {
    for (const char* end : {"\r\n", "\n", "\r"}) {
        host.displayed.clear();
        // A doubled line end makes an empty line that is skipped. GOTO b passes over "DISPLAY
        // skipped", and Ctrl-Z ends the script, so only "a" and "c" show.
        start(std::string("DISPLAY a") + end + end + "GOTO b" + end + "DISPLAY skipped" + end +
              ":b" + end + "DISPLAY c" + end + "\x1a" + "DISPLAY after Ctrl-Z" + end);
        EXPECT_EQ(host.displayed, "ac") << "line end " << static_cast<int>(end[0]);
        EXPECT_TRUE(host.errors.empty());
    }
    // 256 characters are a line; a longer one, and nothing of the script runs.
    host.displayed.clear();
    // "DISPLAY " is 8 characters, so 8 + 248 = 256 is accepted, and the second DISPLAY adds one
    // more character.
    start("DISPLAY " + std::string(256 - 8, 'x') + "\nDISPLAY y\n");
    EXPECT_EQ(host.displayed.size(), 256u - 8 + 1);
    host.displayed.clear();
    // The second line is 8 + 249 + 4 = 261 characters. The error comes before "DISPLAY a" runs, so
    // the whole script is checked at start.
    start("DISPLAY a\nDISPLAY " + std::string(256 - 7, 'x') + "STOP\n");
    EXPECT_EQ(host.displayed, "");
    EXPECT_EQ(host.errors, std::vector<std::string>{std::string(script_error::kLineTooLong)});
}

TEST_F(ScriptTest, ALoopWithoutAWaitGivesWayAfterAHundredStatements) {
    // A pass runs 100 statements, and each round is two, so start shows 50 dots and each poll 50
    // more. After stop, poll does nothing.
    start(":top\nDISPLAY .\nGOTO top\n");
    EXPECT_TRUE(script.running());
    EXPECT_EQ(host.displayed.size(), 50u);  // two statements a round
    EXPECT_TRUE(script.poll());
    EXPECT_EQ(host.displayed.size(), 100u);
    script.stop();
    EXPECT_FALSE(script.poll());
    EXPECT_FALSE(script.running());
    // Empty lines count too: the terminal must come back for what follows them.
    host.displayed.clear();
    // Start runs the first 100 empty lines and the first poll the next 100. The second poll runs
    // the last 50 and DISPLAY end, so two polls finish it.
    start(std::string(250, '\n') + "DISPLAY end\n");
    EXPECT_EQ(host.displayed, "");
    int passes = 0;
    while (script.running() && passes < 10) {
        EXPECT_TRUE(script.poll());
        ++passes;
    }
    EXPECT_EQ(passes, 2);
    EXPECT_EQ(host.displayed, "end");
}

// Each UNTIL waits for the next character: if its pattern then ends the line it passes on,
// otherwise it goes back to its own DO. After "\r9", UNTIL 9 passes and the digits 8 down to 1
// satisfy each outer UNTIL in turn, with no "in" between.
TEST_F(ScriptTest, NineNestedLoopsWorkAndUntilGoesBackToItsDoUntilThePatternEndsTheLine) {
    std::string text;
    for (int i = 1; i <= 9; ++i) text += "DO\n";
    text += "DISPLAY in\n";
    for (int i = 9; i >= 1; --i) text += "UNTIL " + std::to_string(i) + "\n";
    text += "DISPLAY out\n";
    start(text);
    EXPECT_EQ(host.displayed, "in");
    // Each character that does not end the line with its pattern runs the loop again.
    arrive("x");
    EXPECT_EQ(host.displayed, "inin");
    arrive("\r9");  // the line end is a character too
    EXPECT_EQ(host.displayed, "ininin");
    arrive("8765432");
    EXPECT_EQ(host.displayed, "ininin");
    arrive("1");
    EXPECT_EQ(host.displayed, "inininout");
    EXPECT_FALSE(script.running());
}

TEST_F(ScriptTest, ScanTakesTheFirstMatchingIfAndItsStatementsEndAtTheNextIf) {
    std::string text = "SCAN\n";
    for (int i = 1; i <= 7; ++i) text += "IF never" + std::to_string(i) + "\n";
    text +=
        "IF #>\n"
        "  DISPLAY prompt\n"
        "  SCAN\n"
        "  IF inner\n"
        "  ENDSCAN\n"
        "IF 9>\n"
        "  DISPLAY nine\n"
        "ENDSCAN\n"
        "DISPLAY after\n";
    // There are nine IFs in all. A chosen IF's statements run up to the next IF of the same SCAN,
    // and control then goes past that SCAN's ENDSCAN.
    start(text);
    EXPECT_EQ(script.wait(), ScriptWait::scan);
    // A finished line that matches no IF keeps the SCAN waiting.
    arrive("no match here\r");
    EXPECT_EQ(host.displayed, "");
    // Both "#>" and "9>" end the line: the first wins, the inner SCAN waits.
    arrive("de 9>");
    EXPECT_EQ(host.displayed, "prompt");
    arrive("\rinner");
    // The inner SCAN's match ends the IF #> block, so DISPLAY nine is skipped and "after" follows.
    EXPECT_EQ(host.displayed, "promptafter");
    EXPECT_FALSE(script.running());
}

TEST_F(ScriptTest, OnDisconnectFiresOnTheDropNotOnEveryLookWhileDown) {
    start(
        "ON DISCONNECT GOTO gone\n"
        "REPLY C N0ABC^M\n"
        "WHEN never\n"
        ":gone\n"
        "DISPLAY gone\n"
        "WHEN never again\n");
    // Only a change from up to down fires, even while a REPLY is waiting. A first false with no
    // true before it does nothing, and a repeated false does not fire again.
    script.link_state(false);  // down from the start: no change
    EXPECT_EQ(host.displayed, "");
    // A connect that fails goes from connecting to disconnected.
    script.link_state(true);
    script.link_state(false);
    EXPECT_EQ(host.displayed, "gone");
    script.link_state(false);
    EXPECT_EQ(host.displayed, "gone");
    EXPECT_EQ(script.wait(), ScriptWait::when);

    start("ON DISCONNECT STOP\nWHEN never\n");
    script.link_state(true);
    EXPECT_TRUE(script.running());
    script.link_state(false);
    EXPECT_FALSE(script.running());

    start("ON DISCONNECT GOTO lost\nWHEN never\n");
    script.link_state(true);
    script.link_state(false);
    // A missing label is reported when the drop happens, because the script had already reached
    // its WHEN.
    EXPECT_EQ(host.errors,
              std::vector<std::string>{std::string(script_error::kMissingDisconnectLabel)});
    EXPECT_FALSE(script.running());

    // Without a label the setting is cleared.
    host.errors.clear();
    // ON DISCONNECT GOTO with no label clears the earlier setting, so the drop is ignored.
    start("ON DISCONNECT GOTO lost\nON DISCONNECT GOTO\nWHEN never\n");
    script.link_state(true);
    script.link_state(false);
    EXPECT_TRUE(host.errors.empty());
    EXPECT_TRUE(script.running());
}

TEST_F(ScriptTest, ReadCollectsNumberedLinesWithAnItemThenReadsEachAtThePrompt) {
    // The first field is the prompt and the rest are words, with the empty one ignored. A listed
    // line counts only if it begins with a number, even after spaces, and contains one of the
    // words, so 13 and the heading without a number are skipped. The prompt line starts the
    // reading.
    start("READ de N0ABC>,KEPS,,AMSAT\nREPLY B^M\n");
    EXPECT_EQ(script.wait(), ScriptWait::read_collect);
    arrive(
        "Msg# TSLD Size To    @BBS  From   Date   Subject\r"
        "  12 B    1200 KEPS  @WW   G3XYZ  0101   Keps 1\r"
        "  13 B    1400 ALL   @WW   G3XYZ  0101   Nothing wanted\r"
        "KEPS heading without a number\r"
        "14 B 900 AMSAT @WW G3XYZ 0101 AO-7\r"
        "de N0ABC>\r");
    EXPECT_EQ(script.wait(), ScriptWait::read_reading);
    EXPECT_EQ(typed(), "R 12^M");
    // A prompt followed by a trailing space still counts as the prompt before the next R.
    arrive("text of 12\rde N0ABC> \r");
    EXPECT_EQ(typed(), "R 14^M");
    arrive("text of 14\rde N0ABC>\r");
    // After the last number, the script goes on.
    EXPECT_EQ(typed(), "B^M");
    EXPECT_FALSE(script.running());
}

TEST_F(ScriptTest, ReadKeepsAtMostTwoHundredAndFiftyNumbers) {
    start("READ >,ALL\nDISPLAY done\n");
    // Of the 300 numbered lines only the first 250 are kept, and they are read in the order
    // received.
    for (int n = 1; n <= 300; ++n) arrive(std::to_string(n) + " ALL\r");
    arrive(">\r");
    int reads = 0;
    while (script.wait() == ScriptWait::read_reading && reads < 400) {
        const std::string command = typed();
        ++reads;
        EXPECT_EQ(command, "R " + std::to_string(reads) + "^M");
        arrive(">\r");
    }
    EXPECT_EQ(reads, 250);
    EXPECT_EQ(host.displayed, "done");
}

TEST_F(ScriptTest, TheForwardingStatementsCallTheMailboxAndJumpOnItsAnswers) {
    std::vector<std::string> calls;
    std::size_t to_collect = 0;
    bool link_fails = false;
    // Whatever the console callback is given reaches host.show. A collect count of 0 makes COLLECT
    // jump to its label, as does 0 from fbb_collect for FBBCOLLECT. A true result from reverse or
    // fbb_read jumps to their label.
    services.collect = [&](const ScriptConsole& console, std::string_view words) {
        console("Collected\r");
        calls.push_back("collect " + std::string(words));
        return to_collect;
    };
    services.forward = [&](const ScriptConsole&, std::string_view text) {
        calls.push_back("forward " + std::string(text));
        return false;
    };
    services.reverse = [&](const ScriptConsole&) {
        calls.push_back("reverse");
        return link_fails;
    };
    services.forward_fbb = [&](const ScriptConsole&) { calls.emplace_back("forward fbb"); };
    services.fbb_collect = [&](const ScriptConsole&, std::string_view arguments) {
        calls.push_back("fbbcollect " + std::string(arguments));
        return to_collect;
    };
    services.fbb_read = [&](const ScriptConsole&) {
        calls.emplace_back("fbbread");
        return link_fails;
    };
    const std::string text =
        "COLLECT none,GB7ABC,WW\n"
        "FORWARD BBS\n"
        ":none\n"
        "FORWARD FBB\n"
        "REVERSE gone\n"
        "FBBCOLLECT nothing,F0FBB,KEPS\n"
        "FBBREAD gone\n"
        ":nothing\n"
        "DISPLAY end\n"
        "STOP\n"
        ":gone\n"
        "DISPLAY gone\n";

    // First run: COLLECT gets 0 and jumps to none, skipping FORWARD BBS. REVERSE returns false,
    // and FBBCOLLECT gets 0 and jumps to nothing, so "end" shows and fbbread never runs.
    start(text);
    EXPECT_EQ(calls, (std::vector<std::string>{"collect GB7ABC,WW", "forward fbb", "reverse",
                                               "fbbcollect F0FBB,KEPS"}));
    EXPECT_EQ(host.shown, "Collected\r");
    EXPECT_EQ(host.displayed, "end");

    calls.clear();
    host.displayed.clear();
    to_collect = 2;
    link_fails = true;
    // With 2 collected, FORWARD BBS runs. REVERSE then returns true and jumps to gone before
    // FBBCOLLECT.
    start(text);
    EXPECT_EQ(calls, (std::vector<std::string>{"collect GB7ABC,WW", "forward BBS", "forward fbb",
                                               "reverse"}));
    EXPECT_EQ(host.displayed, "gone");

    calls.clear();
    link_fails = false;
    // With the link holding, every statement runs, and FBBREAD's false result lets the script
    // reach "end".
    start(text);
    EXPECT_EQ(calls, (std::vector<std::string>{"collect GB7ABC,WW", "forward BBS", "forward fbb",
                                               "reverse", "fbbcollect F0FBB,KEPS", "fbbread"}));
    EXPECT_TRUE(host.errors.empty());
}

TEST_F(ScriptTest, ReadFbbHandsTheCollectedListLinesToTheMailbox) {
    std::vector<std::string> fetched;
    // Only the list lines containing one of the words are passed on whole, and read_fbb returning
    // false lets the script go on to DISPLAY done.
    services.read_fbb = [&](const ScriptConsole&, const std::vector<std::string>& lines) {
        fetched = lines;
        return false;
    };
    start("READFBB de F6FBB>,AMSAT\nDISPLAY done\n");
    arrive(
        "31007 B   1821 AMSAT F6FBB 0101 Keps\r"
        "31008 B   2000 ALL   F6FBB 0101 Other\r"
        "de F6FBB>\r");
    EXPECT_EQ(fetched, std::vector<std::string>{"31007 B   1821 AMSAT F6FBB 0101 Keps"});
    EXPECT_EQ(host.displayed, "done");
}

// The partner challenges the script as each kind of system does; the answers come from the
// station's password rules.
class ScriptPasswordTest : public ScriptTest {
  protected:
    // The password rules come from pms, with the filler's random source fixed at 0.
    ScriptPasswordTest() {
        services.answer_fbb_pick = pms::answer_fbb_pick;
        services.answer_md2 = pms::answer_md2_challenge;
        services.answer_fbb_filler = [](std::span<const std::string> lines,
                                        std::string_view password) {
            return pms::answer_fbb_filler(lines, password, [] { return 0u; });
        };
    }
};

// Positions 1 3 5 12 2 of ABCDEFGHIJKL give ACELB. The answer goes through send with a CR, not
// through typing.
TEST_F(ScriptPasswordTest, AnFbbPickSendsTheFivePickedCharacters) {
    start("PASSWORD FBB,N0ABC>,ABCDEFGHIJKL\nREPLY L^M\n");
    arrive("Welcome\rN0ABC> 1 3 5 12 2\r");
    EXPECT_EQ(host.sent, "ACELB\r");
    EXPECT_EQ(typed(), "L^M");
}

TEST_F(ScriptPasswordTest, AnFbbPickWithFillerReadsFiveLinesFromTheOneStartingWithPass) {
    start("FBBPASSWORD ABCDEFGHIJKL\nDISPLAY in\n");
    // The numbers stand in columns 10, 14, 18, 22 and 26 and count from 0.
    arrive("Callsign ?\rPassword 00  03  11  01  02\r");
    for (int i = 0; i < 3; ++i) arrive("filler line " + std::to_string(i) + "\r");
    EXPECT_EQ(host.sent, "");
    arrive("fifth line\r");
    // Random filler, then the picks, then filler again (a source that always gives 0: "A"s).
    EXPECT_EQ(host.sent, "AAAAAADLBCAAAAA\r");
    EXPECT_EQ(host.displayed, "in");
}

TEST_F(ScriptPasswordTest, AnMd2ChallengeIsAnsweredWithTheDigestOfTheTenDigitsAndPassword) {
    start("PASSWORD MD2,Challenge,secret\nDISPLAY in\n");
    // Only a line starting with the prompt that carries a bracketed ten-digit number is answered.
    // "Password [7]" and "Challenge follows" send nothing.
    arrive("Password [7]\rChallenge follows\r");
    EXPECT_EQ(host.sent, "");
    arrive("Challenge 3 1 4 1 5 [0000000042]\r");
    EXPECT_EQ(host.sent, pms::to_hex(pms::md2(std::string_view("0000000042secret"))) + "\r");
    EXPECT_EQ(host.displayed, "in");
}

TEST_F(ScriptTest, APasswordWithoutTheMailboxsRulesEndsTheScript) {
    // The plain fixture leaves the answer services unset, so PASSWORD fails as soon as it is
    // reached and DISPLAY never runs.
    start("PASSWORD MD2,Password,secret\nDISPLAY after\n");
    EXPECT_EQ(host.errors,
              std::vector<std::string>{std::string(script_error::kPasswordUnavailable)});
    EXPECT_EQ(host.displayed, "");
}

TEST_F(ScriptTest, AFileThatIsNoRegularFileIsNotStarted) {
    // A missing file, a directory and a FIFO are all refused quietly: start returns false and no
    // error is shown.
    EXPECT_FALSE(script.start(dir.file("script/missing")));
    EXPECT_FALSE(script.start(dir.file("script")));
    ASSERT_EQ(::mkfifo(dir.file("script/fifo").c_str(), 0600), 0);
    EXPECT_FALSE(script.start(dir.file("script/fifo")));  // and does not hang
    EXPECT_FALSE(script.running());
    EXPECT_TRUE(host.errors.empty());
}

TEST_F(ScriptTest, StartingAnotherScriptEndsTheOneRunning) {
    int ended = 0;
    services.script_ended = [&] { ++ended; };
    // script_ended runs once when the second start ends the first script, and again when ">" lets
    // the second one finish.
    start("WHEN never\n");
    start("WHEN >\nDISPLAY second\n");
    EXPECT_EQ(ended, 1);
    arrive(">");
    EXPECT_EQ(host.displayed, "second");
    EXPECT_EQ(ended, 2);
}

}  // namespace
}  // namespace korvax::terminal
