// Files and names the terminal reads from outside: connect directory lines (typed as keystroke
// strings, so nothing from the file may turn into a key of its own), wildcard patterns against
// directory entries, the line splitting of text files (the editor, the directory, the boxes)
// and the byte stream of uploads and replays. The first byte picks the subject (its value
// modulo 4: "0" connect line, "1" wildcard pattern NUL name, "2" text lines, "3" upload text).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/key_decoder.h"
#include "terminal/connect_directory.h"
#include "terminal/file_browser.h"
#include "terminal/keystroke_string.h"
#include "terminal/regular_file.h"
#include "terminal/text_file_reader.h"

namespace terminal = korvax::terminal;

namespace {

// Runs one of four property checks on the input after the first byte, which chooses among them.
// Connect lines must give the same command whatever their case, in a fixed "C ... ^M" form whose
// characters type back as themselves plus Enter. Wildcard matches are compared with a slow
// dynamic-programming matcher, and must hold under upper-casing. Text splitting must keep every
// character but the line ends, and join back to the same lines. The upload reader must turn LF and
// CR LF into CR and stop at the first Ctrl-Z.
void check(bool condition) {
    if (!condition) __builtin_trap();
}

// ASCII-only upper-casing; other bytes pass unchanged, so case-insensitive routines can be
// compared on the raw and the upper-cased input.
std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

void connect_line(std::string_view line) {
    const std::optional<std::string> command = terminal::connect_command(line);
    check(terminal::connect_command(upper(line)) == command);
    if (!command) return;

    // "C " + the connect part + "^M"; the part is plain, single-spaced and trimmed.
    const std::string& text = *command;
    check(text.size() >= 5 && text.starts_with("C ") && text.ends_with("^M"));
    // Cuts off the two bytes of "C " and the two of "^M"; with at least five bytes the part holds
    // one character or more, so front() and back() are valid.
    const std::string_view part = std::string_view(text).substr(2, text.size() - 4);
    check(part.front() != ' ' && part.back() != ' ');
    check(part.find("  ") == std::string_view::npos);
    for (char c : part)
        check((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == ',' || c == ' ');
    // Typed, it is those characters and Enter, nothing else.
    std::size_t at = 0;
    // The character check above admits no '^' in the part, so no escape can start inside it and
    // each character must come out as a key of its own, with at advancing through text.
    for (char c : std::string_view(text).substr(0, text.size() - 2)) {
        const terminal::Keystroke key = terminal::next_keystroke(text, at);
        check(key.kind == terminal::Keystroke::Kind::key && key.code == c);
    }
    const terminal::Keystroke enter = terminal::next_keystroke(text, at);
    check(enter.kind == terminal::Keystroke::Kind::key && enter.code == korvax::key::kEnter);
    check(at == text.size());

    // The canonical form stands for itself, and a comment after two blanks or a tab changes
    // nothing.
    check(terminal::connect_command(part) == command);
    // A comment after two blanks may hold keystroke escapes such as ^{F2}; none of them may reach
    // the command.
    check(terminal::connect_command(std::string(line) + "  ^{F2}; x") == command);
    check(terminal::connect_command(std::string(line) + "\t^M") == command);
    // What the directory shows of the line.
    const std::size_t first = line.find_first_not_of(" \t");
    // A line that gave a command cannot be all blanks and tabs.
    check(first != std::string_view::npos);
    check(terminal::expand_tabs(line.substr(first)).find('\t') == std::string::npos);
}

// Plain dynamic programming over the two lengths, with ASCII case folding.
bool reference_match(std::string_view pattern, std::string_view name) {
    const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    // row[n] says whether the pattern read so far matches the first n characters of the name. A
    // '*' matches nothing (row[n]) or one more character (next[n - 1]). For "a*" against "AB":
    // after 'a' row is 0,1,0; after '*' it is 0,1,1, so it matches.
    std::vector<char> row(name.size() + 1, 0), next(name.size() + 1, 0);
    row[0] = 1;  // the empty pattern matches the empty name
    for (char p : pattern) {
        std::fill(next.begin(), next.end(), 0);
        for (std::size_t n = 0; n <= name.size(); ++n) {
            if (p == '*')
                next[n] = row[n] || (n > 0 && next[n - 1]);
            else if (n > 0)
                next[n] = row[n - 1] && (p == '?' || fold(p) == fold(name[n - 1]));
        }
        row.swap(next);
    }
    return row[name.size()] != 0;
}

void wildcard(std::string_view input) {
    const std::size_t nul = input.find('\0');
    const std::string_view pattern = input.substr(0, nul);
    const std::string_view name =
        nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
    const bool matched = terminal::wildcard_match(pattern, name);
    // The reference costs pattern length times name length, so it runs only up to 2^18 cells.
    if (pattern.size() * name.size() <= 1 << 18) {
        // A pattern ending ".*" also matches a name with no dot through the pattern before it:
        // "READ*.*" matches "README".
        const bool expected =
            reference_match(pattern, name) ||
            (pattern.ends_with(".*") && name.find('.') == std::string_view::npos &&
             reference_match(pattern.substr(0, pattern.size() - 2), name));
        check(matched == expected);
    }
    check(terminal::wildcard_match(name, name));
    check(terminal::wildcard_match(pattern, pattern));
    check(terminal::wildcard_match("*", name));
    check(terminal::wildcard_match("*.*", name));
    check(terminal::wildcard_match(upper(pattern), name) == matched);
}

bool line_end(char c) {
    return c == '\r' || c == '\n';
}

void text_lines(std::string_view text) {
    const std::vector<std::string> lines = terminal::split_text_lines(text);
    // Only the text before the first Ctrl-Z counts; split_text_lines must drop the rest.
    const std::string_view body = text.substr(0, text.find('\x1a'));

    std::string joined, kept;
    for (const std::string& line : lines) {
        check(std::none_of(line.begin(), line.end(),
                           [](char c) { return line_end(c) || c == '\x1a'; }));
        joined += line;
    }
    std::size_t ends = 0;
    // A CR LF counts as one line end, a lone CR or LF as one each: "a\r\nb\n\rc" has three ends.
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (!line_end(body[i])) {
            kept += body[i];
            continue;
        }
        ++ends;
        if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') ++i;
    }
    check(joined == kept);
    // An unended last line adds one, so "a\r\nb\n\rc" gives four lines and an empty body none.
    check(lines.size() == ends + (!body.empty() && !line_end(body.back()) ? 1 : 0));
    check(terminal::split_text_lines(terminal::join_text_lines(lines)) == lines);

    for (const std::string& line : lines) {
        const std::string shown = terminal::expand_tabs(line);
        std::size_t column = 0;
        for (char c : line) {
            if (c != '\t') {
                check(column < shown.size() && shown[column] == c);
                ++column;
                continue;
            }
            // A tab pads to the next multiple of 8: from column 5 to 8, from column 8 to 16.
            const std::size_t stop = column / 8 * 8 + 8;
            check(stop <= shown.size());
            for (; column < stop; ++column) check(shown[column] == ' ');
        }
        check(column == shown.size());
    }
}

void upload_text(std::string_view text) {
    const std::string_view body = text.substr(0, text.find('\x1a'));
    std::string expected;
    for (std::size_t i = 0; i < body.size(); ++i) {
        // CR LF becomes one CR and a lone LF becomes CR: "a\r\nb\nc" reads as "a\rb\rc".
        if (body[i] == '\n' && i > 0 && body[i - 1] == '\r') continue;
        expected += body[i] == '\n' ? '\r' : body[i];
    }

    terminal::TextFileReader reader;
    check(reader.open_text(std::string(text)));
    // remaining() starts at the whole size, bytes after Ctrl-Z included, and may only fall, never
    // below zero.
    check(reader.remaining() == static_cast<long>(text.size()));
    std::string got;
    long remaining = reader.remaining();
    for (;;) {
        const int byte = reader.next();
        check(reader.remaining() <= remaining && reader.remaining() >= 0);
        remaining = reader.remaining();
        if (byte < 0) break;
        check(byte <= 255 && got.size() < text.size());
        got += static_cast<char>(byte);
    }
    check(got == expected);
    // Reaching the end closes the reader, and further reads keep giving -1.
    check(!reader.is_open() && reader.remaining() == 0 && reader.next() == -1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
        case 0:
            connect_line(input);
            // Each line of the input is also checked on its own, as a connect directory would hold
            // it.
            for (const std::string& line : terminal::split_text_lines(input)) connect_line(line);
            break;
        case 1:
            wildcard(input);
            break;
        case 2:
            text_lines(input);
            break;
        default:
            upload_text(input);
            break;
    }
    return 0;
}
