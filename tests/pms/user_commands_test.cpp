/*
 * Drives the user-level PMS commands through a scripted session fixture. Each test registers users
 * and messages in the store, then starts a radio or local session whose command hook offers every
 * line to run_user_command before falling back to the session's default handling. It then types
 * lines and compares the text sent back up to a prompt. Results are also checked in persistent
 * state: the user file summarised flag by flag, message index records and counters, the log, and
 * password files with their permissions. next_call separates consecutive sessions, so state that
 * must survive a reconnection, such as expert mode or the challenge lock, can be observed; a last
 * plain test covers parsing of the station secret text.
 */
#include "pms/user_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "pms/password.h"
#include "session_fixture.h"

namespace korvax::pms::test {
namespace {

// The station secret given both to the commands under test and to make_sysop_password in
// answer_row, so the test computes the same password the session checks against.
constexpr std::int32_t kSecret = 271828;
// Sysop-mode prompt: local sessions show it from logon, and radio sessions show it after a right
// challenge answer.
constexpr const char* kSysopPrompt = "\r#\r";
// Normal prompt for the second user: the caller's call, then "de" and the station call, as the
// sysop's own radio prompt shows too.
constexpr const char* kJohnPrompt = "\rG4ABC de N0CALL>\r";
// Expert prompt, which replaces the normal one after X and at the logon of a user whose record has
// the expert flag.
constexpr const char* kExpertPrompt = "\r>\r";

// A session whose command hook tries the user commands first, as the station's does.
class UserCommandsTest : public SessionTest {
  protected:
    // A nullopt outcome means the line is not a user command, so default_command answers it; that
    // is where the "Unrecognised command" replies in the sysop-mode test come from.
    UserCommandsTest() {
        hooks.command = [](Session& session, const std::string& line) {
            if (auto outcome = run_user_command(session, line)) return *outcome;
            return session.default_command(line);
        };
        // Set by default so the challenge and EU P have a secret; tests that check the disabled
        // path reset it and then rebuild bound.
        user_config.secret = kSecret;
    }

    // Runs one session for the given call and script; an empty call with SessionKind::Local is how
    // the tests get a sysop at the keyboard.
    void start(const std::string& call, std::function<void()> script,
               SessionKind kind = SessionKind::Radio) {
        // Built only when absent, so one UserCommands spans several next_call sessions; tests that
        // change user_config.secret reset bound first so the next start builds a fresh one from
        // the changed config.
        if (!bound) bound = std::make_unique<UserCommands>(mailbox(), user_config);
        // Zeroed before each run; tests move mark themselves to link.output.size() before reading
        // a reply in pieces.
        mark = 0;
        run(call, std::move(script), kind);
    }

    // Each user as "CALL name home flags", flags in the order S X B C E P.
    std::string users_summary() const {
        // Empty when the user file holds no records.
        std::string out;
        for (const UserRecord& u : store->users().read_all()) {
            // The separator goes only between records, never before the first.
            if (!out.empty()) out += " | ";
            out += u.call + " " + u.name + " " + (u.homebbs.empty() ? "-" : u.homebbs) + " ";
            // The order of this table, not the bit values, fixes the letter order: a record with
            // the sysop, expert and paging bits prints SXP.
            const std::pair<std::uint8_t, char> letters[] = {
                {kUserSysop, 'S'},  {kUserExpert, 'X'},   {kUserBbs, 'B'},
                {kUserColour, 'C'}, {kUserExcluded, 'E'}, {kUserPaging, 'P'},
            };
            std::string flags;
            for (auto [bit, letter] : letters)
                if ((u.flags & bit) != 0) flags += letter;
            // A record with no flags shows "-", just as an empty home BBS does.
            out += flags.empty() ? "-" : flags;
        }
        return out;
    }

    // The answer to a challenge, from the rows the session sent: the password's characters at
    // the positions of row `row`.
    static std::string answer_row(const std::string& rows, int row, const std::string& call) {
        // Same call and secret as the session uses, so this password is the one the challenge rows
        // index into.
        const std::string password = make_sysop_password(call, kSecret);
        // The caller joins the three rows with spaces; the stream skips both spaces and carriage
        // returns, so every two-digit position is read as one int.
        std::istringstream in(rows);
        std::vector<int> positions;
        int n = 0;
        while (in >> n) positions.push_back(n);
        // Three rows of eight positions make 24.
        EXPECT_EQ(positions.size(), 24u) << rows;
        std::string answer;
        // Row r takes positions r*8 to r*8+7; for row 1 that is positions[8] to positions[15]. The
        // bound check stops early if fewer numbers came, so a malformed challenge fails the
        // expectation above instead of reading past the vector.
        for (int i = 0; i < 8 && row * 8 + i < static_cast<int>(positions.size()); ++i)
            answer += password.at(static_cast<std::size_t>(positions[row * 8 + i]));
        return answer;
    }

    // Configuration handed to each newly built UserCommands; tests fill in hooks such as heard,
    // editor, chat and sysop_available before start.
    UserCommandConfig user_config;
    // Holds the commands object across the sessions of one test; resetting it forces a rebuild on
    // the next start.
    std::unique_ptr<UserCommands> bound;
};

TEST_F(UserCommandsTest, KnownUserIsGreetedAndXTogglesExpertModeAndThePrompt) {
    add_user("N0CALL", "Sysop", kUserSysop);
    add_user("G4ABC", "John");
    start("G4ABC-2", [&] {
        // A normal logon prints the welcome plus call history, file transfer totals and active
        // message count before the prompt.
        EXPECT_EQ(until(kJohnPrompt),
                  "[KORVAX-2.00-BFHM$]\r\r"
                  "\rWelcome John to KORVAX\r"
                  "\rYou last called Sun Dec  6 14:05:00 2026 and have called 3 times before\r"
                  "You have downloaded    0 file(s) in      0K\r"
                  "You have uploaded      0 file(s) in      0K\r"
                  "\rThere are 0 active messages\r");
        // The lowercase x works too, and the reply ending in the expert prompt shows the mode
        // switched at once.
        EXPECT_EQ(ask("x", kExpertPrompt), "\r\rYou are now an expert user John !!\r");
        // The expert flag is already written to the user file while the session is still open.
        EXPECT_EQ(users_summary(), "N0CALL Sysop - S | G4ABC John - X");
        // A second X switches back, and the normal prompt returns.
        EXPECT_EQ(ask("X", kJohnPrompt), "\r\rYou are now a normal user John !!\r");
        EXPECT_EQ(ask("X", kExpertPrompt), "\r\rYou are now an expert user John !!\r");
        bye();
    });
    // The switch is kept: the next logon is an expert's.
    next_call();
    // A logon after the switch gets the short expert greeting, without the history and transfer
    // lines.
    start("G4ABC", [&] {
        EXPECT_EQ(until(kExpertPrompt), "[KORVAX-2.00-BFHM$]\r\r\rWelcome John to KORVAX\r");
        bye();
    });
}

// A user record that cannot be written is not reported as changed; the failure is logged.
TEST_F(UserCommandsTest, FailedUserRecordWritesAreAnsweredNotTakenForDone) {
    add_user("N0CALL", "Sysop", kUserSysop);
    add_user("G4ABC", "John");
    start("G4ABC", [&] {
        until(kJohnPrompt);
        // Each of the five commands below writes the user record: X for expert mode, EN the name,
        // EH the home BBS, EC colour and P paging.
        store->users().close();  // every write of pms.usr fails from here on
        for (const char* line : {"X", "EN Jack", "EH GB7XYZ", "EC", "P"}) {
            SCOPED_TRACE(line);
            // The prompt stays the normal one even after X, so a failed write also leaves the
            // session's own mode unchanged.
            EXPECT_EQ(ask(line, kJohnPrompt), "\r\rError Accessing - pms.usr\r");
        }
        bye();
    });
    // The log line names the caller and the full path of the user file under dir.home().
    EXPECT_NE(
        dir.read("pms/pms.log").find("G4ABC - Error Accessing - " + dir.home() + "pms/pms.usr"),
        std::string::npos)
        << dir.read("pms/pms.log");
}

TEST_F(UserCommandsTest, SysopChallengeRightAnswerGivesSysopModeWrongOneTakesItAway) {
    add_user("N0CALL", "Sysop", kUserSysop);
    start("N0CALL", [&] {
        until("\rN0CALL de N0CALL>\r");
        // Output before this point is skipped, so the reads below see only the challenge rows.
        mark = link.output.size();
        type("@\r");
        // Each row ends in its own carriage return; joining the three with spaces gives answer_row
        // all 24 positions.
        std::string rows = until("\r");
        rows += " " + until("\r");
        rows += " " + until("\r");
        // A longer answer counts by its first eight characters.
        type(answer_row(rows, 1, "N0CALL") + "xyz\r");
        // A right answer prints nothing before the sysop prompt; only the prompt shows the mode
        // change.
        EXPECT_EQ(until(kSysopPrompt), "");

        mark = link.output.size();
        type("@\r");
        rows = until("\r");
        rows += " " + until("\r");
        rows += " " + until("\r");
        std::string wrong = answer_row(rows, 2, "N0CALL");
        // The eighth character becomes a different letter ('b' if it was 'a', else 'a'), so the
        // answer is wrong in its last counted place only.
        wrong[7] = wrong[7] == 'a' ? 'b' : 'a';
        type(wrong + "\r");
        // The normal prompt afterwards shows the wrong answer took sysop mode away from a session
        // that had it.
        EXPECT_EQ(until("\rN0CALL de N0CALL>\r"), "\rPassword incorrect !!\r");
        bye();
    });
}

TEST_F(UserCommandsTest, ChallengeRowsAreThreeRowsOfEightDistinctPositions) {
    add_user("N0CALL", "Sysop", kUserSysop);
    start("N0CALL", [&] {
        until("de N0CALL>\r");
        mark = link.output.size();
        type("@\r");
        std::string rows;
        // Each row keeps its carriage return, so the layout check below can find it.
        for (int row = 0; row < 3; ++row) rows += until("\r") + "\r";
        // "%02d " eight times, then a carriage return, three times over.
        std::vector<int> seen;
        std::size_t at = 0;
        for (int row = 0; row < 3; ++row) {
            // Each position takes three characters, two digits and a space, so row 0 fills offsets
            // 0 to 23, its carriage return is at 24, and row 1 starts at 25.
            for (int i = 0; i < 8; ++i, at += 3) {
                // Guards the three reads below against a reply shorter than the layout.
                ASSERT_LT(at + 2, rows.size());
                EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(rows[at])));
                EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(rows[at + 1])));
                EXPECT_EQ(rows[at + 2], ' ');
                seen.push_back(std::stoi(rows.substr(at, 2)));
            }
            EXPECT_EQ(rows[at++], '\r');
        }
        // After sorting, unique returns end only when no value repeats, so all 24 positions are
        // distinct; the last one, the largest, is at most 63.
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
        EXPECT_LE(seen.back(), 63);
        // Any answer ends the challenge; this one only brings the session back to the prompt for
        // logoff.
        type("short\r");
        until("de N0CALL>\r");
        bye();
    });
}

TEST_F(UserCommandsTest, ThreeWrongAnswersLockTheChallengeForTenMinutesAcrossSessions) {
    add_user("N0CALL", "Sysop", kUserSysop);
    const std::string prompt = "\rN0CALL de N0CALL>\r";
    start("N0CALL", [&] {
        until(prompt);
        // Three wrong answers in a row, each with the rows read off and the normal prompt
        // afterwards.
        for (int i = 0; i < 3; ++i) {
            mark = link.output.size();
            type("@\r");
            until("\r");
            until("\r");
            until("\r");
            type("wrongwrong\r");
            EXPECT_EQ(until(prompt), "\rPassword incorrect !!\r");
        }
        // The fourth request is refused outright, with no rows shown.
        EXPECT_EQ(ask("@", prompt), "\r\rToo many wrong answers - try again later !!\r");
        bye();
    });
    // Each search restarts one character after the previous hit, so every occurrence is counted
    // once.
    const std::string log = read_file("pms/pms.log");
    std::size_t wrong = 0;
    for (std::size_t at = log.find("Sysop password incorrect"); at != std::string::npos;
         at = log.find("Sysop password incorrect", at + 1))
        ++wrong;
    // One log line for each wrong answer.
    EXPECT_EQ(wrong, 3u);
    // The lock itself is logged once, with the caller and a CRLF line end.
    EXPECT_NE(log.find("N0CALL - Sysop challenge locked for 10 minutes after 3 wrong answers\r\n"),
              std::string::npos)
        << log;

    // A new connection does not reset the count.
    clock.advance_by(ChallengeGuard::kLockMs - 60'000);
    // The clock is one minute short of ChallengeGuard::kLockMs past the lock, and a new connection
    // is still refused.
    next_call();
    start("N0CALL", [&] {
        until(prompt);
        EXPECT_EQ(ask("@", prompt), "\r\rToo many wrong answers - try again later !!\r");
        bye();
    });

    // The total advance now reaches kLockMs, and the next session is offered rows again and
    // accepts a right answer.
    clock.advance_by(60'000);
    next_call();
    start("N0CALL", [&] {
        until(prompt);
        mark = link.output.size();
        type("@\r");
        std::string rows = until("\r");
        rows += " " + until("\r");
        rows += " " + until("\r");
        type(answer_row(rows, 0, "N0CALL") + "\r");
        EXPECT_EQ(until(kSysopPrompt), "");
        bye();
    });
}

TEST_F(UserCommandsTest, ChallengeIsOnlyForRadioCallersWithTheFlagAndNeedsTheSecret) {
    struct Case {
        std::uint8_t flags;
        bool secret;
        const char* answer;
    };
    // The first case has no sysop flag, so @ gets no reply at all; the second has the flag but no
    // secret, so it gets the disabled message.
    const Case cases[] = {
        {0, true, ""},  // ignored
        {kUserSysop, false,
         "\r\rNo station secret is configured ([PMS] Secret): sysop passwords are off !!\r"},
    };
    add_user("G4ABC", "John");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        // The only user sits at index 0.
        UserRecord john = *store->users().read(0);
        john.flags = c.flags;
        store->users().update(0, john);
        // Once reset, the secret stays off for any later case, so this case has to come last.
        if (!c.secret) user_config.secret.reset();
        // Dropped so the next start builds the commands again with the current config.
        bound.reset();
        next_call();
        start("G4ABC", [&] {
            until(kJohnPrompt);
            EXPECT_EQ(ask("@", kJohnPrompt), c.answer);
            bye();
        });
    }
}

TEST_F(UserCommandsTest, EuEditsUsersLetterByLetter) {
    add_user("G4AAA", "Alan");
    add_user("N0CALL", "Sysop", kUserSysop);
    add_user("G4ABC", "John");
    // Calls listed here, one per CRLF line, are refused by EU as banned.
    dir.write("pms/pms.bad", "G4BAD\r\n");
    struct Step {
        const char* line;
        const char* answer;
        const char* users;  // after the step
        // When set, channel 2 is taken for the step alone, so commands that need the mailbox to
        // themselves refuse.
        bool other_channel_busy = false;
    };
    // The expected summary for every step that must leave the users untouched.
    const std::string before = "G4AAA Alan - - | N0CALL Sysop - S | G4ABC John - -";
    // N and H can share one line. A name is cut to nine characters and shown capitalised, so
    // JOHNATHANIEL becomes Johnathan. The S letter toggles, G sets the paging flag, and C moves
    // the record to the new call keeping name, home and flags. An unknown call given a flag letter
    // is registered with its call as its name, while D on it is refused.
    const Step steps[] = {
        {"EU", "\r\rYou forgot to tell me who to edit !!\r", before.c_str()},
        {"EU G4ABCDEF N BOB", "\r\rCallsign too long !!\r", before.c_str()},
        {"EU ../ETC P", "\r\rA callsign is letters and digits only !!\r", before.c_str()},
        {"EU G4/X N BOB", "\r\rA callsign is letters and digits only !!\r", before.c_str()},
        // A wrong letter or none creates nobody.
        {"EU G4NEW Q",
         "\r\rUse EU <call> N <name>, EU <call> C <new callsign>, EU <call> H <bbs> or EU <call> "
         "D !!\r",
         before.c_str()},
        {"EU G4NEW",
         "\r\rUse EU <call> N <name>, EU <call> C <new callsign>, EU <call> H <bbs> or EU <call> "
         "D !!\r",
         before.c_str()},
        {"EU G4BAD N BOB", "\r\rUser G4BAD is banned from system !!\r", before.c_str()},
        {"EU G4NEW D", "\r\rUser G4NEW not on system !!\r", before.c_str()},
        {"EU G4ABC N JOHNATHANIEL H GB7XYZ.#41.GBR.EU", "\rHi Johnathan !!\r",
         "G4AAA Alan - - | N0CALL Sysop - S | G4ABC Johnathan GB7XYZ.#41.GBR.EU -"},
        {"EU G4ABC N", "\r\rYou forgot to tell me your name !!\r",
         "G4AAA Alan - - | N0CALL Sysop - S | G4ABC Johnathan GB7XYZ.#41.GBR.EU -"},
        {"EU G4ABC H GB7ABC", "\rThank you Johnathan !!\r",
         "G4AAA Alan - - | N0CALL Sysop - S | G4ABC Johnathan GB7ABC -"},
        {"EU G4ABC X", "\r\rG4ABC is an expert !!\r",
         "G4AAA Alan - - | N0CALL Sysop - S | G4ABC Johnathan GB7ABC X"},
        {"EU G4ABC G", "\r\rG4ABC does want paging !!\r",
         "G4AAA Alan - - | N0CALL Sysop - S | G4ABC Johnathan GB7ABC XP"},
        {"EU G4ABC S", "\r\rG4ABC is a SYSOP !!\r",
         "G4AAA Alan - - | N0CALL Sysop - S | G4ABC Johnathan GB7ABC SXP"},
        {"EU G4ABC S", "\r\rG4ABC is not a SYSOP !!\r",
         "G4AAA Alan - - | N0CALL Sysop - S | G4ABC Johnathan GB7ABC XP"},
        {"EU N0CALL S", "\r\rYou cannot change the Sysop !!\r",
         "G4AAA Alan - - | N0CALL Sysop - S | G4ABC Johnathan GB7ABC XP"},
        {"EU G4ABC B", "\r\rG4ABC is a BBS !!\r",
         "G4AAA Alan - - | N0CALL Sysop - S | G4ABC Johnathan GB7ABC XBP"},
        {"EU G4ABC E", "\r\rG4ABC is excluded !!\r",
         "G4AAA Alan - - | N0CALL Sysop - S | G4ABC Johnathan GB7ABC XBEP"},
        {"EU N0CALL E", "\r\rYou cannot exclude yourself !!\r",
         "G4AAA Alan - - | N0CALL Sysop - S | G4ABC Johnathan GB7ABC XBEP"},
        {"EU G4ABC C G4AAA", "\r\rUser G4AAA is already on system !!\r",
         "G4AAA Alan - - | N0CALL Sysop - S | G4ABC Johnathan GB7ABC XBEP"},
        {"EU G4ABC C", "\r\rYou forgot to tell me your new callsign !!\r",
         "G4AAA Alan - - | N0CALL Sysop - S | G4ABC Johnathan GB7ABC XBEP"},
        {"EU G4ABC C M0ABC", "\rThank you Johnathan !!\r",
         "G4AAA Alan - - | N0CALL Sysop - S | M0ABC Johnathan GB7ABC XBEP"},
        {"EU N0CALL C G0OLD", "\r\rYou cannot change the Sysop !!\r",
         "G4AAA Alan - - | N0CALL Sysop - S | M0ABC Johnathan GB7ABC XBEP"},
        // An unknown call is registered by its first edit.
        {"EU G4NEW X", "\r\rG4NEW is an expert !!\r",
         "G4AAA Alan - - | N0CALL Sysop - S | M0ABC Johnathan GB7ABC XBEP | G4NEW G4NEW - X"},
        {"EU M0ABC D", "\r\rPlease wait until no-one is using PMS !!\r",
         "G4AAA Alan - - | N0CALL Sysop - S | M0ABC Johnathan GB7ABC XBEP | G4NEW G4NEW - X", true},
        {"EU N0CALL D", "\r\rYou cannot delete the Sysop !!\r",
         "G4AAA Alan - - | N0CALL Sysop - S | M0ABC Johnathan GB7ABC XBEP | G4NEW G4NEW - X"},
        {"EU G4AAA D", "\r\rZapped user G4AAA !!\r",
         "N0CALL Sysop - S | M0ABC Johnathan GB7ABC XBEP | G4NEW G4NEW - X"},
        // The sysop's own record moved from index 1 to 0: his own edits still find it.
        {"EC", "\r\rSysop wants colour !!\r",
         "N0CALL Sysop - SC | M0ABC Johnathan GB7ABC XBEP | G4NEW G4NEW - X"},
        {"EN ALBERT H GB7OWN", "\rHi Albert !!\r",
         "N0CALL Albert GB7OWN SC | M0ABC Johnathan GB7ABC XBEP | G4NEW G4NEW - X"},
    };
    start(
        "",
        [&] {
            // A local session starts straight in sysop mode.
            until(kSysopPrompt);
            for (const Step& step : steps) {
                SCOPED_TRACE(step.line);
                // Taken and released around the one step, so later steps see the mailbox free
                // again.
                if (step.other_channel_busy) table.take(2, "G4XYZ");
                EXPECT_EQ(ask(step.line, kSysopPrompt), step.answer);
                if (step.other_channel_busy) table.release(2);
                EXPECT_EQ(users_summary(), step.users);
            }
            // Three users began, one was registered by its first edit and one was deleted, so the
            // counter is back to 3.
            EXPECT_EQ(store->counters().users, 3u);
            bye();
        },
        SessionKind::Local);
}

TEST_F(UserCommandsTest, EuPStoresThePasswordOnlyTheStationCanRead) {
    add_user("N0CALL", "Sysop", kUserSysop);
    start(
        "",
        [&] {
            until(kSysopPrompt);
            // The reply names the full path of the password file under dir.home().
            EXPECT_EQ(ask("EU G4ABC P", kSysopPrompt),
                      "\r\rPassword stored in " + dir.home() + "pms/G4ABC.pwd\r");
            bye();
        },
        SessionKind::Local);
    // The file holds the password for the edited call followed by CRLF.
    EXPECT_EQ(read_file("pms/G4ABC.pwd"), make_sysop_password("G4ABC", kSecret) + "\r\n");
    struct stat info {};
    ASSERT_EQ(::stat(dir.file("pms/G4ABC.pwd").c_str(), &info), 0);
    // Only the owner's read and write bits are set.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The user it belongs to is registered by it.
    EXPECT_EQ(users_summary(), "N0CALL Sysop - S | G4ABC G4ABC - -");

    // Without the station secret there is no password to store, and nobody is registered.
    user_config.secret.reset();
    // Rebuilt so the commands see the cleared secret.
    bound.reset();
    next_call();
    start(
        "",
        [&] {
            until(kSysopPrompt);
            EXPECT_EQ(
                ask("EU G4XYZ P", kSysopPrompt),
                "\r\rNo station secret is configured ([PMS] Secret): sysop passwords are off !!\r");
            bye();
        },
        SessionKind::Local);
    // With no secret, no file is written and no user record is created.
    EXPECT_FALSE(dir.exists("pms/G4XYZ.pwd"));
    EXPECT_EQ(users_summary(), "N0CALL Sysop - S | G4ABC G4ABC - -");
}

TEST_F(UserCommandsTest, EuAndEmAreForSysopModeOnly) {
    // The sysop flag alone does not give sysop mode: this radio logon stays at the normal prompt.
    add_user("G4ABC", "John", kUserSysop);
    start("G4ABC", [&] {
        until(kJohnPrompt);
        // Outside sysop mode EU and EM fall through to the default handler, while an unknown E
        // command gets the short usage for user edits.
        EXPECT_EQ(ask("EU G4ABC X", kJohnPrompt), "\r\rUnrecognised command 'EU G4ABC X'\r");
        EXPECT_EQ(ask("EM 1 K", kJohnPrompt), "\r\rUnrecognised command 'EM 1 K'\r");
        EXPECT_EQ(ask("EQ", kJohnPrompt), "\r\rUse EN, EH or EA!!\r");
        bye();
    });
    // None of the refused edits changed the record.
    EXPECT_EQ(users_summary(), "G4ABC John - S");
}

TEST_F(UserCommandsTest, EmEditsMessageRecordsAndTheNextNumber) {
    add_user("N0CALL", "Sysop", kUserSysop);
    add_message("G4ABC", "N0CALL", "first");
    add_message("ALL", "G4XYZ", "second");
    add_message("N0CALL", "G4ABC", "third");
    // Killing message 3 leaves two active messages.
    store->kill(3, "N0CALL");
    store->set_last_number(4);  // number 4 was given out and never stored
    // Message 1 as "flags to from subject", then the active count and the last number.
    const auto state = [&] {
        // The first record is message 1.
        const IndexRecord& r = store->records()[0];
        return std::to_string(r.flags) + " " + r.to + " " + r.from + " " + r.subject + " / " +
               std::to_string(store->counters().active) + " " +
               std::to_string(store->counters().last_number);
    };
    struct Step {
        const char* line;
        const char* answer;
        const char* state;
    };
    // Observed flag values for message 1: R gives 1, F 3, U 2 and N 0, while P toggles 8. K gives
    // 4 and drops the active count from 2 to 1; A brings both back, and repeating A changes
    // nothing. EM 4 finds no record because 4 was never stored, while EM 5 is past the last
    // number. For S the value must exceed every number given out, here 4: EM 5 S leaves the
    // counter at 4, and EM 100 S stores 99.
    const Step steps[] = {
        {"EM", "\r\rYou forgot to give me a message number !!\r", "0 G4ABC N0CALL first / 2 4"},
        {"EM 1", "\r\rUse EM <message> U, R, F, N, A, K, P, <, > or T\r",
         "0 G4ABC N0CALL first / 2 4"},
        {"EM 1 Q", "\r\rUse EM <message> U, R, F, N, A, K, P, <, > or T\r",
         "0 G4ABC N0CALL first / 2 4"},
        {"EM 0 R", "\r\rMessage 0 not on system !!\r", "0 G4ABC N0CALL first / 2 4"},
        {"EM 5 R", "\r\rMessage 5 not on system !!\r", "0 G4ABC N0CALL first / 2 4"},
        {"EM 4 R", "\r\rNothing found in search\r", "0 G4ABC N0CALL first / 2 4"},
        {"EM 1 R", "\rMessage 1 edited OK\r", "1 G4ABC N0CALL first / 2 4"},
        {"EM 1 F", "\rMessage 1 edited OK\r", "3 G4ABC N0CALL first / 2 4"},
        {"EM 1 U", "\rMessage 1 edited OK\r", "2 G4ABC N0CALL first / 2 4"},
        {"EM 1 N", "\rMessage 1 edited OK\r", "0 G4ABC N0CALL first / 2 4"},
        {"EM 1 P", "\rMessage 1 edited OK\r", "8 G4ABC N0CALL first / 2 4"},
        {"EM 1 P", "\rMessage 1 edited OK\r", "0 G4ABC N0CALL first / 2 4"},
        {"EM 1 K", "\rMessage 1 edited OK\r", "4 G4ABC N0CALL first / 1 4"},
        {"EM 1 A", "\rMessage 1 edited OK\r", "0 G4ABC N0CALL first / 2 4"},
        {"EM 1 A", "\rMessage 1 edited OK\r", "0 G4ABC N0CALL first / 2 4"},
        {"EM 1 < G4XYZ", "\rMessage 1 edited OK\r", "0 G4ABC G4XYZ first / 2 4"},
        {"EM 1 > ALL @ GBR", "\rMessage 1 edited OK\r", "0 ALL @ GBR G4XYZ first / 2 4"},
        {"EM 1 > ../X", "\r\rA callsign is letters and digits only !!\r",
         "0 ALL @ GBR G4XYZ first / 2 4"},
        {"EM 1 < G4XYZ @ ../X", "\r\rA callsign is letters and digits only !!\r",
         "0 ALL @ GBR G4XYZ first / 2 4"},
        {"EM 1 < G4ABCDEFG", "\r\rCallsign too long !!\r", "0 ALL @ GBR G4XYZ first / 2 4"},
        {"EM 1 <", "\r\rUse EM <message> U, R, F, N, A, K, P, <, > or T\r",
         "0 ALL @ GBR G4XYZ first / 2 4"},
        {"EM 1 T NEW TITLE", "\rMessage 1 edited OK\r", "0 ALL @ GBR G4XYZ NEW TITLE / 2 4"},
        // The next number must pass every number given out, the 4 never stored included.
        {"EM 0 S", "\r\rIt must be at least 5 !!\r", "0 ALL @ GBR G4XYZ NEW TITLE / 2 4"},
        {"EM 3 S", "\r\rIt must be at least 5 !!\r", "0 ALL @ GBR G4XYZ NEW TITLE / 2 4"},
        {"EM X S", "\r\rIt must be at least 5 !!\r", "0 ALL @ GBR G4XYZ NEW TITLE / 2 4"},
        {"EM 4 S", "\r\rIt must be at least 5 !!\r", "0 ALL @ GBR G4XYZ NEW TITLE / 2 4"},
        {"EM 5 S", "\rEdited next message number to 5 OK\r", "0 ALL @ GBR G4XYZ NEW TITLE / 2 4"},
        {"EM 100 S", "\rEdited next message number to 100 OK\r",
         "0 ALL @ GBR G4XYZ NEW TITLE / 2 99"},
    };
    start(
        "",
        [&] {
            // Local session, so EM is available from the start.
            until(kSysopPrompt);
            for (const Step& step : steps) {
                SCOPED_TRACE(step.line);
                EXPECT_EQ(ask(step.line, kSysopPrompt), step.answer);
                EXPECT_EQ(state(), step.state);
            }
            bye();
        },
        SessionKind::Local);
    // Created after the counter was set to 99, so it is numbered 100.
    add_message("ALL", "N0CALL", "after");
    EXPECT_EQ(store->records().back().number, 100u);
}

TEST_F(UserCommandsTest, HelpTopicsAreLettersAndDigitsOnly) {
    add_user("G4ABC", "John");
    std::filesystem::create_directories(dir.path() / "pms/help");
    // Text after the \x1a byte is not shown, and CRLF line ends come out as carriage returns.
    dir.write("pms/help/pms.L",
              "List messages\r\nL n m\r\n\x1a"
              "after the end\r\n");
    // A LF-only line also comes out as a carriage return. "?   l" finds pms.L and "? S" finds
    // pms.s, so topic and file name match regardless of case.
    dir.write("pms/help/pms.s", "Send a message\n");
    // A nine-letter topic is refused even though its file exists.
    dir.write("pms/help/pms.TOOLONGXY", "nine letters\r\n");
    // The plain H command shows this file.
    dir.write("pms/pms.hlp", "Commands: B H L R S\r\n");
    // Were the topic taken as it comes, "? /../../SECRET" would read pms/SECRET through this.
    std::filesystem::create_directories(dir.path() / "pms/help/pms.");
    dir.write("pms/SECRET", "the secret\r\n");
    // A topic that cannot even be checked is missing, not the end of the station.
    std::filesystem::create_symlink("pms.LOOP", dir.path() / "pms/help/pms.LOOP");
    struct Case {
        const char* line;
        const char* answer;
    };
    // A topic of two words is refused like any other malformed one.
    const Case cases[] = {
        {"?", "\r\rPlease use ? <command>\r"},
        {"? LOOP", "\r\rSorry - Help File Unavailable\r"},
        {"?   l", "\r\rList messages\rL n m\r"},
        {"? S", "\r\rSend a message\r"},
        {"? X", "\r\rSorry - Help File Unavailable\r"},
        {"? /../../SECRET", "\r\rSorry - Help File Unavailable\r"},
        {"? TOOLONGXY", "\r\rSorry - Help File Unavailable\r"},
        {"? L S", "\r\rSorry - Help File Unavailable\r"},
        {"H", "\r\rCommands: B H L R S\r"},
    };
    start("G4ABC", [&] {
        until(kJohnPrompt);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.line);
            EXPECT_EQ(ask(c.line, kJohnPrompt), c.answer);
        }
        // With the file gone, H gets the same unavailable reply as a missing topic.
        std::filesystem::remove(dir.path() / "pms/pms.hlp");
        EXPECT_EQ(ask("H", kJohnPrompt), "\r\rSorry - Help File Unavailable\r");
        bye();
    });
}

TEST_F(UserCommandsTest, UsersStatisticsHeardListAndVersion) {
    add_user("N0CALL", "Sysop", kUserSysop);
    add_user("G4ABC", "John");
    // Bob is both excluded and paged, so the listings show how each flag appears.
    add_user("G4XYZ", "Bob", kUserExcluded | kUserPaging);
    // Index 2 is the third user added.
    UserRecord bob = *store->users().read(2);
    bob.homebbs = "GB7XYZ.#41.GBR.EU";
    // Listed as 2 files, with the 5000 bytes shown as 4 in the K column.
    bob.downfiles = 2;
    bob.downbytes = 5000;
    store->users().update(2, bob);
    add_message("ALL", "N0CALL", "news");
    // The empty middle entry does not appear in the J listing; the other two keep their order.
    user_config.heard = [] {
        return std::vector<HeardEntry>{
            {0, "G4XYZ-1", "13-12-26  08:00:00"}, {}, {1, "GB7ABC", "13-12-26  07:59:30"}};
    };
    const std::string header =
        "\r\rCall    Name      HomeBBS Stat  Last Called          Downloaded  Uploaded  Calls\r"
        "======= ========= ======= ===== ==================== === ====== === ====== =====\r";
    start("G4ABC", [&] {
        until(kJohnPrompt);
        // Outside sysop mode nobody is shown excluded.
        EXPECT_EQ(ask("DU G4XYZ", kJohnPrompt), header +
                                                    "G4XYZ   Bob       GB7XYZ     P  Dec  6 "
                                                    "14:05:00 2026   2      4   0      0     3\r");
        // The -3 suffix is dropped from the call before the lookup and in the reply.
        EXPECT_EQ(ask("DU G4NONE-3", kJohnPrompt), "\r\rUser G4NONE not found !!\r");
        EXPECT_EQ(
            ask("DU", kJohnPrompt),
            header +
                "N0CALL  Sysop             S     Dec  6 14:05:00 2026   0      0   0      0     3\r"
                "G4ABC   John                    Dec  7 14:05:00 2026   0      0   0      0     4\r"
                "G4XYZ   Bob       GB7XYZ     P  Dec  6 14:05:00 2026   2      4   0      0     "
                "3\r");
        // A taken channel with no session yet is listed as logging on, with no name.
        table.take(2, "G4QQQ");
        // With one message stored, DS reports the next number as 2.
        EXPECT_EQ(ask("DS", kJohnPrompt),
                  "\r\r3 users, 1 active messages, next message 2\r"
                  "Channel 1, John (G4ABC) - Displaying System Stats\r"
                  "Channel 2, (G4QQQ) - Logging On\r");
        table.release(2);
        const std::string heard = ask("J", kJohnPrompt);
        // The heading's time comes from the store's clock, with a two-digit year.
        const std::tm now = store->now();
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d %02d/%02d/%02d", now.tm_hour, now.tm_min,
                      now.tm_sec, now.tm_mday, now.tm_mon + 1, now.tm_year % 100);
        EXPECT_EQ(heard, std::string("\rKORVAX-PMS V 2.00 MHlist at ") + stamp +
                             "\r\r"
                             "0 G4XYZ-1   13-12-26  08:00:00\r"
                             "1 GB7ABC    13-12-26  07:59:30\r");
        EXPECT_EQ(ask("V", kJohnPrompt), "\r\rKORVAX-PMS Ver 2.00 16/08/23\r");
        bye();
    });
    // In sysop mode the excluded flag shows.
    next_call();
    start(
        "",
        [&] {
            until(kSysopPrompt);
            // The same record now shows PE, since the excluded flag appears only in sysop mode.
            EXPECT_EQ(ask("DU G4XYZ", kSysopPrompt),
                      header +
                          "G4XYZ   Bob       GB7XYZ     PE Dec  6 14:05:00 2026   2      4   0     "
                          " 0     3\r");
            bye();
        },
        SessionKind::Local);
}

TEST_F(UserCommandsTest, PagingSwitchIsKeptAndPausesTheNextListing) {
    add_user("G4ABC", "John");
    // Twenty more users make the DU listing longer than one page.
    for (int i = 0; i < 20; ++i) add_user("G4U" + std::to_string(10 + i), "User");
    start("G4ABC", [&] {
        until(kJohnPrompt);
        EXPECT_EQ(ask("P", kJohnPrompt), "\r\rYou now want paging !!\r");
        // The first record's summary shows the paging flag stored.
        EXPECT_EQ(users_summary().substr(0, 16), "G4ABC John - P |");
        mark = link.output.size();
        type("DU\r");
        // With paging on, the listing stops at this pause prompt, and A aborts the rest.
        until("Press RETURN to continue or A to abort >\r");
        type("A\r");
        until(kJohnPrompt);
        EXPECT_EQ(ask("P", kJohnPrompt), "\r\rYou now do not want paging !!\r");
        EXPECT_EQ(users_summary().substr(0, 16), "G4ABC John - - |");
        bye();
    });
    // 15 lines: the header's four and G4ABC's, then ten more users before the pause.
    EXPECT_EQ(count("G4U"), 10u) << "the listing went on after A";
}

TEST_F(UserCommandsTest, TidyIsForTheSysopAloneOnTheMailbox) {
    add_user("N0CALL", "Sysop", kUserSysop);
    add_user("G4ABC", "John");
    add_message("ALL", "N0CALL", "keep");
    add_message("ALL", "N0CALL", "drop");
    store->kill(2, "N0CALL");
    start("G4ABC", [&] {
        until(kJohnPrompt);
        // A normal user's T produces no output at all.
        EXPECT_EQ(ask("T", kJohnPrompt), "");
        bye();
    });
    // The killed message is still on file after that attempt.
    EXPECT_EQ(store->records().size(), 2u);
    next_call();
    start(
        "",
        [&] {
            until(kSysopPrompt);
            table.take(2, "G4XYZ");
            // With another channel in use, tidying is refused.
            EXPECT_EQ(ask("T", kSysopPrompt), "\r\rPlease wait until no-one is using PMS !!\r");
            table.release(2);
            // Tidying drops the killed record and reports the one left.
            EXPECT_EQ(ask("T", kSysopPrompt),
                      "\r\rPlease wait ... tidying message base\r\rThere is 1 active message\r");
            bye();
        },
        SessionKind::Local);
    EXPECT_EQ(store->records().size(), 1u);
}

TEST_F(UserCommandsTest, ChatPagesTheSysopOrOffersToLeaveAMessage) {
    add_user("G4ABC", "John");
    std::vector<std::string> commands;
    // Records every line passed to the hook, including any that the chat command issues itself.
    hooks.command = [&](Session& session, const std::string& line) {
        commands.push_back(line);
        if (auto outcome = run_user_command(session, line)) return *outcome;
        return session.default_command(line);
    };
    bool available = false;
    bool answers = false;
    int chats = 0;
    // The three callbacks let each case choose availability and whether the page is answered, and
    // count chat sessions.
    user_config.sysop_available = [&] { return available; };
    user_config.page_sysop = [&](Session&) { return answers; };
    user_config.chat = [&](Session& session) {
        ++chats;
        session.send("Hello from the sysop\r");
    };
    struct Case {
        bool available;
        bool answers;
        const char* reply;  // to the offer of a message
        const char* answer;
        int chats;
        const char* last_command;
    };
    const std::string offer =
        "\r\rThe sysop is not available at the moment.\r"
        "Would you like to leave the sysop a message ? [Y/N]\r";
    // Unavailable, then n: only C was seen. Available but unanswered, then yes: the offer follows
    // the paging line, and the resulting SP line reaches the default handler, which begins "Un".
    // Answered: chat runs once and the prompt returns with no offer.
    const Case cases[] = {
        {false, false, "n", "", 0, "C"},
        {true, false, "yes", "\r\rPlease wait, paging Sysop ...\r", 0, "SP N0CALL"},
        {true, true, nullptr,
         "\r\rPlease wait, paging Sysop ...\rSysop answering your call ....\r"
         "Please type Ctrl Z to return to the PMS\r\rHello from the sysop\r",
         1, "C"},
    };
    start("G4ABC", [&] {
        until(kJohnPrompt);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.answer);
            available = c.available;
            answers = c.answers;
            chats = 0;
            if (c.reply) {
                EXPECT_EQ(ask("C", offer), c.answer);
                // Only the first four characters are compared, which tells an unrecognised SP line
                // apart from an empty reply.
                EXPECT_EQ(ask(c.reply, kJohnPrompt).substr(0, 4),
                          c.last_command[0] == 'S' ? "\r\rUn" : "");
            } else {
                EXPECT_EQ(ask("C", kJohnPrompt), c.answer);
            }
            EXPECT_EQ(chats, c.chats);
            EXPECT_EQ(commands.back(), c.last_command);
        }
        bye();
    });
    // At the keyboard there is nobody to page.
    next_call();
    // A local session needs a sysop record to log on as.
    add_user("N0CALL", "Sysop", kUserSysop);
    start(
        "",
        [&] {
            until(kSysopPrompt);
            // At the keyboard, C refuses at once.
            EXPECT_EQ(ask("C", kSysopPrompt), "\r\rNot in local mode !!\r");
            bye();
        },
        SessionKind::Local);
}

TEST_F(UserCommandsTest, ErRepliesInTheEditorWithTheBodyQuoted) {
    add_user("N0CALL", "Sysop", kUserSysop);
    NewMessage original;
    original.to = "N0CALL";
    original.from = "G4ABC";
    original.subject = "Net tonight";
    std::vector<std::string> body = {"Are you on at 8?", "73"};
    std::size_t next = 0;
    // The body callback gives one line per call and ends the message when the lines run out.
    store->create_message(original, [&](std::string& line) {
        if (next >= body.size()) return BodyStatus::End;
        line = body[next++];
        return BodyStatus::Line;
    });
    // Reading belongs to the message commands; here a stand-in remembers the message.
    hooks.command = [](Session& session, const std::string& line) {
        if (line == "R 1") {
            session.last_read() = LastRead{1, "G4ABC", "Net tonight"};
            return CommandOutcome::Continue;
        }
        if (auto outcome = run_user_command(session, line)) return *outcome;
        return session.default_command(line);
    };
    std::vector<std::string> offered;
    user_config.editor = [&](Session&, const std::vector<std::string>& quotes) {
        offered = quotes;
        return std::optional<std::vector<std::string>>({"> Are you on at 8?", "Yes, 73"});
    };
    start(
        "",
        [&] {
            until(kSysopPrompt);
            // Before any message is read, ER has nothing to reply to.
            EXPECT_EQ(ask("ER", kSysopPrompt), "\r\rI don't know the last message you read !!\r");
            ask("R 1", kSysopPrompt);
            EXPECT_EQ(ask("ER", kSysopPrompt),
                      "\r\rSending personal reply to message 1 (from G4ABC)\r"
                      "\rMessage 2 saved\r");
            bye();
        },
        SessionKind::Local);
    // The editor is offered each line of the original body prefixed with "> ".
    EXPECT_EQ(offered, (std::vector<std::string>{"> Are you on at 8?", "> 73"}));
    const IndexRecord& reply = store->records().back();
    EXPECT_EQ(reply.to, "G4ABC");
    EXPECT_EQ(reply.from, "N0CALL");
    // The reply goes back to the sender as a private message with "Re: " before the subject.
    EXPECT_EQ(reply.subject, "Re: Net tonight");
    EXPECT_TRUE(reply.is_private());
    // The first stored line is skipped, and the remaining lines match what the editor returned.
    const auto lines = store->read_message_lines(2);
    ASSERT_TRUE(lines);
    EXPECT_EQ(std::vector<std::string>(lines->begin() + 1, lines->end()),
              (std::vector<std::string>{"> Are you on at 8?", "Yes, 73"}));

    // Over the air there is no editor.
    add_user("G4ABC", "John", kUserSysop);
    next_call();
    start("G4ABC", [&] {
        until(kJohnPrompt);
        // In a radio session ER is refused even for a user with the sysop flag.
        EXPECT_EQ(ask("ER", kJohnPrompt), "\r\rOnly in local mode !!\r");
        bye();
    });
}

// Surrounding spaces are trimmed and a sign is accepted. The text is accepted up to 2147483647 and
// refused one above it. Empty or blank text, letters, trailing characters and an inner space all
// give no secret.
TEST(StationSecret, AWholeNumberThatFitsOrNothing) {
    struct Case {
        const char* text;
        std::optional<std::int32_t> secret;
    };
    const Case cases[] = {
        {" 271828 ", 271828},         {"-5", -5},
        {"2147483647", 2147483647},   {"", std::nullopt},
        {"  ", std::nullopt},         {"abc", std::nullopt},
        {"12x", std::nullopt},        {"1 2", std::nullopt},
        {"2147483648", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_station_secret(c.text), c.secret) << c.text;
}

}  // namespace
}  // namespace korvax::pms::test
