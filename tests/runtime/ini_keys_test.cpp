/*
 * Tests INI keys in a CRLF file. A required key that is absent, or whose value reads as the
 * missing marker, exits with a System Error naming the key, section and file. An optional key
 * gives an empty string instead. write_key replaces a value in place or adds a new section at the
 * end.
 */
#include "runtime/ini_keys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "temp_dir.h"

namespace korvax {
namespace {

using test_support::TempDir;
using ::testing::HasSubstr;

class KeyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_.write("korvax.ini",
                   "[TNC]\r\n"
                   "MyCall=G4ABC-15\r\n"
                   "Marker=Not Found\r\n"
                   "Empty=\r\n");
    }
    std::string ini() const { return dir_.file("korvax.ini"); }
    TempDir dir_;
};

TEST_F(KeyTest, RequiredKeyThatIsPresentIsReturned) {
    // Section and key names match regardless of case; a size of 6 keeps 5 characters because the
    // terminator takes one place, and an empty value counts as present.
    EXPECT_EQ(read_required_key(ini(), "tnc", "mycall"), "G4ABC-15");
    EXPECT_EQ(read_required_key(ini(), "TNC", "MyCall", 6), "G4ABC");
    EXPECT_EQ(read_required_key(ini(), "TNC", "Empty"), "");
}

TEST_F(KeyTest, MissingRequiredKeyIsFatal) {
    struct Case {
        std::string file;
        const char* section;
        const char* key;
        std::size_t size;
    };
    const Case cases[] = {
        {ini(), "TNC", "Marker", 256},  // the value itself reads as the missing marker
        {ini(), "TNC", "Marker", 4},    // even when the buffer could not hold the marker
        {ini(), "TNC", "Absent", 256},
        {ini(), "Port1", "MyCall", 256},
        {dir_.file("absent.ini"), "TNC", "MyCall", 256},
    };
    for (const Case& c : cases) {
        const std::string message = std::string("System Error: '") + c.key +
                                    "' missing in section '" + c.section + "' in '" + c.file +
                                    "'\n";
        EXPECT_EXIT(read_required_key(c.file, c.section, c.key, c.size),
                    ::testing::ExitedWithCode(1), HasSubstr(message));
    }
}

TEST_F(KeyTest, OptionalKeyThatIsAbsentIsEmpty) {
    EXPECT_EQ(read_optional_key(ini(), "TNC", "Absent"), "");
    // A file that does not exist also reads as empty rather than fatal; size 3 keeps "G4".
    EXPECT_EQ(read_optional_key(dir_.file("absent.ini"), "TNC", "MyCall"), "");
    EXPECT_EQ(read_optional_key(ini(), "TNC", "MyCall", 3), "G4");
}

TEST_F(KeyTest, WrittenKeyReadsBackAndOtherKeysStay) {
    ASSERT_TRUE(write_key(ini(), "TNC", "MyCall", "G4XYZ"));
    ASSERT_TRUE(write_key(ini(), "Port1", "Type", "KISS"));
    EXPECT_EQ(dir_.read("korvax.ini"),
              "[TNC]\r\n"
              "MyCall=G4XYZ\r\n"
              "Marker=Not Found\r\n"
              "Empty=\r\n"
              "[Port1]\r\n"
              "Type=KISS\r\n");
    EXPECT_EQ(read_required_key(ini(), "Port1", "Type"), "KISS");
}

}  // namespace
}  // namespace korvax
