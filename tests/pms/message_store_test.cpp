#include "pms/message_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "store_fixture.h"

namespace korvax::pms {
namespace {

using test::lines_of;
using test::StoreTest;

class MessageStoreTest : public ::testing::Test, public StoreTest {};

TEST_F(MessageStoreTest, FreshBaseAndFirstMessage) {
    MessageStore& store = open();
    ASSERT_TRUE(hooked.fatals.empty());
    EXPECT_EQ(read("pms/pms.sys"), std::string(12, '\0'));
    EXPECT_EQ(read("pms/pms.idx"), "");
    EXPECT_EQ(read("pms/pms.usr"), "");

    EXPECT_EQ(send("G4ABC", "M0XYZ", {"Hello", "", "73"}, kFlagPrivate), 1u);
    EXPECT_EQ(read("pms/mail/msg00001.txt"),
              "R:261207/1405 1@N0CALL  KORVAX V2.00\r\nHello\r\n\r\n73\r\n\x1A");
    EXPECT_FALSE(dir.exists("pms/mail/msg00001.tmp"));
    ASSERT_EQ(store.records().size(), 1u);
    const IndexRecord record = store.records()[0];
    EXPECT_EQ(record.number, 1u);
    EXPECT_EQ(record.size, 36u + 5 + 0 + 2);  // routing line and body lines, no line ends
    EXPECT_EQ(record.flags, kFlagPrivate);
    EXPECT_EQ(record.date, "0712/1405");
    EXPECT_EQ(record.bid, "1_N0CALL");
    EXPECT_EQ(store.counters(), (SystemCounters{0, 1, 1}));
    EXPECT_EQ(hooked.new_messages, std::vector<std::uint32_t>{1});

    // What is on the disk is what the store holds, after a restart too.
    MessageStore& again = restart();
    EXPECT_EQ(again.records(), std::vector<IndexRecord>{record});
    EXPECT_EQ(read("pms/pms.sys"), std::string("\0\0\0\0\1\0\0\0\1\0\0\0", 12));
    EXPECT_TRUE(hooked.repairs.empty());
}

TEST_F(MessageStoreTest, SummerTimeOffsetAndRoutingOff) {
    config.bst_hours = 15;  // 14:05 less 15 hours is the day before
    config.route = false;
    open();
    send("G4ABC", "M0XYZ", {"x"});
    EXPECT_EQ(store->records()[0].date, "0612/2305");
    EXPECT_EQ(read("pms/mail/msg00001.txt"), "x\r\n\x1A");
    EXPECT_EQ(store->records()[0].size, 1u);
}

TEST_F(MessageStoreTest, RoutingLine) {
    std::tm when{};
    when.tm_year = 2009 - 1900;
    when.tm_mon = 0;
    when.tm_mday = 2;
    when.tm_hour = 3;
    when.tm_min = 4;
    struct Case {
        const char* suffix;
        const char* fwd_text;
        const char* line;
    };
    const Case cases[] = {
        {"", "", "R:090102/0304 42@N0CALL  KORVAX V2.00"},
        {".", "", "R:090102/0304 42@N0CALL.  KORVAX V2.00"},
        {".GB7XYZ.#45.GBR.EU", "Dover",
         "R:090102/0304 42@N0CALL.GB7XYZ.#45.GBR.EU Dover KORVAX V2.00"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(routing_line(when, 42, "N0CALL", c.suffix, c.fwd_text), c.line);
    }
}

// The routing line names the sysop's home BBS: the first caller's own (here the first user
// ever) never gets into it, the sysop's goes in once he has set it.
TEST_F(MessageStoreTest, RoutingSuffixIsTheSysopsHomeBbsNeverTheFirstCallers) {
    config.fwd_text = "Dover";
    MessageStore& store = open();
    UserRecord first;
    first.call = "M0EVE";
    first.homebbs = "EVIL.#XX.GBR";
    ASSERT_TRUE(store.users().add(first));
    send("A", "B", {});
    UserRecord sysop;
    sysop.call = "N0CALL";
    ASSERT_TRUE(store.users().add(sysop));
    send("A", "B", {});
    sysop.homebbs = "GB7XYZ.GBR";
    ASSERT_TRUE(store.users().update(1, sysop));
    send("A", "B", {});
    EXPECT_EQ(read("pms/mail/msg00001.txt"), "R:261207/1405 1@N0CALL Dover KORVAX V2.00\r\n\x1A");
    EXPECT_EQ(read("pms/mail/msg00002.txt"), "R:261207/1405 2@N0CALL Dover KORVAX V2.00\r\n\x1A");
    EXPECT_EQ(read("pms/mail/msg00003.txt"),
              "R:261207/1405 3@N0CALL.GB7XYZ.GBR Dover KORVAX V2.00\r\n\x1A");
}

// Each source of body lines ends its text by its own rules; lines after the end are not read.
TEST_F(MessageStoreTest, BodyEndRules) {
    config.route = false;
    struct Case {
        const char* name;
        BodyRules rules;
        std::vector<std::string> input;
        std::string file;
        std::size_t consumed;
    };
    const Case cases[] = {
        {"send /ex", BodyRules::UserSend, {"a", "/ex", "b"}, "a\r\n", 2},
        {"send /EX", BodyRules::UserSend, {"a", "/EX", "b"}, "a\r\n", 2},
        {"send /Ex is text", BodyRules::UserSend, {"/Ex", " /EX"}, "/Ex\r\n /EX\r\n", 2},
        {"send leading ^Z",
         BodyRules::UserSend,
         {"a",
          "\x1A"
          "b",
          "c"},
         "a\r\n",
         2},
        {"send inner ^Z",
         BodyRules::UserSend,
         {"a",
          "b\x1A"
          "c",
          "d"},
         "a\r\nb c\r\n",
         2},
        {"forward /ex is text", BodyRules::Forwarding, {"/ex", "a"}, "/ex\r\na\r\n", 2},
        {"forward leading ^Z", BodyRules::Forwarding, {"a", "\x1A", "b"}, "a\r\n", 2},
        {"forward inner ^Z", BodyRules::Forwarding, {"x\x1A", "y"}, "x \r\n", 1},
        {"import /EX", BodyRules::Import, {"a", "/ex", "/EX", "b"}, "a\r\n/ex\r\n", 3},
        {"import ^Z blanked",
         BodyRules::Import,
         {"a\x1A"
          "b",
          "c"},
         "a b\r\nc\r\n",
         2},
        {"line ends inside", BodyRules::UserSend, {"a\rb\nc"}, "a b c\r\n", 1},
    };
    MessageStore& store = open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t consumed = 0;
        BodySource counting = [&, source = lines_of(c.input)](std::string& line) mutable {
            BodyStatus status = source(line);
            if (status == BodyStatus::Line) ++consumed;
            return status;
        };
        NewMessage message;
        message.to = "ALL";
        message.rules = c.rules;
        auto created = store.create_message(message, counting);
        ASSERT_TRUE(created);
        EXPECT_EQ(read("pms/mail/" + message_file_name(created->number)), c.file + "\x1A");
        EXPECT_EQ(consumed, c.consumed);
    }
}

TEST_F(MessageStoreTest, ForwardingKeepsBidAndTakesFromLine) {
    MessageStore& store = open();
    NewMessage message;
    message.to = "G4ABC @ GB7XYZ";
    message.from = "M0XYZ";
    message.bid = "12345_GB7AAA";
    message.rules = BodyRules::Forwarding;
    auto created = store.create_message(
        message, lines_of({"R:261201/1200 99@GB7AAA", "From : G9ZZZ", "Hi", "\x1A"}));
    ASSERT_TRUE(created);
    const IndexRecord& record = store.records()[0];
    EXPECT_EQ(record.bid, "12345_GB7AAA");
    EXPECT_EQ(record.from, "G9ZZZ");
    auto lines = store.read_message_lines(created->number);
    ASSERT_TRUE(lines);
    EXPECT_EQ(*lines, (std::vector<std::string>{"R:261207/1405 1@N0CALL  KORVAX V2.00",
                                                "R:261201/1200 99@GB7AAA", "From : G9ZZZ", "Hi"}));
}

// A message whose sender's link went down midway is kept, killed: nobody was told it was saved.
TEST_F(MessageStoreTest, LostLinkStoresKilled) {
    MessageStore& store = open();
    NewMessage message;
    message.to = "N0CALL";
    auto created = store.create_message(message, lines_of({"half a"}, BodyStatus::LinkLost));
    ASSERT_TRUE(created);
    EXPECT_TRUE(created->killed);
    EXPECT_TRUE(store.records()[0].killed());
    EXPECT_EQ(store.counters().active, 0u);
    EXPECT_TRUE(hooked.new_messages.empty());
    EXPECT_NE(read("pms/mail/msg00001.txt").find("half a\r\n\x1A"), std::string::npos);
    EXPECT_FALSE(store.sysop_has_unread_mail());
    restart();
    EXPECT_TRUE(hooked.repairs.empty());
    EXPECT_EQ(this->store->counters().active, 0u);
}

TEST_F(MessageStoreTest, KillAndUpdate) {
    MessageStore& store = open();
    send("A", "B", {"1"});
    send("A", "B", {"2"});
    EXPECT_TRUE(store.kill(1, "G4ABC"));
    EXPECT_FALSE(store.kill(1, "G4ABC"));
    EXPECT_FALSE(store.kill(7, "G4ABC"));
    EXPECT_EQ(hooked.logs, std::vector<std::string>{"G4ABC|Killed message 1\r\n"});
    EXPECT_EQ(store.counters().active, 1u);
    EXPECT_TRUE(dir.exists("pms/mail/msg00001.txt"));  // until tidied

    IndexRecord revived = store.records()[0];
    revived.flags &= ~kFlagKilled;
    revived.subject = "Edited";
    ASSERT_TRUE(store.update(revived));
    EXPECT_EQ(store.counters().active, 2u);
    MessageStore& again = restart();
    EXPECT_EQ(again.records()[0].subject, "Edited");
    EXPECT_FALSE(again.records()[0].killed());
    EXPECT_TRUE(hooked.repairs.empty());
}

TEST_F(MessageStoreTest, ZapKeepsNumbering) {
    MessageStore& store = open();
    send("A", "B", {"1"});
    send("A", "B", {"2"});
    ASSERT_TRUE(store.zap("N0CALL"));
    EXPECT_EQ(read("pms/pms.idx"), "");
    EXPECT_FALSE(dir.exists("pms/mail/msg00001.txt"));
    EXPECT_FALSE(dir.exists("pms/mail/msg00002.txt"));
    EXPECT_EQ(store.counters(), (SystemCounters{0, 2, 0}));
    EXPECT_EQ(hooked.logs.back(), "N0CALL|Killed all messages\r\n");
    EXPECT_EQ(send("A", "B", {"3"}), 3u);
    restart();
    EXPECT_EQ(send("A", "B", {"4"}), 4u);
}

TEST_F(MessageStoreTest, TidyWithoutArchive) {
    MessageStore& store = open();
    for (int i = 0; i < 4; ++i) send("A", "B", {"x"});
    store.kill(2, "N0CALL");
    store.kill(3, "N0CALL");
    EXPECT_EQ(store.tidy("N0CALL"), 2u);
    ASSERT_EQ(store.records().size(), 2u);
    EXPECT_EQ(store.records()[0].number, 1u);
    EXPECT_EQ(store.records()[1].number, 4u);
    EXPECT_EQ(store.find(4), 1u);
    EXPECT_FALSE(dir.exists("pms/mail/msg00002.txt"));
    EXPECT_FALSE(dir.exists("pms/mail/msg00003.txt"));
    EXPECT_TRUE(dir.exists("pms/mail/msg00004.txt"));
    EXPECT_FALSE(dir.exists("pms/tncidx.tmp"));
    EXPECT_EQ(read("pms/pms.idx").size(), 2u * 206);
    EXPECT_EQ(hooked.logs.back(), "N0CALL|Tidied message base\r\n");
    EXPECT_EQ(active_messages_text(2), "\rThere are 2 active messages\r");
    EXPECT_EQ(active_messages_text(1), "\rThere is 1 active message\r");
    EXPECT_EQ(send("A", "B", {}), 5u);
    restart();
    EXPECT_EQ(this->store->records().size(), 3u);
    EXPECT_TRUE(hooked.repairs.empty());
}

TEST_F(MessageStoreTest, TidyArchivesIntoSenderFolders) {
    MessageStore& store = open();
    std::filesystem::create_directories(dir.path() / "pms/mail/oldmail");
    NewMessage message;
    message.to = "G4ABC @ GB7XYZ";
    message.from = "M0XYZ @ GB7AAA";
    message.subject = "Rig for sale";
    message.rules = BodyRules::Forwarding;
    store.create_message(message, lines_of({"R:261201/1200 99@:GB7AAA.GBR #1", "Offers?"}));
    send("ALL", "../../ETC", {"sneaky"});
    send("ALL", "m0low", {"lower case"});
    for (std::uint32_t n : {1u, 2u, 3u}) store.kill(n, "N0CALL");
    EXPECT_EQ(store.tidy("N0CALL"), 0u);
    EXPECT_EQ(read("pms/mail/oldmail/M0XYZ/msg00001.txt"),
              "Msg     : 1\r\n"
              "To      : G4ABC @ GB7XYZ\r\n"
              "From    : M0XYZ @ GB7AAA\r\n"
              "MID     : 1_N0CALL\r\n"
              "Time    : 0712/1405\r\n"
              "Subject : Rig for sale\r\n"
              "\r\n"
              "Path    : !N0CALL!GB7AAA!\r\n"
              "\r\n"
              "R:261207/1405 1@N0CALL  KORVAX V2.00\r\n"
              "R:261201/1200 99@:GB7AAA.GBR #1\r\n"
              "Offers?\r\n\x1A");
    EXPECT_TRUE(dir.exists("pms/mail/oldmail/_OTHER/msg00002.txt"));
    EXPECT_TRUE(dir.exists("pms/mail/oldmail/_OTHER/msg00003.txt"));
    EXPECT_FALSE(dir.exists("pms/ETC"));
    EXPECT_EQ(read("pms/pms.idx"), "");
}

TEST(ArchiveFolderTest, OnlyCallsignCharacters) {
    EXPECT_EQ(archive_folder_name("G4ABC-7 @ GB7XYZ"), "G4ABC-7");
    EXPECT_EQ(archive_folder_name("G4ABC@GB7XYZ"), "G4ABC");
    for (const char* bad : {"", "..", ".", "a/b", "G4ABC\\x", "g4abc", " G4ABC", "G4_ABC"}) {
        EXPECT_EQ(archive_folder_name(bad), kOtherArchiveFolder) << bad;
    }
}

TEST(PathLineTest, BbsNamesFromRoutingLines) {
    EXPECT_EQ(leading_routing_lines({"R:a", "R:b", "body", "R:c"}), 2u);
    EXPECT_EQ(leading_routing_lines({"body", "R:a"}), 0u);
    EXPECT_EQ(leading_routing_lines({}), 0u);
    EXPECT_EQ(path_line({}), "Path    : !");
    EXPECT_EQ(path_line({"R:261207/1405 1@N0CALL.GBR KORVAX", "R:x @:GB7AAA", "R:no at sign"}),
              "Path    : !N0CALL!GB7AAA!");
    std::vector<std::string> many(40, "R:261207/1405 1@ABCDEFGHIJ");
    std::string path = path_line(many);
    EXPECT_LT(path.size(), 240u + 11);
    EXPECT_GE(path.size(), 240u);
}

// Above 99999 the file name grows a digit; a number whose file is there already (put there after
// the start) is passed over instead of overwritten; the last number never goes down, since the
// numbers below it may live on at partners, in identifiers and in archive files.
TEST_F(MessageStoreTest, NumbersNeverReuseAFile) {
    MessageStore& store = open();
    dir.write("pms/mail/msg00002.txt", "someone else's\r\n\x1A");
    EXPECT_EQ(send("A", "B", {"one"}), 1u);
    EXPECT_EQ(send("A", "B", {"three"}), 3u);
    EXPECT_EQ(read("pms/mail/msg00002.txt"), "someone else's\r\n\x1A");

    ASSERT_TRUE(store.set_last_number(99999));
    EXPECT_EQ(send("A", "B", {"big"}), 100000u);
    EXPECT_TRUE(dir.exists("pms/mail/msg100000.txt"));
    ASSERT_TRUE(store.tidy("N0CALL"));
    EXPECT_FALSE(store.set_last_number(10));
    EXPECT_FALSE(store.set_last_number(99999));
    EXPECT_TRUE(store.set_last_number(100000));
    EXPECT_EQ(send("A", "B", {"next"}), 100001u);
    EXPECT_EQ(restart().counters().last_number, 100001u);
}

// A damaged index naming message 0xFFFFFFFF leaves no number to give out: nothing is created
// (the counter does not wrap to 1, where partners and archives know the numbers already).
TEST_F(MessageStoreTest, NumbersUsedUpRefuseNewMessages) {
    open();
    ASSERT_EQ(send("A", "B", {"one"}), 1u);
    IndexRecord damaged = store->records()[0];
    damaged.number = 0xFFFFFFFFu;
    const IndexBytes bytes = encode(damaged);
    dir.write("pms/pms.idx",
              read("pms/pms.idx") + std::string(reinterpret_cast<const char*>(bytes.data()), 206));
    MessageStore& store = restart();
    ASSERT_EQ(store.counters().last_number, 0xFFFFFFFFu);

    int lines_read = 0;
    NewMessage message;
    message.to = "ALL";
    auto created = store.create_message(message, [&](std::string& line) {
        if (++lines_read > 3) return BodyStatus::End;
        line = "text";
        return BodyStatus::Line;
    });
    EXPECT_FALSE(created);
    EXPECT_EQ(store.failure_text(), "Error Accessing - no message numbers left");
    EXPECT_EQ(lines_read, 4);  // the caller's text is taken all the same, not left for commands
    ASSERT_EQ(hooked.errors.size(), 1u);
    EXPECT_NE(hooked.errors[0].find("every message number is used"), std::string::npos);
    EXPECT_TRUE(hooked.fatals.empty());
    EXPECT_EQ(store.records().size(), 2u);
    EXPECT_EQ(store.counters().last_number, 0xFFFFFFFFu);
    EXPECT_EQ(store.counters().active, 1u);  // the damaged record has no file: killed
    EXPECT_FALSE(dir.exists("pms/mail/msg00000.txt"));
    EXPECT_EQ(read("pms/mail/msg00001.txt").find("one"), 38u);  // not overwritten
}

// A disk that fills while a message is written: the caller is told it was not saved, nothing of
// it stays live, the station goes on, and with room again the next message is stored.
TEST_F(MessageStoreTest, WriteFailureGivesUpTheMessageNotTheStation) {
    MessageStore& store = open();
    ASSERT_EQ(send("A", "B", {"kept"}), 1u);
    {
        test::FileSizeLimit full(4096);
        EXPECT_EQ(send("A", "B", std::vector<std::string>(200, std::string(100, 'x'))), 0u);
    }
    EXPECT_TRUE(hooked.fatals.empty());
    ASSERT_FALSE(hooked.errors.empty());
    EXPECT_NE(hooked.errors[0].find("msg00002.tmp: File too large"), std::string::npos)
        << hooked.errors[0];
    EXPECT_EQ(store.failure_text(), "Error Accessing - msg00002.tmp");
    EXPECT_FALSE(dir.exists("pms/mail/msg00002.tmp"));
    EXPECT_FALSE(dir.exists("pms/mail/msg00002.txt"));
    EXPECT_EQ(store.counters().active, 1u);
    for (const IndexRecord& record : store.records())
        EXPECT_TRUE(record.number == 1 || record.killed());

    EXPECT_EQ(send("A", "B", {"after"}), 3u);
    MessageStore& again = restart();
    EXPECT_TRUE(hooked.fatals.empty());
    EXPECT_EQ(again.counters().active, 2u);
}

// [PMS] MaxMessageSize: a longer text is refused whole, with a clear answer, and read to its
// end so that none of it is taken for commands.
TEST_F(MessageStoreTest, MessageTooLongIsRefused) {
    config.max_message_bytes = 2048;
    MessageStore& store = open();
    std::vector<std::string> body(30, std::string(99, 'y'));  // 3000 bytes with line ends
    body.push_back("/EX");
    body.push_back("after the end");
    std::size_t read_lines = 0;
    NewMessage message;
    message.to = "ALL";
    auto created = store.create_message(message, [&](std::string& line) {
        if (read_lines >= body.size()) return BodyStatus::End;
        line = body[read_lines++];
        return BodyStatus::Line;
    });
    EXPECT_FALSE(created);
    EXPECT_EQ(store.failure_text(), "Message too long, over 2K");
    EXPECT_EQ(read_lines, 31u);  // up to its "/EX", not past it
    EXPECT_FALSE(dir.exists("pms/mail/msg00001.tmp"));
    EXPECT_FALSE(dir.exists("pms/mail/msg00001.txt"));
    EXPECT_EQ(store.counters().active, 0u);
    // A text just under the limit is stored.
    EXPECT_EQ(send("A", "B", std::vector<std::string>(15, std::string(99, 'y'))), 2u);
}

// Names in the store's folders that are no regular file (a FIFO with no writer, a folder) are
// refused at once: opening a FIFO would hold the only thread. Each case runs in a child that
// an alarm ends should it block.
TEST_F(MessageStoreTest, FifosAndFoldersAreNotOpened) {
    MessageStore& store = open();
    ASSERT_EQ(send("A", "B", {"one"}), 1u);
    std::filesystem::remove(dir.path() / "pms/mail/msg00001.txt");
    ASSERT_EQ(::mkfifo((dir.path() / "pms/mail/msg00001.txt").c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo((dir.path() / "pms/mail.in").c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo((dir.path() / "pms/pms.day").c_str(), 0644), 0);
    std::filesystem::create_directory(dir.path() / "pms/pms.ct");
    EXPECT_TRUE(test::in_child([&] {
        if (store.read_message_lines(1)) ::_exit(1);
        if (store.import_mail() != 0) ::_exit(2);
        std::string text;
        if (read_file(store.pms_path("pms.day"), text) || errno != EINVAL) ::_exit(3);
        if (read_file(store.pms_path("pms.ct"), text)) ::_exit(4);
        if (store.queue_for_import(true, "A", "B", "s", {})) ::_exit(5);
    }));
    // The FIFO named mail.in is left where it is, never moved aside to be read.
    EXPECT_FALSE(dir.exists("pms/mail.in.work"));
}

// A symlink loop where the archive folder would be: tidy deletes without archiving, as when
// there is no archive folder, and the station does not end.
TEST_F(MessageStoreTest, ArchiveFolderThatCannotBeCheckedIsNoArchive) {
    MessageStore& store = open();
    ASSERT_EQ(send("A", "B", {"one"}), 1u);
    ASSERT_EQ(send("A", "B", {"two"}), 2u);
    ASSERT_TRUE(store.kill(1, "N0CALL"));
    std::filesystem::create_symlink("oldmail", dir.path() / "pms/mail/oldmail");
    std::optional<std::uint32_t> active;
    EXPECT_NO_THROW(active = store.tidy("N0CALL"));
    EXPECT_EQ(active, 1u);
    EXPECT_FALSE(dir.exists("pms/mail/msg00001.txt"));
    EXPECT_EQ(store.records().size(), 1u);
}

TEST_F(MessageStoreTest, NewMailChecks) {
    MessageStore& store = open();
    send("N0CALL", "G4ABC", {});          // 1: to the sysop
    send("G4ABC @ GB7XYZ", "M0XYZ", {});  // 2
    send("ALL", "M0XYZ", {});             // 3
    send("M0XYZ", "N0CALL", {});          // 4: from the sysop
    send("G4ABC", "M0XYZ", {});           // 5: G4ABC again
    send("G7KIL", "M0XYZ", {});           // 6: killed
    store.kill(6, "N0CALL");
    EXPECT_TRUE(store.sysop_has_unread_mail());
    EXPECT_TRUE(store.has_unread_for("G4ABC"));
    EXPECT_FALSE(store.has_unread_for("G7KIL"));
    EXPECT_EQ(store.mail_beacon_text("Hello", true), "Hello\rMail For : G4ABC M0XYZ ALL \r");
    EXPECT_EQ(store.mail_beacon_text("Hello", false), "Hello\rMail For : M0XYZ ALL \r");

    IndexRecord read_one = store.records()[0];
    read_one.flags |= kFlagRead;
    store.update(read_one);
    EXPECT_FALSE(store.sysop_has_unread_mail());
    for (std::uint32_t n : {2u, 3u, 4u, 5u}) {
        IndexRecord record = store.records()[*store.find(n)];
        record.flags |= kFlagForwarded;
        store.update(record);
    }
    EXPECT_TRUE(store.has_unread_for("G4ABC"));  // forwarded, still unread
    EXPECT_EQ(store.mail_beacon_text("B", true), "B\rMail For : None\r");
}

TEST_F(MessageStoreTest, BeaconTextStaysUnder165) {
    MessageStore& store = open();
    for (int i = 0; i < 14; ++i) send("C" + std::to_string(100000 + i), "X", {});
    std::string text = store.mail_beacon_text(std::string(80, 'b'), true);
    EXPECT_EQ(text.size(), 92u + 9 * 8 + 1);  // nine calls keep it under 165, then the "\r"
    EXPECT_EQ(text.substr(0, 92), std::string(80, 'b') + "\rMail For : ");
    EXPECT_EQ(text.back(), '\r');
    EXPECT_EQ(text.substr(92, 8), "C100013 ");  // newest first
}

}  // namespace
}  // namespace korvax::pms
