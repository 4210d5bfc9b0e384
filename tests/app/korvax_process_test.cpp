// The real program on a temporary station directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "platform/spawn.h"
#include "platform/station.h"
#include "process_wait.h"
#include "runtime/ini_keys.h"
#include "temp_dir.h"

namespace korvax {
namespace {

using test_support::TempDir;
using test_support::wait_for_exit;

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

int run_korvax(const TempDir& dir, const std::string& arguments, const std::string& output) {
    const pid_t pid =
        platform::start_program("/bin/sh -c \"exec " + std::string(KORVAX_PROGRAM) + " " +
                                arguments + " > " + dir.file(output) + " 2>&1\"");
    return wait_for_exit(pid, std::chrono::seconds(20));
}

// The banner is printed once the station holds its lock. (Probing the lock instead could take
// it before the station does.)
bool wait_until_running(const TempDir& dir) {
    for (int i = 0; i < 500; ++i) {
        if (dir.read("first.txt").find("Ctrl-C") != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST(KorvaxProcessTest, SecondCopyIsRefusedAndSigintStopsTheStation) {
    TempDir dir;
    init_station(dir);
    const pid_t first = start_korvax(dir, "--headless", "first.txt");
    ASSERT_GT(first, 0);
    ASSERT_TRUE(wait_until_running(dir)) << dir.read("first.txt");

    const pid_t second = start_korvax(dir, "--headless", "second.txt");
    EXPECT_EQ(wait_for_exit(second, std::chrono::seconds(10)), 0);
    EXPECT_NE(dir.read("second.txt").find("You can't run multiple copies of KORVAX"),
              std::string::npos);

    kill(first, SIGINT);
    EXPECT_EQ(wait_for_exit(first, std::chrono::seconds(10)), 0);
    EXPECT_NE(dir.read("first.txt").find("KORVAX stopped."), std::string::npos);
    const std::string log = dir.read("station/tnc.log");
    EXPECT_NE(log.find("KORVAX V 2.00 started\r\n"), std::string::npos);
    EXPECT_NE(log.find("KORVAX stopped\r\n"), std::string::npos);

    // The lock went with the process.
    platform::SingleCopyGuard after(dir.home() + "station/");
    EXPECT_EQ(after.result(), platform::SingleCopyGuard::Result::kAcquired);
}

TEST(KorvaxProcessTest, InitLaysDownAStationOnceAndNeverOverwritesIt) {
    TempDir dir;
    init_station(dir);
    for (const char* name : {"station/korvax.ini", "station/tnc.clr", "station/pms/mail",
                             "station/script", "station/log"})
        EXPECT_TRUE(dir.exists(name)) << name;
    ASSERT_TRUE(write_key(dir.file("station/korvax.ini"), "Calls", "MyCall", "G4ABC"));
    EXPECT_EQ(run_korvax(dir, "--init " + dir.home() + "station", "again.txt"), 1);
    EXPECT_NE(dir.read("station/korvax.ini").find("MyCall=G4ABC"), std::string::npos);
}

TEST(KorvaxProcessTest, StartUpFailuresAreSystemErrors) {
    TempDir dir;
    struct Case {
        const char* arguments;
        const char* message;
    } cases[] = {
        {"--home /nonexistent/station --headless", "System Error: "},
        {"--home HOME --headless", "System Error: Missing File - KORVAX.INI"},
    };
    for (const Case& c : cases) {
        std::string arguments = c.arguments;
        if (const auto at = arguments.find("HOME"); at != std::string::npos)
            arguments.replace(at, 4, dir.home());
        EXPECT_EQ(run_korvax(dir, arguments, "out.txt"), 1) << c.arguments;
        EXPECT_NE(dir.read("out.txt").find(c.message), std::string::npos) << dir.read("out.txt");
    }
}

TEST(KorvaxProcessTest, LogSwitchedOffCreatesNoLogFile) {
    TempDir dir;
    init_station(dir);
    ASSERT_TRUE(write_key(dir.file("station/korvax.ini"), "TNC", "Log", "N"));
    EXPECT_EQ(run_korvax(dir, "--home " + dir.home() + "station --headless --run-for 1", "out.txt"),
              0);
    EXPECT_FALSE(dir.exists("station/tnc.log"));
    EXPECT_NE(dir.read("out.txt").find("KORVAX stopped."), std::string::npos);
}

TEST(KorvaxProcessTest, DeviceThatCannotBeOpenedIsReportedAndLeftOut) {
    TempDir dir;
    init_station(dir);
    const std::string ini = dir.file("station/korvax.ini");
    ASSERT_TRUE(write_key(ini, "Ports", "NumPorts", "3"));
    for (const char* section : {"Port2", "Port3"}) {
        ASSERT_TRUE(write_key(ini, section, "ComPort", "9"));
        ASSERT_TRUE(write_key(ini, section, "Number", "1"));
    }
    ASSERT_TRUE(write_key(ini, "Port2", "Type", "k"));
    ASSERT_TRUE(write_key(ini, "Port3", "Type", "K"));
    ASSERT_TRUE(write_key(ini, "Port3", "Device", dir.home() + "no-such-line"));
    ASSERT_TRUE(write_key(ini, "Port3", "BaudRate", "9600"));
    ASSERT_TRUE(write_key(ini, "Port3", "WordLength", "8"));
    ASSERT_TRUE(write_key(ini, "Port3", "Parity", "N"));
    ASSERT_TRUE(write_key(ini, "Port3", "StopBits", "1"));
    EXPECT_EQ(run_korvax(dir, "--home " + dir.home() + "station --headless --run-for 1", "out.txt"),
              0);
    const std::string output = dir.read("out.txt");
    EXPECT_NE(output.find("System Error: Cannot Open Port Type 'k'"), std::string::npos) << output;
    EXPECT_NE(
        output.find("System Error: Cannot Open KISS Port on COM9\n\nIs Port and IRQ Correct ?"),
        std::string::npos)
        << output;
    EXPECT_NE(output.find("1 port(s) on 1 device(s)"), std::string::npos) << output;
}

// The only device fails to open: the station runs with no port at all, and what its terminal
// types must neither crash it nor go anywhere.
TEST(KorvaxProcessTest, StationWithoutAnyPortAnswersItsTerminal) {
    TempDir dir;
    init_station(dir);
    const std::string ini = dir.file("station/korvax.ini");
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
        std::ofstream typed(dir.file("typed.txt"));
        typed << "c G4XYZ\ntxdelay 30\nk\nhello\n";
    }
    EXPECT_EQ(run_korvax(dir,
                         "--home " + dir.home() + "station --stdio-channel 2 --run-for 2 < " +
                             dir.file("typed.txt"),
                         "out.txt"),
              0);
    const std::string output = dir.read("out.txt");
    EXPECT_NE(output.find("0 port(s) on 0 device(s)"), std::string::npos) << output;
    EXPECT_NE(output.find("No port: no device is open\rNo port: no device is open\r"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("KORVAX stopped."), std::string::npos) << output;
}

}  // namespace
}  // namespace korvax
