/*
 * Tests the shared frame of the mail servers, calling its parts directly: splitting request text
 * into lines, checking the four-field command line, finding a return address from the index record
 * and message text, and building a reply entry. The last test passes a reply entry through the
 * message store's own import. It shows that no body line can end the entry early or start a second
 * message.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pms/store_fixture.h"
#include "servers/frame/mail_server.h"

namespace korvax::servers {
namespace {

using Lines = std::vector<std::string>;

// Lines end at CR LF, at a lone LF or at a lone CR, so "\r\r" yields an empty line. Text after
// Ctrl-Z is dropped. A line over 255 characters is cut into 255-character pieces: 300 becomes 255
// and 45. Empty input yields no lines, and a final line end adds no empty line.
TEST(RequestTextTest, LinesEndAtAnyLineEndAndAtCtrlZ) {
    const std::string long_line(300, 'x');
    struct Case {
        std::string bytes;
        Lines lines;
    };
    const Case cases[] = {
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\nb", {"a", "b"}},
        {"a\rb\r\rc", {"a", "b", "", "c"}},
        {"a\r\n\r\nb\n", {"a", "", "b"}},
        {"kept\r\n\x1Agone\r\n", {"kept"}},
        {long_line + "\r\nnext", {std::string(255, 'x'), std::string(45, 'x'), "next"}},
        // A line of exactly the reader's length is not followed by an empty one.
        {std::string(255, 'y') + "\r\nnext", {std::string(255, 'y'), "next"}},
        {"", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(text_lines(c.bytes), c.lines) << c.bytes;
}

// Exactly four fields are accepted: record offset, message path, sysop call and window. Rejected
// forms include a negative offset, an offset of 100 (412 is accepted), window 0 or 70000, a sysop
// holding a blank or a line break, and an empty path.
TEST(CommandLineTest, FourWellFormedFieldsOnly) {
    const auto parsed = parse_command_line({"412", "/st/pms/mail/msg00003.txt", "N0CALL", "17"});
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->record_offset, 412u);
    EXPECT_EQ(parsed->message_path, "/st/pms/mail/msg00003.txt");
    EXPECT_EQ(parsed->sysop, "N0CALL");
    EXPECT_EQ(parsed->window, 17u);
    const std::vector<std::vector<std::string>> malformed = {
        {},
        {"0", "/m.txt", "N0CALL"},
        {"0", "/m.txt", "N0CALL", "1", "extra"},
        {"-206", "/m.txt", "N0CALL", "1"},
        {"100", "/m.txt", "N0CALL", "1"},  // not at a record's start
        {"0", "/m.txt", "N0CALL", "0"},
        {"0", "/m.txt", "N0CALL", "70000"},
        {"0", "/m.txt", "N0CALL", "x1"},
        {"0", "/m.txt", "N0 CALL", "1"},
        {"0", "/m.txt", "N0CALL\r\nSP", "1"},
        {"0", "", "N0CALL", "1"},
    };
    for (const auto& fields : malformed) {
        std::string shown;
        for (const auto& field : fields) shown += "[" + field + "]";
        EXPECT_FALSE(parse_command_line(fields)) << shown;
    }
    // A malformed line can still be reported to its window.
    EXPECT_EQ(reply_window_of({"x", "/m.txt", "N0CALL", "9"}), 9u);
    EXPECT_FALSE(reply_window_of({"0", "/m.txt", "N0CALL"}));
}

// The sender's own @ part wins, then the subject's @ part. After those comes a "From :" line,
// which stops the search before later R: lines, and then the last R: line's @ or @: address. The
// result is upper-cased. When nothing fits, the bare sender comes back with known false. "G4ABC @
// " plus 34 letters is 42 characters, so it is refused.
TEST(ReturnAddressTest, FromRecordTitleAndText) {
    struct Case {
        const char* name;
        const char* from;
        const char* subject;
        Lines text;
        bool known;
        const char* address;
    };
    const Case cases[] = {
        {"sender holds an address",
         "g4abc @ gb7xyz",
         "/LETTRO @ IGNORED",
         {"From : SOMEONE ELSE"},
         true,
         "G4ABC @ GB7XYZ"},
        {"title holds it", "G4ABC", "/lettro @gb7xyz.gbr", {}, true, "G4ABC @GB7XYZ.GBR"},
        {"From line ends the search",
         "G4ABC",
         "/LETTRO",
         {"R:230816/1200 @:N0BBS.#NC", "From : G4ABC @ GB7ABC", "R:230816/1100 @:LATER.#X"},
         true,
         "G4ABC @ GB7ABC"},
        {"last R: line",
         "G4ABC",
         "/LETTRO",
         {"R:230816/1300 12@GB7NEW.GBR KORVAX", "R:230816/1200 34@GB7OLD.GBR X", "help"},
         true,
         "G4ABC @GB7OLD.GBR"},
        {"@: form",
         "N0CALL",
         "/LETTRO",
         {"R:230816/1200 @:N0BBS.#NC.USA.NOAM #:123 [Town]", "1"},
         true,
         "N0CALL @N0BBS.#NC.USA.NOAM"},
        {"nothing to go by", "G4ABC", "/LETTRO", {"hello", "1"}, false, "G4ABC"},
        {"R: line without @", "G4ABC", "/LETTRO", {"R:230816/1200 GB7OLD"}, false, "G4ABC"},
        {"forbidden characters", "G4ABC", "/LETTRO", {"From : G4ABC < X"}, false, "G4ABC"},
        {"line end smuggled in", "G4ABC", "/LETTRO @GB7\rSP X", {}, false, "G4ABC"},
        {"over 40 characters",
         "G4ABC",
         "/LETTRO",
         {"From : G4ABC @ " + std::string(34, 'A')},
         false,
         "G4ABC"},
        {"nothing after @", "G4ABC", "/LETTRO", {"From : G4ABC @ "}, false, "G4ABC"},
    };
    for (const Case& c : cases) {
        pms::IndexRecord record;
        record.number = 7;
        record.from = c.from;
        record.subject = c.subject;
        const ReturnAddress found = find_return_address(record, c.text);
        EXPECT_EQ(found.known, c.known) << c.name;
        EXPECT_EQ(found.address, c.address) << c.name;
    }
}

// The entry is "#", the SP line with "< sysop", the title, the body lines, 79 dashes, a footer
// naming the server, then "/EX", each ended by CR LF; the empty body line gives the blank line.
TEST(ReplyEntryTest, FormAndFooter) {
    EXPECT_EQ(reply_entry("G4ABC @ GB7XYZ", "N0CALL", "AreaDx : Index", {"one", ""}, "AREADX"),
              "#\r\nSP G4ABC @ GB7XYZ < N0CALL\r\nAreaDx : Index\r\none\r\n\r\n" +
                  std::string(79, '-') +
                  "\r\nThis message was brought to you by AREADX V 1.00 16/08/23\r\n/EX\r\n");
}

// What the station makes of a reply: the entry imported by the message store itself.
class ReplyImportTest : public ::testing::Test, public pms::test::StoreTest {
  protected:
    // Routing is off so that the imported message stays readable in the store.
    void SetUp() override {
        config.route = false;
        open();
    }
};

// Marker-like lines come back inside the one message, and "/EX" in either case gets a leading
// blank. The 254-character line ending in "/EX" stays whole. The 600 b's become 254, 254 and 92,
// Ctrl-Z turns into a blank, and no line exceeds 254 characters.
TEST_F(ReplyImportTest, HostileAndLongLinesStayInsideOneMessage) {
    const Lines body = {
        "before",
        "/EX",
        "/ex",
        "#",
        "SP N0CALL < FORGED",
        "forged subject",
        std::string(251, 'a') + "/EX",  // would end the entry where the import cuts it
        std::string(600, 'b'),
        "ctrl\x1Az",
        "after",
    };
    dir.write("pms/mail.in", reply_entry("G4ABC", "N0CALL", "Title", body, "LETTRO"));
    ASSERT_EQ(store->import_mail(), 1u);
    ASSERT_EQ(store->records().size(), 1u);
    EXPECT_EQ(store->records()[0].to, "G4ABC");
    EXPECT_EQ(store->records()[0].subject, "Title");
    const auto lines = store->read_message_lines(store->records()[0].number);
    ASSERT_TRUE(lines);
    std::string joined;
    for (const auto& line : *lines) {
        EXPECT_LE(line.size(), 254u);
        joined += line + "|";
    }
    EXPECT_NE(joined.find("before| /EX| /ex|#|SP N0CALL < FORGED|forged subject|"),
              std::string::npos)
        << joined;
    EXPECT_NE(joined.find(std::string(251, 'a') + "/EX|" + std::string(254, 'b') + "|" +
                          std::string(254, 'b') + "|" + std::string(92, 'b') + "|ctrl z|after|"),
              std::string::npos)
        << joined;
    EXPECT_NE(joined.find("This message was brought to you by LETTRO V 1.00 16/08/23|"),
              std::string::npos);
}

}  // namespace
}  // namespace korvax::servers
