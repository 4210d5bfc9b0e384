// The connect filter run as the station runs it, on a temporary station folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "companion_process.h"
#include "pms/password.h"
#include "pms/store_records.h"
#include "temp_dir.h"

namespace korvax {
namespace {

using test_support::run_companion;
using test_support::TempDir;
using test_support::TestReplyWindow;

constexpr const char* kRefusal = "\r\nPassword Incorrect - Disconnecting\r\n";

class GatewardTest : public ::testing::Test {
  protected:
    GatewardTest() : window_(dir_.home(), 77) {
        std::filesystem::create_directories(dir_.path() / "pms");
        // Record 0 is somebody else, so the offset on the command line matters.
        add_user("G4XYZ");
        add_user("N0CALL");
        dir_.write("pms/work.tmp", "");
    }

    void add_user(const std::string& call) {
        pms::UserRecord user;
        user.call = call;
        const auto bytes = pms::encode(user);
        users_.append(bytes.begin(), bytes.end());
        dir_.write("pms/pms.usr", users_);
    }

    test_support::CompanionRun run(std::vector<std::string> arguments) {
        return run_companion(KORVAX_GATEWARD_PROGRAM, dir_.home(), arguments, window_);
    }
    // The caller N0CALL (record 1) at the given attempt.
    test_support::CompanionRun attempt(int number, long offset = 75) {
        return run(
            {std::to_string(offset), dir_.file("pms/work.tmp"), "77", std::to_string(number)});
    }

    // The challenge line's five positions and its time, checked for form.
    struct Challenge {
        std::string prompt;
        std::vector<int> positions;
        long long time = 0;
    };
    // "PROMPT p1 p2 p3 p4 p5 [tttttttttt]" and CR LF, taken apart by hand (GCC 12's std::regex
    // does not build warning-free under the sanitizers).
    Challenge challenge() {
        const std::string work = dir_.read("pms/work.tmp");
        Challenge result;
        const std::size_t open = work.rfind(" [");
        const bool framed = open != std::string::npos && work.size() == open + 2 + 10 + 3 &&
                            work.compare(open + 12, 3, "]\r\n") == 0 &&
                            work.find_first_not_of("0123456789", open + 2) == open + 12;
        EXPECT_TRUE(framed) << work;
        if (!framed) return result;
        result.time = std::stoll(work.substr(open + 2, 10));
        std::string head = work.substr(0, open);
        for (int i = 0; i < 5; ++i) {
            const std::size_t blank = head.rfind(' ');
            const std::string number = blank == std::string::npos ? "" : head.substr(blank + 1);
            const bool digits =
                !number.empty() && number.find_first_not_of("0123456789") == std::string::npos;
            EXPECT_TRUE(digits) << work;
            if (!digits) return Challenge{};
            result.positions.insert(result.positions.begin(), std::stoi(number));
            head.resize(blank);
        }
        result.prompt = head;
        return result;
    }

    TempDir dir_;
    TestReplyWindow window_;
    std::string users_;
};

TEST_F(GatewardTest, OneCharacterPasswordIsAskedFiveTimesAndItsAnswerLetsInSilently) {
    dir_.write("pms/gateward.psw", "Password>\r\nN0CALL,x\r\n");
    auto result = attempt(0);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.posted, 1);
    const Challenge asked = challenge();
    EXPECT_EQ(asked.prompt, "Password>");
    EXPECT_EQ(asked.positions, (std::vector<int>{1, 1, 1, 1, 1}));
    EXPECT_TRUE(dir_.read("pms/N0CALL.$$$").starts_with("xxxxx "));

    dir_.write("pms/work.tmp", "xxxxx\r\n");
    result = attempt(1);
    EXPECT_EQ(result.exit_code, 3);
    EXPECT_EQ(result.posted, 3);
    // The station shows what is left in the work file; the answer must not be sent back.
    EXPECT_EQ(dir_.read("pms/work.tmp"), "");
}

TEST_F(GatewardTest, DigestOfFirstMatchingLineIsAcceptedInUpperCase) {
    // Comments and empty lines before the prompt; N0CALLX's line matches N0CALL first.
    dir_.write("pms/gateward.psw",
               "# users who must answer\n\n#\nEnter code\nG4XYZ,other\nN0CALLX,first\n"
               "N0CALL,second\n");
    ASSERT_EQ(attempt(0).exit_code, 1);
    const Challenge asked = challenge();
    EXPECT_EQ(asked.prompt, "Enter code");
    for (int position : asked.positions) {
        EXPECT_GE(position, 1);
        EXPECT_LE(position, 5);
    }
    std::string digest = pms::md2_challenge_digest(asked.time, "first");
    std::transform(digest.begin(), digest.end(), digest.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    dir_.write("pms/work.tmp", digest + "\r\n");
    EXPECT_EQ(attempt(1).exit_code, 3);
}

TEST_F(GatewardTest, WrongAnswersAreRefused) {
    dir_.write("pms/gateward.psw", "Password>\nN0CALL,abcdefgh\n");
    // The five characters with one wrong, a digest of the wrong password, and the answer
    // file's own line: none of them lets the caller in.
    for (const char* kind : {"picks", "digest", "whole line"}) {
        SCOPED_TRACE(kind);
        ASSERT_EQ(attempt(0).exit_code, 1);
        const Challenge asked = challenge();
        const std::string expected = dir_.read("pms/N0CALL.$$$");
        std::string answer;
        if (std::string_view(kind) == "picks") {
            answer = expected.substr(0, 5);
            answer[4] = answer[4] == 'a' ? 'b' : 'a';
        } else if (std::string_view(kind) == "digest") {
            answer = pms::md2_challenge_digest(asked.time, "abcdefgX");
        } else {
            answer = expected.substr(0, expected.find('\r'));
        }
        dir_.write("pms/work.tmp", answer + "\r\n");
        const auto result = attempt(1);
        EXPECT_EQ(result.exit_code, 2);
        EXPECT_EQ(result.posted, 2);
        EXPECT_EQ(dir_.read("pms/work.tmp"), kRefusal);
    }
}

TEST_F(GatewardTest, UsersWithoutAPasswordAreLetInUnasked) {
    struct Case {
        const char* name;
        const char* file;  // nullptr: no password file
    };
    const Case cases[] = {
        {"no password file", nullptr},
        {"no line for the user", "Password>\nG4XYZ,secret\n"},
        {"line without a comma", "Password>\nN0CALL secret\n"},
        {"empty password", "Password>\nN0CALL,\nN0CALL,later\n"},
        {"only a prompt", "N0CALL,secret\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir_.path() / "pms/gateward.psw");
        if (c.file != nullptr) dir_.write("pms/gateward.psw", c.file);
        const auto result = attempt(0);
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.posted, 0);
        EXPECT_FALSE(dir_.exists("pms/N0CALL.$$$"));
        EXPECT_EQ(dir_.read("pms/work.tmp"), "");
    }
}

TEST_F(GatewardTest, ChecksThatCannotBeMadeRefuse) {
    dir_.write("pms/gateward.psw", "Password>\nN0CALL,secret\n../,x\n");
    // An answer without a challenge before it.
    dir_.write("pms/work.tmp", "secre\r\n");
    auto result = attempt(1);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(dir_.read("pms/work.tmp"), kRefusal);

    // A challenge is good for one check only.
    ASSERT_EQ(attempt(0).exit_code, 1);
    const std::string picks = dir_.read("pms/N0CALL.$$$").substr(0, 5);
    dir_.write("pms/work.tmp", picks + "wrong\r\n");
    EXPECT_EQ(attempt(1).exit_code, 2);
    dir_.write("pms/work.tmp", picks + "\r\n");
    EXPECT_EQ(attempt(1).exit_code, 2);

    // A user record whose callsign would name a file elsewhere: no answer file anywhere.
    add_user("../");
    dir_.write("pms/work.tmp", "");
    result = attempt(0, 150);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.posted, 2);
    EXPECT_FALSE(dir_.exists("..$$$"));
    EXPECT_FALSE(dir_.exists("pms/..$$$"));
    // No user record at the offset.
    EXPECT_EQ(attempt(0, 75 * 10).exit_code, 2);
}

TEST_F(GatewardTest, MalformedCommandLinesRefuseWithoutReadingOrWriting) {
    dir_.write("pms/gateward.psw", "Password>\nN0CALL,secret\n");
    const std::string work = dir_.file("pms/work.tmp");
    const std::vector<std::vector<std::string>> lines = {
        {"75", work, "77"}, {"75", work}, {}, {"x75", work, "77", "0"}, {"75", work, "77", "-1"},
    };
    for (const auto& line : lines) {
        SCOPED_TRACE(testing::PrintToString(line));
        const auto result = run(line);
        EXPECT_EQ(result.exit_code, 2);
        EXPECT_EQ(dir_.read("pms/work.tmp"), "");
        EXPECT_FALSE(dir_.exists("pms/N0CALL.$$$"));
    }
    // With the window's handle on the line, the station hears of it too.
    EXPECT_EQ(run({"75", work, "77"}).posted, 2);
}

TEST_F(GatewardTest, AnswerFileReplacesALinkInsteadOfWritingThroughIt) {
    dir_.write("pms/gateward.psw", "Password>\nN0CALL,secret\n");
    dir_.write("outside.txt", "keep me");
    std::filesystem::create_symlink(dir_.file("outside.txt"), dir_.file("pms/N0CALL.$$$"));
    ASSERT_EQ(attempt(0).exit_code, 1);
    EXPECT_EQ(dir_.read("outside.txt"), "keep me");
    EXPECT_FALSE(std::filesystem::is_symlink(dir_.file("pms/N0CALL.$$$")));
}

}  // namespace
}  // namespace korvax
