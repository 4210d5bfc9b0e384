/*
 * Checks the password file through its set and verify calls and by reading the stored file back
 * from a temporary directory. Calls match regardless of case, and setting a call again replaces
 * its password. Refused input never creates the file, and malformed lines match no password at
 * all.
 */
#include "net/password_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "temp_dir.h"

namespace korvax::net {
namespace {

TEST(PasswordFile, StoresOnlyHashesInAPrivateFile) {
    test_support::TempDir dir;
    PasswordFile passwords(dir.file("telnet.pwd"), HashCost::least());
    std::string error;
    ASSERT_TRUE(passwords.set("g4abc", "secret99", error)) << error;
    ASSERT_TRUE(passwords.set("G8XYZ", "another1", error)) << error;
    // Setting the same call in another case replaces the first entry rather than adding a second.
    ASSERT_TRUE(passwords.set("G4ABC", "changed1", error)) << error;

    EXPECT_TRUE(passwords.verify("G4ABC", "changed1"));
    EXPECT_TRUE(passwords.verify("g4abc", "changed1"));
    EXPECT_FALSE(passwords.verify("G4ABC", "secret99")) << "the old one is gone";
    EXPECT_FALSE(passwords.verify("G4ABC", "changed"));
    EXPECT_FALSE(passwords.verify("G8XYZ", "changed1")) << "one password per user";
    EXPECT_FALSE(passwords.verify("G0NEW", "changed1"));
    EXPECT_TRUE(passwords.verify("G8XYZ", "another1"));

    const std::string text = dir.read("telnet.pwd");
    EXPECT_EQ(text.find("changed1"), std::string::npos);
    EXPECT_EQ(text.find("another1"), std::string::npos);
    struct stat info {};
    ASSERT_EQ(::stat(dir.file("telnet.pwd").c_str(), &info), 0);
    // The file must be readable and writable by its owner only, and no file named with .new after
    // it may be left beside it.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(dir.file("telnet.pwd.new")));
    // Another instance (the station, while the shell set it) sees the change.
    EXPECT_TRUE(
        PasswordFile(dir.file("telnet.pwd"), HashCost::least()).verify("G4ABC", "changed1"));
}

TEST(PasswordFile, RefusesBadCallsAndPasswords) {
    test_support::TempDir dir;
    PasswordFile passwords(dir.file("telnet.pwd"), HashCost::least());
    const struct {
        const char* call;
        std::string password;
    } cases[] = {
        {"G4ABC", "short"},      {"G4ABC", std::string(kPasswordMax + 1, 'x')},
        {"G4ABC", "tab\there"},  {"../x", "secret99"},
        {"G4ABC-1", "secret99"}, {"", "secret99"},
    };
    // Each case fails for one reason: a five-character password, one character over kPasswordMax,
    // a tab, a path-like call, a call with an SSID, or an empty call. Each must also give an error
    // text.
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(passwords.set(c.call, c.password, error)) << c.call << " " << c.password;
        EXPECT_FALSE(error.empty());
    }
    // A refused set must not create the file.
    EXPECT_FALSE(std::filesystem::exists(dir.file("telnet.pwd")));
}

// A line a crash or a careless edit left behind is no password, and never every password.
TEST(PasswordFile, DamagedLinesGrantNothing) {
    test_support::TempDir dir;
    // There are three damaged lines: a call with an empty field, a field that is not a hash, and a
    // call alone.
    dir.write("telnet.pwd", "G4ABC \nG8XYZ garbage\nG0ABC\n");
    PasswordFile passwords(dir.file("telnet.pwd"), HashCost::least());
    for (const char* call : {"G4ABC", "G8XYZ", "G0ABC"}) {
        // Neither an empty password nor the stored text itself may match.
        EXPECT_FALSE(passwords.verify(call, ""));
        EXPECT_FALSE(passwords.verify(call, "garbage"));
    }
}

}  // namespace
}  // namespace korvax::net
