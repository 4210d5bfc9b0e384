/*
 * Tests HeardLists, which takes each frame given to note_frame or note_raw_frame and files its
 * source in a per-port list and an all-ports station list, node identifications in a node list,
 * and station pairs in a conversation list, each newest first, without duplicates and of fixed
 * length. The same call queues mail-announcement events for the configured call and hands
 * home-mailbox broadcasts to the callback set with on_home_broadcast. Frames marked as sent change
 * nothing, and a source call that is not file-safe raises neither mail nor broadcast. Free
 * functions for node aliases, mail lines and file-safe calls are checked directly, as is the text
 * rendering of the heard lists.
 */
#include "monitor/heard_lists.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "monitor/file_call.h"
#include "monitor/heard_text.h"
#include "runtime/log.h"
#include "temp_dir.h"
#include "test_calls.h"

namespace korvax::monitor {
namespace {

using ax25::CallsignField;
using ax25::FrameRecord;
using ax25::testing::call;

// Reads the fields as UTC through timegm, so the result does not depend on TZ; year and month are
// moved from calendar form to struct tm's years since 1900 and zero-based month.
std::time_t utc(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return ::timegm(&tm);
}

// The default reception time, 2 June 2024 12:34:56 UTC; every displayed time in the tests below is
// derived from it.
const std::time_t kNoon = utc(2024, 6, 2, 12, 34, 56);

// Builds a UI frame with no layer-3 PID; data_length is set from the copied data so the header and
// the body agree.
FrameRecord ui_frame(const CallsignField& source, const CallsignField& destination,
                     std::string_view data = {}) {
    FrameRecord frame;
    frame.header.source = source;
    frame.header.destination = destination;
    frame.header.control = ax25::kUI;
    frame.header.pid = ax25::kPidNoLayer3;
    frame.data.assign(data.begin(), data.end());
    frame.header.data_length = static_cast<std::int32_t>(frame.data.size());
    return frame;
}

// Text form of the builder, converting each callsign through the test helper call.
FrameRecord ui_frame(const char* source, const char* destination, std::string_view data = {}) {
    return ui_frame(call(source), call(destination), data);
}

// The address bytes of a station that calls itself "../".
CallsignField climbing_call() {
    // AX.25 stores each callsign character shifted left one bit, so the padding is a space shifted
    // the same way; byte 6 holds the SSID byte rather than a character.
    CallsignField field;
    field.fill(' ' << 1);
    field[0] = '.' << 1;
    field[1] = '.' << 1;
    field[2] = '/' << 1;
    field[6] = 0x60;
    return field;
}

// Flattens a station list to its callsign texts so a whole list, order included, compares in one
// expectation.
std::vector<std::string> texts(std::span<const StationHeard> stations) {
    std::vector<std::string> out;
    for (const StationHeard& station : stations) out.push_back(ax25::field_to_text(station.call));
    return out;
}

// Renders each conversation as source>destination, so the direction stored for a pair is visible
// in the comparison.
std::vector<std::string> pairs(std::span<const Conversation> conversations) {
    std::vector<std::string> out;
    for (const Conversation& c : conversations) out.push_back(c.source + ">" + c.destination);
    return out;
}

// Drains the mail queue: take_mail_event yields events until it returns an empty optional, so the
// result is everything queued since the last drain.
std::vector<std::string> all_mail_events(HeardLists& lists) {
    std::vector<std::string> out;
    while (std::optional<std::string> event = lists.take_mail_event()) out.push_back(*event);
    return out;
}

class HeardListsTest : public ::testing::Test {
  protected:
    HeardListsTest() {
        // Local time is UTC here, so the displayed times do not depend on the machine.
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        // The first setting is the call that mail announcements are checked against; the second,
        // empty here, is the MyBBS setting used by the broadcast tests.
        lists.set_settings({"G4AB", ""});
    }

    // Records a received frame; with the default time every frame has the same time, and the list
    // order then follows the order of calls.
    void hear(const FrameRecord& frame, int port = 0, std::time_t when = kNoon) {
        lists.note_frame(frame, port, when, FrameOrigin::kReceived);
    }

    // Constructed with 3; the tests below treat port 7 as no such port.
    HeardLists lists{3};
};

// Six stations, then G1BB again: G1BB moves to the front instead of appearing twice, and G1BB-1
// lands above it as a separate entry, giving seven entries.
TEST_F(HeardListsTest, StationHeardAgainMovesToTheTopWithoutDuplicate) {
    for (const char* source : {"G1AA", "G1BB", "G1CC", "G1DD", "G1EE", "G1FF"})
        hear(ui_frame(source, "CQ"));
    hear(ui_frame("G1BB", "CQ"));
    hear(ui_frame("G1BB-1", "CQ"));  // another SSID is another station
    EXPECT_EQ(texts(lists.stations(-1)),
              (std::vector<std::string>{"G1BB-1", "G1BB", "G1FF", "G1EE", "G1DD", "G1CC", "G1AA"}));
}

// Twenty-five calls G1AA to G1AY: the twenty newest are kept, so G1AY (i = 24) heads the list and
// G1AF (i = 5) ends it, the first five having been pushed out.
TEST_F(HeardListsTest, StationListsKeepTheTwentyNewest) {
    for (int i = 0; i < 25; ++i) hear(ui_frame(("G1A" + std::string(1, 'A' + i)).c_str(), "CQ"));
    const auto heard = texts(lists.stations(-1));
    ASSERT_EQ(heard.size(), HeardLists::kStations);
    EXPECT_EQ(heard.front(), "G1AY");
    EXPECT_EQ(heard.back(), "G1AF");
}

// A station heard on two ports is one entry in the all-ports list, carrying the port and time of
// its latest hearing (port 1, kNoon + 20), while each port list keeps its own entry and time.
TEST_F(HeardListsTest, EachPortHasItsListAndAllPortsShareOne) {
    hear(ui_frame("G1AA", "CQ"), 0, kNoon);
    hear(ui_frame("G1BB", "CQ"), 1, kNoon + 10);
    hear(ui_frame("G1AA", "CQ"), 1, kNoon + 20);
    hear(ui_frame("G1CC", "CQ"), 7, kNoon + 30);  // no such port: only the list of all ports

    EXPECT_EQ(texts(lists.stations(0)), (std::vector<std::string>{"G1AA"}));
    EXPECT_EQ(texts(lists.stations(1)), (std::vector<std::string>{"G1AA", "G1BB"}));
    EXPECT_TRUE(lists.stations(2).empty());
    EXPECT_EQ(texts(lists.stations(-1)), (std::vector<std::string>{"G1CC", "G1AA", "G1BB"}));
    EXPECT_EQ(lists.stations(-1)[1].port, 1);
    EXPECT_EQ(lists.stations(-1)[1].time, kNoon + 20);
    EXPECT_EQ(lists.stations(0)[0].time, kNoon);
}

// Input is the first line uppercased by first_line_upper. The cases show the alias stops at a
// space, is cut to nine characters (ALIASTOOLONG gives ALIASTOOL), must not be empty, is not taken
// from a /NODE word, and is not looked for after the first carriage return.
TEST(NodeAliasTest, RecognisesTheThreeFormsOfIdentification) {
    struct Case {
        const char* data;
        std::optional<std::string> alias;
    };
    const Case cases[] = {
        {"Network node (KXNODE)\r", "KXNODE"},
        {"TheNet X1J4 (BRUM) 2.1\r", "BRUM"},
        {"NETWORK NODE (ALIAS more)", "ALIAS"},
        {"Network node (ALIASTOOLONG)", "ALIASTOOL"},
        {"Network node ()", std::nullopt},
        {"Network node without brackets", std::nullopt},
        {"PBBS box/n open", "BOX"},
        {"node  CITY/N", "CITY"},
        {"ALIAS/NODE and nothing else", std::nullopt},
        {"X1J/NODE then REAL/N", "REAL"},
        {" /N", std::nullopt},
        {"Hello there", std::nullopt},
        {"first line\rALIAS/N", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        const std::string_view data(c.data);
        const std::vector<std::uint8_t> bytes(data.begin(), data.end());
        EXPECT_EQ(node_alias(first_line_upper(bytes)), c.alias) << c.data;
    }
}

// Data from G9XXX identifies nothing and adds no node. G9NOD heard again on port 1 replaces its
// port-1 entry (time 40 instead of 0), but on port 2 it gets a separate entry, so entries are kept
// per port and call.
TEST_F(HeardListsTest, NodeIdentificationsFillTheNodeListNewestFirst) {
    hear(ui_frame("G9NOD", "ID", "Network node (NOD)\r"), 1, kNoon);
    hear(ui_frame("G9TNT-2", "ID", "TheNet (TNT)\r"), 2, kNoon + 10);
    hear(ui_frame("G9PBB", "ID", "PBBS FOO/N\r"), 1, kNoon + 20);
    hear(ui_frame("G9XXX", "ID", "just talking\r"), 1, kNoon + 30);
    hear(ui_frame("G9NOD", "ID", "Network node (NOD)\r"), 1, kNoon + 40);
    hear(ui_frame("G9NOD", "ID", "Network node (NOD)\r"), 2, kNoon + 50);

    std::vector<std::string> seen;
    for (const NodeHeard& node : lists.nodes())
        seen.push_back(std::to_string(node.port) + " " + node.node + ">" + node.alias + " " +
                       std::to_string(node.time - kNoon));
    EXPECT_EQ(seen, (std::vector<std::string>{"2 G9NOD>NOD 50", "1 G9NOD>NOD 40", "1 G9PBB>FOO 20",
                                              "2 G9TNT-2>TNT 10"}));
    EXPECT_TRUE(lists.conversations().empty());  // a frame to ID is no conversation
}

// The reply G2BB>G1AA updates the G1AA/G2BB pair in place, moving it to the front with the reply's
// direction. Twelve more pairs make fourteen, of which ten are kept: G5AL newest, G5AC oldest.
TEST_F(HeardListsTest, ConversationsNewestFirstWithEachPairOnce) {
    hear(ui_frame("G1AA", "G2BB"));
    hear(ui_frame("G3CC", "G4DD"));
    hear(ui_frame("G2BB", "G1AA"));  // the answer is the same conversation
    EXPECT_EQ(pairs(lists.conversations()), (std::vector<std::string>{"G2BB>G1AA", "G3CC>G4DD"}));

    for (int i = 0; i < 12; ++i) hear(ui_frame(("G5A" + std::string(1, 'A' + i)).c_str(), "G6ZZ"));
    const auto now = pairs(lists.conversations());
    ASSERT_EQ(now.size(), HeardLists::kConversations);
    EXPECT_EQ(now.front(), "G5AL>G6ZZ");
    EXPECT_EQ(now.back(), "G5AC>G6ZZ");
}

// Each case uses a fresh list. CQ, BEACON, MAIL, NODES and QST make no conversation, while an SSID
// (ID-1, QST-1, FBB-1) or another word (MAILS) does; plain FBB counts only while MyBBS is empty.
// The source is heard in every case.
TEST_F(HeardListsTest, BroadcastDestinationsAreNoConversation) {
    struct Case {
        const char* destination;
        const char* my_bbs;
        bool entered;
    };
    const Case cases[] = {
        {"CQ", "", false},        {"ID-1", "", true},        {"BEACON", "", false},
        {"MAIL", "", false},      {"NODES", "", false},      {"QST", "", false},
        {"QST-1", "", true},      {"MAILS", "", true},       {"FBB", "", true},
        {"FBB", "GB7XYZ", false}, {"FBB-1", "GB7XYZ", true}, {"G2BB", "GB7XYZ", true},
    };
    for (const Case& c : cases) {
        HeardLists fresh(2);
        fresh.set_settings({"G4AB", c.my_bbs});
        fresh.note_frame(ui_frame("G1AA", c.destination, "hello\r"), 0, kNoon,
                         FrameOrigin::kReceived);
        EXPECT_EQ(fresh.conversations().size(), c.entered ? 1u : 0u)
            << c.destination << " with MyBBS \"" << c.my_bbs << "\"";
        EXPECT_EQ(fresh.stations(-1).size(), 1u) << c.destination;
    }
}

// MyBBS is given in lower case, padded and followed by other words. Of the three FBB frames, only
// the one from GB7XYZ with no SSID reaches the callback, with its data, port and time unchanged,
// and none of them counts as a conversation.
TEST_F(HeardListsTest, HomeMailboxBroadcastsGoToTheCapture) {
    struct Handed {
        std::string source;
        std::string data;
        int port;
        std::time_t time;
    };
    std::vector<Handed> handed;
    lists.on_home_broadcast([&](const FrameRecord& frame, int port, std::time_t time) {
        handed.push_back({ax25::field_to_text(frame.header.source),
                          std::string(frame.data.begin(), frame.data.end()), port, time});
    });
    lists.set_settings({"G4AB", " gb7xyz v gb7dig"});

    hear(ui_frame("GB7XYZ", "FBB", "12345 B 2345 TEST@WW\r"), 2, kNoon + 5);
    hear(ui_frame("GB7ABC", "FBB", "999 B 1 OTHER@WW\r"), 1);
    hear(ui_frame("GB7XYZ-1", "FBB", "777 B 1 SSID@WW\r"), 1);

    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0].source, "GB7XYZ");
    EXPECT_EQ(handed[0].data, "12345 B 2345 TEST@WW\r");
    EXPECT_EQ(handed[0].port, 2);
    EXPECT_EQ(handed[0].time, kNoon + 5);
    EXPECT_TRUE(lists.conversations().empty());
}

// Each of these frames would enter a list, queue mail or reach the callback if received; marked
// kSent, none does.
TEST_F(HeardListsTest, OwnFramesEnterNoList) {
    int broadcasts = 0;
    lists.on_home_broadcast([&](const FrameRecord&, int, std::time_t) { ++broadcasts; });
    lists.set_settings({"G4AB", "GB7XYZ"});
    const FrameRecord own[] = {
        ui_frame("G4AB", "MAIL", "Mail for: G4AB\r"),
        ui_frame("GB7XYZ", "FBB", "12345 B 2345 TEST@WW\r"),
        ui_frame("G4AB", "ID", "Network node (KXNODE)\r"),
        ui_frame("G4AB", "G2BB", "hello\r"),
    };
    for (const FrameRecord& frame : own) lists.note_frame(frame, 1, kNoon, FrameOrigin::kSent);
    EXPECT_TRUE(lists.stations(-1).empty());
    EXPECT_TRUE(lists.stations(1).empty());
    EXPECT_TRUE(lists.nodes().empty());
    EXPECT_TRUE(lists.conversations().empty());
    EXPECT_FALSE(lists.take_mail_event());
    EXPECT_EQ(broadcasts, 0);
}

// The line must begin MAIL FOR:, and the call must stand as a whole word anywhere after it: a
// trailing full stop is allowed, while extra letters, a leading X or an SSID suffix fail. An empty
// call never matches.
TEST(MailCheckTest, SysopMustFollowMailForAsAWholeWord) {
    struct Case {
        const char* line;
        bool announced;
    };
    const Case cases[] = {
        {"MAIL FOR: G4AB", true},        {"MAIL FOR: G8XYZ G4AB M0ABC", true},
        {"MAIL FOR:G4AB.", true},        {"MAIL FOR: G4ABC", false},
        {"MAIL FOR: XG4AB", false},      {"MAIL FOR: G4AB-1", false},
        {"G4AB MAIL FOR: G8XYZ", false}, {"MAIL: G4AB", false},
        {"MAIL FOR: G4ABC G4AB", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(announces_mail_for(c.line, "G4AB"), c.announced) << c.line;
    EXPECT_FALSE(announces_mail_for("MAIL FOR: G4AB", ""));
}

// The setting is trimmed and uppercased, the announcement is matched without regard to case or to
// a space before the colon, and the destination need not be MAIL. GB7XYZ announcing twice before a
// drain yields one event.
TEST_F(HeardListsTest, MailAnnouncementQueuesOneEventPerStation) {
    lists.set_settings({" g4ab ", ""});
    hear(ui_frame("GB7XYZ", "MAIL", "Mail for: g4ab\r"));
    hear(ui_frame("GB7XYZ", "MAIL", "Mail for: G4AB\r"));
    hear(ui_frame("GB7ABC-2", "CQ", "Mail For : G4AB\r"));
    hear(ui_frame("GB7DEF", "MAIL", "Mail for: G8XYZ\rG4AB"));  // only the first line counts
    hear(ui_frame("GB7GHI", "MAIL", "Mail for: G4ABC\r"));
    EXPECT_EQ(all_mail_events(lists), (std::vector<std::string>{"GB7XYZ", "GB7ABC-2"}));

    // Once the script engine has taken it, the next announcement is a new event.
    hear(ui_frame("GB7XYZ", "MAIL", "Mail for: G4AB\r"));
    EXPECT_EQ(all_mail_events(lists), (std::vector<std::string>{"GB7XYZ"}));
}

// Going by the cases, uppercase callsign characters with an SSID of up to two digits pass, while
// empty text, path characters, lower case, dots, spaces, control bytes, a bare SSID and MAIL are
// refused.
TEST(FileCallTest, OnlyPlainCallsignsMayNameAFile) {
    struct Case {
        const char* text;
        bool safe;
    };
    const Case cases[] = {
        {"G4ABC", true},       {"GB7XYZ-15", true}, {"", false},       {"../", false},
        {"..", false},         {"G4/ABC", false},   {"g4abc", false},  {"G4ABC.X", false},
        {"GB7XYZ-150", false}, {"A B", false},      {"\x01G4", false}, {"-5", false},
        {"MAIL", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_file_safe_call(c.text), c.safe) << c.text;
}

// The log goes to tnc.log in the temporary home and is reset afterwards so later tests do not
// write there. A ../ source sends six frames as mail announcer and as MyBBS broadcaster, yet
// yields no event and no broadcast.
TEST_F(HeardListsTest, HostileSourceNamesNoFileAndIsLoggedOnce) {
    test_support::TempDir dir;
    configure_log({dir.home(), true, 0, nullptr});
    int broadcasts = 0;
    lists.on_home_broadcast([&](const FrameRecord&, int, std::time_t) { ++broadcasts; });
    lists.set_settings({"G4AB", "../"});

    for (int i = 0; i < 3; ++i) {
        hear(ui_frame(climbing_call(), call("MAIL"), "Mail for: G4AB\r"));
        hear(ui_frame(climbing_call(), call("FBB"), "12345 B 2345 TEST@WW\r"));
    }
    configure_log(LogSettings{});

    EXPECT_FALSE(lists.take_mail_event());
    EXPECT_EQ(broadcasts, 0);
    const std::string log = dir.read("tnc.log");
    // Counts occurrences of the quoted call; one is expected although six frames carried it.
    std::size_t lines = 0;
    for (std::size_t at = log.find("\"../\""); at != std::string::npos;
         at = log.find("\"../\"", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << log;
    // It was still heard.
    EXPECT_EQ(texts(lists.stations(-1)), (std::vector<std::string>{"../"}));
}

// The second argument is hours taken off UTC: with 13, the 12:35:57 hearing shows as 23:35:57 on
// 01-06-24. Dates are day-month-year, or month/day/year when the last argument is true; each line
// ends in a carriage return.
TEST_F(HeardListsTest, HeardDisplaysShowSummerTimeAndUsaDatesWhenAsked) {
    hear(ui_frame("G1AA-7", "CQ"), 0, kNoon);
    hear(ui_frame("G9NOD", "ID", "Network node (NOD)\r"), 1, kNoon + 5);
    hear(ui_frame("G9TNT-2", "ID", "TheNet (BRUM)\r"), 2, kNoon + 6);
    hear(ui_frame("G1BB", "CQ"), 1, kNoon + 61);

    EXPECT_EQ(lists.stations_heard_text(-1, 0, false),
              "1 G1BB      02-06-24  12:35:57\r"
              "2 G9TNT-2   02-06-24  12:35:02\r"
              "1 G9NOD     02-06-24  12:35:01\r"
              "0 G1AA-7    02-06-24  12:34:56\r");
    EXPECT_EQ(lists.stations_heard_text(0, 1, true), "0 G1AA-7    06/02/24  11:34:56\r");
    EXPECT_EQ(lists.stations_heard_text(1, 13, false),
              "1 G1BB      01-06-24  23:35:57\r"
              "1 G9NOD     01-06-24  23:35:01\r");

    EXPECT_EQ(lists.nodes_heard_text(-1, 13, false),
              "2 G9TNT-2  >BRUM      01-06-24  23:35:02\r"
              "1 G9NOD    >NOD       01-06-24  23:35:01\r");
    EXPECT_EQ(lists.nodes_heard_text(1, 0, true), "1 G9NOD    >NOD       06/02/24  12:35:01\r");
    // Port 0, or a number past the last port, shows every node.
    EXPECT_EQ(lists.nodes_heard_text(0, 0, false), lists.nodes_heard_text(-1, 0, false));
    EXPECT_EQ(lists.nodes_heard_text(3, 0, false), lists.nodes_heard_text(-1, 0, false));
}

// Ten bytes cannot hold the two seven-byte AX.25 addresses, so note_raw_frame returns false and
// nothing is heard; a built raw frame parses and fills the port list and, with a personal
// destination, the conversation list.
TEST_F(HeardListsTest, RawFramesThatDoNotParseAreNotHeard) {
    const std::vector<std::uint8_t> short_frame(10, 0x82);
    EXPECT_FALSE(lists.note_raw_frame(short_frame, 0, kNoon, FrameOrigin::kReceived));
    EXPECT_TRUE(lists.stations(-1).empty());

    const std::string data = "hello\r";
    const ax25::RawFrame raw = ax25::build_raw_frame(
        ui_frame("G1AA", "G2BB").header,
        std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), 1);
    EXPECT_TRUE(lists.note_raw_frame(raw.bytes, 1, kNoon, FrameOrigin::kReceived));
    EXPECT_EQ(texts(lists.stations(1)), (std::vector<std::string>{"G1AA"}));
    EXPECT_EQ(pairs(lists.conversations()), (std::vector<std::string>{"G1AA>G2BB"}));
}

}  // namespace
}  // namespace korvax::monitor
