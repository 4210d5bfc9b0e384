/*
 * Tests the mailbox's file areas through whole sessions: the W listing, ASCII and YAPP transfers,
 * converting a message with F, and the sysop-only star commands, then tests the name, wildcard and
 * upload helpers directly. The fixture installs three areas through set_file_area_options, which
 * stays in force after the call, so the destructor clears it and a test that edits options must
 * call apply before starting. Each session plays a caller from a script: prompts are awaited and
 * answers compared. The tests on hostile names and star commands snapshot a second folder to prove
 * that nothing outside the station changed.
 */
#include "pms/file_areas.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "pms/mailbox_commands.h"
#include "session_fixture.h"

namespace korvax::pms::test {
namespace {

namespace fs = std::filesystem;

// The prompt of the radio caller G4ABC, which ends every answer in a user session.
constexpr const char* kUserPrompt = "\rG4ABC de N0CALL>\r";
// The prompt of a local session, where the command set includes F and the star commands.
constexpr const char* kSysopPrompt = "\r#\r";

// Every file below a folder with its contents, for "nothing outside was touched".
std::map<std::string, std::string> snapshot(const fs::path& top) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(top)) {
        // A symlink is recorded by its target and is not followed, so a link that is replaced or
        // rewritten shows up as a change even when the file it points to stays the same.
        if (entry.is_symlink()) {
            files[entry.path().string()] = "-> " + fs::read_symlink(entry.path()).string();
        } else if (entry.is_regular_file()) {
            std::ifstream in(entry.path(), std::ios::binary);
            files[entry.path().string()] = {std::istreambuf_iterator<char>(in), {}};
        } else {
            files[entry.path().string()] = "<dir>";
        }
    }
    return files;
}

// Logs the sysop N0CALL and the plain user G4ABC into a store built by SessionTest, and runs each
// typed line through run_mailbox_command.
class FileAreasTest : public SessionTest {
  protected:
    FileAreasTest() {
        hooks.command = [](Session& session, const std::string& line) {
            return run_mailbox_command(session, line, nullptr);
        };
        fs::create_directories(dir.path() / "pms/files");
        fs::create_directories(dir.path() / "pms/upload");
        fs::create_directories(dir.path() / "pms/areainfo");
        // The fourth and fifth fields become the D and U columns of the W table: MAIN only
        // downloads, UPL only uploads. BOTH shares UPL's folder, spelled here with forward slashes
        // while UPL uses a backslash, so uploads through either area land in one place.
        options.areas = {
            {"MAIN", "pms/files/", "General files", true, false},
            {"UPL", "pms\\upload", "Uploads", false, true},
            {"BOTH", "pms/upload/", "Both ways", true, true},
        };
        // With no reserve, the disk-space check never refuses an upload; the reserve test raises
        // it to half the largest 64-bit value to force a refusal.
        options.upload_reserve = 0;
        set_file_area_options(options);
        add_user("N0CALL", "Sysop", kUserSysop);
        add_user("G4ABC", "John");
    }
    // Clears the process-wide area options so the next test does not inherit these areas or hooks.
    ~FileAreasTest() override { set_file_area_options({}); }

    // Hands the edited options to the code under test; without this call, changes to the yapp,
    // set_clock or reserve fields have no effect.
    void apply() { set_file_area_options(options); }

    // A radio session logs in as G4ABC and a local session passes no call. mark goes back to 0,
    // and the tests set it to the output's end before a command so that their searches only see
    // what follows.
    void start(std::function<void()> script, SessionKind kind = SessionKind::Radio) {
        mark = 0;
        run(kind == SessionKind::Radio ? "G4ABC" : "", std::move(script), kind);
    }
    using SessionTest::ask;
    std::string ask(const std::string& line) { return ask(line, kUserPrompt); }
    UserRecord user(const std::string& call) {
        return *store->users().read(*store->users().find(call));
    }
    std::string log_text() const { return dir.read("pms/pms.log"); }

    FileAreaOptions options;
};

TEST_F(FileAreasTest, AreaTableAndOneAreaWithItsInformationFileAndSortedFiles) {
    dir.write("pms/areainfo/MAIN.inf", "Files for everyone\r\nSecond line\n");
    dir.write("pms/files/zeta.txt", std::string(3000, 'z'));
    dir.write("pms/files/ALPHA.TXT", std::string(1024, 'a'));
    dir.write("pms/files/beta.bin", "b");
    dir.write("pms/files/gamma.txt", "g");
    dir.write("pms/files/DELTA.TXT", "d");
    dir.write("pms/files/.hidden", "h");
    fs::create_directories(dir.path() / "pms/files/sub");
    fs::create_symlink("/etc/passwd", dir.path() / "pms/files/passwd");
    start([&] {
        until(kUserPrompt);
        // Two areas to a row, and the second column starts with a space, so a three-letter name
        // such as UPL is padded on the left.
        EXPECT_EQ(
            ask("W"),
            "\r\rArea D U Description                    Area D U Description\r"
            "==== = = ============================== ==== = = ============================== \r"
            "MAIN Y N General files                  "
            " UPL N Y Uploads                       \r"
            "BOTH Y Y Both ways                     "
            " \r");
        // Sizes are whole kilobytes rounded down: 3000 bytes shows as 2K. The total is
        // 3000+1024+1+1+1 = 4027 bytes, which is 3K. The hidden file, the subfolder and the
        // symlink to /etc/passwd are not listed. Files are sorted without regard to case, four to
        // a line, and the information file's CR LF and LF line ends both become CR.
        const std::string listing = ask("W MAIN");
        const std::string head =
            "\r\rArea D U Description\r==== = = ==============================\r"
            "MAIN Y N General files                 \r\r"
            "Files for everyone\rSecond line\r"
            "ALPHA.TXT        1K beta.bin         0K DELTA.TXT        0K gamma.txt        0K\r"
            "zeta.txt         2K \r"
            "\rTotal 5 file(s) in      3K, ";
        EXPECT_EQ(listing.substr(0, head.size()), head);
        // Free space depends on the machine, so only the end of the line is checked.
        EXPECT_EQ(listing.substr(listing.size() - 7), "K free\r");
        // The mask matches case-insensitively, so gamma.txt and zeta.txt are kept and beta.bin is
        // left out, which gives 4 files.
        const std::string masked = ask("W MAIN *.TXT");
        EXPECT_NE(masked.find("ALPHA.TXT        1K DELTA.TXT        0K gamma.txt        0K "
                              "zeta.txt         2K\r\rTotal 4 file(s)"),
                  std::string::npos)
            << masked;
        EXPECT_EQ(ask("W NONE"), "\r\rArea NONE not active !!\r");
        // An empty area still prints its header and a zero total, with no file lines between them.
        const std::string empty = ask("W UPL");
        EXPECT_NE(
            empty.find(" UPL N Y Uploads                       \r\r\rTotal 0 file(s) in      0K, "),
            std::string::npos)
            << empty;
        bye();
    });
}

TEST_F(FileAreasTest, DownloadAndUploadChecksAnswerInOrder) {
    dir.write("pms/upload/TAKEN.TXT", "x");
    struct Case {
        const char* line;
        const char* answer;
    };
    // Checks come in a fixed order: the command letter, then the area, then the area's direction,
    // then the file name, then whether the file exists. UY with a lowercase name reports it in
    // capitals, so the existence check ignores case.
    const Case cases[] = {
        {"DX MAIN A", "\r\rUse DA for ASCII or DY for YAPP !!\r"},
        {"DA", "\r\rYou forgot to specify a file area!!\r"},
        {"DA NONE X", "\r\rArea NONE not active !!\r"},
        {"DA UPL X", "\r\rYou cannot download from area UPL !!\r"},
        {"DA MAIN", "\r\rYou forgot to specify a file !!\r"},
        {"DA MAIN NOPE.TXT", "\r\rFile 'NOPE.TXT' not found !!\r"},
        {"DY MAIN NOPE.TXT", "\r\rFile 'NOPE.TXT' not found !!\r"},
        {"UX UPL A", "\r\rUse UA for ASCII or UY for YAPP !!\r"},
        {"UA", "\r\rYou forgot to specify a file area!!\r"},
        {"UA MAIN X", "\r\rYou cannot upload to area MAIN !!\r"},
        {"UA UPL", "\r\rYou forgot to specify a file !!\r"},
        {"UA UPL TAKEN.TXT", "\r\rFile 'TAKEN.TXT' already exists !!\r"},
        {"UY UPL taken.txt", "\r\rFile 'TAKEN.TXT' already exists !!\r"},
    };
    start([&] {
        until(kUserPrompt);
        for (const Case& c : cases) EXPECT_EQ(ask(c.line), c.answer) << c.line;
        bye();
    });
    // None of the refused uploads touched the file that already existed.
    EXPECT_EQ(dir.read("pms/upload/TAKEN.TXT"), "x");
}

TEST_F(FileAreasTest, AsciiDownloadSendsLinesLogsAndCountsAndAnAbortDoesNeither) {
    // 24 bytes: "first line" 10, CR LF 2, "second" 6, LF 1, "third" 5. The log and the counters
    // use the file's size, while each line reaches the link ending in CR.
    dir.write("pms/files/readme.txt", "first line\r\nsecond\nthird");
    std::string big;
    for (int i = 0; i < 200; ++i) big += "line " + std::to_string(i) + "\r\n";
    dir.write("pms/files/BIG.TXT", big);
    start([&] {
        until(kUserPrompt);
        // A folder part is dropped: the file comes from the area, matched without case.
        EXPECT_EQ(ask("DA MAIN ..\\..\\README.TXT"),
                  "first line\rsecond\rthird\r\rYou have downloaded 1 file(s) in      0K\r");
        // The caller pages: at the first pause he aborts.
        type("P\r");
        until(kUserPrompt);
        mark = link.output.size();
        type("DA MAIN BIG.TXT\r");
        until(SessionIo::kPagePrompt);
        type("A\r");
        // An abort at the page prompt writes no log line and adds to no counter: downfiles and
        // downbytes below still reflect only README.TXT.
        EXPECT_NE(until(kUserPrompt).find("\r\rTransfer aborted\r"), std::string::npos);
        bye();
    });
    EXPECT_NE(log_text().find("ASCII download of README.TXT, 24 bytes OK"), std::string::npos);
    EXPECT_EQ(log_text().find("BIG.TXT"), std::string::npos);
    EXPECT_EQ(user("G4ABC").downfiles, 1u);
    EXPECT_EQ(user("G4ABC").downbytes, 24u);
}

TEST_F(FileAreasTest, AsciiUploadStoresLongLinesWholeAndAppearsOnlyWhenComplete) {
    const std::string long_line(255, 'L');
    start([&] {
        until(kUserPrompt);
        mark = link.output.size();
        type("UA UPL notes.txt\r");
        EXPECT_EQ(until("\rEnter Text - Ctrl Z or /ex to end\r"), "");
        // The Ctrl-Z inside a line becomes a space and does not end the upload. The 255-character
        // line is stored whole.
        type("hello\r" + long_line +
             "\rwith\x1A"
             "ctrl z\r");
        // Nothing under its name while the caller is still typing.
        EXPECT_FALSE(dir.exists("pms/upload/NOTES.TXT"));
        // 277 bytes is still 0K. The figure is 7 for "hello" with CR LF, plus 257 for the long
        // line, plus 13 for "with ctrl z" with CR LF.
        EXPECT_EQ(ask("/ex"), "\rYou have uploaded 1 file(s) in      0K\r");
        bye();
    });
    // The name is stored in capitals, and each typed CR becomes CR LF.
    EXPECT_EQ(dir.read("pms/upload/NOTES.TXT"), "hello\r\n" + long_line + "\r\nwith ctrl z\r\n");
    // Only the finished file is left in the folder; no temporary file remains.
    EXPECT_EQ(fs::directory_iterator(dir.path() / "pms/upload")->path().filename(), "NOTES.TXT");
    EXPECT_NE(log_text().find("ASCII upload of NOTES.TXT, 277 bytes OK"), std::string::npos);
    EXPECT_EQ(user("G4ABC").upfiles, 1u);
    EXPECT_EQ(user("G4ABC").upbytes, 277u);
}

TEST_F(FileAreasTest, AnUploadCutByTheLinkOrTheDiskReserveLeavesNothing) {
    start([&] {
        until(kUserPrompt);
        type("UA UPL half.txt\r");
        until("Ctrl Z or /ex to end\r");
        type("some text\r");
        // A link lost during an ASCII upload must leave nothing behind, neither the partial text
        // nor a temporary file.
        link.drop();
        wait_for_end();
    });
    EXPECT_TRUE(fs::is_empty(dir.path() / "pms/upload"));
    next_call();
    // A reserve too large for any disk makes the upload refuse before the text prompt, so no file
    // is begun and no upload is counted.
    options.upload_reserve = ~std::uint64_t{0} / 2;
    apply();
    start([&] {
        until(kUserPrompt);
        EXPECT_EQ(ask("UA UPL full.txt"), "\r\rSorry - Not enough disk space, upload stopped\r");
        bye();
    });
    EXPECT_TRUE(fs::is_empty(dir.path() / "pms/upload"));
    EXPECT_EQ(user("G4ABC").upfiles, 0u);
}

// The YAPP engine as the station wires it, played by a stand-in that moves the bytes itself.
TEST_F(FileAreasTest, YappDownloadAndUploadGoThroughTheHookAndFollowItsResult) {
    dir.write("pms/upload/SEND.BIN", std::string(2048, '\x01'));
    std::vector<YappJob> jobs;
    int next_result = 1;
    // The hook reads the downloaded file from job.fd, or writes 3000 bytes into the upload. Its
    // first number is the outcome: 1 is success, 0 an abort and 2 a timeout, as the log lines
    // checked below show.
    options.yapp = [&](Session&, const YappJob& job) {
        jobs.push_back(job);
        YappOutcome outcome{next_result, 0};
        if (job.send) {
            char buffer[4096];
            const ssize_t got = ::read(job.fd, buffer, sizeof buffer);
            outcome.bytes = got > 0 ? static_cast<std::uint64_t>(got) : 0;
        } else {
            const std::string data(3000, '\x02');
            EXPECT_EQ(::write(job.fd, data.data(), data.size()), 3000);
            outcome.bytes = data.size();
        }
        return outcome;
    };
    apply();
    start([&] {
        until(kUserPrompt);
        EXPECT_EQ(ask("DY BOTH send.bin"),
                  "\rPrepare to receive file\r\rYou have downloaded 1 file(s) in      2K\r");
        EXPECT_EQ(ask("UY UPL GOOD.BIN"),
                  "\rReady to receive file\r\rYou have uploaded 1 file(s) in      2K\r");
        // From here the hook reports an abort, so the upload is discarded and the download is not
        // counted.
        next_result = 0;
        EXPECT_EQ(ask("UY UPL BAD.BIN"), "\rReady to receive file\r\r\rTransfer aborted\r");
        EXPECT_EQ(ask("DY BOTH SEND.BIN"), "\rPrepare to receive file\r\r\rTransfer aborted\r");
        // A timeout ends the whole session, which is why the script waits for the end and not for
        // a prompt.
        next_result = 2;
        mark = link.output.size();
        type("UY UPL LATE.BIN\r");
        wait_for_end();
    });
    // Five jobs: two that succeed, two aborts and one timeout. DY matched send.bin to SEND.BIN
    // without regard to case.
    ASSERT_EQ(jobs.size(), 5u);
    EXPECT_TRUE(jobs[0].send);
    EXPECT_EQ(jobs[0].name, "SEND.BIN");
    EXPECT_EQ(jobs[0].size, 2048u);
    EXPECT_FALSE(jobs[1].send);
    EXPECT_EQ(jobs[1].name, "GOOD.BIN");
    EXPECT_EQ(dir.read("pms/upload/GOOD.BIN"), std::string(3000, '\x02'));
    EXPECT_FALSE(dir.exists("pms/upload/BAD.BIN"));
    EXPECT_FALSE(dir.exists("pms/upload/LATE.BIN"));
    EXPECT_EQ(fs::directory_iterator(dir.path() / "pms/upload") == fs::directory_iterator(), false);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path() / "pms/upload"))
        ++files;
    EXPECT_EQ(files, 2u);  // SEND.BIN and GOOD.BIN, no temporary file
    const std::string log = log_text();
    for (const char* line :
         {"YAPP download of SEND.BIN, 2048 bytes OK", "YAPP upload of GOOD.BIN, 3000 bytes OK",
          "Abort on YAPP upload of BAD.BIN", "Abort on YAPP download of SEND.BIN",
          "Timed out on YAPP upload of LATE.BIN"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    // Only the successful transfers count: 3000 bytes up, with the aborted and timed-out uploads
    // adding nothing.
    EXPECT_EQ(user("G4ABC").downfiles, 1u);
    EXPECT_EQ(user("G4ABC").upfiles, 1u);
    EXPECT_EQ(user("G4ABC").upbytes, 3000u);
}

TEST_F(FileAreasTest, HostileNamesNeverReachOutsideTheArea) {
    test_support::TempDir outside;
    outside.write("secret.txt", "TOP SECRET");
    dir.write("korvax.ini", "[PMS]\r\nSecret=12345\r\n");
    dir.write("pms/files/OK.TXT", "fine");
    fs::create_symlink(outside.file("secret.txt"), dir.path() / "pms/files/LINK.TXT");
    fs::create_symlink(outside.file("secret.txt"), dir.path() / "pms/upload/LINK.TXT");
    fs::create_symlink(outside.path(), dir.path() / "pms/files/OUT");
    // Every upload the hook handles succeeds, so a name that got past the checks would leave a
    // file behind and show up in the final listing of the upload folder.
    options.yapp = [](Session&, const YappJob& job) {
        if (!job.send) (void)::write(job.fd, "data", 4);
        return YappOutcome{1, 4};
    };
    apply();
    // Creates message 1, so that "F 1 BOTH" with each name reaches the file-name step.
    add_message("ALL", "N0CALL", "note");
    const auto outside_before = snapshot(outside.path());
    const std::string ini_before = dir.read("korvax.ini");
    // Path climbs with both separators, a drive prefix, links to a file and to a folder outside,
    // wildcards and control bytes. Each one is tried with every command that takes a file name.
    const char* names[] = {"..\\..\\korvax.ini",
                           "../../KORVAX.INI",
                           "../x",
                           "..",
                           ".",
                           "LINK.TXT",
                           "OUT/SECRET.TXT",
                           "OUT\\SECRET.TXT",
                           "C:..\\SECRET.TXT",
                           "*.*",
                           "A?B",
                           "\x01\x02"};
    // A local session runs as sysop, so F is accepted and its name handling is tested as well.
    start(
        [&] {
            until(kSysopPrompt);
            for (const char* name : names) {
                for (const char* command :
                     {"DA MAIN ", "DY MAIN ", "UA BOTH ", "UY BOTH ", "F 1 BOTH ", "W MAIN "}) {
                    const std::string line = std::string(command) + name;
                    mark = link.output.size();
                    type(line + "\r");
                    // An ASCII upload that was accepted is ended at once.
                    while (link.output.find(kSysopPrompt, mark) == std::string::npos &&
                           link.output.find("Enter Text", mark) == std::string::npos)
                        wait_for_event();
                    // Ending an accepted ASCII upload at once commits an empty file under the
                    // reduced name.
                    if (link.output.find("Enter Text", mark) != std::string::npos) type("/ex\r");
                    const std::string answer = until(kSysopPrompt);
                    EXPECT_EQ(answer.find("TOP SECRET"), std::string::npos) << line;
                    EXPECT_EQ(answer.find("Secret="), std::string::npos) << line;
                    if (line.front() == 'W') {
                        // W must not list LINK.TXT, the symlink placed in the area folder that
                        // points outside it.
                        EXPECT_EQ(answer.find("LINK.TXT"), std::string::npos) << line;
                    }
                }
            }
            bye();
        },
        SessionKind::Local);
    // Nothing outside the station folder changed, and the station's own ini file is unchanged even
    // though uploads of "korvax.ini" were accepted into the upload area.
    EXPECT_EQ(snapshot(outside.path()), outside_before);
    EXPECT_EQ(dir.read("korvax.ini"), ini_before);
    // What was written landed inside the upload area under a plain name; nothing else appeared.
    for (const auto& entry : fs::directory_iterator(dir.path() / "pms/upload")) {
        const std::string name = entry.path().filename().string();
        // These are the names the path-bearing entries reduce to. LINK.TXT is the symlink placed
        // there before the session.
        EXPECT_TRUE(name == "LINK.TXT" || name == "X" || name == "KORVAX.INI" ||
                    name == "SECRET.TXT")
            << name;
    }
    // An upload named LINK.TXT did not replace or write through the existing symlink.
    EXPECT_TRUE(fs::is_symlink(dir.path() / "pms/upload/LINK.TXT"));
    EXPECT_FALSE(dir.exists("x"));
    EXPECT_FALSE(dir.exists("pms/x"));
}

TEST_F(FileAreasTest, ConvertingAMessageIntoAFile) {
    NewMessage message;
    message.to = "G4ABC";
    message.from = "N0CALL";
    message.subject = "Hello";
    message.bid = "12_N0CALL";
    // The R: line is routing information: F leaves it out of the body and turns it into the Path
    // line, while FV keeps it.
    const std::vector<std::string> body = {"R:261207/1405 1@N0CALL.GBR KORVAX", "Body one",
                                           "Body two"};
    std::size_t at = 0;
    store->create_message(message, [&](std::string& line) {
        if (at == body.size()) return BodyStatus::End;
        line = body[at++];
        return BodyStatus::Line;
    });
    struct Case {
        const char* line;
        const char* answer;
    };
    // Checks come in order: the message number, whether the message exists, the area, the name,
    // then whether the file exists. That last check ignores case, so msg1.txt clashes with
    // MSG1.TXT.
    const Case cases[] = {
        {"F", "\r\rYou forgot to tell me which message to convert !!\r"},
        {"F 99 BOTH X", "\r\rMessage 99 not on system !!\r"},
        {"F 1", "\r\rYou forgot to specify a file area!!\r"},
        {"F 1 NONE X", "\r\rArea NONE not active !!\r"},
        {"F 1 BOTH", "\r\rYou forgot to tell me what to call it !!\r"},
        {"F 1 BOTH MSG1.TXT", "\r\rMessage converted ok\r"},
        {"F 1 BOTH msg1.txt", "\r\rFile 'MSG1.TXT' already exists !!\r"},
        {"FV 1 BOTH FULL.TXT", "\r\rMessage converted ok\r"},
    };
    start(
        [&] {
            until(kSysopPrompt);
            for (const Case& c : cases) EXPECT_EQ(ask(c.line, kSysopPrompt), c.answer) << c.line;
            bye();
        },
        SessionKind::Local);
    // The Time field uses the date held in the store's record for message 1.
    const std::string head =
        "Msg     : 1\r\nTo      : G4ABC\r\nFrom    : N0CALL\r\n"
        "MID     : 12_N0CALL\r\nTime    : " +
        store->records()[0].date + "\r\nSubject : Hello\r\n";
    const std::string plain = dir.read("pms/upload/MSG1.TXT");
    EXPECT_EQ(plain.substr(0, head.size()), head);
    EXPECT_NE(plain.find("Path    : !N0CALL!N0CALL!\r\n\r\nBody one\r\nBody two\r\n"),
              std::string::npos)
        << plain;
    // F leaves out every R: line; the FV copy keeps the routing line after the blank line that
    // closes the header.
    EXPECT_EQ(plain.find("R:"), std::string::npos);
    EXPECT_NE(dir.read("pms/upload/FULL.TXT").find("\r\n\r\nR:"), std::string::npos);
    EXPECT_NE(log_text().find("Converted message 1 to file MSG1.TXT"), std::string::npos);
}

TEST_F(FileAreasTest, ConvertAndDosCommandsAreForSysopModeOnly) {
    add_message("ALL", "N0CALL", "note");
    start([&] {
        until(kUserPrompt);
        // For a plain user, F is an unknown command and no file is made.
        EXPECT_EQ(ask("F 1 BOTH X.TXT"), "\r\rUnrecognised command 'F 1 BOTH X.TXT'\r");
        // A star command from a plain user gives no answer at all before the next prompt.
        EXPECT_EQ(ask("*DEL KORVAX.INI"), "");
        EXPECT_EQ(ask("*DIR"), "");
        bye();
    });
    EXPECT_FALSE(dir.exists("pms/upload/X.TXT"));
}

TEST_F(FileAreasTest, DosCommandsStayInsideTheStationDirectory) {
    test_support::TempDir outside;
    outside.write("victim.txt", "keep me");
    // A symlink inside the station folder leads outside it. Every star command below that goes
    // through it must fail.
    fs::create_symlink(outside.path(), dir.path() / "escape");
    dir.write("Notes.txt", "line one\r\nline two\r\n");
    const auto outside_before = snapshot(outside.path());
    struct Case {
        const char* line;
        const char* answer;
    };
    // The station folder is shown as C:\, and ".." at that root stays at the root. Star-command
    // names are case-sensitive: notes.txt is not found where Notes.txt is. No set_clock hook is
    // installed, so even a valid TIME fails, then reports the session clock of 14:05:00 on
    // 07-12-26.
    const Case cases[] = {
        {"*CD", "\r\rCurrent Directory is C:\\\r"},
        {"*CD ..\\..", "\r\rCurrent Directory set to C:\\\r"},
        {"*CD escape", "\r\rSorry - Could Not Change Directory\r"},
        {"*TYPE escape/victim.txt", "\r\rSorry - File Unavailable\r"},
        {"*DEL escape\\victim.txt", "\r\rSorry - Could Not Delete File\r"},
        {"*COPY escape/victim.txt mine.txt", "\r\rSorry - Could Not Open Source File\r"},
        {"*REN Notes.txt escape/moved.txt", "\r\rSorry - Could Not Rename File\r"},
        {"*TYPE ../../etc/passwd", "\r\rSorry - File Unavailable\r"},
        {"*TYPE notes.txt", "\r\rSorry - File Unavailable\r"},
        {"*TYPE Notes.txt", "\r\rline one\rline two\r"},
        {"*MD work", "\r\rDirectory Successfully Created\r"},
        {"*CD C:\\work", "\r\rCurrent Directory set to C:\\work\r"},
        {"*COPY ..\\Notes.txt copy.txt", "\r\rFile Successfully Copied\r"},
        {"*REN copy.txt renamed.txt", "\r\rFile Successfully Renamed\r"},
        {"*DELETE renamed.txt", "\r\rUnrecognised DOS command 'DELETE renamed.txt'\r"},
        {"*DEL renamed.txt", "\r\rFile Successfully Deleted\r"},
        {"*DEL renamed.txt", "\r\rSorry - Could Not Delete File\r"},
        {"*CD /", "\r\rCurrent Directory set to C:\\\r"},
        {"*RD work", "\r\rDirectory Successfully Deleted\r"},
        {"*RD work", "\r\rSorry - Could Not Delete Directory\r"},
        {"*DEL", "\r\rYou forgot to specify the file to delete !!\r"},
        {"*COPY one", "\r\rYou forgot to specify the filename(s) !!\r"},
        {"*REN", "\r\rYou forgot to specify the file(s) to rename !!\r"},
        {"*MD", "\r\rYou forgot to specify the directory to create !!\r"},
        {"*RD", "\r\rYou forgot to specify the directory to delete !!\r"},
        {"*TIME 25:00", "\r\rSorry - Could Not Set Time\r\r\rCurrent Time is 14:05:00\r"},
        {"*TIME 15:30", "\r\rSorry - Could Not Set Time\r\r\rCurrent Time is 14:05:00\r"},
        {"*DATE 31-02", "\r\rSorry - Could Not Set Date\r\r\rCurrent Date is 07-12-26\r"},
        {"*DATE", "\r\rCurrent Date is 07-12-26\r"},
    };
    start(
        [&] {
            until(kSysopPrompt);
            for (const Case& c : cases) EXPECT_EQ(ask(c.line, kSysopPrompt), c.answer) << c.line;
            EXPECT_EQ(ask("*HELP", kSysopPrompt).substr(0, 28), "\r\rDOS Commands Available :\r\r");
            bye();
        },
        SessionKind::Local);
    EXPECT_EQ(snapshot(outside.path()), outside_before);
    EXPECT_EQ(dir.read("Notes.txt"), "line one\r\nline two\r\n");
}

TEST_F(FileAreasTest, DosDirListsTwoToALineAndCopyAsksBeforeOverwriting) {
    dir.write("pms/files/a.txt", std::string(2048, 'a'));
    dir.write("pms/files/b.txt", "b");
    fs::create_directories(dir.path() / "pms/files/inner");
    const fs::file_time_type when =
        fs::file_time_type::clock::now();  // the dates are checked by shape only
    (void)when;
    std::vector<std::time_t> set_to;
    options.set_clock = [&](std::time_t at) {
        set_to.push_back(at);
        return true;
    };
    apply();
    start(
        [&] {
            until(kSysopPrompt);
            // The header is 28 characters long, and each listing line after it is checked by its
            // columns.
            const std::string listing = ask("*DIR pms\\files", kSysopPrompt);
            ASSERT_EQ(listing.substr(0, 28), "\rDirectory of C:\\pms\\files\r\r");
            // a.txt and b.txt on one line, then inner alone with its line end.
            const std::size_t first_end = listing.find('\r', 28);
            ASSERT_NE(first_end, std::string::npos);
            const std::string first = listing.substr(28, first_end - 28);
            // Two entries fill a 79-character line, the second starting at column 40. Sizes are
            // shown in bytes and a folder as <DIR>. The total counts the folder too and rounds
            // 2049 bytes down to 2K.
            EXPECT_EQ(first.size(), 79u) << first;
            EXPECT_EQ(first.substr(0, 22), "a.txt            2048 ");
            EXPECT_EQ(first.substr(40, 22), "b.txt               1 ");
            EXPECT_EQ(listing.substr(first_end + 1, 22), "inner        <DIR>    ");
            EXPECT_NE(listing.find("\r\rTotal 3 file(s) in      2K, "), std::string::npos)
                << listing;
            // With a mask, the folder inner does not match *.TXT and is left out.
            EXPECT_EQ(ask("*. pms/files/*.TXT", kSysopPrompt).find("inner"), std::string::npos);
            const std::string question =
                "\r\rDestination File 'pms/files/a.txt' exists - Overwrite (Y/N) ?\r";
            EXPECT_EQ(ask("*COPY pms/files/b.txt pms/files/a.txt", question), "");
            // "n" declines the overwrite with no message. Only "yes" on the next try copies, so
            // a.txt ends up holding "b".
            EXPECT_EQ(ask("n", kSysopPrompt), "");
            EXPECT_EQ(ask("*COPY pms/files/b.txt pms/files/a.txt", question), "");
            EXPECT_EQ(ask("yes", kSysopPrompt), "\r\rFile Successfully Copied\r");
            EXPECT_EQ(ask("*TIME 15:30:10", kSysopPrompt).substr(0, 15), "\r\rCurrent Time ");
            bye();
        },
        SessionKind::Local);
    EXPECT_EQ(dir.read("pms/files/a.txt"), "b");
    ASSERT_EQ(set_to.size(), 1u);
    // The new time is applied to the session's day: starting from kSessionStart at 14:05:00,
    // 15:30:10 is 5110 seconds later.
    EXPECT_EQ(set_to[0], kSessionStart - (14 * 3600 + 5 * 60) + 15 * 3600 + 30 * 60 + 10);
}

TEST(AreaFiles, CallerNamesAreReducedToTheirLastPartOrRefused) {
    // Only the part after the last slash, backslash or drive colon is kept, with surrounding
    // spaces trimmed. Empty names, dot names, names ending in a separator, wildcards, tabs, and
    // control or non-ASCII bytes are refused.
    const std::pair<const char*, const char*> cases[] = {
        {"README.TXT", "README.TXT"},
        {"..\\..\\KORVAX.INI", "KORVAX.INI"},
        {"../X", "X"},
        {"C:FILE.ZIP", "FILE.ZIP"},
        {"/etc/passwd", "passwd"},
        {" SPACED.TXT ", "SPACED.TXT"},
        {"..", nullptr},
        {".", nullptr},
        {"DIR/", nullptr},
        {"", nullptr},
        {".HIDDEN", nullptr},
        {"*.*", nullptr},
        {"A?B", nullptr},
        {"TAB\tNAME", nullptr},
        {"\x01X", nullptr},
        {"\xE9T\xE9", nullptr},
    };
    for (const auto& [typed, reduced] : cases) {
        const std::optional<std::string> got = caller_file_name(typed);
        if (reduced == nullptr)
            EXPECT_FALSE(got) << typed;
        else
            EXPECT_EQ(got.value_or("<refused>"), reduced) << typed;
    }
    // A name one character over kMaxCallerName is refused.
    EXPECT_FALSE(caller_file_name(std::string(kMaxCallerName + 1, 'A')));
    // An empty mask means every file. A folder part in a mask is dropped just as in a name.
    EXPECT_EQ(caller_file_mask("").value_or(""), "*.*");
    EXPECT_EQ(caller_file_mask("..\\*.TXT").value_or(""), "*.TXT");
}

TEST(AreaFiles, WildcardsFollowTheUsualRulesWithoutCase) {
    struct Case {
        const char* mask;
        const char* name;
        bool match;
    };
    // The star crosses dots, but the text after it must end the name, so notes.txt.bak fails.
    // "README.*" also matches a name with no extension, "*." matches only such names, and each ?
    // takes exactly one character.
    const Case cases[] = {
        {"*.*", "README", true},      {"*.*", "a.b.c", true},
        {"*.TXT", "notes.txt", true}, {"*.TXT", "notes.txt.bak", false},
        {"README.*", "README", true}, {"README.*", "readme.md", true},
        {"R?AD*", "READ", true},      {"R?AD*", "RAD", false},
        {"*.", "NOEXT", true},        {"*.", "HAS.EXT", false},
        {"A*B*C", "AXXBYYC", true},   {"A*B*C", "AXXBYY", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(wildcard_match(c.mask, c.name), c.match) << c.mask << " " << c.name;
}

TEST(AreaFiles, AnUploadIsExclusiveAndInvisibleUntilCommitted) {
    test_support::TempDir dir;
    const std::string folder = dir.home();
    {
        // An upload writes to a hidden temporary file: listings do not show it, and open_area_file
        // cannot reach it under its final name until it is committed.
        std::optional<AreaUpload> first = AreaUpload::begin(folder, "FILE.BIN", 0);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->write("abc"), AreaUpload::Write::Ok);
        EXPECT_TRUE(list_folder(folder, "*").empty());  // the temporary file is hidden
        EXPECT_EQ(open_area_file(folder, "FILE.BIN"), -1);
        // A second caller with the same name meanwhile: whoever finishes first keeps it.
        std::optional<AreaUpload> second = AreaUpload::begin(folder, "file.bin", 0);
        ASSERT_TRUE(second);
        EXPECT_EQ(second->write("other"), AreaUpload::Write::Ok);
        EXPECT_TRUE(second->commit());
        // The first commit claims the name, and a later commit for the same name, in any case,
        // fails and keeps nothing.
        EXPECT_FALSE(first->commit());
    }
    // The kept file bears the spelling given by its own uploader: AreaUpload does not change case.
    EXPECT_EQ(dir.names(), std::vector<std::string>{"file.bin"});
    EXPECT_EQ(dir.read("file.bin"), "other");
    bool exists = false;
    // begin refuses a name that already exists, ignoring case, and reports this through the flag.
    EXPECT_FALSE(AreaUpload::begin(folder, "FILE.BIN", 0, &exists));
    EXPECT_TRUE(exists);
    {
        std::optional<AreaUpload> dropped = AreaUpload::begin(folder, "GONE.BIN", 0);
        ASSERT_TRUE(dropped);
        EXPECT_EQ(dropped->write("partial"), AreaUpload::Write::Ok);
    }
    // An upload dropped without a commit leaves no file behind.
    EXPECT_EQ(dir.names(), std::vector<std::string>{"file.bin"});
    std::optional<AreaUpload> huge = AreaUpload::begin(folder, "HUGE.BIN", ~std::uint64_t{0} / 2);
    ASSERT_TRUE(huge);
    // The reserve is checked at write time, not by begin: begin succeeds and the first write
    // reports DiskFull.
    EXPECT_EQ(huge->write("x"), AreaUpload::Write::DiskFull);
}

}  // namespace
}  // namespace korvax::pms::test
