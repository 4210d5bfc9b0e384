#include "terminal/printer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "temp_dir.h"

namespace korvax::terminal {
namespace {

using korvax::test_support::TempDir;

TEST(PrinterFileTest, AppendsWithCrLfLineEndsAndDropsCrAndEscape) {
    TempDir dir;
    dir.write("printer.txt", "old\r\n");
    PrinterFile printer;
    ASSERT_TRUE(printer.open(dir.file("printer.txt")));
    printer.write("one\r\ntwo\rthree\x1b[1m\n\n");
    // Each line end reaches the file at once: another reader sees it while the file is open.
    EXPECT_EQ(dir.read("printer.txt"), "old\r\none\r\ntwothree[1m\r\n\r\n");
    printer.put('x');
    printer.close();
    EXPECT_EQ(dir.read("printer.txt"), "old\r\none\r\ntwothree[1m\r\n\r\nx");
    printer.write("lost\n");  // closed: nothing happens
    EXPECT_EQ(dir.read("printer.txt"), "old\r\none\r\ntwothree[1m\r\n\r\nx");
}

TEST(PrinterFileTest, RefusesAnythingButARegularFileWithoutBlocking) {
    TempDir dir;
    ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0600), 0);
    PrinterFile printer;
    EXPECT_FALSE(printer.open(dir.file("pipe")));
    EXPECT_FALSE(printer.open(dir.home()));
    EXPECT_FALSE(printer.open(dir.file("missing/printer.txt")));
    EXPECT_FALSE(printer.is_open());
}

}  // namespace
}  // namespace korvax::terminal
