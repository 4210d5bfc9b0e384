// korvax-codec as a user runs it: in a directory of their files, reading its output and exit
// code.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <random>
#include <string>

#include "temp_dir.h"

namespace korvax::tools {
namespace {

using test_support::TempDir;

struct CliRun {
    int exit_code;
    std::string output;
};

// Builds one shell command that changes into the temporary directory and runs the program with its
// output and errors merged. The directory and program path are single-quoted, but `arguments` is
// pasted in as it stands, so a caller can chain a second command with `&&`. Output is read in
// 4096-byte chunks until `fread` returns 0. The exit code comes from `pclose`.
CliRun run_in(const TempDir& dir, const std::string& arguments) {
    const std::string command =
        "cd '" + dir.home() + "' && '" KORVAX_CODEC_PROGRAM "' " + arguments + " 2>&1";
    // Keeps -1 as the exit code when `popen` fails, so a test that expects 0 still fails and shows
    // the empty output.
    CliRun run{-1, {}};
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        std::array<char, 4096> buffer{};
        std::size_t n;
        while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
            run.output.append(buffer.data(), n);
        const int status = ::pclose(pipe);
        // A program ended by a signal gets -1, which no real exit status (0 to 255) can match.
        run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return run;
}

// The fixed seed 42 makes every call with the same size return the same bytes, so separate tests
// get identical file contents. Each byte is the low 8 bits of one 32-bit draw.
std::string random_bytes(std::size_t size) {
    std::mt19937 random(42);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
    return bytes;
}

TEST(CodecCliTest, RoundTripsThroughEveryCoder) {
    TempDir dir;
    const std::string original = random_bytes(9000);
    dir.write("file.bin", original);

    // 9000 bytes with `--section 4000` must yield three parts, and only the first and last are
    // checked by name.
    CliRun r = run_in(dir, "7plus encode file.bin --section 4000");
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(dir.exists("file.p01") && dir.exists("file.p03")) << r.output;
    // Emptying the file means the check at the end of this block can only pass if the decoder
    // rewrote it from the parts.
    dir.write("file.bin", "");  // the decoder must write it anew
    r = run_in(dir, "7plus decode file.p01");
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("Decoding successful!"), std::string::npos) << r.output;
    EXPECT_EQ(dir.read("file.bin"), original);

    r = run_in(dir, "uu encode file.bin sent --section 4000");
    ASSERT_EQ(r.exit_code, 0) << r.output;
    dir.write("file.bin", "");
    r = run_in(dir, "uu decode sent.u01");
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(dir.read("file.bin"), original);

    // Both commands run in one shell joined by `&&`, so the exit code is that of the decompress
    // step, or of the compress step if it failed.
    r = run_in(dir, "lzhuf compress file.bin file.lzh && '" KORVAX_CODEC_PROGRAM
                    "' lzhuf decompress file.lzh back.bin");
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(dir.read("back.bin"), original);
}

TEST(CodecCliTest, FailedDecodeNamesThePartOfEachLostLineAndClaimsNoFile) {
    TempDir dir;
    dir.write("file.bin", random_bytes(9000));
    ASSERT_EQ(run_in(dir, "7plus encode file.bin --section 4000").exit_code, 0);
    std::string part = dir.read("file.p02");
    // Drops the second code line (line 001) of the second part.
    const std::size_t first_line = part.find('\n', part.find(" go_7+.")) + 1;
    const std::size_t second_line = part.find('\n', first_line) + 1;
    part.erase(second_line, part.find('\n', second_line) + 1 - second_line);
    dir.write("file.p02", part);
    // Deleting the output first makes the final `exists` check reflect only what the failed decode
    // did.
    std::remove(dir.file("file.bin").c_str());

    const CliRun r = run_in(dir, "7plus decode file.p01");
    EXPECT_EQ(r.exit_code, 11) << r.output;
    EXPECT_NE(r.output.find("Line 001 missing/corrupted in 'file.p02'."), std::string::npos)
        << r.output;
    // 9000 - 8938 = 62 bytes are reported as not decoded after the loss of that one line.
    EXPECT_NE(r.output.find("'file.bin' not written: 8938 of 9000 bytes decoded"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find(" bytes\n"), std::string::npos) << r.output;
    EXPECT_FALSE(dir.exists("file.bin"));
}

TEST(CodecCliTest, AnswersAndExitCodes) {
    TempDir dir;
    struct Case {
        const char* arguments;
        int exit_code;
        const char* output;
    };
    // The command line refuses lower-case "io91wm" with exit 1, while the calculator box below
    // upper-cases typed letters. A null `output` means only the exit code is checked.
    const Case cases[] = {
        {"md2 --string abc", 0, "da853b0d3f88d99b30283a69e6ded6bb\n"},
        {"locator JJ00AA JJ00AA", 0, "    0.00 km\n    0.00 ml\n 90.00 deg\n"},
        {"locator IO91WM", 0, "Longitude   0 deg 10 min West\nLatitude   51 deg 30 min North\n"},
        {"locator io91wm", 1, nullptr},
        {"7plus decode missing.p01", 2, nullptr},
        {"uu decode missing.u01", 2, "Cannot Find missing.u01\n"},
        {"uu encode missing.bin out", 2, nullptr},
        {"7plus", 2, nullptr},
        {"frobnicate x", 2, nullptr},
    };
    for (const Case& c : cases) {
        const CliRun r = run_in(dir, c.arguments);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.arguments << "\n" << r.output;
        if (c.output != nullptr) {
            EXPECT_EQ(r.output, c.output) << c.arguments;
        }
    }
    const CliRun help = run_in(dir, "--help");
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.output.find("at most 31,744 bytes"), std::string::npos) << help.output;
    const CliRun version = run_in(dir, "--version");
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.output, "korvax-codec V 2.00\n");
}

}  // namespace
}  // namespace korvax::tools
