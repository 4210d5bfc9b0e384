/*
 * Checks the profile reader and writer at two levels. Table-driven cases call
 * profile_get_from_text and profile_set_in_text on in-memory text, and file cases call profile_get
 * and profile_set on a file inside a TempDir. Each write case with a value reads its result back
 * with the same section and key, so the writer's output must parse to the value just written. The
 * file cases check that setting creates or rewrites the named file and leaves no other entry in
 * the directory. They also check that removing from a missing file creates nothing.
 */
#include "platform/profile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "temp_dir.h"

namespace korvax::platform {
namespace {

using test_support::TempDir;

// One read case: `what` labels a failure, and `size` is the buffer size handed to the reader. The
// result holds at most size minus one characters, since one place is kept for the NUL: size 5 cuts
// "G4ABC-15" to "G4AB", and size 0 gives "".
struct ReadCase {
    const char* what;
    std::string text;
    const char* section;
    const char* key;
    std::size_t size;
    std::string expected;
};

// Every case passes the default "dflt", so an expected "dflt" means the key was not found, while
// an expected "" means a key was found with an empty value.
TEST(ProfileRead, FollowsPrivateProfileRules) {
    const ReadCase cases[] = {
        {"section and key ignore case", "[tnc]\r\nmycall=G4ABC\r\n", "TNC", "MyCall", 256, "G4ABC"},
        {"first key of a name wins", "[S]\nK=1\nk=2\n", "S", "K", 256, "1"},
        {"only the first section of a name is searched", "[S]\nX=1\n[s]\nK=2\n", "S", "K", 256,
         "dflt"},
        {"a key of another section is not seen", "[A]\nK=1\n[B]\nJ=2\n", "B", "K", 256, "dflt"},
        {"a key before any section belongs to none", "K=1\n[S]\nJ=2\n", "S", "K", 256, "dflt"},
        {"blanks around names and values are dropped", " [ TNC ] \n \t Call \t=\t G4ABC \t\n",
         "TNC", "Call", 256, "G4ABC"},
        {"double quotes are unwrapped, blanks inside kept", "[S]\nK=\" a b \"\n", "S", "K", 256,
         " a b "},
        {"single quotes are unwrapped", "[S]\nK='x'\n", "S", "K", 256, "x"},
        {"quotes that do not pair stay", "[S]\nK=\"x'\n", "S", "K", 256, "\"x'"},
        {"a lone quote stays", "[S]\nK=\"\n", "S", "K", 256, "\""},
        {"comment lines are skipped", "[S]\n;K=comment\n \t;K=indented\nK=real\n", "S", "K", 256,
         "real"},
        {"a semicolon inside a value is part of it", "[S]\nK=a ; b\n", "S", "K", 256, "a ; b"},
        {"a value may hold '='", "[S]\nK=a=b\n", "S", "K", 256, "a=b"},
        {"lines without '=' are skipped", "[S]\nK\nK=v\n", "S", "K", 256, "v"},
        {"an empty value is not the default", "[S]\nK=\nJ=1\n", "S", "K", 256, ""},
        {"CR LF is not part of the value", "[S]\r\nK=v\r\n", "S", "K", 256, "v"},
        {"the last line needs no line end", "[S]\r\nK=v", "S", "K", 256, "v"},
        {"Ctrl-Z ends the text", "[S]\r\nA=1\r\n\x1a\r\nK=2\r\n", "S", "K", 256, "dflt"},
        {"an unclosed header does not end the section", "[S]\n[broken\nK=v\n", "S", "K", 256, "v"},
        {"a value is cut to the buffer", "[S]\nK=G4ABC-15\n", "S", "K", 5, "G4AB"},
        {"a buffer of one holds only the NUL", "[S]\nK=v\n", "S", "K", 1, ""},
        {"a buffer of none gives nothing", "[S]\nK=v\n", "S", "K", 0, ""},
        {"the default is cut to the buffer too", "[S]\n", "S", "K", 3, "df"},
        {"missing section", "[T]\nK=1\n", "S", "K", 256, "dflt"},
        {"empty text", "", "S", "K", 256, "dflt"},
    };
    // Each case is labelled with `what`, so one failing rule does not hide the others and the
    // report names it.
    for (const ReadCase& c : cases) {
        EXPECT_EQ(profile_get_from_text(c.text, c.section, c.key, "dflt", c.size), c.expected)
            << c.what;
    }
}

// A nullopt value asks for the key's line to be removed rather than set; `expected` is the whole
// text after the change.
struct WriteCase {
    const char* what;
    std::string text;
    const char* section;
    const char* key;
    std::optional<std::string_view> value;
    std::string expected;
};

TEST(ProfileWrite, ChangesOnlyTheLineConcerned) {
    // The station text mixes a comment before any section, padding around the key, CR LF ends, a
    // blank line and a second section holding the same key, so each case shows which of these
    // bytes the writer leaves alone.
    const std::string station =
        "; station settings\r\n"
        "[TNC]\r\n"
        "  MyCall = OLD  \r\n"
        "; keep this note\r\n"
        "Log=Y\r\n"
        "\r\n"
        "[Other]\r\n"
        "MyCall=X\r\n";
    // A replaced line is written anew as key=value, so "  MyCall = OLD  " becomes "MyCall=NEW"
    // without its padding, while the neighbouring comment and the CR LF end are kept.
    const WriteCase cases[] = {
        {"replacing keeps every other byte", station, "tnc", "MyCall", "NEW",
         "; station settings\r\n[TNC]\r\nMyCall=NEW\r\n; keep this note\r\nLog=Y\r\n\r\n"
         "[Other]\r\nMyCall=X\r\n"},
        {"the key is written as the caller spells it", "[tnc]\nmycall=a\n", "TNC", "MyCall", "b",
         "[tnc]\nMyCall=b\n"},
        {"only the first key of the first section is replaced", "[S]\nK=1\nK=2\n[S]\nK=3\n", "S",
         "K", "9", "[S]\nK=9\nK=2\n[S]\nK=3\n"},
        {"a new key follows the last non-blank line of its section", station, "TNC", "BST", "1",
         "; station settings\r\n[TNC]\r\n  MyCall = OLD  \r\n; keep this note\r\nLog=Y\r\n"
         "BST=1\r\n\r\n[Other]\r\nMyCall=X\r\n"},
        {"a new key in an LF file ends with LF", "[A]\nX=1\n", "A", "Z", "3", "[A]\nX=1\nZ=3\n"},
        {"a new key after an unterminated last line", "[A]\nX=1", "A", "Z", "3", "[A]\nX=1\nZ=3\n"},
        {"a lone CR at the end only gets its LF", "[A]\r\nX=1\r", "A", "Z", "3",
         "[A]\r\nX=1\r\nZ=3\r\n"},
        {"a new key in a section with only its header", "[A]\r\n\r\n[B]\r\n", "A", "Z", "3",
         "[A]\r\nZ=3\r\n\r\n[B]\r\n"},
        {"a new section goes at the end", "[A]\r\nX=1\r\n", "B", "Y", "2",
         "[A]\r\nX=1\r\n[B]\r\nY=2\r\n"},
        {"a new section after an unterminated last line", "[A]\nX=1", "B", "Y", "2",
         "[A]\nX=1\n[B]\nY=2\n"},
        {"an empty text gets CR LF lines", "", "B", "Y", "2", "[B]\r\nY=2\r\n"},
        {"a new section goes before a Ctrl-Z", "[A]\r\nX=1\r\n\x1a junk", "B", "Y", "2",
         "[A]\r\nX=1\r\n[B]\r\nY=2\r\n\x1a junk"},
        {"no value removes the key line", station, "TNC", "mycall", std::nullopt,
         "; station settings\r\n[TNC]\r\n; keep this note\r\nLog=Y\r\n\r\n[Other]\r\n"
         "MyCall=X\r\n"},
        {"removing an absent key changes nothing", station, "TNC", "BST", std::nullopt, station},
        {"removing from an absent section changes nothing", station, "Port1", "Log", std::nullopt,
         station},
    };
    for (const WriteCase& c : cases) {
        std::string result = profile_set_in_text(c.text, c.section, c.key, c.value);
        EXPECT_EQ(result, c.expected) << c.what;
        // Only a set can be read back; a removal is checked by its expected text alone. For
        // "[S]\nK=1\nK=2\n[S]\nK=3\n" the read finds the replaced K=9, because the reader too
        // stops at the first key of the first section.
        if (c.value) {
            EXPECT_EQ(profile_get_from_text(result, c.section, c.key, "dflt", 256), *c.value)
                << c.what;
        }
    }
}

// A file that does not exist reads as empty text, so the default comes back unchanged.
TEST(ProfileFile, MissingFileReadsAsDefault) {
    TempDir dir;
    EXPECT_EQ(profile_get(dir.file("korvax.ini"), "TNC", "Log", "Not Found", 256), "Not Found");
}

// A new file gets CR LF lines, as in the empty-text case. names() holding only korvax.ini shows
// that the write left no temporary file behind.
TEST(ProfileFile, SetCreatesTheFileAndLeavesNoTemporary) {
    TempDir dir;
    ASSERT_TRUE(profile_set(dir.file("korvax.ini"), "TNC", "Log", "N"));
    EXPECT_EQ(dir.read("korvax.ini"), "[TNC]\r\nLog=N\r\n");
    EXPECT_THAT(dir.names(), ::testing::ElementsAre("korvax.ini"));
}

TEST(ProfileFile, SetRewritesAnExistingFileInPlace) {
    TempDir dir;
    dir.write("korvax.ini", "; keep\r\n[TNC]\r\nLog=Y\r\nBST=0\r\n");
    ASSERT_TRUE(profile_set(dir.file("korvax.ini"), "TNC", "Log", "N"));
    EXPECT_EQ(dir.read("korvax.ini"), "; keep\r\n[TNC]\r\nLog=N\r\nBST=0\r\n");
    // Reading back with "log" in lower case relies on keys being matched without regard to case.
    EXPECT_EQ(profile_get(dir.file("korvax.ini"), "TNC", "log", "", 256), "N");
    EXPECT_THAT(dir.names(), ::testing::ElementsAre("korvax.ini"));
}

// Removing from a missing file reports success but writes no file.
TEST(ProfileFile, RemovingFromAMissingFileCreatesNothing) {
    TempDir dir;
    EXPECT_TRUE(profile_set(dir.file("korvax.ini"), "TNC", "Log", std::nullopt));
    EXPECT_TRUE(dir.names().empty());
}

// A directory at the file's path cannot be read as a profile, so profile_set returns false instead
// of treating the path as missing.
TEST(ProfileFile, SetFailsWhenThePathCannotBeRead) {
    TempDir dir;
    std::filesystem::create_directory(dir.file("korvax.ini"));
    EXPECT_FALSE(profile_set(dir.file("korvax.ini"), "TNC", "Log", "N"));
}

}  // namespace
}  // namespace korvax::platform
