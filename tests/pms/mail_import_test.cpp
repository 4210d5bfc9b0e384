#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "pms/message_store.h"
#include "store_fixture.h"

namespace korvax::pms {
namespace {

using test::StoreTest;

class MailImportTest : public ::testing::Test, public StoreTest {
  protected:
    void SetUp() override { open(); }
};

TEST(ImportCommandTest, AddresseeAndSender) {
    struct Case {
        const char* line;
        bool is_private;
        const char* to;
        const char* from;
    };
    const Case cases[] = {
        {"SP N0CALL < G4ABC", true, "N0CALL", "G4ABC"},
        {"SB ALL @ GBR < M0XYZ", false, "ALL @ GBR", "M0XYZ"},
        {"SP N0CALL", true, "N0CALL", ""},
        {"SB N0CALL <G4ABC", false, "N0CALL", "G4ABC"},
        {"SX FOO < BAR", false, "FOO", "BAR"},  // anything but SP is a bulletin
        {"SP", true, "", ""},
        {"S", false, "", ""},
        {"", false, "", ""},
        {"SP <", true, "", ""},
    };
    for (const Case& c : cases) {
        ImportCommand command = parse_import_command(c.line);
        EXPECT_EQ(command.is_private, c.is_private) << c.line;
        EXPECT_EQ(command.to, c.to) << c.line;
        EXPECT_EQ(command.from, c.from) << c.line;
    }
}

TEST_F(MailImportTest, ImportsEntries) {
    config.route = false;
    open();
    dir.write("pms/mail.in",
              "stray text before the first entry\r\n"
              "#\r\nSP N0CALL < G4ABC\r\n/LETTRO 12\r\nline 1\r\n/ex\r\n/EX\r\n"
              "ignored between entries\r\n"
              "#\nSB ALL\nNews\nno end marker, the file ends the body\n");
    int yields = 0;
    EXPECT_EQ(store->import_mail([&] { ++yields; }), 2u);
    EXPECT_EQ(yields, 2);
    ASSERT_EQ(store->records().size(), 2u);
    const IndexRecord& sp = store->records()[0];
    EXPECT_EQ(sp.flags, kFlagPrivate);
    EXPECT_EQ(sp.to, "N0CALL");
    EXPECT_EQ(sp.from, "G4ABC");
    EXPECT_EQ(sp.subject, "/LETTRO 12");
    EXPECT_EQ(sp.bid, "1_N0CALL");
    EXPECT_EQ(read("pms/mail/msg00001.txt"), "line 1\r\n/ex\r\n\x1A");
    const IndexRecord& sb = store->records()[1];
    EXPECT_EQ(sb.flags, 0u);
    EXPECT_EQ(sb.to, "ALL");
    EXPECT_EQ(sb.from, "");
    EXPECT_EQ(read("pms/mail/msg00002.txt"), "no end marker, the file ends the body\r\n\x1A");
    // Servers are never run on imported mail.
    EXPECT_TRUE(hooked.new_messages.empty());
    EXPECT_EQ(hooked.logs,
              (std::vector<std::string>{
                  "IMPORT|Starting mail import\r\n", "IMPORT|Imported message 1\r\n",
                  "IMPORT|Imported bulletin 2\r\n", "IMPORT|Finished mail import\r\n"}));
    EXPECT_FALSE(dir.exists("pms/mail.in"));
    EXPECT_FALSE(dir.exists("pms/mail.in.work"));
    EXPECT_FALSE(dir.exists("pms/mail.in.pos"));
    EXPECT_TRUE(store->sysop_has_unread_mail());
    EXPECT_EQ(store->import_mail(), 0u);  // nothing there: nothing done, nothing logged
    EXPECT_EQ(hooked.logs.size(), 4u);
}

TEST_F(MailImportTest, HostileInputStaysInBounds) {
    std::string long_line(600, 'L');
    dir.write("pms/mail.in",
              "#\r\nS\r\n" + long_line + "\r\n" + long_line + "\r\n/EX\r\n#\r\nSP X\r\n");
    EXPECT_EQ(store->import_mail(), 1u);
    ASSERT_EQ(store->records().size(), 1u);
    // Lines are taken 255 characters at a time; the first part of the long line is the subject.
    EXPECT_EQ(store->records()[0].subject, std::string(80, 'L'));
    auto lines = store->read_message_lines(1);
    ASSERT_TRUE(lines);
    EXPECT_EQ(lines->size(), 1u + 2 + 3);  // routing line, the rest of line 1, all of line 2
    EXPECT_EQ((*lines)[1], std::string(255, 'L'));
    EXPECT_EQ((*lines)[2], std::string(90, 'L'));
}

// What the station itself queues (the welcome to the sysop) comes back through the import as it
// went in.
TEST_F(MailImportTest, QueuedEntryRoundTrip) {
    config.route = false;
    open();
    ASSERT_TRUE(store->queue_for_import(true, "N0CALL", "G4ABC", "Welcome",
                                        {"First line", "/EX", "", "two\r\nlines"}));
    ASSERT_TRUE(store->queue_for_import(false, "ALL", "N0CALL", "Second", {}));
    const std::string head = "#\r\nSP N0CALL < G4ABC\r\nWelcome\r\nFirst line\r\n";
    EXPECT_EQ(read("pms/mail.in").substr(0, head.size()), head);
    EXPECT_EQ(store->import_mail(), 2u);
    const IndexRecord& first = store->records()[0];
    EXPECT_EQ(first.to, "N0CALL");
    EXPECT_EQ(first.from, "G4ABC");
    EXPECT_EQ(first.flags, kFlagPrivate);
    EXPECT_EQ(read("pms/mail/msg00001.txt"), "First line\r\n/EX \r\n\r\ntwo  lines\r\n\x1A");
    EXPECT_EQ(store->records()[1].subject, "Second");
    EXPECT_EQ(store->records()[1].flags, 0u);
}

// The engine asks on every pass; the import runs once more than 540 ticks of 55 ms have gone,
// or at once when asked to.
TEST_F(MailImportTest, RunsEvery540Ticks) {
    dir.write("pms/mail.in", "#\r\nSB ALL\r\nOne\r\n/EX\r\n");
    // The import task sleeps exactly until the run is due.
    EXPECT_EQ(store->ticks_until_import(), 541u);
    clock.advance_by(540 * 55);
    EXPECT_EQ(store->ticks_until_import(), 1u);
    EXPECT_EQ(store->import_mail_if_due(), 0u);
    EXPECT_TRUE(dir.exists("pms/mail.in"));
    clock.advance_by(55);
    EXPECT_EQ(store->ticks_until_import(), 0u);
    EXPECT_EQ(store->import_mail_if_due(), 1u);
    EXPECT_EQ(store->ticks_until_import(), 541u);
    dir.write("pms/mail.in", "#\r\nSB ALL\r\nTwo\r\n/EX\r\n");
    clock.advance_by(540 * 55);
    EXPECT_EQ(store->import_mail_if_due(), 0u);
    clock.advance_by(55);
    EXPECT_EQ(store->import_mail_if_due(), 1u);
    // A server has just handed in its answers: they are taken at once, and the regular
    // interval starts again from there.
    dir.write("pms/mail.in", "#\r\nSB ALL\r\nThree\r\n/EX\r\n");
    clock.advance_by(55);
    store->import_soon();
    EXPECT_EQ(store->ticks_until_import(), 0u);
    EXPECT_EQ(store->import_mail_if_due(), 1u);
    EXPECT_EQ(store->ticks_until_import(), 541u);
}

// A run killed midway goes on where it stopped: no entry twice, none lost. The interruption here
// is an exception out of the yield; a kill -9 is in the crash test.
TEST_F(MailImportTest, InterruptedRunGoesOn) {
    std::string entries;
    for (int i = 1; i <= 5; ++i) {
        entries += "#\r\nSB ALL < G4ABC\r\nEntry " + std::to_string(i) + "\r\nbody\r\n/EX\r\n";
    }
    dir.write("pms/mail.in", entries);
    int yields = 0;
    EXPECT_THROW(store->import_mail([&] {
        if (++yields == 2) throw std::runtime_error("killed");
    }),
                 std::runtime_error);
    EXPECT_FALSE(dir.exists("pms/mail.in"));
    dir.write("pms/mail.in", "#\r\nSB ALL\r\nArrived meanwhile\r\n/EX\r\n");

    MessageStore& again = restart();
    EXPECT_EQ(again.import_mail(), 3u);
    EXPECT_EQ(again.import_mail(), 1u);
    std::vector<std::string> subjects;
    for (const IndexRecord& record : again.records()) subjects.push_back(record.subject);
    EXPECT_EQ(subjects, (std::vector<std::string>{"Entry 1", "Entry 2", "Entry 3", "Entry 4",
                                                  "Entry 5", "Arrived meanwhile"}));
}

// The progress mark names the number given to the entry under way: if that message made it into
// the base, the entry is done; otherwise it is imported again.
TEST_F(MailImportTest, ProgressMarkWithNumberUnderWay) {
    const std::string work = "#\r\nSB ALL\r\nFirst\r\n/EX\r\n#\r\nSB ALL\r\nSecond\r\n/EX\r\n";
    auto mark = [](unsigned long long offset, unsigned number) {
        char buffer[40];
        std::snprintf(buffer, sizeof buffer, "%-20llu %-10u", offset, number);
        std::string text(buffer, 31);
        return text + "\n";
    };
    struct Case {
        const char* name;
        bool first_stored;
        std::vector<std::string> subjects;
    };
    const Case cases[] = {
        {"stored before the kill", true, {"First", "Second"}},
        {"killed before its record", false, {"First", "Second"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir.path() / "pms");
        MessageStore& store = open();
        if (c.first_stored) {
            NewMessage first;
            first.to = "ALL";
            first.subject = "First";
            store.create_message(first, test::lines_of({}));
        } else {
            store.set_last_number(1);  // the number was given out, then the station died
        }
        dir.write("pms/mail.in.work", work);
        dir.write("pms/mail.in.pos", mark(0, 1));
        store.import_mail();
        std::vector<std::string> subjects;
        for (const IndexRecord& record : store.records()) subjects.push_back(record.subject);
        EXPECT_EQ(subjects, c.subjects);
        EXPECT_FALSE(dir.exists("pms/mail.in.pos"));
    }
}

// The station dies in the yield after an entry, where a user has just killed its message: the
// next start goes on with the entry after it, and does not bring the killed one back.
TEST_F(MailImportTest, MessageKilledInTheYieldStaysKilledAfterACrash) {
    dir.write("pms/mail.in", "#\r\nSB ALL\r\nFirst\r\n/EX\r\n#\r\nSB ALL\r\nSecond\r\n/EX\r\n");
    EXPECT_TRUE(test::in_child([&] {
        store->import_mail([&] {
            store->kill(1, "N0CALL");
            ::_exit(0);  // kill -9 here
        });
        ::_exit(1);
    }));
    MessageStore& again = restart();
    EXPECT_EQ(again.import_mail(), 1u);
    std::vector<std::string> subjects;
    for (const IndexRecord& record : again.records())
        subjects.push_back(record.subject + (record.killed() ? " (killed)" : ""));
    EXPECT_EQ(subjects, (std::vector<std::string>{"First (killed)", "Second"}));
}

// A body line that the import would read as "/EX", whole or as the last 255-character piece of
// a longer line, must not end the entry and forge a second message from the lines after it.
TEST_F(MailImportTest, QueuedLinesCannotForgeAnEntry) {
    const std::string a255(255, 'a');
    const std::vector<std::string> lines = {
        "/EX",   a255 + "/EX", a255 + a255 + "/EX",  std::string(254, 'b') + "/EX",
        "/EXIT", "#",          "SP N0CALL < FORGED", "Forged subject",
        "last",
    };
    ASSERT_TRUE(store->queue_for_import(false, "ALL", "G4ABC", "Real", lines));
    EXPECT_EQ(store->import_mail(), 1u);
    ASSERT_EQ(store->records().size(), 1u);
    EXPECT_EQ(store->records()[0].subject, "Real");
    const auto stored = store->read_message_lines(store->records()[0].number);
    ASSERT_TRUE(stored);
    ASSERT_FALSE(stored->empty());
    EXPECT_EQ(stored->back(), "last");
}

}  // namespace
}  // namespace korvax::pms
