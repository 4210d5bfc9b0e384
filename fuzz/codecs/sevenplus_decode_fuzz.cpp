// 7PLUS parts arrive by mail and over the air, cut, mangled or made up: the decoder, its line
// repair and the extraction from captured text must hold whatever the lines say and keep what
// they write inside their directory.
// Input: the text of the part files "x.p01", "x.p02" … separated by form feeds (a single text
// is "x.7pl"); the whole input is also extracted from as a capture.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "codecs/sevenplus.h"
#include "codecs/sevenplus_lines.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace korvax::codecs;

// SEVENPLUS_FUZZ_VERBOSE=1 shows the messages when a single input is run.
class Quiet : public SevenPlusReporter {
  public:
    void message(std::string_view text) override {
        static const bool verbose = std::getenv("SEVENPLUS_FUZZ_VERBOSE") != nullptr;
        if (text.size() > 1024) __builtin_trap();
        if (verbose) std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
    }
};

void write(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary)
        .write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Everything written must sit in the work directory under a name a directory can hold.
void check_outputs(const fs::path& root, const fs::path& work) {
    for (const auto& entry : fs::directory_iterator(root)) {
        if (entry.path().filename() != "work") __builtin_trap();
    }
    for (const auto& entry : fs::recursive_directory_iterator(work)) {
        for (const char c : entry.path().filename().string()) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) __builtin_trap();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const korvax::test_support::TempDir scratch;
    const fs::path work = scratch.path() / "work";
    fs::create_directories(work / "out");

    int parts = 0;
    for (std::size_t start = 0; start <= input.size() && parts < 8;) {
        const std::size_t end = std::min(input.find('\f', start), input.size());
        ++parts;
        write(work / korvax::codecs::sevenplus::part_file_name("x", parts, 2),
              input.substr(start, end - start));
        start = end + 1;
    }
    if (parts == 1) fs::rename(work / "x.p01", work / "x.7pl");

    Quiet quiet;
    decode_7plus(work / "x.p01", work / "out", quiet);
    write(work / "capture.txt", input);
    extract_7plus(work / "capture.txt", "", work / "out", quiet);
    check_outputs(scratch.path(), work);
    return 0;
}
