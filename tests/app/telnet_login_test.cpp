// A real korvax with [Telnet] on: passwords set from the shell, a caller who logs in to the
// mailbox over TCP and changes his password there, and what is left on disk and in the logs.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "runtime/ini_keys.h"
#include "station_process.h"
#include "tcp_caller.h"
#include "temp_dir.h"

namespace korvax {
namespace {

using test_support::Connection;
using test_support::Station;
using test_support::TempDir;

std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class TelnetLoginTest : public ::testing::Test {
  protected:
    // Declared first, so it is constructed before and destroyed after every other member of the
    // fixture.
    test_support::IgnoreSigpipe sigpipe_ignored;
    TempDir dir;
    Station b{"b", "G2BBB"};
    // Picked in SetUp by free_port and written to the Telnet Port key; every connection in the
    // test opens to this port.
    std::uint16_t port = 0;

    void SetUp() override {
        b.mailbox_channels = 1;
        // Configure runs before the Telnet key is written, so write_key edits the korvax.ini that
        // configure left in the station's home.
        ASSERT_NO_FATAL_FAILURE(b.configure(dir));
        port = test_support::free_port();
        ASSERT_TRUE(write_key(b.home + "/korvax.ini", "Telnet", "Port", std::to_string(port)));
    }

    // Feeds the password and a newline to the program's --set-password on standard input, with its
    // error output discarded. It returns the exit status, or -1 if popen fails or the program did
    // not exit normally; the test expects 2 for a refused call or password and 0 for success.
    int set_password(const std::string& call, const std::string& password) {
        const std::string command = std::string(KORVAX_PROGRAM) + " --home " + b.home +
                                    " --set-password " + call + " 2>/dev/null";
        std::FILE* shell = ::popen(command.c_str(), "w");
        if (shell == nullptr) return -1;
        std::fputs((password + "\n").c_str(), shell);
        const int status = ::pclose(shell);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Steps the connection and reads the station's output until `done`, or fails after 20 s.
    ::testing::AssertionResult until(Connection& caller, const std::function<bool()>& done,
                                     const std::string& what) {
        // The deadline is checked only between rounds, so one poll of up to 20 ms can run past it.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done()) {
            if (std::chrono::steady_clock::now() > give_up)
                return ::testing::AssertionFailure()
                       << "never: " << what
                       << "\nreceived: " << test_support::visible(caller.received)
                       << "\nstandard error: " << b.banners.text;
            // Each round sends what is queued, then waits up to 20 ms on whichever of the three
            // descriptors are still open (negative ones are left out), and collects station output
            // so that `done` can see it.
            caller.step();
            std::vector<pollfd> ready;
            for (int fd : {caller.fd, b.screen.fd, b.banners.fd})
                if (fd >= 0) ready.push_back({fd, POLLIN, 0});
            ::poll(ready.data(), ready.size(), 20);
            if (b.screen.fd >= 0) b.screen.read_ready();
            if (b.banners.fd >= 0) b.banners.read_ready();
        }
        return ::testing::AssertionSuccess();
    }
    // Sends a line once `prompt` has come since the last look.
    ::testing::AssertionResult answer(Connection& caller, const std::string& prompt,
                                      const std::string& line) {
        // The search starts at seen_, so an earlier copy of the prompt never counts. seen_ is one
        // offset for the whole fixture and fits only while answer is used on a single connection.
        auto result = until(
            caller, [&] { return caller.received.find(prompt, seen_) != std::string::npos; },
            prompt);
        if (!result) return result;
        // Moves past this prompt: the ">\r\n" awaited after the name must arrive later than
        // "please tell me your name >".
        seen_ = caller.received.find(prompt, seen_) + prompt.size();
        // Only queued, ending in the station's CR; the next round of until sends it.
        caller.to_send += line + "\r";
        return result;
    }
    std::size_t seen_ = 0;
};

TEST_F(TelnetLoginTest, PasswordSetFromTheShellThenChangedByTheCaller) {
    // A password of five characters and a call holding a path both exit with 2 and leave no
    // telnet.pwd behind.
    EXPECT_EQ(set_password("G4ABC", "short"), 2);
    EXPECT_EQ(set_password("../G4ABC", "secret99"), 2);
    EXPECT_FALSE(std::filesystem::exists(b.home + "/telnet.pwd"));
    ASSERT_EQ(set_password("G4ABC", "secret99"), 0);

    ASSERT_NO_FATAL_FAILURE(b.start());
    {
        // The probe only drives until's polling while the banner is awaited, so the caller
        // connects after the listener has reported.
        Connection probe;
        ASSERT_TRUE(until(
            probe, [&] { return b.banners.text.find("Telnet: listening") != std::string::npos; },
            "the listener"));
    }

    Connection caller = test_support::open_connection(port, "");
    // The lowercase call logs in as the G4ABC whose password was set from the shell.
    ASSERT_TRUE(answer(caller, "Callsign : ", "g4abc"));
    ASSERT_TRUE(answer(caller, "Password : ", "secret99"));
    ASSERT_TRUE(answer(caller, "please tell me your name >", "Bob"));
    ASSERT_TRUE(answer(caller, ">\r\n", "PASSWORD"));
    ASSERT_TRUE(answer(caller, "Old password : ", "secret99"));
    ASSERT_TRUE(answer(caller, "New password : ", "newsecret1"));
    ASSERT_TRUE(answer(caller, "New password again : ", "newsecret1"));
    ASSERT_TRUE(answer(caller, "Password changed", "B"));
    ASSERT_TRUE(until(
        caller, [&] { return caller.closed; }, "the logoff"));
    caller.close();

    // The old password no longer lets him in; the new one does.
    Connection old_one = test_support::open_connection(port, "G4ABC\rsecret99\r");
    ASSERT_TRUE(until(
        old_one, [&] { return old_one.received.find("Login incorrect") != std::string::npos; },
        "the old password refused"));
    old_one.close();
    Connection new_one = test_support::open_connection(port, "G4ABC\rnewsecret1\r");
    ASSERT_TRUE(until(
        new_one,
        [&] { return new_one.received.find("Last caller was G4ABC") != std::string::npos; },
        "the new password accepted"));
    new_one.close();

    struct stat info {};
    ASSERT_EQ(::stat((b.home + "/telnet.pwd").c_str(), &info), 0);
    // Only the owner may read or write the password file.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Neither password appears as plain text in the password file or either log.
    for (const std::string name : {"telnet.pwd", "tnc.log", "pms/pms.log"}) {
        const std::string text = file_text(b.home + "/" + name);
        EXPECT_EQ(text.find("secret99"), std::string::npos) << name;
        EXPECT_EQ(text.find("newsecret1"), std::string::npos) << name;
    }
    EXPECT_EQ(b.screen.text.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace korvax
