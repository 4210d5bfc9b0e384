// A station killed (kill -9) at whatever instant it happens to be in: a child process works on
// the base and reports each finished step through a pipe; the parent kills it after a varying
// number of steps, mid-way through the next, opens the base and checks what a restart must find.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "pms/message_store.h"
#include "store_fixture.h"

namespace korvax::pms {
namespace {

using test::lines_of;
using test::StoreTest;

class StoreCrashTest : public ::testing::Test, public StoreTest {
  protected:
    // Runs work in a child with a pipe to report on; kills it once `steps` reports came (or when
    // it ends) and gives every report it made.
    std::vector<std::uint32_t> run_and_kill(
        const std::function<void(MessageStore&, const std::function<void(std::uint32_t)>&)>& work,
        int steps) {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        store.reset();
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            auto child = make_store();
            if (!child->open()) ::_exit(3);
            work(*child, [&](std::uint32_t value) {
                if (::write(fds[1], &value, sizeof value) != sizeof value) ::_exit(4);
            });
            ::_exit(0);
        }
        ::close(fds[1]);
        std::vector<std::uint32_t> reports;
        std::uint32_t value = 0;
        while (static_cast<int>(reports.size()) < steps &&
               ::read(fds[0], &value, sizeof value) == sizeof value) {
            reports.push_back(value);
        }
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        while (::read(fds[0], &value, sizeof value) == sizeof value) reports.push_back(value);
        ::close(fds[0]);
        return reports;
    }

    // What every restart must find.
    void check_base(MessageStore& base) {
        ASSERT_TRUE(hooked.fatals.empty());
        std::set<std::uint32_t> numbers;
        std::uint32_t live = 0;
        for (const IndexRecord& record : base.records()) {
            EXPECT_TRUE(numbers.insert(record.number).second) << "number twice: " << record.number;
            EXPECT_LE(record.number, base.counters().last_number);
            if (record.killed()) continue;
            ++live;
            std::string text = read("pms/mail/" + message_file_name(record.number));
            ASSERT_FALSE(text.empty()) << "no file for live message " << record.number;
            EXPECT_EQ(text.back(), '\x1A');
        }
        EXPECT_EQ(base.counters().active, live);
        EXPECT_EQ(base.counters().users, read("pms/pms.usr").size() / 75);
        EXPECT_EQ(read("pms/pms.idx").size() % 206, 0u);
        for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "pms/mail")) {
            EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
        }
    }
};

constexpr std::uint32_t kKilledReport = 0x80000000;
constexpr std::uint32_t kBodyReport = 0x40000000;

TEST_F(StoreCrashTest, KilledWhileCreatingKillingTidying) {
    std::map<std::uint32_t, bool> told;  // number -> told killed
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        auto reports = run_and_kill(
            [](MessageStore& base, const std::function<void(std::uint32_t)>& report) {
                for (int i = 0;; ++i) {
                    NewMessage message;
                    message.to = "G4ABC";
                    message.from = "M0XYZ";
                    message.subject = "Test " + std::to_string(i);
                    // Reports while the body is coming in, so some kills land in the middle
                    // of it.
                    int line_number = 0;
                    BodySource body = [&](std::string& line) {
                        if (++line_number > 40) return BodyStatus::End;
                        if (line_number == 2) report(kBodyReport);
                        line = std::string(static_cast<std::size_t>(line_number) * 7, 'x');
                        return BodyStatus::Line;
                    };
                    auto created = base.create_message(message, body);
                    if (!created) ::_exit(5);
                    report(created->number);
                    if (i % 3 == 2) {
                        // Told first: the kill may be done when the child dies, the report not.
                        report((created->number - 1) | kKilledReport);
                        base.kill(created->number - 1, "N0CALL");
                    }
                    if (i % 7 == 6) base.tidy("N0CALL");
                    if (i % 5 == 4) {
                        UserRecord user;
                        user.call = "U" + std::to_string(i);
                        base.users().add(user);
                    }
                }
            },
            1 + round * 4);
        for (std::uint32_t report : reports) {
            if (report == kBodyReport) continue;
            if (report & kKilledReport) {
                told[report & ~kKilledReport] = true;
            } else {
                told.emplace(report, false);
            }
        }
        MessageStore& base = open();
        check_base(base);
        // Every message its sender was told was saved is there, unless it was killed.
        std::set<std::uint32_t> live;
        for (const IndexRecord& record : base.records()) {
            if (!record.killed()) live.insert(record.number);
        }
        for (const auto& [number, killed] : told) {
            if (!killed) {
                EXPECT_TRUE(live.count(number)) << "lost message " << number;
            }
        }
    }
}

TEST_F(StoreCrashTest, KilledWhileImporting) {
    for (int steps : {0, 1, 6, 13, 25}) {
        SCOPED_TRACE(steps);
        std::filesystem::remove_all(dir.path() / "pms");
        open();
        store.reset();
        std::string entries;
        for (int i = 0; i < 30; ++i) {
            entries +=
                "#\r\nSP N0CALL < G4ABC\r\nEntry " + std::to_string(i) + "\r\nline\r\n/EX\r\n";
        }
        dir.write("pms/mail.in", entries);
        run_and_kill(
            [](MessageStore& base, const std::function<void(std::uint32_t)>& report) {
                base.import_mail([&] { report(1); });
                report(2);
            },
            steps);
        MessageStore& base = open();
        check_base(base);
        base.import_mail();
        std::map<std::string, int> seen;
        for (const IndexRecord& record : base.records()) {
            if (!record.killed()) ++seen[record.subject];
        }
        EXPECT_EQ(seen.size(), 30u);
        for (const auto& [subject, count] : seen) EXPECT_EQ(count, 1) << subject;
    }
}

}  // namespace
}  // namespace korvax::pms
