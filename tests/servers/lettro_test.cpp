// lettro run as a process on a station directory, as the station runs it.
#include <gtest/gtest.h>

#include <string>

#include "server_station.h"

namespace korvax::servers::test {
namespace {

// Path of the lettro program under test, fixed at build time by KORVAX_LETTRO_PROGRAM.
const std::string kLettro = KORVAX_LETTRO_PROGRAM;

// A ServerStation named "LETTRO", so replies() expects each reply to end with the LETTRO footer.
class LettroStation : public ServerStation {
  public:
    LettroStation() : ServerStation("LETTRO") {}
    // A stored message; its number.
    std::uint32_t stored(const std::string& to, const std::string& from, const std::string& subject,
                         const Lines& body, std::uint32_t flags = 0) {
        pms::NewMessage message;
        message.to = to;
        message.from = from;
        message.subject = subject;
        message.flags = flags;
        // Stored under forwarding body rules rather than the UserSend rules that request() uses by
        // default, and without the new-message hook, so the message only lands in the store.
        message.rules = pms::BodyRules::Forwarding;
        message.run_new_message_hook = false;
        const auto created = store->create_message(message, pms::test::lines_of(body));
        // A failed create is recorded as a test failure here, and the test goes on.
        EXPECT_TRUE(created);
        return created->number;
    }
};

// Lettro sends a stored message back with its leading "R:" routing lines removed; a later line
// that starts with "R:" but is not a routing line stays in the body.
TEST(LettroTest, MessageByNumberWithoutItsRoutingLines) {
    LettroStation station;
    station.stored("ALL", "G4ABC", "Club meeting",
                   {"R:230816/1200 @:GB7ABC.#45.GBR", "R:230816/1100 @:GB7DEF", "Thursday 8 pm",
                    "R: not a routing line here"});
    // The sender M0XYZ has no @BBS of its own, so the reply's address takes GB7XYZ from the
    // subject's "@GB7XYZ" and comes from the sysop N0CALL. The request asks for message 1, a
    // missing message 77 and a lower-case "summary".
    station.request("M0XYZ", "/LETTRO @GB7XYZ", {"1", "77", "summary"});
    const Outcome outcome = station.run(kLettro);
    EXPECT_EQ(outcome.exit_code, 0);
    // On success the program posts 0 to the reply window, the same as its exit code.
    EXPECT_EQ(outcome.posted, 0u);
    const auto replies = station.replies();
    // Only two replies: message 1 and the summary. The missing message 77 gets a summary line but
    // no reply of its own.
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].command, "SP M0XYZ @GB7XYZ < N0CALL");
    EXPECT_EQ(replies[0].title, "Club meeting");
    EXPECT_EQ(replies[0].body, (Lines{"Thursday 8 pm", "R: not a routing line here"}));
    EXPECT_EQ(replies[1].title, "LETTRO Summary");
    // The message number is right-aligned in five columns, so "Msg" and 1 have five spaces between
    // them. The command column is ten wide, so "SUMMARY" is followed by three spaces.
    EXPECT_EQ(replies[1].body, (Lines{"Msg     1 - Sent Ok", "Msg    77 - Not Found",
                                      "SUMMARY   - Sent LETTRO Action Summary"}));
}

// A private message is sent only to a requester whose call is exactly its addressee's or its
// sender's: N0CALLX and N0CAL match neither. A killed message is refused to all five requesters,
// including its addressee and sender.
TEST(LettroTest, PrivateMessagesOnlyToTheirAddresseeAndSender) {
    struct Case {
        const char* requester;
        bool sent;
    };
    const Case cases[] = {
        {"N0CALL @ GB7XYZ", true}, {"G4ABC @ GB7XYZ", true},  {"N0CALLX @ GB7XYZ", false},
        {"N0CAL @ GB7XYZ", false}, {"M0XYZ @ GB7XYZ", false},
    };
    for (const Case& c : cases) {
        LettroStation station;
        // Message 1 is private to N0CALL at GB7ABC and comes from G4ABC.
        station.stored("N0CALL @ GB7ABC", "G4ABC", "Private", {"secret"}, pms::kFlagPrivate);
        const std::uint32_t killed = station.stored("ALL", "G4ABC", "Gone", {"old"});
        // Message 2 is killed before the request arrives.
        ASSERT_TRUE(station.store->kill(killed, "N0CALL"));
        station.request(c.requester, "/LETTRO", {"1", "2", "SUMMARY"});
        EXPECT_EQ(station.run(kLettro).posted, 0u);
        const auto replies = station.replies();
        // Requesters who may read message 1 get it and then the summary. The others get the
        // summary alone.
        ASSERT_EQ(replies.size(), c.sent ? 2u : 1u) << c.requester;
        if (c.sent) {
            EXPECT_EQ(replies[0].body, (Lines{"secret"})) << c.requester;
        }
        EXPECT_EQ(
            replies.back().body,
            (Lines{c.sent ? "Msg     1 - Sent Ok" : "Msg     1 - Not Authorised To Read",
                   "Msg     2 - Not Authorised To Read", "SUMMARY   - Sent LETTRO Action Summary"}))
            << c.requester;
    }
}

// A message file in pms/mail that has no index record is answered as Not Found. Lettro still sends
// a reply titled with the zero-padded number and an empty body, and never sends the file's text.
TEST(LettroTest, FileWithoutIndexRecordIsNotFound) {
    LettroStation station;
    station.dir.write("pms/mail/msg00042.txt", "left over private text\r\n\x1A");
    // The words after the number ("please") do not stop 42 from being read as the message number.
    station.request("M0XYZ @ GB7XYZ", "/LETTRO", {"42 please", "SUMMARY"});
    EXPECT_EQ(station.run(kLettro).posted, 0u);
    const auto replies = station.replies();
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].title, "Msg 00042 Not Found !");
    EXPECT_EQ(replies[0].body, Lines{});
    EXPECT_EQ(replies[1].body.front(), "Msg    42 - Not Found");
}

// Listings show the newest message first and leave out the killed message 4. Private messages
// appear only to their addressee or sender, and a private message to ALL appears in the plain
// listing. In these rows the size equals the body's characters without line ends: "Thursday" gives
// 8, and "LIST" plus "SUMMARY" gives 11. Titles are cut to 29 characters.
TEST(LettroTest, ListingsWithTheirFilters) {
    const std::string header = " Msg# STA  Size    To    @ BBS    From  Date/Time Title";
    auto row = [](unsigned number, const char* flags, unsigned size, const char* to,
                  const char* bbs, const char* from, const char* title) {
        // The fixture's messages all show the same date and time, "0712/1405", so each row differs
        // only in the other fields.
        return pms::format("%5u %s %5u %7s %7s %7s %9s %s", number, flags, size, to, bbs, from,
                           "0712/1405", title);
    };
    const std::string one = row(1, "   ", 8, "ALL", "", "G4ABC", "Club meeting");
    // The BBS column shows only GB7N1, the part of "GB7N1.#NE.USA" before its first dot.
    const std::string two = row(2, "  P", 6, "N1ABC", "GB7N1", "G4ABC", "Private to N1ABC");
    const std::string three =
        row(3, "   ", 5, "G8DEF", "N1BBS", "M0XYZ", "A very long title that is cut");
    const std::string five = row(5, "  P", 3, "ALL", "", "G4ABC", "Private to all");
    // Row for the request itself, message 6. It is private to the sysop N0CALL, and its size
    // depends on the request's own lines.
    auto own = [&row](const char* from, unsigned size) {
        return row(6, "  P", size, "N0CALL", "", from, "/LETTRO");
    };
    struct Case {
        const char* requester;
        const char* line;
        const char* title;
        Lines body;
    };
    const Case cases[] = {
        // The request itself, private to the sysop, is listed to its sender.
        {"M0XYZ @ GB7XYZ", "LIST", "LETTRO LIST", {header, own("M0XYZ", 11), five, three, one}},
        {"N1ABC @ GB7XYZ",
         "list",
         "LETTRO LIST",
         {header, own("N1ABC", 11), five, three, two, one}},
        {"N1ABC @ GB7XYZ", "LIST > N1", "LETTRO LIST > N1", {header, three, two}},
        {"M0XYZ @ GB7XYZ", "LIST > N1", "LETTRO LIST > N1", {header, three}},
        {"M0XYZ @ GB7XYZ", "LIST <G4", "LETTRO LIST <G4", {header, one}},
        {"M0XYZ @ GB7XYZ", "LIST < NOBODY", "LETTRO LIST < NOBODY", {"Nothing found in search"}},
        {"M0XYZ @ GB7XYZ",
         "LIST <",
         "LETTRO LIST <",
         {"You forgot to tell me who to list messages from !!"}},
        {"M0XYZ @ GB7XYZ",
         "LIST >",
         "LETTRO LIST >",
         {"You forgot to tell me who to list messages to !!"}},
    };
    for (const Case& c : cases) {
        LettroStation station;
        station.stored("ALL", "G4ABC", "Club meeting", {"Thursday"});
        station.stored("N1ABC @ GB7N1.#NE.USA", "G4ABC", "Private to N1ABC", {"secret"},
                       pms::kFlagPrivate);
        station.stored("G8DEF @ N1BBS", "M0XYZ", "A very long title that is cut at 29", {"hello"});
        const std::uint32_t killed = station.stored("ALL", "G4ABC", "Killed", {"gone"});
        ASSERT_TRUE(station.store->kill(killed, "N0CALL"));
        station.stored("ALL", "G4ABC", "Private to all", {"odd"}, pms::kFlagPrivate);
        station.request(c.requester, "/LETTRO", {c.line, "SUMMARY"});
        EXPECT_EQ(station.run(kLettro).posted, 0u);
        const auto replies = station.replies();
        ASSERT_EQ(replies.size(), 2u) << c.line;
        EXPECT_EQ(replies[0].title, c.title);
        EXPECT_EQ(replies[0].body, c.body) << c.requester << " " << c.line;
        // The summary line repeats the request after its first four characters: "LIST > N1" gives
        // "LIST      - Sent Message Listing > N1", and "list" adds nothing.
        EXPECT_EQ(replies[1].body.front(),
                  "LIST      - Sent Message Listing" + std::string(c.line).substr(4))
            << c.line;
    }
}

// A stored body that holds "/EX" or "/ex" lines must not end the reply inside mail.in early.
// Lettro puts a space before each of these lines, so importing mail.in yields exactly one message
// and no forged "SP N0CALL < FORGED" message.
TEST(LettroTest, StoredEndMarkerCannotForgeMessages) {
    LettroStation station;
    station.stored("ALL", "G4ABC", "Trap",
                   {"first", "/EX", "#", "SP N0CALL < FORGED", "Forged", "/ex", "last"});
    station.request("M0XYZ @ GB7XYZ", "/LETTRO", {"1"});
    EXPECT_EQ(station.run(kLettro).posted, 0u);
    // Record count before import, so the import can be shown to add exactly one record.
    const std::size_t before = station.store->records().size();
    ASSERT_EQ(station.store->import_mail(), 1u);
    ASSERT_EQ(station.store->records().size(), before + 1);
    const pms::IndexRecord& reply = station.store->records().back();
    EXPECT_EQ(reply.to, "M0XYZ @ GB7XYZ");
    EXPECT_EQ(reply.from, "N0CALL");
    EXPECT_EQ(reply.subject, "Trap");
    const auto lines = station.store->read_message_lines(reply.number);
    ASSERT_TRUE(lines);
    // Only the first seven lines are compared, because the footer follows them.
    EXPECT_EQ(Lines(lines->begin(), lines->begin() + 7),
              (Lines{"first", " /EX", "#", "SP N0CALL < FORGED", "Forged", " /ex", "last"}));
}

}  // namespace
}  // namespace korvax::servers::test
