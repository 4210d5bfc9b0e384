/*
 * Encodes files as 7PLUS part texts, decodes sets of part files back into the original, and runs
 * the repair cycle: an error report lists missing lines, a correction file carries those lines
 * re-encoded, and applying a correction rewrites the part files so they can be decoded again.
 * Encoding goes through encode_into, which plans the sections and hands each finished part to a
 * sink that either collects it in a vector or writes it to a file. Decoding finds the first part
 * as .7pl or .p01 and reads every part with scan_part into slots by line number. Later headers
 * must match the first. Output goes through a StagedFile that is renamed into place only when
 * every byte has arrived. All progress and failure messages go to the SevenPlusReporter, and each
 * entry point returns a SevenPlusStatus.
 */
#include "codecs/sevenplus.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "codecs/sevenplus_lines.h"
#include "codecs/sevenplus_text.h"

namespace korvax::codecs {

namespace {

using namespace sevenplus;
namespace fs = std::filesystem;

// Formats into a 512-byte buffer, and vsnprintf truncates anything longer, so callers bound each
// %s with a precision such as %.300s.
__attribute__((format(printf, 1, 2))) std::string format(const char* pattern, ...) {
    char text[512];
    va_list args;
    va_start(args, pattern);
    std::vsnprintf(text, sizeof text, pattern, args);
    va_end(args);
    return text;
}

std::string name_of(const fs::path& path) {
    return path.filename().string();
}

// A bare file name has no parent path, so "." keeps staging and renaming in the current directory.
fs::path directory_of(const fs::path& path) {
    return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

// The error_code overload makes a missing or unreadable path read as false instead of throwing.
bool is_file(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

// ---------------------------------------------------------------------------------------------
// Encoding

struct Plan {
    // Source bytes per part; the last part may hold fewer.
    std::size_t section = 0;
    unsigned lines_per_part = 0;
    std::uint64_t parts = 0;
};

// The request is rounded down to whole lines; zero, or more than the file, gives one part holding
// the whole file, and kMaxSectionSize caps the result. For example, a length of 1000 with a
// request of 400 (a whole number of lines) gives parts = (1000 + 399) / 400 = 3, and the last part
// carries 200 bytes. Callers keep length above zero, because with 0 the section becomes 0 and the
// part count divides by it.
Plan plan_parts(std::uint64_t length, std::size_t requested) {
    Plan plan;
    std::uint64_t section = requested / kBytesPerLine * kBytesPerLine;
    if (section == 0 || section > length) section = length;
    section = std::min<std::uint64_t>(section, kMaxSectionSize);
    plan.section = static_cast<std::size_t>(section);
    plan.lines_per_part = static_cast<unsigned>((section + kBytesPerLine - 1) / kBytesPerLine);
    plan.parts = (length + section - 1) / section;
    return plan;
}

using PartSink = std::function<bool(const SevenPlusPart&)>;

// Builds the parts in order: a header line, one code line per kBytesPerLine bytes, a stop line and
// the optional end string. Each part goes to sink before the next is built. A sink that returns
// false ends encoding with kWriteError, and the parts it already accepted stay delivered.
SevenPlusStatus encode_into(std::span<const std::uint8_t> data, std::string_view source_name,
                            const SevenPlusEncodeOptions& options, SevenPlusReporter& reporter,
                            const PartSink& sink) {
    if (data.empty()) {
        // There would be no line to write and no section to divide by.
        reporter.message(
            format("'%.300s' is empty - nothing to encode", std::string(source_name).c_str()));
        return SevenPlusStatus::kNotFound;
    }
    const Plan plan = plan_parts(data.size(), options.section_size);
    if (plan.parts > static_cast<std::uint64_t>(kMaxParts)) {
        reporter.message("Too many parts - Choose bigger section size");
        return SevenPlusStatus::kTooManyParts;
    }
    // The cast is exact because plan.parts was just bounded by kMaxParts.
    const int parts = static_cast<int>(plan.parts);
    // An explicit part_base names the part files independently of the source name.
    const std::string base =
        options.part_base.empty() ? part_base_name(source_name) : options.part_base;
    // Holds the fields shared by all parts; only part and data_chars change inside the loop.
    HeaderFields header;
    header.parts = parts;
    header.name = header_file_name(source_name);
    header.size = static_cast<long>(data.size());
    header.lines_per_part = plan.lines_per_part;

    for (int part = 1; part <= parts; ++part) {
        SevenPlusPart out;
        out.file_name = part_file_name(base, part, parts);
        reporter.message(parts == 1 ? format("Writing '%.300s'", out.file_name.c_str())
                                    : format("Writing %03d of %03d", part, parts));
        // Example: with a section of 400, part 3 of a 1000-byte file starts at 800 and takes
        // min(400, 200) = 200 bytes.
        const std::size_t start = static_cast<std::size_t>(part - 1) * plan.section;
        const std::size_t bytes = std::min(plan.section, data.size() - start);
        const std::size_t lines = (bytes + kBytesPerLine - 1) / kBytesPerLine;
        header.part = part;
        header.data_chars = static_cast<unsigned>(lines * kDataChars);
        // Reserves room for the code lines plus the header, stop and end lines, each up to
        // kLineLength and CRLF.
        out.text.reserve((lines + 3) * (kLineLength + 2));
        out.text += make_header_line(header);
        out.text += "\r\n";
        for (std::size_t line = 0; line < lines; ++line) {
            // chunk starts zeroed, so the file's last line is padded with zeros to a full
            // kBytesPerLine; the decoder later drops the padding using the size in the header.
            LineBytes chunk{};
            const std::size_t from = start + line * kBytesPerLine;
            const std::size_t count = std::min(kBytesPerLine, data.size() - from);
            std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(from), count, chunk.begin());
            // Line numbers start again at 0 in every part.
            out.text += encode_code_line(chunk, static_cast<unsigned>(line));
            out.text += "\r\n";
            reporter.code_line_done();
        }
        out.text += " stop_7+. (" + to_upper(out.file_name) + ")\r\n";
        if (!options.end_string.empty()) out.text += options.end_string + "\r\n";
        if (!sink(out)) {
            reporter.message("Write error");
            return SevenPlusStatus::kWriteError;
        }
    }
    return SevenPlusStatus::kOk;
}

// After a short write or a failed close the partial file is removed, and any failure of that
// removal is ignored.
bool write_file(const fs::path& path, std::string_view bytes) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    const bool closed = std::fclose(file) == 0;
    if (written && closed) return true;
    std::error_code ignored;
    fs::remove(path, ignored);
    return false;
}

// A file written under a temporary name beside its destination and renamed over it at the end,
// so that a failure leaves nothing half-written and the source may be the destination.
class StagedFile {
  public:
    // mkstemp replaces the X's with a unique suffix and creates the file with owner-only
    // permissions, which fchmod widens to 0644. If anything fails, file_ stays null and is_open()
    // reports it.
    explicit StagedFile(const fs::path& dir) {
        std::string pattern = (dir / ".7plus-XXXXXX").string();
        const int fd = ::mkstemp(pattern.data());
        if (fd < 0) return;
        ::fchmod(fd, 0644);
        file_ = ::fdopen(fd, "wb");
        // When fdopen fails, nothing else holds the descriptor or the created file, so both are
        // released here.
        if (!file_) {
            ::close(fd);
            ::unlink(pattern.c_str());
            return;
        }
        // path_ is set only once the stream is open, so discard() unlinks only a file this object
        // created.
        path_ = pattern;
    }
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    // If commit was never called, the temporary file is removed.
    ~StagedFile() { discard(); }

    bool is_open() const { return file_ != nullptr; }
    // Failure is sticky: after one failed write, every later write and the commit report failure.
    bool write(std::string_view bytes) {
        if (!file_ || std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
            failed_ = true;
        }
        return !failed_;
    }
    // Closing flushes the buffered data. The rename runs only when every write and the close
    // succeeded, and any failure removes the temporary. Because the temporary sits in the
    // destination's directory, the rename stays within one filesystem.
    bool commit(const fs::path& destination) {
        if (!file_) return false;
        const bool closed = std::fclose(file_) == 0;
        file_ = nullptr;
        std::error_code error;
        if (!failed_ && closed) fs::rename(path_, destination, error);
        if (failed_ || !closed || error) {
            discard();
            return false;
        }
        // With path_ cleared, the destructor leaves the renamed file alone.
        path_.clear();
        return true;
    }
    // A second call finds file_ null and path_ empty and does nothing.
    void discard() {
        if (file_) std::fclose(file_);
        file_ = nullptr;
        if (!path_.empty()) ::unlink(path_.c_str());
        path_.clear();
    }

  private:
    std::FILE* file_ = nullptr;
    std::string path_;
    bool failed_ = false;
};

// ---------------------------------------------------------------------------------------------
// Reading parts

std::uint64_t total_lines(const HeaderFields& f) {
    // Lines needed for the whole file, rounded up, so a size one byte past a whole number of lines
    // takes one extra line.
    return (static_cast<std::uint64_t>(f.size) + kBytesPerLine - 1) / kBytesPerLine;
}

// Every part holds lines_per_part lines except the last, which holds the rest. For example, with
// 17 lines in all and 8 per part, part 3 holds min(8, 17 - 16) = 1. part must not exceed the count
// that header_sane checked, or the unsigned subtraction wraps.
unsigned lines_in_part(const HeaderFields& f, int part) {
    const std::uint64_t before = static_cast<std::uint64_t>(part - 1) * f.lines_per_part;
    return static_cast<unsigned>(
        std::min<std::uint64_t>(f.lines_per_part, total_lines(f) - before));
}

// Whether the numbers hang together; this bounds everything the decoder sizes by them.
bool header_sane(const HeaderFields& f) {
    // Rejects counts below one, a lines_per_part above kMaxLinesPerPart, and a name that is empty
    // or over 64 characters; these bound the vectors that scan_part sizes.
    if (f.part < 1 || f.parts < 1 || f.size < 1 || f.lines_per_part < 1 ||
        f.lines_per_part > kMaxLinesPerPart || f.name.empty() || f.name.size() > 64) {
        return false;
    }
    const std::uint64_t lines = total_lines(f);
    // The stated part count must equal the count implied by the size and lines per part; 17 lines
    // at 8 per part must state 3 parts.
    return (lines + f.lines_per_part - 1) / f.lines_per_part == static_cast<std::uint64_t>(f.parts);
}

// Later parts must agree with the first on every field that fixes the layout; the part number is
// meant to differ and is not compared.
bool same_file(const HeaderFields& a, const HeaderFields& b) {
    return a.name == b.name && a.size == b.size && a.parts == b.parts &&
           a.lines_per_part == b.lines_per_part;
}

// One part file as read. The header and the optional name line are kept as text so a correction
// can rewrite the part, and the code lines sit in slots by number.
struct ScannedPart {
    HeaderFields fields;
    std::string header_line;
    std::string name_line;  // empty when the part has none
    std::string long_name;  // empty unless the name line checks
    bool name_line_corrupted = false;
    std::string stop_line;
    std::vector<std::string> lines;  // by line number in the part; empty where missing
    unsigned missing = 0;
};

// A line that decodes is returned unchanged; otherwise repair_line's result is returned, or
// nothing.
std::optional<std::string> good_code_line(const std::string& line) {
    if (decode_code_line(line)) return line;
    return repair_line(line, LineKind::kCode);
}

// Reads one part file: finds and checks its header, then puts every code line that checks or
// can be repaired in its place by number.
SevenPlusStatus scan_part(const fs::path& path, int expected_part, const HeaderFields* first,
                          SevenPlusReporter& reporter, ScannedPart& out) {
    const std::string name = name_of(path);
    auto lines = read_lines(path);
    if (!lines) {
        reporter.message(format("'%.300s': Not found", name.c_str()));
        return SevenPlusStatus::kNotFound;
    }
    // Lines before the first one that starts with kHeaderStart are skipped.
    std::size_t i = 0;
    while (i < lines->size() && !(*lines)[i].starts_with(kHeaderStart)) ++i;
    if (i == lines->size()) {
        reporter.message(format("'%.300s': 7PLUS-startline not found", name.c_str()));
        return SevenPlusStatus::kNoStartLine;
    }
    out.header_line = (*lines)[i++];
    // Only a header whose check fails goes through repair; if the repair fails, the line stays as
    // read for parse_header to reject.
    if (!check_char_ok(out.header_line)) {
        if (auto repaired = repair_line(out.header_line, LineKind::kHeader)) {
            out.header_line = *repaired;
        }
    }
    // A header without this byte pair is reported as having lost bit 8, and decoding stops.
    if (out.header_line.find("\xB0\xB1") == std::string::npos) {
        reporter.message(format("'%.300s': Bit 8 has been stripped! Can't decode", name.c_str()));
        return SevenPlusStatus::kBit8Stripped;
    }
    const auto fields = parse_header(out.header_line);
    // Too many parts gets its own message and status, ahead of the general corruption check.
    if (fields && fields->parts > kMaxParts) {
        reporter.message("More than 255 parts not allowed");
        return SevenPlusStatus::kTooManyParts;
    }
    // For parts after the first, first points at part 1's fields, and a mismatch means the file
    // belongs to another encoding.
    if (!fields || !header_sane(*fields) || (first && !same_file(*fields, *first))) {
        reporter.message(format("'%.300s': Header is corrupted - Can't continue", name.c_str()));
        return SevenPlusStatus::kHeaderCorrupted;
    }
    // A valid header with the wrong part number is reported as kPartMissing rather than as
    // corruption.
    if (fields->part != expected_part) {
        reporter.message(
            format("'%.300s': File does not contain part %03d", name.c_str(), expected_part));
        return SevenPlusStatus::kPartMissing;
    }
    out.fields = *fields;

    // Some encoders flag every part; only a line that looks like a name is taken for one, and
    // a code line may begin with "/" too.
    if (has_extended_name_flag(out.header_line) && i < lines->size() &&
        (*lines)[i].starts_with('/')) {
        // A line that checks and parses as a name becomes the name line. One that fails but is not
        // a good code line is kept as a damaged name line and skipped. A good code line is left
        // for the loop below.
        std::string name_line = (*lines)[i];
        if (!check_char_ok(name_line)) {
            if (auto repaired = repair_line(name_line, LineKind::kHeader)) name_line = *repaired;
        }
        const auto long_name = parse_extended_name(name_line);
        if (check_char_ok(name_line) && long_name) {
            out.name_line = name_line;
            out.long_name = *long_name;
            ++i;
        } else if (!good_code_line((*lines)[i])) {
            out.name_line = name_line;
            out.name_line_corrupted = true;
            ++i;
        }
    }

    // The slot count comes from the header, not from the file, so lines that never arrived show up
    // as empty slots.
    const unsigned count = lines_in_part(out.fields, expected_part);
    out.lines.assign(count, std::string());
    unsigned next = 0;
    for (; i < lines->size(); ++i) {
        const std::string& line = (*lines)[i];
        // The stop line ends the scan, and anything after it is ignored.
        if (line.starts_with(kStopStart)) {
            out.stop_line = line;
            break;
        }
        // Once next has passed the last slot, lines are only read past until the stop line.
        if (next == count) continue;
        const auto good = good_code_line(line);
        if (!good) continue;
        const unsigned number = decode_code_line(*good)->number;
        // Numbers run modulo 512; a line behind the expected one, or past the part's end, is a
        // repeat or a stray and is passed over.
        const unsigned gap =
            (number + kLineNumberModulus - next % kLineNumberModulus) % kLineNumberModulus;
        if (next + gap >= count) continue;
        next += gap;
        out.lines[next++] = *good;
    }
    out.missing = static_cast<unsigned>(
        std::count_if(out.lines.begin(), out.lines.end(), [](const auto& l) { return l.empty(); }));
    return SevenPlusStatus::kOk;
}

// The part file of that name beside the first, in lower or upper case extension.
std::optional<fs::path> find_part(const fs::path& dir, const std::string& base,
                                  std::string_view extension) {
    // The extension is tried as given, then in upper case; the base name keeps its case.
    for (const auto& candidate :
         {dir / (base + std::string(extension)), dir / (base + to_upper(extension))}) {
        if (is_file(candidate)) return candidate;
    }
    return std::nullopt;
}

// Returns the extension from the last dot, dot included, or an empty string when there is no dot.
std::string extension_of(const std::string& file_name) {
    const std::size_t dot = file_name.rfind('.');
    return dot == std::string::npos ? std::string() : file_name.substr(dot);
}

// Prefers the long name from the name line, then the header's name in lower case, each passed
// through safe_file_name; the result is "noname" when both come out empty.
std::string output_name(const ScannedPart& first) {
    std::string name = first.long_name.empty() ? std::string() : safe_file_name(first.long_name);
    if (name.empty()) name = safe_file_name(to_lower(first.fields.name));
    return name.empty() ? "noname" : name;
}

// Decodes the parts in order into one staged file. That file is renamed to the output name only
// when no line is missing and the byte count equals the header's size. Otherwise the staged file
// is dropped, and if lines were missing an error report listing them is written as the base name
// plus .err.
SevenPlusStatus decode_parts(const fs::path& path, const fs::path& out_dir,
                             SevenPlusReporter& reporter, std::string_view end_string) {
    const fs::path dir = path.parent_path();
    const std::string base = path.stem().string();
    // The first part is looked for as .7pl, then as .p01, whatever extension the given path had.
    auto first_path = find_part(dir, base, ".7pl");
    if (!first_path) first_path = find_part(dir, base, ".p01");
    if (!first_path) {
        reporter.message(format("'%.300s': Not found", name_of(path).c_str()));
        return SevenPlusStatus::kNotFound;
    }
    ScannedPart first;
    if (auto status = scan_part(*first_path, 1, nullptr, reporter, first);
        status != SevenPlusStatus::kOk) {
        return status;
    }
    if (first.name_line_corrupted) {
        reporter.message("Extended Filename corrupted - Using filename from header");
    }
    const HeaderFields& fields = first.fields;
    const std::string out_name = output_name(first);
    // The output is staged in the output directory, so the final rename stays within it; an empty
    // out_dir means the current directory.
    StagedFile output(out_dir.empty() ? fs::path(".") : out_dir);
    if (!output.is_open()) {
        reporter.message("Write error");
        return SevenPlusStatus::kWriteError;
    }

    // last_bytes trims the zero padding of the final line: it is the remainder of size by
    // kBytesPerLine, or a full line when the size divides evenly.
    const std::uint64_t last_line = total_lines(fields) - 1;
    const std::size_t last_bytes = fields.size % kBytesPerLine
                                       ? static_cast<std::size_t>(fields.size % kBytesPerLine)
                                       : kBytesPerLine;
    // Missing line numbers grouped by part, kept for the error report.
    std::map<int, std::set<unsigned>> missing;
    unsigned missing_count = 0;
    long written = 0;
    std::string bytes;
    for (int part = 1; part <= fields.parts; ++part) {
        ScannedPart scanned;
        // Part 1 was already scanned and is reused; each later part is found under the name
        // part_file_name gives for its number.
        fs::path current_path = *first_path;
        if (part > 1) {
            const std::string part_name = part_file_name(base, part, fields.parts);
            const auto part_path = find_part(dir, base, extension_of(part_name));
            if (!part_path) {
                reporter.message(format("'%.300s': Not found", part_name.c_str()));
                return SevenPlusStatus::kNotFound;
            }
            if (auto status = scan_part(*part_path, part, &fields, reporter, scanned);
                status != SevenPlusStatus::kOk) {
                return status;
            }
            current_path = *part_path;
        }
        const ScannedPart& current = part == 1 ? first : scanned;
        // Line numbers start again in every part: the message names the part's file.
        const std::string current_name = name_of(current_path);
        // Each part is written as soon as it is decoded, so only one part's bytes are held at a
        // time.
        bytes.clear();
        for (unsigned line = 0; line < current.lines.size(); ++line) {
            // A missing line is reported and skipped, so the output comes up short and is not
            // committed below.
            if (current.lines[line].empty()) {
                reporter.message(
                    format("Line %03u missing/corrupted in '%.300s'.", line, current_name.c_str()));
                missing[part].insert(line);
                ++missing_count;
                continue;
            }
            const auto decoded = decode_code_line(current.lines[line]);
            // The line's index in the whole file decides whether it is the last line, which takes
            // only last_bytes.
            const std::uint64_t index =
                static_cast<std::uint64_t>(part - 1) * fields.lines_per_part + line;
            const std::size_t count = index == last_line ? last_bytes : kBytesPerLine;
            bytes.append(reinterpret_cast<const char*>(decoded->bytes.data()), count);
        }
        if (!output.write(bytes)) {
            reporter.message("Write error");
            return SevenPlusStatus::kWriteError;
        }
        written += static_cast<long>(bytes.size());
    }

    if (missing_count > 0) reporter.message(format("Missing/corrupted lines: %u", missing_count));
    if (missing_count == 0 && written == fields.size) {
        if (!output.commit(out_dir / out_name)) {
            reporter.message("Write error");
            return SevenPlusStatus::kWriteError;
        }
        reporter.message("Decoding successful!");
        reporter.message(format("'%.300s', %ld bytes", out_name.c_str(), written));
        return SevenPlusStatus::kOk;
    }
    // On any shortfall the staged output is removed and never renamed into place.
    output.discard();
    std::string report_name;
    if (missing_count > 0) {
        ErrorReport report;
        report.file_name = fields.name;
        report.lines_per_part = fields.lines_per_part;
        report.long_name = first.long_name;
        report.size = fields.size;
        report.missing = std::move(missing);
        report_name = base + ".err";
        // The report is written directly without staging; if that fails, decoding ends with
        // kWriteError.
        if (!write_file(out_dir / report_name,
                        protected_text(report_name, error_report_body(report), end_string))) {
            reporter.message("Error while writing error report");
            return SevenPlusStatus::kWriteError;
        }
    }
    reporter.message(format("Decoding of '%.300s' not successful", out_name.c_str()));
    // Nothing was written: the count says how much of the file came through, not a file made.
    reporter.message(format("'%.300s' not written: %ld of %ld bytes decoded", out_name.c_str(),
                            written, fields.size));
    // report_name is empty only when no line was missing but the byte count still differs, so
    // there is no report to name.
    if (report_name.empty()) {
        reporter.message("Reason unknown......");
    } else {
        reporter.message(format("Send error report '%.300s'", report_name.c_str()));
        reporter.message(format("to originator of '%.300s'", fields.name.c_str()));
        reporter.message("for correction");
    }
    return SevenPlusStatus::kDecodeFailed;
}

// ---------------------------------------------------------------------------------------------
// Error reports and correction files

struct LoadedReport {
    SevenPlusStatus status = SevenPlusStatus::kOk;
    ErrorReport report;
};

// Runs three checks in order: the file reads, its protection lines pass check_protection with the
// "7PLUS error" marker, and the body parses. invalid_pattern lets callers word the last failure,
// with the file name as its single %s.
LoadedReport load_error_report(const fs::path& path, SevenPlusReporter& reporter,
                               const char* invalid_pattern) {
    LoadedReport loaded;
    const auto lines = read_lines(path);
    if (!lines) {
        reporter.message(format("'%.300s' not found", path.c_str()));
        loaded.status = SevenPlusStatus::kNotFound;
        return loaded;
    }
    std::string failure;
    if (!check_protection(*lines, "7PLUS error", "00", name_of(path), failure)) {
        reporter.message(failure);
        loaded.status = SevenPlusStatus::kInvalidReport;
        return loaded;
    }
    auto report = parse_error_report(*lines);
    if (!report) {
        reporter.message(format(invalid_pattern, name_of(path).c_str()));
        loaded.status = SevenPlusStatus::kInvalidReport;
        return loaded;
    }
    loaded.report = std::move(*report);
    return loaded;
}

// Merges the second report's missing lines into the first and rewrites the first file through a
// StagedFile. The reports must name the same file ignoring case and have equal lines per part;
// sizes are compared only when both reports give one.
SevenPlusStatus merge_reports(const fs::path& first, const fs::path& second,
                              SevenPlusReporter& reporter) {
    LoadedReport a = load_error_report(first, reporter, "Invalid error report: '%.300s'");
    if (a.status != SevenPlusStatus::kOk) return a.status;
    LoadedReport b = load_error_report(second, reporter, "Invalid error report: '%.300s'");
    if (b.status != SevenPlusStatus::kOk) return b.status;
    if (to_upper(a.report.file_name) != to_upper(b.report.file_name) ||
        a.report.lines_per_part != b.report.lines_per_part ||
        (a.report.size && b.report.size && *a.report.size != *b.report.size)) {
        reporter.message("The two error reports do not relate to the same original file!");
        return SevenPlusStatus::kReportsDiffer;
    }
    ErrorReport merged = a.report;
    // Fields that the first report lacks are taken from the second.
    if (merged.long_name.empty()) merged.long_name = b.report.long_name;
    if (!merged.size) merged.size = b.report.size;
    // The sets merge as a union, so a line named in both reports appears once.
    for (const auto& [part, lines] : b.report.missing)
        merged.missing[part].insert(lines.begin(), lines.end());

    StagedFile staged(directory_of(first));
    // The merged report is written without an end string and committed over the first report's
    // file.
    if (!staged.write(protected_text(name_of(first), error_report_body(merged), {})) ||
        !staged.commit(first)) {
        reporter.message("Can't write new error report");
        return SevenPlusStatus::kWriteError;
    }
    return SevenPlusStatus::kOk;
}

// Turns a capture's block start line into the file name to extract the block to, or returns an
// empty string when the line is not a usable start. For " go_7+." lines, the first of four words
// is the part number and the fourth is the original name, whose extension is dropped. For "
// go_text." lines, only .ERR and .COR blocks are taken, named by the first word in the 12
// characters after column 10.
std::string extract_block_name(const std::string& line) {
    if (line.starts_with(" go_7+.")) {
        std::string_view rest = std::string_view(line).substr(7);
        std::vector<std::string_view> words;
        while (words.size() < 4) {
            const std::size_t start = rest.find_first_not_of(" \t");
            if (start == std::string_view::npos) break;
            rest.remove_prefix(start);
            const std::size_t end = std::min(rest.find_first_of(" \t"), rest.size());
            words.push_back(rest.substr(0, end));
            rest.remove_prefix(end);
        }
        if (words.size() < 4) return {};
        int part = 0;
        for (const char c : words[0]) {
            // Checking before each multiplication stops a long run of digits as soon as the value
            // passes kMaxParts, so part cannot overflow.
            if (c < '0' || c > '9' || part > kMaxParts) return {};
            part = part * 10 + (c - '0');
        }
        if (part < 1 || part > kMaxParts) return {};
        std::string name(words[3]);
        const std::size_t dot = name.rfind('.');
        // dot > 0 keeps a leading dot from being treated as an extension, so ".x" stays whole.
        if (dot != std::string::npos && dot > 0) name.resize(dot);
        name = safe_file_name(to_lower(name));
        if (name.empty()) return {};
        // A part count of one gives a .7pl name; otherwise the name is formed as for a multi-part
        // set, with 2 passed as the count.
        if (line.find("of 001") != std::string::npos) return name + ".7pl";
        return part_file_name(name, part, 2);
    }
    if (line.starts_with(" go_text.") &&
        (line.find(".ERR") != std::string::npos || line.find(".COR") != std::string::npos)) {
        // min keeps the start position inside a short line, where substr would otherwise throw.
        std::string_view name =
            std::string_view(line).substr(std::min<std::size_t>(10, line.size()), 12);
        const std::size_t start = name.find_first_not_of(" \t");
        if (start == std::string_view::npos) return {};
        name.remove_prefix(start);
        name = name.substr(0, name.find_first_of(" \t"));
        return safe_file_name(to_lower(name));
    }
    return {};
}

}  // namespace

// Collects every part in memory; on failure the parts gathered so far are dropped, so the caller
// gets all parts or none.
SevenPlusEncoding encode_7plus_parts(std::span<const std::uint8_t> data,
                                     std::string_view source_name,
                                     const SevenPlusEncodeOptions& options,
                                     SevenPlusReporter& reporter) {
    SevenPlusEncoding result;
    result.status = encode_into(data, source_name, options, reporter, [&](const SevenPlusPart& p) {
        result.parts.push_back(p);
        return true;
    });
    if (result.status != SevenPlusStatus::kOk) result.parts.clear();
    return result;
}

namespace {

// The original file of an encoding or a correction, read from the start; a null file (and the
// message said) when it is not there.
struct OpenedSource {
    // The fclose deleter closes the file when OpenedSource goes out of scope.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file{nullptr, std::fclose};
    std::uintmax_t length = 0;
};

// The size is read from the filesystem before opening; a size error leaves the file unopened and
// is reported as not found, like a missing file.
OpenedSource open_source(const fs::path& source, SevenPlusReporter& reporter) {
    OpenedSource opened;
    std::error_code error;
    if (is_file(source)) opened.length = fs::file_size(source, error);
    if (is_file(source) && !error) opened.file.reset(std::fopen(source.c_str(), "rb"));
    if (!opened.file) reporter.message(format("'%.300s' not found", source.c_str()));
    return opened;
}

}  // namespace

// Reads the whole source into memory, then has encode_into write each part straight to out_dir. A
// failed write stops at that part, and the part files already written remain.
SevenPlusStatus encode_7plus(const fs::path& source, const fs::path& out_dir,
                             const SevenPlusEncodeOptions& options, SevenPlusReporter& reporter) {
    const OpenedSource opened = open_source(source, reporter);
    if (!opened.file) return SevenPlusStatus::kNotFound;
    std::FILE* file = opened.file.get();
    const std::uintmax_t length = opened.length;
    // Refuse before reading what could not be sent anyway.
    if (length > 0 && plan_parts(length, options.section_size).parts > kMaxParts) {
        reporter.message("Too many parts - Choose bigger section size");
        return SevenPlusStatus::kTooManyParts;
    }
    // An empty file gives an empty vector, and encode_into then reports that there is nothing to
    // encode.
    std::vector<std::uint8_t> data(static_cast<std::size_t>(length));
    // A read shorter than the size found earlier is reported as not found.
    if (std::fread(data.data(), 1, data.size(), file) != data.size()) {
        reporter.message(format("'%.300s' not found", source.c_str()));
        return SevenPlusStatus::kNotFound;
    }
    return encode_into(data, name_of(source), options, reporter, [&](const SevenPlusPart& part) {
        return write_file(out_dir / part.file_name, part.text);
    });
}

// A .cor path, in any case, applies the correction to the part files in the correction's own
// directory; out_dir and end_string play no part there.
SevenPlusStatus decode_7plus(const fs::path& path, const fs::path& out_dir,
                             SevenPlusReporter& reporter, std::string_view end_string) {
    if (to_lower(path.extension().string()) == ".cor") {
        return apply_7plus_correction(path, reporter);
    }
    return decode_parts(path, out_dir, reporter, end_string);
}

// Scans every part, and for each part with missing lines rewrites the file: header, name line,
// each code line in slot order, and the stop line. Missing lines are filled from the correction
// where possible, and parts with no missing lines are left untouched. The result is kOk only when
// every missing line was filled.
SevenPlusStatus apply_7plus_correction(const fs::path& correction_file,
                                       SevenPlusReporter& reporter) {
    const std::string cor_name = name_of(correction_file);
    const auto lines = read_lines(correction_file);
    if (!lines) {
        reporter.message(format("'%.300s': Not found", cor_name.c_str()));
        return SevenPlusStatus::kNotFound;
    }
    std::string failure;
    std::optional<CorrectionFile> correction;
    // A failed protection check is reported and then also reported as an invalid correction file.
    if (check_protection(*lines, "7PLUS corr", " P00:", cor_name, failure)) {
        correction = parse_correction_file(*lines);
    } else {
        reporter.message(failure);
    }
    if (!correction) {
        reporter.message("Invalid correction file");
        return SevenPlusStatus::kInvalidReport;
    }

    const fs::path dir = correction_file.parent_path();
    const std::string base = correction_file.stem().string();
    auto first_path = find_part(dir, base, ".7pl");
    if (!first_path) first_path = find_part(dir, base, ".p01");
    if (!first_path) {
        reporter.message(format("'%.300s': Not found", (base + ".p01").c_str()));
        return SevenPlusStatus::kNotFound;
    }
    HeaderFields fields;
    unsigned missing = 0;
    unsigned corrected = 0;
    // fields is unknown until part 1 is scanned, so the loop always runs for part 1 and afterwards
    // bounds itself by that header's part count.
    for (int part = 1; part == 1 || part <= fields.parts; ++part) {
        fs::path part_path = *first_path;
        if (part > 1) {
            const std::string part_name = part_file_name(base, part, fields.parts);
            const auto found = find_part(dir, base, extension_of(part_name));
            if (!found) {
                reporter.message(format("'%.300s': Not found", part_name.c_str()));
                return SevenPlusStatus::kNotFound;
            }
            part_path = *found;
        }
        ScannedPart scanned;
        if (auto status =
                scan_part(part_path, part, part == 1 ? nullptr : &fields, reporter, scanned);
            status != SevenPlusStatus::kOk) {
            return status;
        }
        if (part == 1) {
            fields = scanned.fields;
            if (fields.size != correction->size) {
                reporter.message("Filesize in correction file differs from the original file");
                return SevenPlusStatus::kSizeDiffers;
            }
        }
        if (scanned.missing == 0) continue;

        std::string text = scanned.header_line + "\r\n";
        if (!scanned.name_line.empty()) text += scanned.name_line + "\r\n";
        for (unsigned line = 0; line < scanned.lines.size(); ++line) {
            std::string good = scanned.lines[line];
            if (good.empty()) {
                ++missing;
                const auto found = correction->lines.find({part, line});
                if (found != correction->lines.end()) {
                    const auto candidate = good_code_line(found->second);
                    // A correction line is used only if it checks or repairs and its number equals
                    // the slot's number modulo kLineNumberModulus, so a line meant for another
                    // slot cannot fill this one.
                    if (candidate &&
                        decode_code_line(*candidate)->number == line % kLineNumberModulus) {
                        good = *candidate;
                        ++corrected;
                        reporter.message(format("Line %u replaced", line));
                    }
                }
            }
            // An unfilled slot is written as placeholder text in place of the code line.
            text += good.empty() ? format("Line %03u missing", line) : good;
            text += "\r\n";
        }
        // A part that had no stop line gets one built from its file name, in the form the encoder
        // writes.
        text += scanned.stop_line.empty() ? " stop_7+. (" + to_upper(name_of(part_path)) + ")"
                                          : scanned.stop_line;
        text += "\r\n";
        // Each part is staged beside itself and renamed over itself, so parts rewritten before a
        // later failure stay rewritten.
        StagedFile staged(directory_of(part_path));
        if (!staged.write(text) || !staged.commit(part_path)) {
            reporter.message("Write error");
            return SevenPlusStatus::kWriteError;
        }
    }
    reporter.message(format("Corrected lines: %u", corrected));
    // " not" is inserted when any missing line stayed unfilled.
    reporter.message(format("'%.300s': Correction%s successful", cor_name.c_str(),
                            corrected < missing ? " not" : ""));
    if (corrected < missing) {
        reporter.message(format("%u lines are still missing", missing - corrected));
        return SevenPlusStatus::kLinesStillMissing;
    }
    reporter.message("No missing lines");
    reporter.message("Please decode the file again");
    return SevenPlusStatus::kOk;
}

// For each line the error report lists, re-encodes that line from the original file and writes it
// under its part's marker into out_dir, named after the report's stem with .cor. Parts are marked
// " P" with two hex digits and lines " L" with three, and the body ends with " P00:", the marker
// apply_7plus_correction's protection check looks for.
SevenPlusStatus make_7plus_correction_file(const fs::path& source, const fs::path& error_report,
                                           const fs::path& out_dir, SevenPlusReporter& reporter,
                                           std::string_view end_string) {
    LoadedReport loaded =
        load_error_report(error_report, reporter, "'%.300s': invalid error report");
    if (loaded.status != SevenPlusStatus::kOk) return loaded.status;
    const ErrorReport& report = loaded.report;

    const OpenedSource opened = open_source(source, reporter);
    if (!opened.file) return SevenPlusStatus::kNotFound;
    std::FILE* file = opened.file.get();
    const std::uintmax_t length = opened.length;
    // The sizes are compared only when the report states one.
    if (report.size && static_cast<std::uintmax_t>(*report.size) != length) {
        reporter.message("Filesize in error report differs from the original file");
        return SevenPlusStatus::kSizeDiffers;
    }

    std::vector<std::string> body;
    body.push_back(
        format("7PLUS correction: %.64s %ld", report.file_name.c_str(), static_cast<long>(length)));
    for (const auto& [part, lines] : report.missing) {
        body.push_back(format(" P%02x:", part));
        for (const unsigned line : lines) {
            const std::uint64_t offset =
                kBytesPerLine *
                (static_cast<std::uint64_t>(part - 1) * report.lines_per_part + line);
            if (offset >= length) continue;  // the report names a line the file does not have
            LineBytes bytes{};
            // fseek takes a long; a failed seek skips that line without a message.
            if (std::fseek(file, static_cast<long>(offset), SEEK_SET) != 0) continue;
            const std::size_t got = std::fread(bytes.data(), 1, bytes.size(), file);
            (void)got;  // past the end the line reads as zeros, as the encoder wrote it
            body.push_back(format(" L%03X:", line) + encode_code_line(bytes, line));
        }
    }
    body.emplace_back(" P00:");
    const std::string name = error_report.stem().string() + ".cor";
    reporter.message(format("Writing '%.300s'", name.c_str()));
    if (!write_file(out_dir / name, protected_text(name, body, end_string))) {
        reporter.message("Write error");
        return SevenPlusStatus::kWriteError;
    }
    return SevenPlusStatus::kOk;
}

// With a second path, merges just those two reports. Otherwise it merges in .e01, .e02 and so on,
// found beside the first, until one is missing or 99 are done, stopping at the first failed merge.
// Each merge rewrites the first file, so later merges build on the earlier ones.
SevenPlusStatus join_7plus_error_reports(const fs::path& first, const fs::path& second,
                                         SevenPlusReporter& reporter) {
    if (first.empty()) {
        reporter.message("No error report specified");
        return SevenPlusStatus::kNoReportNamed;
    }
    if (!second.empty()) return merge_reports(first, second, reporter);
    const fs::path dir = first.parent_path();
    const std::string base = first.stem().string();
    for (int n = 1; n <= 99; ++n) {
        const auto next = find_part(dir, base, format(".e%02d", n));
        if (!next) break;
        if (auto status = merge_reports(first, *next, reporter); status != SevenPlusStatus::kOk) {
            return status;
        }
    }
    return SevenPlusStatus::kOk;
}

// Copies every capture block whose start line yields a name containing the lower-cased search into
// its own file in out_dir, from the start line through its " stop_" line. A new start line closes
// any open block, so a block without a stop line is kept up to where the next block begins.
SevenPlusStatus extract_7plus(const fs::path& capture, std::string_view search,
                              const fs::path& out_dir, SevenPlusReporter& reporter) {
    LineReader reader(capture);
    if (!reader.is_open()) {
        reporter.message(format("'%.300s': Can't open", capture.c_str()));
        return SevenPlusStatus::kNotFound;
    }
    const std::string wanted = to_lower(search);
    std::unique_ptr<TextWriter> block;
    int extracted = 0;
    // Closing is where a write failure shows up; with no block open, this succeeds.
    auto close_block = [&] {
        const bool ok = !block || block->close();
        block.reset();
        if (!ok) reporter.message("Write error - Can't continue");
        return ok;
    };
    std::string line;
    while (reader.next(line)) {
        if (line.starts_with(" go_")) {
            if (!close_block()) return SevenPlusStatus::kWriteError;
            std::string name = extract_block_name(line);
            // An empty search matches every name, because find("") returns 0.
            if (!name.empty() && name.find(wanted) != std::string::npos) {
                if (name.ends_with(".err")) {
                    // A second report on the same file must not overwrite the first.
                    const std::string stem = name.substr(0, name.size() - 4);
                    // The first free name among the plain one and .e01 to .e99 is used; if all are
                    // taken, .e99 is used.
                    for (int n = 1; n <= 99 && fs::exists(out_dir / name); ++n) {
                        name = stem + format(".e%02d", n);
                    }
                }
                reporter.message(format("Extracting '%.300s'", name.c_str()));
                block = std::make_unique<TextWriter>(out_dir / name);
                ++extracted;
                if (!block->is_open()) {
                    block->close();
                    reporter.message("Write error - Can't continue");
                    return SevenPlusStatus::kWriteError;
                }
            }
        }
        if (!block) continue;
        block->line(line);
        // The stop line is written before the block closes, so it is part of the extracted file.
        if (line.starts_with(" stop_") && !close_block()) return SevenPlusStatus::kWriteError;
    }
    if (!close_block()) return SevenPlusStatus::kWriteError;
    // kNoStartLine means no block in the capture matched.
    if (extracted == 0) {
        reporter.message(wanted.empty() ? "No 7PLUS files found" : "No matching 7PLUS files found");
        return SevenPlusStatus::kNoStartLine;
    }
    return SevenPlusStatus::kOk;
}

}  // namespace korvax::codecs
