// The real program on a temporary station directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/spawn.h"
#include "platform/station.h"
#include "process_wait.h"
#include "pty.h"
#include "runtime/ini_keys.h"
#include "temp_dir.h"

namespace korvax {
namespace {

using test_support::TempDir;
using test_support::wait_for_exit;

// exec replaces the shell, so the returned pid is korvax itself and a signal sent to it reaches
// the station. The home is dir.home() + "station", so dir.home() must end in a separator. stdout
// and stderr both go to `output`, and the call does not wait.
pid_t start_korvax(const TempDir& dir, const std::string& arguments, const std::string& output) {
    return platform::start_program("/bin/sh -c \"exec " + std::string(KORVAX_PROGRAM) + " --home " +
                                   dir.home() + "station " + arguments + " > " + dir.file(output) +
                                   " 2>&1\"");
}

// Runs korvax to the end with the given arguments; its exit code, output in `output`.
int run_korvax(const TempDir& dir, const std::string& arguments, const std::string& output);

// A sample station made by the program itself.
void init_station(const TempDir& dir) {
    ASSERT_EQ(run_korvax(dir, "--init " + dir.home() + "station", "init.txt"), 0);
}

// No --home is added here, unlike start_korvax. The arguments pass unquoted through the shell, so
// a caller may add redirections such as "< file".
int run_korvax(const TempDir& dir, const std::string& arguments, const std::string& output) {
    const pid_t pid =
        platform::start_program("/bin/sh -c \"exec " + std::string(KORVAX_PROGRAM) + " " +
                                arguments + " > " + dir.file(output) + " 2>&1\"");
    // Gives the program up to 20 seconds to finish.
    return wait_for_exit(pid, std::chrono::seconds(20));
}

// The banner is printed once the station holds its lock. (Probing the lock instead could take
// it before the station does.)
bool wait_until_running(const TempDir& dir) {
    // Polls up to 500 times at 20 ms, about 10 seconds. It always reads first.txt, the output file
    // used by the first headless copy.
    for (int i = 0; i < 500; ++i) {
        if (dir.read("first.txt").find("Ctrl-C") != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The companions are built beside korvax; --init puts them where the station runs them, ready
// to run whatever mode they had, and leaves out those that were not built.
TEST(KorvaxProcessTest, InitInstallsTheCompanionProgramsFoundBesideIt) {
    // korvax is linked or copied into bin/ so the companions written beside it are the ones --init
    // finds.
    TempDir dir;
    std::filesystem::create_directories(dir.home() + "bin");
    std::error_code error;
    std::filesystem::create_hard_link(KORVAX_PROGRAM, dir.home() + "bin/korvax", error);
    // Falls back to a copy when the hard link cannot be made.
    if (error) std::filesystem::copy_file(KORVAX_PROGRAM, dir.home() + "bin/korvax");
    for (const char* name : {"lettro", "gateward"}) {
        dir.write(std::string("bin/") + name, std::string("#!/bin/sh\n# ") + name + "\n");
        // Owner read and write only, with no execute bit, so the 0755 checked later must come from
        // --init.
        std::filesystem::permissions(
            dir.home() + "bin/" + name,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    const pid_t pid =
        platform::start_program("/bin/sh -c \"exec " + dir.home() + "bin/korvax --init " +
                                dir.home() + "station > " + dir.file("init.txt") + " 2>&1\"");
    ASSERT_EQ(wait_for_exit(pid, std::chrono::seconds(20)), 0) << dir.read("init.txt");
    EXPECT_EQ(dir.read("init.txt").find("cannot"), std::string::npos) << dir.read("init.txt");
    for (const auto& [name, place] : {std::pair{"lettro", "station/pms/servers/lettro"},
                                      std::pair{"gateward", "station/pms/gateward"}}) {
        EXPECT_EQ(dir.read(place), std::string("#!/bin/sh\n# ") + name + "\n");
        struct stat st {};
        ASSERT_EQ(::stat(dir.file(place).c_str(), &st), 0) << place;
        // 07777 keeps the setuid, setgid and sticky bits as well, so anything beyond rwxr-xr-x
        // fails the check.
        EXPECT_EQ(st.st_mode & 07777, 0755u) << place;
    }
    // Companions with nothing built beside korvax are left out.
    EXPECT_FALSE(dir.exists("station/pms/servers/areadx"));
    EXPECT_FALSE(dir.exists("station/pms/servers/puldoc"));
}

TEST(KorvaxProcessTest, SecondCopyIsRefusedAndSigintStopsTheStation) {
    TempDir dir;
    init_station(dir);
    // The station holds its lock before the second copy starts, because wait_until_running waits
    // for the banner.
    const pid_t first = start_korvax(dir, "--headless", "first.txt");
    ASSERT_GT(first, 0);
    ASSERT_TRUE(wait_until_running(dir)) << dir.read("first.txt");

    const pid_t second = start_korvax(dir, "--headless", "second.txt");
    // The refused copy ends with code 1 and says why.
    EXPECT_EQ(wait_for_exit(second, std::chrono::seconds(10)), 1);
    EXPECT_NE(dir.read("second.txt").find("You can't run multiple copies of KORVAX"),
              std::string::npos);

    // SIGINT must lead to an orderly stop with exit code 0 and the "stopped" line, both on stdout
    // and in the log.
    kill(first, SIGINT);
    EXPECT_EQ(wait_for_exit(first, std::chrono::seconds(10)), 0);
    EXPECT_NE(dir.read("first.txt").find("KORVAX stopped."), std::string::npos);
    const std::string log = dir.read("station/tnc.log");
    // Log lines end in CRLF.
    EXPECT_NE(log.find("KORVAX V 2.00 started\r\n"), std::string::npos);
    EXPECT_NE(log.find("KORVAX stopped\r\n"), std::string::npos);

    // The lock went with the process.
    platform::SingleCopyGuard after(dir.home() + "station/");
    // Taking the lock from the test process proves the station released it. The guard keeps it
    // until the test ends.
    EXPECT_EQ(after.result(), platform::SingleCopyGuard::Result::kAcquired);
}

TEST(KorvaxProcessTest, InitLaysDownAStationOnceAndNeverOverwritesIt) {
    TempDir dir;
    init_station(dir);
    for (const char* name : {"station/korvax.ini", "station/tnc.clr", "station/pms/mail",
                             "station/script", "station/log"})
        EXPECT_TRUE(dir.exists(name)) << name;
    // Every call a user must make their own, and a command that works from anywhere.
    const std::string told = dir.read("init.txt");
    // init.txt must name each call key a user has to set.
    for (const char* key : {"MyCall", "MyPMS", "MyNode", "MyBBS", "Sysop"})
        EXPECT_NE(told.find(key), std::string::npos) << key << "\n" << told;
    const std::string program = std::filesystem::canonical(KORVAX_PROGRAM).string();
    // The printed command uses the program's canonical path and the station path with a trailing
    // slash, so it works from any directory.
    EXPECT_NE(told.find(program + " --home " + dir.home() + "station/"), std::string::npos) << told;
    ASSERT_TRUE(write_key(dir.file("station/korvax.ini"), "Calls", "MyCall", "G4ABC"));
    // A second --init on an existing station fails with 1 and leaves the user's edited MyCall in
    // place.
    EXPECT_EQ(run_korvax(dir, "--init " + dir.home() + "station", "again.txt"), 1);
    EXPECT_NE(dir.read("station/korvax.ini").find("MyCall=G4ABC"), std::string::npos);
}

// Every refusal exits with 2 before the banner is printed.
TEST(KorvaxProcessTest, OptionsWithoutAUsableValueAreRefused) {
    TempDir dir;
    init_station(dir);
    // A valid home and --headless, so each case fails only on the option after them.
    const std::string home = "--home " + dir.home() + "station --headless ";
    struct Case {
        std::string arguments;
        const char* message;
    } cases[] = {
        {"--headless --home", "--home needs a station directory"},
        {"--home= --headless", "--home needs a station directory"},
        {"--init", "--init needs a directory"},
        {home + "--run-for", "--run-for needs a number of seconds"},
        {home + "--run-for 0",
         "--run-for needs a whole number of seconds from 1 up to 4294967, not '0'"},
        {home + "--run-for 4294968", "not '4294968'"},  // past the 32-bit millisecond timer
        {home + "--run-for -5", "not '-5'"},
        {home + "--run-for 1.5", "not '1.5'"},
        {home + "--run-for ten", "not 'ten'"},
        {home + "--script", "--script needs a script name"},
        // A bare name is looked for in the script folder, which has no such file.
        {home + "--script nosuch", "station/script/nosuch is not a readable file"},
        {home + "--script script", "station/script/script is not a readable file"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run_korvax(dir, c.arguments, "out.txt"), 2) << c.arguments;
        const std::string output = dir.read("out.txt");
        EXPECT_NE(output.find(c.message), std::string::npos) << c.arguments << "\n" << output;
        EXPECT_EQ(output.find("KORVAX V"), std::string::npos) << c.arguments;
    }
}

// Each home is built to fail in a single way, and every case must exit with 1 and print each
// listed text. The homes are a folder in place of korvax.ini, self-referencing links for the ini
// and the colour file, a missing tnc.clr, an unusable lock, a missing directory and an empty one.
TEST(KorvaxProcessTest, StartUpFailuresAreSystemErrorsThatSayWhatAndWhere) {
    TempDir dir;
    init_station(dir);
    const std::string station = dir.home() + "station/";
    std::filesystem::create_directory(dir.path() / "empty");
    std::filesystem::create_directories(dir.path() / "folder" / "korvax.ini");
    std::filesystem::create_directory(dir.path() / "looped");
    // The link's target is its own name, so opening it fails with ELOOP.
    std::filesystem::create_symlink("korvax.ini", dir.path() / "looped" / "korvax.ini");
    // A link that leads only to itself cannot be read by anyone, root included.
    std::filesystem::create_directory(dir.path() / "colours");
    std::filesystem::copy_file(station + "korvax.ini", dir.path() / "colours" / "korvax.ini");
    std::filesystem::create_symlink("tnc.clr", dir.path() / "colours" / "tnc.clr");
    std::filesystem::create_directory(dir.path() / "nocolours");
    std::filesystem::copy_file(station + "korvax.ini", dir.path() / "nocolours" / "korvax.ini");
    // A lock that cannot be taken says why (a folder in its place stands in for a read-only
    // station directory, which root could write all the same).
    std::filesystem::create_directory(dir.path() / "locked");
    std::filesystem::copy_file(station + "korvax.ini", dir.path() / "locked" / "korvax.ini");
    // A directory named korvax.lock makes locking fail with EISDIR.
    std::filesystem::create_directory(dir.path() / "locked" / "korvax.lock");
    const std::string base = dir.home();
    struct Case {
        std::string home;
        std::vector<std::string> messages;
    } cases[] = {
        {base + "locked",
         {"System Error: Cannot use the station directory " + base + "locked/: cannot lock " +
          base + "locked/korvax.lock in it (Is a directory)"}},
        {"/nonexistent/station",
         {"System Error: Cannot use the station directory /nonexistent/station/: there is no such "
          "folder",
          "--home DIR", "korvax --init DIR"}},
        {base + "empty",
         {"System Error: Missing File - KORVAX.INI\nNo korvax.ini in " + base + "empty/",
          "--home DIR", "korvax --init DIR"}},
        {base + "folder", {"System Error: " + base + "folder/korvax.ini is a folder, not a file"}},
        {base + "looped",
         {"System Error: Cannot read " + base +
          "looped/korvax.ini: Too many levels of symbolic "
          "links"}},
        {base + "colours",
         {"System Error: Cannot read " + base +
          "colours/tnc.clr: Too many levels of symbolic "
          "links"}},
        {base + "nocolours",
         {"System Error: Missing File - TNC.CLR\n" + base + "nocolours/tnc.clr"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run_korvax(dir, "--home " + c.home + " --headless", "out.txt"), 1) << c.home;
        const std::string output = dir.read("out.txt");
        for (const std::string& message : c.messages)
            EXPECT_NE(output.find(message), std::string::npos) << message << "\n" << output;
    }
}

// Each case gets a fresh station because the bad value is written into its ini.
TEST(KorvaxProcessTest, StationCallThatIsNotACallsignStopsTheStart) {
    struct Case {
        const char* key;
        const char* value;
    } cases[] = {
        {"MyCall", "G4ABCDE"},  // seven characters
        {"MyPMS", "G4ABC-16"},  // SSID above 15
        {"MyNode", ""},
        {"MyCall", "G4 ABC"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        init_station(dir);
        const std::string ini = dir.file("station/korvax.ini");
        ASSERT_TRUE(write_key(ini, "Calls", c.key, c.value));
        // --run-for 5 bounds the run should the callsign check fail to stop it. The check itself
        // must end the start with 1.
        EXPECT_EQ(
            run_korvax(dir, "--home " + dir.home() + "station --headless --run-for 5", "out.txt"),
            1)
            << c.key << "=" << c.value;
        // The rejected value is quoted exactly as written, even when it is empty.
        const std::string expected = std::string("System Error: '") + c.value + "' in " + c.key +
                                     " in section 'Calls' in '" + ini + "' is not a callsign";
        EXPECT_NE(dir.read("out.txt").find(expected), std::string::npos) << dir.read("out.txt");
    }
}

TEST(KorvaxProcessTest, LogSwitchedOffCreatesNoLogFile) {
    TempDir dir;
    init_station(dir);
    // Log=N means tnc.log is never created, yet the stop message still goes to stdout.
    ASSERT_TRUE(write_key(dir.file("station/korvax.ini"), "TNC", "Log", "N"));
    EXPECT_EQ(run_korvax(dir, "--home " + dir.home() + "station --headless --run-for 1", "out.txt"),
              0);
    EXPECT_FALSE(dir.exists("station/tnc.log"));
    EXPECT_NE(dir.read("out.txt").find("KORVAX stopped."), std::string::npos);
}

// Four extra ports fail to open. Each failure is reported and skipped, and the station still runs
// and exits with 0.
TEST(KorvaxProcessTest, DeviceThatCannotBeOpenedIsReportedWithPathAndReasonAndLeftOut) {
    TempDir dir;
    init_station(dir);
    test_support::Pty pty;
    ASSERT_TRUE(pty.ok());
    dir.write("plain-file", "not a serial line");
    struct Case {
        std::string device;
        const char* baud_rate;
        std::string reason;
    } lines[] = {
        {dir.home() + "no-such-line", "9600", "No such file or directory"},
        {dir.home() + "plain-file", "9600", "Inappropriate ioctl for device (not a serial line)"},
        {pty.slave_path(), "12345", "no line speed of 12345 baud"},
    };
    const std::string ini = dir.file("station/korvax.ini");
    // Port1 to Port5 are read.
    ASSERT_TRUE(write_key(ini, "Ports", "NumPorts", "5"));
    ASSERT_TRUE(write_key(ini, "Port2", "ComPort", "9"));
    ASSERT_TRUE(write_key(ini, "Port2", "Number", "1"));
    // A lower-case type, reported as a port type that cannot be opened.
    ASSERT_TRUE(write_key(ini, "Port2", "Type", "k"));
    // Starts at 3 because Port2 holds the bad type.
    int section_number = 3;
    for (const Case& line : lines) {
        const std::string section = "Port" + std::to_string(section_number++);
        ASSERT_TRUE(write_key(ini, section, "ComPort", "9"));
        ASSERT_TRUE(write_key(ini, section, "Number", "1"));
        ASSERT_TRUE(write_key(ini, section, "Type", "K"));
        ASSERT_TRUE(write_key(ini, section, "Device", line.device));
        ASSERT_TRUE(write_key(ini, section, "BaudRate", line.baud_rate));
        ASSERT_TRUE(write_key(ini, section, "WordLength", "8"));
        ASSERT_TRUE(write_key(ini, section, "Parity", "N"));
        ASSERT_TRUE(write_key(ini, section, "StopBits", "1"));
    }
    EXPECT_EQ(run_korvax(dir, "--home " + dir.home() + "station --headless --run-for 1", "out.txt"),
              0);
    const std::string output = dir.read("out.txt");
    EXPECT_NE(output.find("System Error: Cannot Open Port Type 'k'"), std::string::npos) << output;
    for (const Case& line : lines)
        EXPECT_NE(output.find("System Error: Cannot Open KISS Port on COM9\n\nIs Port and IRQ "
                              "Correct ?\n" +
                              line.device + ": " + line.reason),
                  std::string::npos)
            << line.device << "\n"
            << output;
    // Only one of the five ports is left, on a single device.
    EXPECT_NE(output.find("1 port(s) on 1 device(s)"), std::string::npos) << output;
}

// The only device fails to open: the station runs with no port at all, and what its terminal
// types must neither crash it nor go anywhere.
TEST(KorvaxProcessTest, StationWithoutAnyPortAnswersItsTerminal) {
    TempDir dir;
    init_station(dir);
    const std::string ini = dir.file("station/korvax.ini");
    // One port, one PMS and one TNC, so the terminal's channel has no port to use.
    for (auto [key, value] : {std::pair{"NumPorts", "1"}, {"NumPMS", "1"}, {"NumTNC", "1"}})
        ASSERT_TRUE(write_key(ini, "Ports", key, value));
    for (auto [key, value] : {std::pair{"Type", "K"},
                              {"ComPort", "9"},
                              {"Number", "1"},
                              {"BaudRate", "9600"},
                              {"WordLength", "8"},
                              {"Parity", "N"},
                              {"StopBits", "1"}})
        ASSERT_TRUE(write_key(ini, "Port1", key, value));
    ASSERT_TRUE(write_key(ini, "Port1", "Device", dir.home() + "no-such-line"));
    {
        // The block closes the stream, so the whole text is on disk before korvax reads it as
        // stdin.
        std::ofstream typed(dir.file("typed.txt"));
        typed << "c G4XYZ\ntxdelay 30\nk\nhello\n";
    }
    // --stdio-channel 2 puts stdin and stdout on channel 2, and --run-for 2 ends the run, which
    // must still exit with 0.
    EXPECT_EQ(run_korvax(dir,
                         "--home " + dir.home() + "station --stdio-channel 2 --run-for 2 < " +
                             dir.file("typed.txt"),
                         "out.txt"),
              0);
    const std::string output = dir.read("out.txt");
    EXPECT_NE(output.find("0 port(s) on 0 device(s)"), std::string::npos) << output;
    // The refusal comes back at least twice in a row, each ending in a bare carriage return.
    EXPECT_NE(output.find("No port: no device is open\rNo port: no device is open\r"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("KORVAX stopped."), std::string::npos) << output;
}

}  // namespace
}  // namespace korvax
