// The text files around the 7PLUS coder: reading lines whatever their ends, writing CR LF
// files, the CRC protection of error reports and correction files, and those two formats.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvax::codecs::sevenplus {

// Lines of a text file: CR LF, LF and a lone CR each end one, and a Ctrl-Z ends the file.
// A line longer than kMaxLine keeps only its first kMaxLine characters.
class LineReader {
  public:
    static constexpr std::size_t kMaxLine = 1024;

    explicit LineReader(const std::filesystem::path& path);
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;
    ~LineReader();

    bool is_open() const { return file_ != nullptr; }
    bool next(std::string& line);

  private:
    int get();

    static constexpr std::size_t kBufferSize = 65536;

    std::FILE* file_ = nullptr;
    std::unique_ptr<char[]> buffer_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    bool done_ = false;
};

// Every line of a file, or nullopt if it cannot be opened. No more than max_lines are kept.
std::optional<std::vector<std::string>> read_lines(const std::filesystem::path& path,
                                                   std::size_t max_lines = 1u << 20);

// A CR LF text file; remembers whether any write failed.
class TextWriter {
  public:
    explicit TextWriter(const std::filesystem::path& path);
    TextWriter(const TextWriter&) = delete;
    TextWriter& operator=(const TextWriter&) = delete;
    ~TextWriter();

    bool is_open() const { return file_ != nullptr; }
    bool failed() const { return failed_; }
    void line(std::string_view text);
    void raw(std::string_view bytes);
    // Closes the file; false if anything failed since it was opened.
    bool close();

  private:
    std::FILE* file_ = nullptr;
    bool failed_ = false;
};

// The CRC of the lines, line ends left out.
std::uint16_t text_crc(const std::vector<std::string>& lines);
// "CRC %04X" over the lines.
std::string crc_line(const std::vector<std::string>& lines);

// Checks the CRC protection from the first line that begins with start_word to the line equal
// to end_line, which the "CRC %04X" line must follow. On failure the message says why.
bool check_protection(const std::vector<std::string>& lines, std::string_view start_word,
                      std::string_view end_line, std::string_view file_name, std::string& failure);

// The file " go_text. NAME" (name in upper case), the lines, their CRC line, " stop_text." and
// the end string, CR LF ended.
std::string protected_text(std::string_view name, const std::vector<std::string>& body,
                           std::string_view end_string);

struct ErrorReport {
    std::string file_name;  // the original's name from the parts' header
    unsigned lines_per_part = 0;
    std::string long_name;
    std::optional<long> size;
    std::map<int, std::set<unsigned>> missing;  // part → line numbers
};

// The lines from "7PLUS error report:" to "00".
std::vector<std::string> error_report_body(const ErrorReport& report);
// Reads the report from its "7PLUS error report:" line; nullopt if it does not make sense.
std::optional<ErrorReport> parse_error_report(const std::vector<std::string>& lines);

struct CorrectionFile {
    std::string file_name;
    long size = 0;
    std::map<std::pair<int, unsigned>, std::string> lines;  // (part, line) → code line
};

std::optional<CorrectionFile> parse_correction_file(const std::vector<std::string>& lines);

}  // namespace korvax::codecs::sevenplus
