/*
 * Tests the user file kept by the message store: adding, finding, reading, updating and removing
 * user records, and the count of users that goes with them. UserFileTest opens a store in SetUp,
 * and restart() checks that changes are read back by a store fetched again through `store->`.
 * Records are addressed by their index in the file, so removing one moves every later record down
 * by one. The last test shows how the sysop's record and the configured MyBBS decide the store's
 * routing suffix.
 */
#include "pms/user_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pms/message_store.h"
#include "store_fixture.h"

namespace korvax::pms {
namespace {

using test::StoreTest;

class UserFileTest : public ::testing::Test, public StoreTest {
  protected:
    void SetUp() override { open(); }

    // Builds a record with only the callsign and a fixed name, so records in one test differ only
    // in what the test sets.
    UserRecord user(const std::string& call) {
        UserRecord record;
        record.call = call;
        record.name = "Name";
        return record;
    }
    // Callsigns in file order, read back through read_all, so a test can check both which records
    // remain and their order.
    std::vector<std::string> calls() {
        std::vector<std::string> out;
        for (const UserRecord& record : store->users().read_all()) out.push_back(record.call);
        return out;
    }
};

TEST_F(UserFileTest, AddFindUpdate) {
    UserFile& users = store->users();
    // `add` returns the new record's index, which here is the number of records before the add: 0,
    // 1, then 2.
    EXPECT_EQ(users.add(user("G4ABC")), 0u);
    EXPECT_EQ(users.add(user("G4AB")), 1u);
    EXPECT_EQ(users.add(user("M0XYZ")), 2u);
    // The first four bytes of pms.sys hold the user count, low byte first, so after three adds
    // they read 3, 0, 0, 0.
    EXPECT_EQ(read("pms/pms.sys").substr(0, 4), std::string("\3\0\0\0", 4));
    EXPECT_EQ(users.find("G4AB"), 1u);  // exact, not a prefix
    EXPECT_EQ(users.find("M0XYZ"), 2u);
    // A prefix of two stored callsigns matches neither.
    EXPECT_FALSE(users.find("G4"));
    // Index 3 is one past the last of the three records, so there is nothing to read.
    EXPECT_FALSE(users.read(3));
    // Pins the byte offset at which the record with index 2 is stored.
    EXPECT_EQ(UserFile::position(2), 150u);

    UserRecord changed = user("M0XYZ");
    changed.calls = 9;
    // A value close to the 32-bit limit, so a round trip that narrowed it or changed its sign
    // would show up after the restart.
    changed.lastcall = 0xFFFFFFF0;
    ASSERT_TRUE(users.update(2, changed));
    // An update past the last record fails and does not append.
    EXPECT_FALSE(users.update(3, changed));
    restart();
    // The updated record and the count must still hold when read through the store after
    // restart().
    EXPECT_EQ(store->users().read(2), changed);
    EXPECT_EQ(store->counters().users, 3u);
}

TEST_F(UserFileTest, RemoveRewritesTheFileInOneStep) {
    UserFile& users = store->users();
    for (const char* call : {"G4ABC", "G4DEF", "M0XYZ"}) users.add(user(call));
    // Removing index 1 of three leaves the records that were at 0 and 2, now at indices 0 and 1.
    ASSERT_TRUE(users.remove(1));
    EXPECT_EQ(calls(), (std::vector<std::string>{"G4ABC", "M0XYZ"}));
    EXPECT_EQ(store->counters().users, 2u);
    EXPECT_EQ(read("pms/pms.sys").substr(0, 4), std::string("\2\0\0\0", 4));
    // The rewrite must not leave its replacement file behind once the removal has succeeded.
    EXPECT_FALSE(dir.exists("pms/pms.usr.new"));
    // Only indices 0 and 1 remain, so index 2 fails.
    EXPECT_FALSE(users.remove(2));
    // The handle is the file that is there now: writes after the removal land in it.
    UserRecord changed = user("M0XYZ");
    changed.calls = 4;
    // M0XYZ is now at index 1, having moved down from index 2 when the record before it was
    // removed.
    ASSERT_TRUE(users.update(1, changed));
    restart();
    EXPECT_EQ(store->users().read(1), changed);
}

// Without the sysop's record, or with no home BBS in it, the first word of MyBBS is the home
// BBS; the sysop's record counts wherever it stands in the file.
TEST_F(UserFileTest, MyBbsStandsInWhileTheSysopsRecordNamesNoHomeBbs) {
    // The first word, upper-cased with a leading dot, becomes the suffix: "gb7hom.#42.gbr.eu"
    // gives ".GB7HOM.#42.GBR.EU".
    config.my_bbs = "gb7hom.#42.gbr.eu via DIGI";
    restart();
    UserRecord first = user("M0EVE");
    // A home BBS in a record other than the sysop's has no effect on the suffix.
    first.homebbs = "EVIL.#XX.GBR";
    store->users().add(first);
    EXPECT_EQ(store->routing_suffix(), ".GB7HOM.#42.GBR.EU");
    UserRecord sysop = user("N0CALL");
    store->users().add(sysop);
    // A sysop's record that names no home BBS still leaves MyBBS in charge.
    EXPECT_EQ(store->routing_suffix(), ".GB7HOM.#42.GBR.EU");
    sysop.homebbs = "GB7XYZ";
    // The sysop's record is at index 1 here; removing index 0 then moves it to index 0, and its
    // home BBS still sets the suffix.
    store->users().update(1, sysop);
    store->users().remove(0);
    EXPECT_EQ(store->routing_suffix(), ".GB7XYZ");
}

}  // namespace
}  // namespace korvax::pms
