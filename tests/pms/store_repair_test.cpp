#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pms/message_store.h"
#include "store_fixture.h"

namespace korvax::pms {
namespace {

using test::lines_of;
using test::StoreTest;

// Each case starts from a base of two messages and one user, closed, then damages it the way a
// crash (or a careless hand) would, and opens it again.
class StoreRepairTest : public ::testing::Test, public StoreTest {
  protected:
    void SetUp() override { make_base(); }

    // A base of two messages and one user, closed; what was there before goes.
    void make_base() {
        store.reset();
        std::filesystem::remove_all(dir.path() / "pms");
        hooked = {};
        open();
        UserRecord user;
        user.call = "N0CALL";
        ASSERT_TRUE(store->users().add(user));
        ASSERT_EQ(send("G4ABC", "M0XYZ", {"one"}), 1u);
        ASSERT_EQ(send("G4ABC", "M0XYZ", {"two", "lines"}), 2u);
        store.reset();
    }

    bool repair_mentions(const std::string& part) const {
        for (const std::string& line : hooked.repairs) {
            if (line.find(part) != std::string::npos) return true;
        }
        return false;
    }

    std::vector<std::string> mail_files() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "pms/mail")) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(StoreRepairTest, TornRecordsAreCutBack) {
    dir.write("pms/pms.idx", read("pms/pms.idx") + std::string(100, 'x'));
    dir.write("pms/pms.usr", read("pms/pms.usr") + std::string(30, 'y'));
    MessageStore& store = open();
    EXPECT_TRUE(hooked.fatals.empty());
    EXPECT_EQ(store.records().size(), 2u);
    EXPECT_EQ(read("pms/pms.idx").size(), 2u * 206);
    EXPECT_EQ(read("pms/pms.usr").size(), 75u);
    EXPECT_EQ(store.counters(), (SystemCounters{1, 2, 2}));
    EXPECT_TRUE(repair_mentions("pms.idx: cut 100 bytes"));
    EXPECT_TRUE(repair_mentions("pms.usr: cut 30 bytes"));
    EXPECT_EQ(send("A", "B", {}), 3u);
}

TEST_F(StoreRepairTest, RecordWithoutFileIsKilled) {
    std::filesystem::remove(dir.path() / "pms/mail/msg00002.txt");
    MessageStore& store = open();
    EXPECT_TRUE(store.records()[1].killed());
    EXPECT_FALSE(store.records()[0].killed());
    EXPECT_EQ(store.counters().active, 1u);
    EXPECT_EQ(read("pms/pms.sys").substr(8), std::string("\1\0\0\0", 4));
    EXPECT_TRUE(repair_mentions("message 2 has no file"));
    const std::size_t repairs = hooked.repairs.size();
    restart();
    EXPECT_EQ(hooked.repairs.size(), repairs);  // nothing more to repair the second time
}

// Killed between writing the whole file and renaming it: the message is finished.
TEST_F(StoreRepairTest, CompleteTemporaryFileIsFinished) {
    const std::string text = read("pms/mail/msg00002.txt");
    std::filesystem::rename(dir.path() / "pms/mail/msg00002.txt",
                            dir.path() / "pms/mail/msg00002.tmp");
    MessageStore& store = open();
    EXPECT_FALSE(store.records()[1].killed());
    EXPECT_EQ(read("pms/mail/msg00002.txt"), text);
    EXPECT_EQ(mail_files(), (std::vector<std::string>{"msg00001.txt", "msg00002.txt"}));
    EXPECT_EQ(store.counters().active, 2u);
}

// Killed while the body was arriving: what came is kept for the sysop, killed, with its size.
TEST_F(StoreRepairTest, CutOffTemporaryFileIsStoredKilled) {
    std::filesystem::remove(dir.path() / "pms/mail/msg00002.txt");
    IndexRecord record = decode_index(
        std::span(reinterpret_cast<const std::uint8_t*>(read("pms/pms.idx").data()) + 206, 206));
    record.size = 0;
    auto bytes = encode(record);
    std::string idx = read("pms/pms.idx");
    idx.replace(206, 206, reinterpret_cast<const char*>(bytes.data()), 206);
    dir.write("pms/pms.idx", idx);
    dir.write("pms/mail/msg00002.tmp", "R:x\r\nhalf a li");
    MessageStore& store = open();
    EXPECT_EQ(read("pms/mail/msg00002.txt"), "R:x\r\nhalf a li\r\n\x1A");
    EXPECT_TRUE(store.records()[1].killed());
    EXPECT_EQ(store.records()[1].size, 3u + 9);
    EXPECT_FALSE(dir.exists("pms/mail/msg00002.tmp"));
    EXPECT_TRUE(repair_mentions("stored killed"));
}

TEST_F(StoreRepairTest, StrayTemporaryFilesAreRemoved) {
    dir.write("pms/mail/msg00009.tmp", "nobody's");
    dir.write("pms/mail/msg00001.tmp", "left after the rename");
    MessageStore& store = open();
    EXPECT_EQ(mail_files(), (std::vector<std::string>{"msg00001.txt", "msg00002.txt"}));
    EXPECT_EQ(store.records().size(), 2u);
    EXPECT_TRUE(repair_mentions("msg00009.tmp: left by an unfinished write, removed"));
    EXPECT_TRUE(repair_mentions("msg00001.tmp: left by an unfinished write, removed"));
    // The number of the stray file is not given out again either.
    EXPECT_EQ(send("A", "B", {}), 10u);
}

TEST_F(StoreRepairTest, CountersRebuiltFromTheBase) {
    struct Case {
        const char* name;
        std::string sys;
    };
    const Case cases[] = {
        {"behind the index", std::string("\5\0\0\0\1\0\0\0\7\0\0\0", 12)},
        {"short file", std::string("\1\0\0", 3)},
        {"long file",
         std::string(20, '\xFF').replace(0, 12, std::string("\1\0\0\0\2\0\0\0\2\0\0\0", 12))},
        {"empty", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dir.write("pms/pms.sys", c.sys);
        MessageStore& store = open();
        EXPECT_TRUE(hooked.fatals.empty());
        EXPECT_EQ(read("pms/pms.sys"), std::string("\1\0\0\0\2\0\0\0\2\0\0\0", 12));
        EXPECT_EQ(store.counters(), (SystemCounters{1, 2, 2}));
        store.close();
    }
    EXPECT_TRUE(repair_mentions("last message number 1 was behind the base, now 2"));
    EXPECT_TRUE(repair_mentions("active count 7 recounted as 2"));
    EXPECT_TRUE(repair_mentions("user count 5 set to 1"));
}

TEST_F(StoreRepairTest, LastNumberCoversMessageFiles) {
    dir.write("pms/mail/msg00050.txt", "from a base zapped in the middle\r\n\x1A");
    open();
    EXPECT_EQ(send("A", "B", {}), 51u);
}

TEST_F(StoreRepairTest, MissingBaseFileIsFatal) {
    // The report carries the system's reason, which tells the sysop what to fix.
    struct Case {
        const char* file;
        bool make_directory;
        const char* reason;
    };
    for (Case c : {Case{"pms.idx", false, "No such file or directory"},
                   Case{"pms.usr", false, "No such file or directory"},
                   Case{"pms.idx", true, "Is a directory"}}) {
        SCOPED_TRACE(c.file);
        make_base();
        std::filesystem::remove(dir.path() / "pms" / c.file);
        if (c.make_directory) std::filesystem::create_directory(dir.path() / "pms" / c.file);
        store = make_store();
        EXPECT_FALSE(store->open());
        EXPECT_EQ(hooked.fatals, std::vector<std::string>{"Error Accessing - " + dir.home() +
                                                          "pms/" + c.file + ": " + c.reason});
    }
}

// A mail folder that cannot be listed tells nothing about the messages: the start stops with
// the path and the reason, and no record is killed. (Root lists a folder of mode 000, so the
// folder is made unlistable by being a file.)
TEST_F(StoreRepairTest, UnlistableMailFolderStopsTheStartAndChangesNothing) {
    const std::string idx = read("pms/pms.idx");
    const std::string sys = read("pms/pms.sys");
    std::filesystem::rename(dir.path() / "pms/mail", dir.path() / "pms/mail.away");
    dir.write("pms/mail", "not a folder");
    store = make_store();
    EXPECT_FALSE(store->open());
    EXPECT_EQ(hooked.fatals, std::vector<std::string>{"Error Accessing - " + dir.home() +
                                                      "pms/mail: Not a directory"});
    EXPECT_EQ(read("pms/pms.idx"), idx);
    EXPECT_EQ(read("pms/pms.sys"), sys);
    EXPECT_TRUE(hooked.repairs.empty());

    // Once the folder is back, both messages are there, alive.
    std::filesystem::remove(dir.path() / "pms/mail");
    std::filesystem::rename(dir.path() / "pms/mail.away", dir.path() / "pms/mail");
    hooked = {};
    MessageStore& again = open();
    EXPECT_TRUE(hooked.fatals.empty());
    ASSERT_EQ(again.records().size(), 2u);
    EXPECT_FALSE(again.records()[0].killed());
    EXPECT_FALSE(again.records()[1].killed());
}

// A full disk at start-up: the repair that needs to write leaves the message as it found it,
// says so, and the station starts; with room again, the next start finishes it.
TEST_F(StoreRepairTest, FullDiskAtStartUpStillStarts) {
    std::filesystem::remove(dir.path() / "pms/mail/msg00002.txt");
    const std::string cut_off = "R:x\r\n" + std::string(1000, 'a');
    dir.write("pms/mail/msg00002.tmp", cut_off);
    {
        test::FileSizeLimit full(cut_off.size());
        store = make_store();
        EXPECT_TRUE(store->open());
    }
    EXPECT_TRUE(hooked.fatals.empty());
    EXPECT_FALSE(hooked.errors.empty());
    EXPECT_TRUE(repair_mentions("msg00002.tmp: could not be repaired now, left as it was"));
    EXPECT_EQ(read("pms/mail/msg00002.tmp"), cut_off);
    EXPECT_EQ(send("G4ABC", "M0XYZ", {"after"}), 3u);

    hooked = {};
    MessageStore& again = restart();
    EXPECT_TRUE(hooked.fatals.empty());
    EXPECT_EQ(read("pms/mail/msg00002.txt"), cut_off + "\r\n\x1A");
    EXPECT_TRUE(again.records()[1].killed());
    EXPECT_TRUE(repair_mentions("stored killed"));
}

// Another task may reopen, create, kill, tidy or zap while a message is being typed; the message
// being typed ends up whole and in the index all the same.
TEST_F(StoreRepairTest, OtherTasksWhileComposing) {
    struct Case {
        const char* name;
        std::function<void(StoreRepairTest&)> meanwhile;
        std::uint32_t records_after;
    };
    const Case cases[] = {
        {"reopen", [](StoreRepairTest& t) { t.store->open(); }, 3},
        {"create and tidy",
         [](StoreRepairTest& t) {
             t.send("X", "Y", {"other"});
             t.store->kill(1, "N0CALL");
             t.store->tidy("N0CALL");
         },
         3},
        {"zap", [](StoreRepairTest& t) { t.store->zap("N0CALL"); }, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make_base();
        MessageStore& store = open();
        int calls = 0;
        BodySource typing = [&](std::string& line) {
            ++calls;
            if (calls == 2) c.meanwhile(*this);
            if (calls > 3) return BodyStatus::End;
            line = "line " + std::to_string(calls);
            return BodyStatus::Line;
        };
        NewMessage message;
        message.to = "G4ABC";
        auto created = this->store->create_message(message, typing);
        ASSERT_TRUE(created);
        auto index = this->store->find(created->number);
        ASSERT_TRUE(index);
        EXPECT_FALSE(this->store->records()[*index].killed());
        EXPECT_EQ(this->store->records()[*index].size, created->size);
        EXPECT_EQ(this->store->records().size(), c.records_after);
        (void)store;
        MessageStore& again = restart();
        EXPECT_EQ(again.records().size(), c.records_after);
        std::uint32_t live = 0;
        for (const IndexRecord& r : again.records()) live += r.killed() ? 0 : 1;
        EXPECT_EQ(again.counters().active, live);
        EXPECT_TRUE(hooked.repairs.empty());
    }
}

}  // namespace
}  // namespace korvax::pms
