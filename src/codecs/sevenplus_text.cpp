/*
 * Reads and writes line-oriented text files and the CRC-protected blocks of 7PLUS error reports
 * and correction files. LineReader buffers a file, ends the text at the byte 0x1A and takes LF, CR
 * LF or a lone CR as a line end; read_lines gathers its lines. TextWriter writes CR LF lines and
 * keeps the first failure until close. The text CRC chains crc_of over line contents;
 * protected_text writes a body followed by its CRC line, and check_protection recomputes that CRC
 * over a start-to-end range. The remaining functions build and parse error reports and parse
 * correction files.
 */
#include "codecs/sevenplus_text.h"

#include <charconv>

#include "codecs/sevenplus_lines.h"

namespace korvax::codecs::sevenplus {

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

// There is no word limit, and runs of blanks never yield empty words.
std::vector<std::string_view> split_words(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_blank(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !is_blank(text[i])) ++i;
        if (i > start) out.push_back(text.substr(start, i - start));
    }
    return out;
}

// Only the first "%s" is replaced, and text is inserted verbatim; each pattern used here contains
// one "%s".
std::string format(const char* pattern, std::string_view text) {
    std::string out(pattern);
    out.replace(out.find("%s"), 2, text);
    return out;
}

}  // namespace

// A failed open leaves file_ null, so get() reports EOF at once.
LineReader::LineReader(const std::filesystem::path& path)
    : file_(std::fopen(path.c_str(), "rb")), buffer_(new char[kBufferSize]) {}

LineReader::~LineReader() {
    if (file_) std::fclose(file_);
}

// Bytes come back as 0-255, so 0xFF is never taken for EOF. After 0x1A, done_ is set and the
// buffer emptied, so every later call returns EOF without reading further.
int LineReader::get() {
    if (pos_ == end_) {
        if (done_ || !file_) return EOF;
        end_ = std::fread(buffer_.get(), 1, kBufferSize, file_);
        pos_ = 0;
        if (end_ == 0) {
            done_ = true;
            return EOF;
        }
    }
    const int c = static_cast<unsigned char>(buffer_[pos_++]);
    if (c == 0x1A) {
        done_ = true;
        pos_ = end_ = 0;
        return EOF;
    }
    return c;
}

// Returns false only when nothing is left, so a last line with no line end is still delivered.
// Characters past kMaxLine are consumed and dropped, so the line stays one line.
bool LineReader::next(std::string& line) {
    line.clear();
    int c = get();
    if (c == EOF) return false;
    while (c != EOF && c != '\n' && c != '\r') {
        if (line.size() < kMaxLine) line.push_back(static_cast<char>(c));
        c = get();
    }
    if (c == '\r') {
        // CR LF is one line end; a CR alone is one too.
        if (pos_ == end_ && !done_) {
            const int after = get();
            if (after != '\n' && after != EOF) --pos_;
        } else if (pos_ < end_ && buffer_[pos_] == '\n') {
            ++pos_;
        }
    }
    return true;
}

// nullopt only if the file cannot be opened; reading stops after max_lines lines.
std::optional<std::vector<std::string>> read_lines(const std::filesystem::path& path,
                                                   std::size_t max_lines) {
    LineReader reader(path);
    if (!reader.is_open()) return std::nullopt;
    std::vector<std::string> lines;
    std::string line;
    while (lines.size() < max_lines && reader.next(line)) lines.push_back(line);
    return lines;
}

// failed_ starts true if the file could not be created, so close() reports failure even with
// nothing written.
TextWriter::TextWriter(const std::filesystem::path& path)
    : file_(std::fopen(path.c_str(), "wb")), failed_(file_ == nullptr) {}

TextWriter::~TextWriter() {
    close();
}

// After the first failed write nothing more is written.
void TextWriter::raw(std::string_view bytes) {
    if (!file_ || failed_) return;
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) failed_ = true;
}

void TextWriter::line(std::string_view text) {
    raw(text);
    raw("\r\n");
}

// Clearing file_ makes the destructor's later call return the same result without closing twice.
bool TextWriter::close() {
    if (file_) {
        if (std::fclose(file_) != 0) failed_ = true;
        file_ = nullptr;
    }
    return !failed_;
}

// Only line contents are chained, not line ends, so LF and CR LF files give the same CRC.
std::uint16_t text_crc(const std::vector<std::string>& lines) {
    std::uint16_t crc = 0;
    for (const auto& line : lines) crc = crc_of(line, crc);
    return crc;
}

std::string crc_line(const std::vector<std::string>& lines) {
    char text[16];
    std::snprintf(text, sizeof text, "CRC %04X", text_crc(lines));
    return text;
}

// The CRC runs from the first line starting with start_word through the first line equal to
// end_line, both included. The next line must be "CRC " plus hex. protected_text writes the body's
// CRC right after the body, so it checks this way when the body's first line starts with
// start_word and its last line is end_line.
bool check_protection(const std::vector<std::string>& lines, std::string_view start_word,
                      std::string_view end_line, std::string_view file_name, std::string& failure) {
    std::size_t start = 0;
    while (start < lines.size() && !lines[start].starts_with(start_word)) ++start;
    if (start == lines.size()) {
        failure = format("Start '%s' not found", start_word);
        return false;
    }
    std::uint16_t crc = 0;
    std::size_t end = start;
    for (; end < lines.size(); ++end) {
        crc = crc_of(lines[end], crc);
        if (lines[end] == end_line) break;
    }
    if (end == lines.size()) {
        failure = format("End '%s' not found", end_line);
        return false;
    }
    unsigned stored = 0;
    if (end + 1 == lines.size() || !lines[end + 1].starts_with("CRC ") ||
        !parse_number(trim(std::string_view(lines[end + 1]).substr(4)), stored, 16)) {
        failure = format("'%s': no CRC found", file_name);
        return false;
    }
    if (stored != crc) {
        failure = format("'%s' is corrupted", file_name);
        return false;
    }
    return true;
}

// The CRC covers only body, not the go or stop lines; a non-empty end_string becomes the last
// line.
std::string protected_text(std::string_view name, const std::vector<std::string>& body,
                           std::string_view end_string) {
    std::string text = " go_text. " + to_upper(name) + "\r\n";
    for (const auto& line : body) text.append(line).append("\r\n");
    text += crc_line(body) + "\r\n stop_text.\r\n";
    if (!end_string.empty()) text.append(end_string).append("\r\n");
    return text;
}

std::vector<std::string> error_report_body(const ErrorReport& report) {
    std::vector<std::string> body;
    char text[96];
    std::snprintf(text, sizeof text, "7PLUS error report: %s %03X", report.file_name.c_str(),
                  report.lines_per_part);
    body.emplace_back(text);
    if (!report.long_name.empty()) body.push_back(std::string(" /").append(report.long_name) + "/");
    if (report.size) {
        std::snprintf(text, sizeof text, " %ld", *report.size);
        body.emplace_back(text);
    }
    for (const auto& [part, lines] : report.missing) {
        if (lines.empty()) continue;
        std::snprintf(text, sizeof text, "%02X", part);
        body.emplace_back(text);
        std::string row;
        int in_row = 0;
        for (const unsigned line : lines) {
            std::snprintf(text, sizeof text, "%03X ", line);
            row += text;
            if (++in_row == 18) {
                body.push_back(row);
                row.clear();
                in_row = 0;
            }
        }
        // With a multiple of 18 lines the row is empty here, so "FFF" stands alone.
        body.push_back(row + "FFF");
    }
    body.emplace_back("00");
    return body;
}

std::optional<ErrorReport> parse_error_report(const std::vector<std::string>& lines) {
    std::size_t i = 0;
    while (i < lines.size() && !lines[i].starts_with("7PLUS error report:")) ++i;
    if (i == lines.size()) return std::nullopt;
    ErrorReport report;
    const auto head = split_words(std::string_view(lines[i]).substr(19));
    // Lines per part are kept to 1-kMaxLinesPerPart, so no line number can equal the FFF
    // terminator.
    if (head.size() < 2 || head[0].size() > 64 ||
        !parse_number(head[1], report.lines_per_part, 16) || report.lines_per_part == 0 ||
        report.lines_per_part > kMaxLinesPerPart) {
        return std::nullopt;
    }
    report.file_name = std::string(head[0]);
    ++i;
    // The long name and size come before the first part number, each with a leading blank.
    for (; i < lines.size() && (lines[i].empty() || lines[i].starts_with(' ')); ++i) {
        // A blank-led line that is neither a slash name nor a decimal number is ignored.
        const std::string_view rest = trim(lines[i]);
        long size = 0;
        if (rest.starts_with('/')) {
            if (auto name = parse_extended_name(rest)) report.long_name = *name;
        } else if (parse_number(rest, size, 10)) {
            report.size = size;
        }
    }
    int part = -1;  // -1 while a part number is awaited
    for (; i < lines.size(); ++i) {
        for (const auto word : split_words(lines[i])) {
            unsigned value = 0;
            if (!parse_number(word, value, 16)) return std::nullopt;
            if (part < 0) {
                if (value == 0) return report;
                if (value > static_cast<unsigned>(kMaxParts)) return std::nullopt;
                part = static_cast<int>(value);
            } else if (value == 0xFFF) {
                part = -1;
            } else if (value < report.lines_per_part) {
                report.missing[part].insert(value);
            } else {
                return std::nullopt;
            }
        }
    }
    return std::nullopt;  // no "00"
}

std::optional<CorrectionFile> parse_correction_file(const std::vector<std::string>& lines) {
    std::size_t i = 0;
    while (i < lines.size() && !lines[i].starts_with("7PLUS correction:")) ++i;
    if (i == lines.size()) return std::nullopt;
    CorrectionFile correction;
    const auto head = split_words(std::string_view(lines[i]).substr(17));
    if (head.size() < 2 || head[0].size() > 64 || !parse_number(head[1], correction.size, 10) ||
        correction.size <= 0) {
        return std::nullopt;
    }
    correction.file_name = std::string(head[0]);
    int part = 0;
    // Lines not shaped like " P<hex>:" or " L<hex>:" are skipped; colon at 3 or later leaves at
    // least one digit.
    for (++i; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon < 3 || line[0] != ' ') continue;
        unsigned number = 0;
        if (!parse_number(line.substr(2, colon - 2), number, 16)) continue;
        if (line[1] == 'P') {
            if (number == 0) return correction;
            // A part above kMaxParts sets part to 0, so its L lines are ignored until the next
            // valid P line.
            part = number <= static_cast<unsigned>(kMaxParts) ? static_cast<int>(number) : 0;
        } else if (line[1] == 'L' && part > 0 && number <= kMaxLinesPerPart) {
            // L lines before any P line are ignored; a repeated part and line number replaces the
            // earlier data.
            correction.lines[{part, number}] = std::string(trim(line.substr(colon + 1)));
        }
    }
    return std::nullopt;  // no " P00:"
}

}  // namespace korvax::codecs::sevenplus
