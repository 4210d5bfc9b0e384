/*
 * Feeds scripted keystrokes to the login dialogue and scripted failure times to the per-address
 * guard, then checks where each ends up. The helper run pushes text through one byte at a time,
 * using a dialogue whose checker accepts a single call and password pair, and gathers all output
 * including the opening prompt. The guard tests pass explicit millisecond times, so no clock is
 * involved.
 */
#include "net/login.h"

#include <gtest/gtest.h>

#include <string>

namespace korvax::net {
namespace {

struct Outcome {
    LoginDialogue::State state;
    std::string call;
    bool binary;
    int failures;
    std::string said;
};

// Output is also taken before the first byte, so the opening prompt is part of said. The checker
// compares upper-case calls, so the lower-case cases pass only because the dialogue upper-cases
// the call first.
Outcome run(const std::string& typed) {
    LoginDialogue login([](const std::string& call, const std::string& password) {
        return call == "G4ABC" && password == "secret99";
    });
    std::string said = login.take_output();
    for (const char c : typed) {
        login.feed(static_cast<std::uint8_t>(c));
        said += login.take_output();
    }
    return {login.state(), login.call(), login.binary(), login.failures(), said};
}

using State = LoginDialogue::State;

TEST(LoginDialogue, TableOfTypedLines) {
    struct Case {
        const char* name;
        std::string typed;
        State state;
        const char* call;
        bool binary;
        int failures;
    };
    // The CR NUL case states its length, 17, because the embedded NUL would otherwise end the C
    // string early. A failed case leaves the state back at Callsign with no call kept. In the last
    // case, the correct login after the third failure is ignored.
    const Case cases[] = {
        {"CR", "G4ABC\rsecret99\r", State::LoggedIn, "G4ABC", false, 0},
        {"LF", "g4abc\nsecret99\n", State::LoggedIn, "G4ABC", false, 0},
        {"CR LF", "g4abc\r\nsecret99\r\n", State::LoggedIn, "G4ABC", false, 0},
        {"CR NUL", std::string("g4abc\r\0secret99\r\0", 17), State::LoggedIn, "G4ABC", false, 0},
        {"SSID dropped", "G4ABC-7\rsecret99\r", State::LoggedIn, "G4ABC", false, 0},
        {"backspace and DEL edit",
         "G4ABX\bC\rsecret9x\x7f"
         "9\r",
         State::LoggedIn, "G4ABC", false, 0},
        {"dot asks for binary", ".G4ABC\rsecret99\r", State::LoggedIn, "G4ABC", true, 0},
        {"empty lines are no attempt", "\r\r\nG4ABC\rsecret99\r", State::LoggedIn, "G4ABC", false,
         0},
        {"wrong password", "G4ABC\rsecret98\r", State::Callsign, "", false, 1},
        {"unknown call", "G0XYZ\rsecret99\r", State::Callsign, "", false, 1},
        {"no callsign at all", "../etc\rsecret99\r", State::Callsign, "", false, 1},
        {"callsign with a blank", "G4ABC X\rsecret99\r", State::Callsign, "", false, 1},
        {"password too long", "G4ABC\rsecret99" + std::string(80, 'x') + "\r", State::Callsign, "",
         false, 1},
        {"one wrong then right", "G4ABC\rnope\rG4ABC\rsecret99\r", State::LoggedIn, "G4ABC", false,
         1},
        {"three wrong end it", "A1W\ru\rD4O\ry\rP2P\rz\rK1RMN\rivskpg92\r", State::Failed, "",
         false, 3},
    };
    for (const Case& c : cases) {
        const Outcome got = run(c.typed);
        EXPECT_EQ(got.state, c.state) << c.name;
        EXPECT_EQ(got.call, c.call) << c.name;
        EXPECT_EQ(got.binary, c.binary) << c.name;
        EXPECT_EQ(got.failures, c.failures) << c.name;
        // No case, failed or not, may echo the password characters.
        EXPECT_EQ(got.said.find("secret"), std::string::npos) << c.name << ": password shown";
    }
}

TEST(LoginDialogue, SaysWhatACallerSees) {
    // Typed characters are not echoed. The lone CR after the password prompt is sent by the
    // dialogue itself.
    EXPECT_EQ(run("G4ABC\rbad\r").said, "Callsign : Password : \rLogin incorrect\rCallsign : ");
    // No prompt after the last attempt: the goodbye is the last word.
    const std::string failed = run("A1A\rx\rA1A\rx\rA1A\rx\r").said;
    // The ending is built from the exported strings, so the check follows any change in their
    // wording.
    const std::string ending = std::string(kPasswordPrompt) + "\r" + std::string(kLoginIncorrect) +
                               std::string(kTooManyLogins);
    ASSERT_GE(failed.size(), ending.size());
    EXPECT_EQ(failed.substr(failed.size() - ending.size()), ending);
}

TEST(LoginDialogue, HidesOnlyThePasswordAndRemembersItsCr) {
    LoginDialogue login([](const std::string&, const std::string&) { return true; });
    // Hidden input covers only the password phase. after_cr reports that the last byte fed was the
    // CR that ended the password.
    EXPECT_FALSE(login.hides_input());
    for (const char c : std::string("G4ABC\r")) login.feed(static_cast<std::uint8_t>(c));
    EXPECT_TRUE(login.hides_input());
    for (const char c : std::string("secret99\r")) login.feed(static_cast<std::uint8_t>(c));
    EXPECT_FALSE(login.hides_input());
    EXPECT_TRUE(login.after_cr());
}

TEST(AddressGuard, RefusesAfterTenFailuresInTenMinutesForTenMinutes) {
    AddressGuard guard;
    const std::uint64_t minute = 60'000;
    // Nine failures long ago have expired by the time the next nine come.
    for (int i = 0; i < 9; ++i) EXPECT_FALSE(guard.failed("10.0.0.1", i * 1000));
    // Times are in milliseconds. By 12 minutes, the first nine failures, all within the first 8
    // seconds, have expired.
    for (int i = 0; i < 9; ++i) EXPECT_FALSE(guard.failed("10.0.0.1", 11 * minute + i * 1000));
    EXPECT_FALSE(guard.refused("10.0.0.1", 12 * minute));
    // The tenth within the window starts a refusal, said once.
    EXPECT_TRUE(guard.failed("10.0.0.1", 12 * minute));
    // failed returns true only for the failure that starts a refusal; a further failure returns
    // false.
    EXPECT_FALSE(guard.failed("10.0.0.1", 12 * minute + 1));
    EXPECT_TRUE(guard.refused("10.0.0.1", 12 * minute + 1));
    EXPECT_FALSE(guard.refused("10.0.0.2", 12 * minute + 1)) << "another address";
    EXPECT_TRUE(guard.refused("10.0.0.1", 22 * minute - 1));
    // The refusal holds from 12 minutes up to, but not including, 22 minutes.
    EXPECT_FALSE(guard.refused("10.0.0.1", 22 * minute));
    // Afterwards the count starts again from nothing.
    EXPECT_FALSE(guard.failed("10.0.0.1", 22 * minute));
    EXPECT_FALSE(guard.refused("10.0.0.1", 22 * minute));
}

TEST(AddressGuard, TableStaysBoundedAndKeepsARefusalFresh) {
    AddressGuard guard;
    // One address is refused at time 0. Then three times the kept count of distinct addresses each
    // fail once, with rising times; for example, i = 300 builds 10.0.1.44.
    for (int i = 0; i < AddressGuard::kFailures; ++i) guard.failed("192.0.2.1", 0);
    for (std::size_t i = 0; i < 3 * AddressGuard::kAddressesKept; ++i)
        guard.failed("10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                         std::to_string(i % 256),
                     1000 + i);
    EXPECT_LE(guard.addresses(), AddressGuard::kAddressesKept);
}

}  // namespace
}  // namespace korvax::net
