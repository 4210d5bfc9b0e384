// Correction files and error reports travel by mail like the parts: their readers must hold
// whatever arrives, and the parts they rewrite must stay decodable text.
// Input: the first byte picks what the rest is, with the CRC protection filled in by the
// harness for modes 1-3 so that the readers behind the check are reached:
//   0  a whole correction file "x.cor", applied to damaged parts of a fixed original;
//   1  the lines of a correction file from "7PLUS correction:" to " P00:";
//   2  the lines of an error report from "7PLUS error report:" to "00": a correction file is
//      made from it with the original, then applied;
//   3  two such reports separated by a form feed, joined.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/sevenplus.h"
#include "codecs/sevenplus_lines.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace korvax::codecs;
namespace sp = korvax::codecs::sevenplus;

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

struct Setup {
    std::string original;
    std::vector<SevenPlusPart> parts;  // with lines taken out of the first two
};

// 700 bytes in three parts of five lines (the last of two).
const Setup& setup() {
    static const Setup s = [] {
        Setup built;
        built.original.resize(700);
        for (std::size_t i = 0; i < built.original.size(); ++i) {
            built.original[i] = static_cast<char>(i * 7 + 3);
        }
        Quiet quiet;
        SevenPlusEncodeOptions options;
        options.section_size = 310;
        options.part_base = "x";
        built.parts =
            encode_7plus_parts({reinterpret_cast<const std::uint8_t*>(built.original.data()),
                                built.original.size()},
                               "fuzz.bin", options, quiet)
                .parts;
        auto drop_line = [](std::string& text, int line) {
            std::size_t at = 0;
            for (int i = 0; i <= line; ++i) at = text.find("\r\n", at) + 2;
            text.erase(at, text.find("\r\n", at) + 2 - at);
        };
        drop_line(built.parts[0].text, 4);
        drop_line(built.parts[0].text, 2);
        drop_line(built.parts[1].text, 1);
        return built;
    }();
    return s;
}

bool same_file(const fs::path& a, const fs::path& b) {
    auto read = [](const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    return fs::exists(a) && read(a) == read(b);
}

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::string line;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' || text[i] == '\r') {
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            lines.push_back(line);
            line.clear();
        } else {
            line.push_back(text[i]);
        }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

// The text as a protected file: " go_text. NAME", the lines with a CRC line after the end line.
std::string protect(std::string_view name, std::string_view body, std::string_view start,
                    std::string_view end) {
    auto lines = split_lines(body);
    std::size_t first = 0;
    while (first < lines.size() && !lines[first].starts_with(start)) ++first;
    std::uint16_t crc = 0;
    for (std::size_t i = first; i < lines.size(); ++i) {
        crc = sp::crc_of(lines[i], crc);
        if (lines[i] == end) {
            char text[16];
            std::snprintf(text, sizeof text, "CRC %04X", crc);
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(i) + 1, text);
            break;
        }
    }
    std::string out = " go_text. " + std::string(name) + "\r\n";
    for (const auto& line : lines) out += line + "\r\n";
    return out + " stop_text.\r\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const Setup& s = setup();
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const korvax::test_support::TempDir scratch;
    const fs::path& dir = scratch.path();
    fs::create_directory(dir / "out");
    write(dir / "fuzz.bin", s.original);
    for (const auto& part : s.parts) write(dir / part.file_name, part.text);

    Quiet quiet;
    switch (data[0] & 3) {
        case 0:
            write(dir / "x.cor", input);
            apply_7plus_correction(dir / "x.cor", quiet);
            break;
        case 1:
            write(dir / "x.cor", protect("X.COR", input, "7PLUS corr", " P00:"));
            apply_7plus_correction(dir / "x.cor", quiet);
            break;
        case 2:
            write(dir / "x.err", protect("X.ERR", input, "7PLUS error", "00"));
            if (make_7plus_correction_file(dir / "fuzz.bin", dir / "x.err", dir, quiet) ==
                    SevenPlusStatus::kOk &&
                apply_7plus_correction(dir / "x.cor", quiet) == SevenPlusStatus::kOk) {
                // Nothing is missing any more, so the parts decode. A report with the parts'
                // own lines per part had every line taken from the right place in the original,
                // so then they decode to it; with another count the lines came from elsewhere
                // and only their numbers fit.
                if (decode_7plus(dir / "x.p01", dir / "out", quiet) != SevenPlusStatus::kOk) {
                    __builtin_trap();
                }
                const auto lines = split_lines(input);
                const std::string_view truth = "7PLUS error report: FUZZ.BIN 005";
                const bool true_report =
                    !lines.empty() && lines[0].starts_with(truth) &&
                    (lines[0].size() == truth.size() || lines[0][truth.size()] == ' ' ||
                     lines[0][truth.size()] == '\t');
                if (true_report && !same_file(dir / "out" / "fuzz.bin", dir / "fuzz.bin")) {
                    __builtin_trap();
                }
            }
            break;
        default: {
            const std::size_t split = std::min(input.find('\f'), input.size());
            write(dir / "a.err", protect("A.ERR", input.substr(0, split), "7PLUS error", "00"));
            write(dir / "b.err", protect("B.ERR", input.substr(std::min(split + 1, input.size())),
                                         "7PLUS error", "00"));
            join_7plus_error_reports(dir / "a.err", dir / "b.err", quiet);
            break;
        }
    }
    // Whatever was applied, the parts are still a set the decoder can read through.
    decode_7plus(dir / "x.p01", dir / "out", quiet);
    return 0;
}
