// src/codecs: the file coders (7PLUS, UU, LZHUF) and their CRC, free of screen and station
// code, so the companion programs and the command-line tool link them alone.
//
// The 7PLUS coder: binary files to numbered parts of printable 8-bit text lines and back, with
// repair of damaged lines, error reports, correction files and extraction from captured text.
// The terminal's 7PLUS menu, PULDOC and the command-line tool all call these; none of them
// draws anything here, so progress and results go through a SevenPlusReporter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvax::codecs {

// The coder's return codes; the number is what callers pass on.
enum class SevenPlusStatus : int {
    kOk = 0,
    kWriteError = 1,
    kNotFound = 2,  // also an empty source file
    kNoStartLine = 3,
    kPartMissing = 4,
    kHeaderCorrupted = 5,
    kInvalidReport = 7,
    kTooManyParts = 8,
    kBit8Stripped = 9,
    kDecodeFailed = 11,
    kNoReportNamed = 12,
    kReportsDiffer = 13,
    kSizeDiffers = 15,
    kLinesStillMissing = 16,
};

class SevenPlusReporter {
  public:
    virtual ~SevenPlusReporter() = default;
    // One line for the caller's "Please Wait" window.
    virtual void message(std::string_view text) = 0;
    // Once per code line encoded: the station yields to its other tasks here.
    virtual void code_line_done() {}
};

// Keeps the messages, for callers that show them afterwards.
class SevenPlusMessages : public SevenPlusReporter {
  public:
    void message(std::string_view text) override { lines.emplace_back(text); }
    std::vector<std::string> lines;
};

struct SevenPlusEncodeOptions {
    // File bytes per part, used rounded down to a multiple of 62 and at most 31,744 (a part
    // holds 512 lines); 0, less than 62 or more than the file means one part, if it fits.
    std::size_t section_size = 0;
    // A line written after each stop line, when not empty.
    std::string end_string;
    // The base of the part names; empty means the one made from the source's name.
    std::string part_base;
};

struct SevenPlusPart {
    std::string file_name;  // "name.p01" … or "name.7pl"
    std::string text;       // header, code lines, stop line (and end string), CR LF ended
};

struct SevenPlusEncoding {
    SevenPlusStatus status = SevenPlusStatus::kOk;
    std::vector<SevenPlusPart> parts;
};

// Encodes the bytes of the file source_name names into parts held in memory.
SevenPlusEncoding encode_7plus_parts(std::span<const std::uint8_t> data,
                                     std::string_view source_name,
                                     const SevenPlusEncodeOptions& options,
                                     SevenPlusReporter& reporter);

// Encodes a file into part files in out_dir.
SevenPlusStatus encode_7plus(const std::filesystem::path& source,
                             const std::filesystem::path& out_dir,
                             const SevenPlusEncodeOptions& options, SevenPlusReporter& reporter);

// Decodes the parts that belong with path ("x.p01", "x.7pl", or any name of the set) into
// out_dir, writing an error report there when lines are missing. A path ending in ".cor"
// applies that correction file to the part files beside it instead.
SevenPlusStatus decode_7plus(const std::filesystem::path& path,
                             const std::filesystem::path& out_dir, SevenPlusReporter& reporter,
                             std::string_view end_string = {});

// Rewrites the part files beside the correction file with the lines it carries.
SevenPlusStatus apply_7plus_correction(const std::filesystem::path& correction_file,
                                       SevenPlusReporter& reporter);

// Writes "<report name>.cor" into out_dir: the lines the error report lists, encoded afresh
// from the original file.
SevenPlusStatus make_7plus_correction_file(const std::filesystem::path& source,
                                           const std::filesystem::path& error_report,
                                           const std::filesystem::path& out_dir,
                                           SevenPlusReporter& reporter,
                                           std::string_view end_string = {});

// Merges the second error report into the first; with no second report, merges
// "<first>.e01", "<first>.e02" … for as long as they exist. An empty first path is refused.
SevenPlusStatus join_7plus_error_reports(const std::filesystem::path& first,
                                         const std::filesystem::path& second,
                                         SevenPlusReporter& reporter);

// Copies the 7PLUS parts, error reports and correction files found in a captured text into
// out_dir; with a search text, only those whose name holds it (in any case). Finding nothing
// answers kNoStartLine.
SevenPlusStatus extract_7plus(const std::filesystem::path& capture, std::string_view search,
                              const std::filesystem::path& out_dir, SevenPlusReporter& reporter);

}  // namespace korvax::codecs
