/*
 * Tests TextFileReader, which hands back text one byte at a time through next(). It turns CR LF, a
 * lone LF and a lone CR each into one CR, and stops at the first Ctrl-Z byte. Every case is read
 * from a file through open() and from the same bytes through open_text(), and both must give the
 * same text. remaining() counts the source bytes left, and open() takes only regular files.
 */
#include "terminal/text_file_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "temp_dir.h"

namespace korvax::terminal {
namespace {

using test_support::TempDir;

// Collects bytes until next() gives a negative value, which ends the text; the cast back to char
// keeps bytes such as 0xFF as they were read.
std::string read_all(TextFileReader& reader) {
    std::string out;
    for (int c = reader.next(); c >= 0; c = reader.next()) out += static_cast<char>(c);
    return out;
}

TEST(TextFileReaderTest, LineEndsBecomeOneCarriageReturnAndCtrlZEndsTheText) {
    struct Case {
        const char* what;
        std::string contents;
        std::string text;
    };
    const Case cases[] = {
        {"CR LF and Ctrl-Z", "a\r\nb\r\n\x1ajunk", "a\rb\r"},
        {"LF alone", "a\nb\n", "a\rb\r"},
        {"CR alone", "a\rb\r", "a\rb\r"},
        {"blank lines of each kind", "\r\n\n\r\r\n", "\r\r\r\r"},
        {"LF CR is two ends", "a\n\rb", "a\r\rb"},
        {"no line end at the end", "abc", "abc"},
        {"Ctrl-Z first", "\x1a\r\nx", ""},
        {"other bytes as they are", std::string("\t\x00\xff", 3), std::string("\t\x00\xff", 3)},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dir.write("upload.txt", c.contents);
        TextFileReader file;
        ASSERT_TRUE(file.open(dir.file("upload.txt")));
        EXPECT_EQ(read_all(file), c.text);
        // Reaching the end closes a file reader by itself, and every later next() gives -1 rather
        // than failing.
        EXPECT_FALSE(file.is_open());
        EXPECT_EQ(file.next(), -1);

        TextFileReader clipboard;
        ASSERT_TRUE(clipboard.open_text(c.contents));
        EXPECT_EQ(read_all(clipboard), c.text);
    }
}

// A CR LF split by the read buffer's edge is still one line end.
TEST(TextFileReaderTest, StreamsAFileLargerThanItsBuffer) {
    std::string contents;
    std::string expected;
    for (int i = 0; i < 5000; ++i) {
        contents += "line " + std::to_string(i) + "\r\n";
        expected += "line " + std::to_string(i) + "\r";
    }
    TempDir dir;
    dir.write("big.txt", contents);
    TextFileReader file;
    ASSERT_TRUE(file.open(dir.file("big.txt")));
    // remaining() starts at the full file size, before any CR LF is folded, so each line counts
    // both of its end bytes.
    EXPECT_EQ(file.remaining(), static_cast<long>(contents.size()));
    EXPECT_EQ(read_all(file), expected);
    EXPECT_EQ(file.remaining(), 0);
}

TEST(TextFileReaderTest, RemainingCountsTheSourceBytesNotYetRead) {
    TextFileReader text;
    ASSERT_TRUE(text.open_text("ab\r\ncd"));
    EXPECT_EQ(text.remaining(), 6);
    EXPECT_EQ(text.next(), 'a');
    EXPECT_EQ(text.remaining(), 5);
    text.next();
    EXPECT_EQ(text.next(), '\r');
    EXPECT_EQ(text.next(), 'c');  // the LF went with the CR
    // 'a', 'b', the CR LF pair and 'c' have used five of the six source bytes, which leaves 1 for
    // 'd'.
    EXPECT_EQ(text.remaining(), 1);
    text.close();
    EXPECT_FALSE(text.is_open());
    EXPECT_EQ(text.remaining(), 0);
    EXPECT_EQ(text.next(), -1);
}

TEST(TextFileReaderTest, OnlyRegularFilesOpen) {
    TempDir dir;
    TextFileReader reader;
    EXPECT_FALSE(reader.open(dir.file("missing.txt")));
    // A directory is refused as well as a missing path.
    EXPECT_FALSE(reader.open(dir.home()));
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    EXPECT_FALSE(reader.open(dir.file("fifo")));  // and does not wait for a writer
    EXPECT_FALSE(reader.is_open());

    // Opening another closes what was open.
    dir.write("one.txt", "1");
    dir.write("two.txt", "2");
    ASSERT_TRUE(reader.open(dir.file("one.txt")));
    ASSERT_TRUE(reader.open(dir.file("two.txt")));
    EXPECT_EQ(read_all(reader), "2");
}

}  // namespace
}  // namespace korvax::terminal
