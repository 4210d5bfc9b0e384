/*
 * Tests reading and atomic replacement of files inside a temporary directory. A read must keep
 * every byte, and a read of a missing file must fail with ENOENT and empty its output. A
 * replacement must keep the file's permissions, and it must leave no temporary file whether it
 * succeeds or fails.
 */
#include "platform/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <cerrno>
#include <filesystem>
#include <string>

#include "temp_dir.h"

namespace korvax::platform {
namespace {

using test_support::TempDir;
using ::testing::ElementsAre;

TEST(Files, ReadWholeFileKeepsEveryByte) {
    TempDir dir;
    // The explicit length of 11 keeps the embedded NUL and the bytes after it; without it the
    // string would stop after "a\r\n".
    const std::string contents("a\r\n\0b\x1a tail", 11);
    dir.write("data", contents);
    std::string read;
    ASSERT_TRUE(read_whole_file(dir.file("data"), read));
    EXPECT_EQ(read, contents);
}

TEST(Files, ReadOfAMissingFileSaysSo) {
    TempDir dir;
    // It starts non-empty so the test shows that a failed read clears it.
    std::string read = "stale";
    EXPECT_FALSE(read_whole_file(dir.file("absent"), read));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(read, "");
}

TEST(Files, ReplaceKeepsPermissionsAndLeavesNoTemporary) {
    TempDir dir;
    dir.write("korvax.ini", "old contents that are longer");
    ASSERT_EQ(::chmod(dir.file("korvax.ini").c_str(), 0640), 0);

    ASSERT_TRUE(replace_file_atomically(dir.file("korvax.ini"), "new"));

    EXPECT_EQ(dir.read("korvax.ini"), "new");
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("korvax.ini").c_str(), &st), 0);
    // The mask keeps only the permission bits and drops the file-type bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_THAT(dir.names(), ElementsAre("korvax.ini"));
}

TEST(Files, FailedReplaceRemovesItsTemporary) {
    TempDir dir;
    // A file cannot be renamed over a directory, so the last step fails.
    std::filesystem::create_directory(dir.file("korvax.ini"));
    EXPECT_FALSE(replace_file_atomically(dir.file("korvax.ini"), "new"));
    EXPECT_THAT(dir.names(), ElementsAre("korvax.ini"));
}

TEST(Files, ReplaceInAMissingDirectoryFails) {
    TempDir dir;
    EXPECT_FALSE(replace_file_atomically(dir.file("absent/korvax.ini"), "new"));
}

}  // namespace
}  // namespace korvax::platform
