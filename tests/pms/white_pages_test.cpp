#include "pms/white_pages.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "temp_dir.h"

namespace korvax::pms {
namespace {

using namespace std::string_literals;

// 14 March 2026 09:05:00 UTC.
constexpr std::time_t kNow = 1773479100;

class WhitePagesTest : public ::testing::Test {
  protected:
    // Members are built in declaration order, so dir_, clock_ and reports_ already exist when
    // settings() hands them to pages_. UTC makes the log's local times equal to kNow's UTC time.
    WhitePagesTest() : clock_(0, kNow), pages_(settings()) {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        std::filesystem::create_directory(dir_.path() / "pms");
    }

    // Reports from the white pages are gathered in reports_ so that tests can count them and
    // search their text.
    WhitePagesSettings settings() {
        WhitePagesSettings s;
        s.home = dir_.home();
        s.clock = &clock_;
        s.report = [this](const std::string& text) { reports_.push_back(text); };
        return s;
    }

    std::string wp_dat() const { return dir_.read("pms/wp.dat"); }
    std::string wp_log() const { return dir_.read("pms/wp.log"); }

    test_support::TempDir dir_;
    platform::ManualClock clock_;
    std::vector<std::string> reports_;
    WhitePages pages_;
};

// Records as another mailbox program reads them: callsign in 7 bytes, home BBS in 31, NUL-filled.
const std::string kG0AAA = "G0AAA\0\0"s + "GB7AAA"s + std::string(25, '\0');
// Each of these constants is one whole record: 7 + 6 + 25 = 38 bytes for kG0AAA, and 7 + 17 + 14 =
// 38 for kG4XYZ.
const std::string kG4XYZ = "G4XYZ\0\0"s + "GB7XYZ.#32.GBR.EU"s + std::string(14, '\0');
const std::string kM0ABC = "M0ABC\0\0"s + "GB7AAA"s + std::string(25, '\0');
const std::string kM0ABCMoved = "M0ABC\0\0"s + "GB7MAX.#42.GBR.EURO"s + std::string(12, '\0');
// A record for a callsign with no home BBS leaves the whole 31-byte field NUL.
const std::string kPA3ZZZ = "PA3ZZZ\0"s + std::string(31, '\0');

TEST_F(WhitePagesTest, FileStaysSortedThroughInsertsOverwritesAndDeletes) {
    ASSERT_TRUE(pages_.store("M0ABC", "GB7AAA"));
    ASSERT_TRUE(pages_.store("PA3ZZZ", ""));
    ASSERT_TRUE(pages_.store("G4XYZ", "GB7XYZ.#32.GBR.EU"));
    // Records come out sorted by callsign whatever order they were stored in.
    EXPECT_EQ(wp_dat(), kG4XYZ + kM0ABC + kPA3ZZZ);

    // Sorting before every other record moves the whole file up by one.
    ASSERT_TRUE(pages_.store("G0AAA", "GB7AAA"));
    EXPECT_EQ(wp_dat(), kG0AAA + kG4XYZ + kM0ABC + kPA3ZZZ);

    // Callsign and home BBS are upper-cased, and a callsign already present is overwritten in its
    // place, not added a second time.
    ASSERT_TRUE(pages_.store("m0abc", "gb7max.#42.gbr.euro"));
    EXPECT_EQ(wp_dat(), kG0AAA + kG4XYZ + kM0ABCMoved + kPA3ZZZ);

    // A callsign that is no longer present cannot be removed a second time.
    EXPECT_TRUE(pages_.remove("G4XYZ"));
    EXPECT_FALSE(pages_.remove("G4XYZ"));
    EXPECT_TRUE(pages_.remove("PA3ZZZ"));
    EXPECT_EQ(wp_dat(), kG0AAA + kM0ABCMoved);
    // The rewrite's temporary file is gone once the store or removal has finished.
    EXPECT_FALSE(dir_.exists("pms/wp.tmp"));

    // Only additions and changes are logged, not removals. The callsign is padded to six
    // characters before " @ ", and every line ends in CR LF.
    EXPECT_EQ(wp_log(),
              "14-Mar-26 09:05 : Added M0ABC  @ GB7AAA\r\n"
              "14-Mar-26 09:05 : Added PA3ZZZ @ \r\n"
              "14-Mar-26 09:05 : Added G4XYZ  @ GB7XYZ.#32.GBR.EU\r\n"
              "14-Mar-26 09:05 : Added G0AAA  @ GB7AAA\r\n"
              "14-Mar-26 09:05 : Added M0ABC  @ GB7MAX.#42.GBR.EURO\r\n");
}

TEST_F(WhitePagesTest, ReadsAFileWrittenByteByByte) {
    // Written as raw bytes, so the reader is checked against the record layout and not against its
    // own writer.
    dir_.write("pms/wp.dat", kG0AAA + kG4XYZ + kM0ABC + kPA3ZZZ);
    EXPECT_EQ(pages_.count(), 4u);
    EXPECT_EQ(pages_.lookup("G4XYZ"), (WpRecord{"G4XYZ", "GB7XYZ.#32.GBR.EU"}));
    EXPECT_EQ(pages_.lookup("PA3ZZZ"), (WpRecord{"PA3ZZZ", ""}));
    EXPECT_EQ(pages_.lookup("G4XY"), std::nullopt);
    // A complete address is the callsign, " @ ", and the home BBS.
    EXPECT_EQ(pages_.complete_address("M0ABC"), "M0ABC @ GB7AAA");
    // Known, but there is nowhere to send it.
    EXPECT_EQ(pages_.complete_address("PA3ZZZ"), std::nullopt);

    // Fields that lost their NULs are read no further than the field allows.
    dir_.write("pms/wp.dat", std::string(kWpRecordSize, '1'));
    // With no NUL anywhere, the 7-byte callsign is read as 6 characters and the 31-byte home BBS
    // as 30.
    EXPECT_EQ(pages_.lookup("111111"), (WpRecord{"111111", std::string(30, '1')}));
}

TEST_F(WhitePagesTest, EmptyHomeBbsNeverReplacesAKnownOne) {
    ASSERT_TRUE(pages_.store("G4XYZ", "GB7XYZ"));
    std::string before = wp_dat();
    std::string log_before = wp_log();
    // Storing an empty home BBS for a known callsign reports success and changes nothing.
    EXPECT_TRUE(pages_.store("G4XYZ", ""));
    // A message with no routing lines gives no home, so this too succeeds without touching the
    // file.
    EXPECT_TRUE(pages_.learn_from_message("G4XYZ", "Hello\r\n\x1a"));
    // An empty home BBS from a logon is refused outright.
    EXPECT_FALSE(pages_.learn_from_logon("G4XYZ", ""));
    EXPECT_EQ(wp_dat(), before);
    EXPECT_EQ(wp_log(), log_before);
}

TEST_F(WhitePagesTest, LearnsTheSendersHomeFromTheRoutingLines) {
    struct Case {
        const char* what;
        std::string_view sender;
        std::string message;
        std::optional<WpRecord> learned;
    };
    const Case cases[] = {
        {"the originating BBS is the last routing line, @: counts as @", "G4XYZ",
         "R:260314/0900 12@G8ZZZ.GB7AAA KORVAX V2.00\r\n"
         "R:260314/0855 1234@:GB7AAA.#32.GBR.EU [Town] FBB\r\n"
         "R:260314/0850 98@:GB7XYZ.#42.GBR.EU $:98_GB7XYZ\r\n"
         "Hello\r\n\x1a",
         WpRecord{"G4XYZ", "GB7XYZ.#42.GBR.EU"}},
        {"a mailbox without an address of its own hands over to the next one", "G4XYZ",
         "R:260314/0900 12@G8ZZZ.GB7AAA KORVAX V2.00\r\n"
         "R:260314/0850 7@G4XYZ. KORVAX V2.00\r\n"
         "Hello\r\n\x1a",
         WpRecord{"G4XYZ", "G8ZZZ.GB7AAA"}},
        {"a dot with nothing before it stays where it was", "M0ABC",
         "R:260314/0900 12@G8ZZZ. KORVAX V2.00\r\nHello\r\n\x1a", WpRecord{"M0ABC", "G8ZZZ"}},
        {"a sender with @ is taken as it is", "G4XYZ @ GB7MAX", "R:260314/0900 12@GB7AAA\r\n\x1a",
         WpRecord{"G4XYZ", "GB7MAX"}},
        {"without routing lines the sender is known without a home", "PA3ZZZ extra words",
         "Hello\r\nR:260314/0900 12@GB7AAA\r\n\x1a", WpRecord{"PA3ZZZ", ""}},
        {"Ctrl-Z ends the text", "PA3ZZZ", "\x1aR:260314/0900 12@GB7AAA\r\n",
         WpRecord{"PA3ZZZ", ""}},
        {"an address that cannot be kept is dropped", "G4XYZ",
         "R:260314/0900 12@GB7AAA.#32.GBR.EU.THIS.IS.FAR.TOO.LONG\r\n\x1a", WpRecord{"G4XYZ", ""}},
        {"so is one with odd characters", "G4XYZ", "R:260314/0900 12@GB7/../X\r\n\x1a",
         WpRecord{"G4XYZ", ""}},
        {"a sender with an SSID is no mailbox callsign", "G4XYZ-1",
         "R:260314/0900 12@GB7AAA\r\n\x1a", std::nullopt},
        {"nor is one of seven characters", "G4XYZAB", "R:260314/0900 12@GB7AAA\r\n\x1a",
         std::nullopt},
        {"nor an empty one", " @ GB7AAA", "", std::nullopt},
        {"nor one without a digit", "MAILER", "R:260314/0900 12@GB7AAA\r\n\x1a", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty file, so the count shows only what that one case stored.
        dir_.write("pms/wp.dat", "");
        EXPECT_EQ(pages_.learn_from_message(c.sender, c.message), c.learned.has_value());
        if (c.learned) {
            EXPECT_EQ(pages_.lookup(c.learned->callsign), c.learned);
            EXPECT_EQ(pages_.count(), 1u);
        } else {
            EXPECT_EQ(pages_.count(), 0u);
        }
    }
}

TEST_F(WhitePagesTest, LearnsFromAMessageFileAndFromLogons) {
    dir_.write("msg00012.txt",
               "R:260314/0900 12@G8ZZZ.GB7AAA KORVAX V2.00\r\n"
               "R:260314/0850 98@:GB7XYZ.#42.GBR.EU\r\nHello\r\n\x1a");
    EXPECT_TRUE(pages_.learn_from_message_file("G4XYZ", dir_.file("msg00012.txt")));
    // A message file that cannot be read still records the sender, with no home.
    EXPECT_TRUE(pages_.learn_from_message_file("M0ABC", dir_.file("missing.txt")));
    EXPECT_TRUE(pages_.learn_from_logon("PA3ZZZ", "PI8ABC.#ZH.NLD.EU"));
    // Three whole records and nothing else: three callsigns learned in three different ways.
    EXPECT_EQ(wp_dat().size(), 3 * kWpRecordSize);
    EXPECT_EQ(pages_.lookup("G4XYZ"), (WpRecord{"G4XYZ", "GB7XYZ.#42.GBR.EU"}));
    EXPECT_EQ(pages_.lookup("M0ABC"), (WpRecord{"M0ABC", ""}));
    EXPECT_EQ(pages_.lookup("PA3ZZZ"), (WpRecord{"PA3ZZZ", "PI8ABC.#ZH.NLD.EU"}));
}

TEST_F(WhitePagesTest, Commands) {
    dir_.write("pms/wp.dat", kG0AAA + kG4XYZ + kM0ABC + kPA3ZZZ);
    struct Case {
        std::string_view line;
        bool sysop;
        std::string_view answer;
    };
    const Case cases[] = {
        {"IS", false, "\r\rThere are 4 record(s) in the database\r"},
        {"I G4XYZ", false, "\r\rUser G4XYZ  is @ GB7XYZ.#32.GBR.EU\r"},
        {"I G", false, "\r\rUser G0AAA  is @ GB7AAA\rUser G4XYZ  is @ GB7XYZ.#32.GBR.EU\r"},
        {"IPA3", false, "\r\rUser PA3ZZZ is @ \r"},
        {"I F", false, "\r\rThere is no record for F\r"},
        {"I G4XYZ/../", false, "\r\rThere is no record for G4XYZ/../\r"},
        {"I ", false, "\r\rYou forgot to tell me who to show !!\r"},
        {"ID G4XYZ", false, "\r\rUnrecognised command 'ID G4XYZ'\r"},
        {"IE G4XYZ GB7AAA", false, "\r\rUnrecognised command 'IE G4XYZ GB7AAA'\r"},
        {"ID", true, "\r\rYou forgot to tell me who to delete !!\r"},
        {"ID G4XYZ", true, "\r\rDeleted user G4XYZ\r"},
        {"ID G4XYZ", true, "\r\rThere is no record for G4XYZ\r"},
        {"IE", true, "\r\rYou forgot to tell me who to edit !!\r"},
        {"IE M0ABC", true, "\r\rYou forgot to specify the homebbs !!\r"},
        {"IE M0ABCDEF GB7AAA", true, "\r\rInvalid callsign M0ABCDEF !!\r"},
        {"IE M0ABC GB7%S%S", true, "\r\rInvalid home BBS GB7%S%S !!\r"},
        {"IE M0ABC GB7MAX.#42.GBR.EURO", true, "\r\rUser M0ABC  is @ GB7MAX.#42.GBR.EURO\r"},
        {"IE A1 GB7AAA", true, "\r\rUser A1     is @ GB7AAA\r"},
        {"IS", true, "\r\rThere are 4 record(s) in the database\r"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(white_pages_command(pages_, c.line, c.sysop), c.answer);
    }
    // A1's record is built by hand: "A1" followed by five NULs fills the 7-byte callsign.
    EXPECT_EQ(wp_dat(),
              "A1\0\0\0\0\0"s + "GB7AAA"s + std::string(25, '\0') + kG0AAA + kM0ABCMoved + kPA3ZZZ);
}

TEST_F(WhitePagesTest, StartUpMendsWhatAKilledStationLeft) {
    // Killed after writing part of the replacement, and a file cut mid-record by other means.
    dir_.write("pms/wp.tmp", kG0AAA + kG4XYZ.substr(0, 11));
    // 96 bytes: two whole records of 38 bytes (76) followed by 20 bytes of a third.
    dir_.write("pms/wp.dat", kG4XYZ + kM0ABC + kPA3ZZZ.substr(0, 20));
    EXPECT_TRUE(pages_.start_up());
    EXPECT_FALSE(dir_.exists("pms/wp.tmp"));
    // The partly written wp.tmp is discarded, and wp.dat is cut back to its whole records.
    EXPECT_EQ(wp_dat(), kG4XYZ + kM0ABC);
    ASSERT_EQ(reports_.size(), 2u);
    EXPECT_NE(reports_[0].find("wp.tmp"), std::string::npos);
    // One report for the stray wp.tmp and one for the cut: 96 bytes down to 2 × 38 = 76.
    EXPECT_NE(reports_[1].find("cut back from 96 to 76 bytes"), std::string::npos);

    // A clean file is left alone and nothing is reported.
    reports_.clear();
    EXPECT_TRUE(pages_.start_up());
    EXPECT_TRUE(reports_.empty());
    EXPECT_EQ(wp_dat(), kG4XYZ + kM0ABC);

    // Out of order, with a callsign twice, the halving search would miss records.
    dir_.write("pms/wp.dat", kPA3ZZZ + kG4XYZ + kM0ABCMoved + kM0ABC + kG0AAA);
    EXPECT_TRUE(pages_.start_up());
    EXPECT_EQ(wp_dat(), kG0AAA + kG4XYZ + kM0ABCMoved + kPA3ZZZ);
    // The reordering is reported once.
    EXPECT_EQ(reports_.size(), 1u);
}

TEST_F(WhitePagesTest, AFileThatCannotBeWrittenSkipsTheStore) {
    // Without the pms directory neither the file nor its temporary file can be created.
    std::filesystem::remove(dir_.path() / "pms");
    EXPECT_FALSE(pages_.store("G4XYZ", "GB7XYZ"));
    EXPECT_EQ(white_pages_command(pages_, "IE G4XYZ GB7XYZ", true),
              "\r\rSorry - the white pages cannot be written\r");
    EXPECT_EQ(white_pages_command(pages_, "IS", false),
              "\r\rThere are 0 record(s) in the database\r");
    // Start-up with nothing on disk is not an error.
    EXPECT_TRUE(pages_.start_up());

    // A file that exists but cannot be read is never replaced by a short one.
    std::filesystem::create_directory(dir_.path() / "pms");
    dir_.write("pms/wp.dat", kG4XYZ);
    std::filesystem::permissions(dir_.path() / "pms/wp.dat", std::filesystem::perms::none);
    // A process running as root can still read the file, so these checks are made only where the
    // permission change took effect.
    if (::access(dir_.file("pms/wp.dat").c_str(), R_OK) != 0) {  // root reads anything
        // A store that cannot read the existing records fails instead of writing a file without
        // them.
        EXPECT_FALSE(pages_.store("M0ABC", "GB7AAA"));
        // Read access is given back so the test can compare the file's bytes.
        std::filesystem::permissions(dir_.path() / "pms/wp.dat",
                                     std::filesystem::perms::owner_read);
        EXPECT_EQ(wp_dat(), kG4XYZ);
    }
}

}  // namespace
}  // namespace korvax::pms
