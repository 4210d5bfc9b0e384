/*
 * Reads and edits INI-style profile text without disturbing the rest of it. Both directions cut
 * the text at the first Ctrl-Z, split it into ProfileLine records holding byte offsets into the
 * text, and take the first section header whose name matches regardless of case, then the first
 * matching key inside it. profile_get_from_text returns the unquoted value cut to a C-style buffer
 * size; profile_set_in_text splices at the offsets, so comments, spacing and line ends elsewhere
 * stay as they were. profile_get and profile_set add the file read and the atomic write.
 */
#include "platform/profile.h"

#include <cerrno>
#include <vector>

#include "platform/files.h"

namespace korvax::platform {

namespace {

constexpr char kEndOfText = '\x1a';  // Ctrl-Z

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

std::string_view unquote(std::string_view value) {
    // Only a matching pair is stripped: "'abc'" gives abc, while "'abc\"" and a lone quote stay as
    // they are.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
        return value.substr(1, value.size() - 2);
    }
    return value;
}

std::string cut_to_buffer(std::string_view s, std::size_t size) {
    // size counts a terminating NUL as a C buffer would, so at most size - 1 characters are kept:
    // "ABCDEFGH" with size 5 gives "ABCD".
    if (size == 0) return {};
    return std::string(s.substr(0, size - 1));
}

// The part of the file that the profile functions see; what follows a Ctrl-Z is not read.
std::string_view profile_part(std::string_view text) {
    return text.substr(0, text.find(kEndOfText));
}

enum class LineKind { kBlank, kComment, kSection, kKey, kIgnored };

struct ProfileLine {
    std::size_t begin = 0;        // first byte of the line
    std::size_t content_end = 0;  // where the CR LF or LF starts
    std::size_t end = 0;          // first byte of the next line
    LineKind kind = LineKind::kIgnored;
    std::string_view name;   // section or key name, trimmed
    std::string_view value;  // key value, trimmed, quotes kept
};

LineKind classify(std::string_view content, std::string_view& name, std::string_view& value) {
    std::string_view line = trim_blanks(content);
    if (line.empty()) return LineKind::kBlank;
    if (line.front() == ';') return LineKind::kComment;
    if (line.front() == '[') {
        // A header without its closing bracket is neither a header nor a key.
        std::size_t close = line.find(']');
        if (close == std::string_view::npos) return LineKind::kIgnored;
        // Anything after the closing bracket is ignored: "[ Port 1 ] x" names the section "Port
        // 1".
        name = trim_blanks(line.substr(1, close - 1));
        return LineKind::kSection;
    }
    std::size_t equals = line.find('=');
    // The first '=' splits name from value, so "a = b=c" is key "a" with value "b=c"; an empty
    // name or value still makes a key.
    if (equals == std::string_view::npos) return LineKind::kIgnored;
    name = trim_blanks(line.substr(0, equals));
    value = trim_blanks(line.substr(equals + 1));
    return LineKind::kKey;
}

std::vector<ProfileLine> split_lines(std::string_view profile) {
    std::vector<ProfileLine> lines;
    std::size_t pos = 0;
    while (pos < profile.size()) {
        ProfileLine line;
        line.begin = pos;
        // Only LF ends a line here; a CR is dropped only just before an LF, so a lone CR stays
        // inside the line's content.
        std::size_t newline = profile.find('\n', pos);
        line.end = newline == std::string_view::npos ? profile.size() : newline + 1;
        line.content_end = newline == std::string_view::npos ? profile.size() : newline;
        if (line.content_end > line.begin && profile[line.content_end - 1] == '\r') {
            --line.content_end;
        }
        line.kind = classify(profile.substr(line.begin, line.content_end - line.begin), line.name,
                             line.value);
        lines.push_back(line);
        pos = line.end;
    }
    return lines;
}

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// Where a section's lines are: the header, and one past its last line.
struct SectionSpan {
    std::size_t header = kNone;
    std::size_t end = kNone;
};

SectionSpan find_section(const std::vector<ProfileLine>& lines, std::string_view section) {
    SectionSpan span;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].kind != LineKind::kSection) continue;
        // The first matching header wins; the next header of any name ends its span, and a section
        // still open at the end runs to the last line.
        if (span.header != kNone) {
            span.end = i;
            return span;
        }
        if (equal_ignoring_case(lines[i].name, section)) span.header = i;
    }
    if (span.header != kNone) span.end = lines.size();
    return span;
}

std::size_t find_key(const std::vector<ProfileLine>& lines, SectionSpan span,
                     std::string_view key) {
    // Both callers check for a found header first; a key repeated in the section resolves to its
    // first line.
    for (std::size_t i = span.header + 1; i < span.end; ++i) {
        if (lines[i].kind == LineKind::kKey && equal_ignoring_case(lines[i].name, key)) return i;
    }
    return kNone;
}

std::string_view line_end_style(std::string_view profile) {
    std::size_t newline = profile.find('\n');
    // Added lines follow the style of the first line end; a text with none gets CR LF.
    if (newline == std::string_view::npos) return "\r\n";
    return (newline > 0 && profile[newline - 1] == '\r') ? "\r\n" : "\n";
}

// Finishes an unterminated last line before more lines are added. A lone CR already there
// only needs its LF, or it would end up inside that line's value.
void terminate_last_line(std::string& out, std::string_view eol) {
    if (out.empty() || out.back() == '\n') return;
    out.append(out.back() == '\r' ? "\n" : eol);
}

}  // namespace

std::string profile_get_from_text(std::string_view text, std::string_view section,
                                  std::string_view key, std::string_view default_value,
                                  std::size_t size) {
    std::vector<ProfileLine> lines = split_lines(profile_part(text));
    SectionSpan span = find_section(lines, section);
    // A missing section or key gives the default, cut to the same size as a found value.
    if (span.header == kNone) return cut_to_buffer(default_value, size);
    std::size_t found = find_key(lines, span, key);
    if (found == kNone) return cut_to_buffer(default_value, size);
    return cut_to_buffer(unquote(lines[found].value), size);
}

std::string profile_get(const std::string& path, std::string_view section, std::string_view key,
                        std::string_view default_value, std::size_t size) {
    std::string text;
    if (!read_whole_file(path, text)) return cut_to_buffer(default_value, size);
    return profile_get_from_text(text, section, key, default_value, size);
}

std::string profile_set_in_text(std::string_view text, std::string_view section,
                                std::string_view key,
                                const std::optional<std::string_view>& value) {
    std::string_view profile = profile_part(text);
    // What follows the Ctrl-Z is carried over unchanged after any new lines; offsets in profile
    // are also offsets in text, since it is a prefix.
    std::string_view tail = text.substr(profile.size());
    std::string_view eol = line_end_style(profile);
    std::vector<ProfileLine> lines = split_lines(profile);

    std::string key_line;
    if (value) {
        key_line.append(key).append("=").append(*value);
    }

    std::string out;
    out.reserve(text.size() + key_line.size() + section.size() + 8);

    SectionSpan span = find_section(lines, section);
    if (span.header == kNone) {
        // Removing a key from a missing section leaves the text as it was; otherwise the section
        // is appended at the end of the profile part.
        if (!value) return std::string(text);
        out.append(profile);
        terminate_last_line(out, eol);
        out.append("[").append(section).append("]").append(eol);
        out.append(key_line).append(eol);
        out.append(tail);
        return out;
    }

    std::size_t found = find_key(lines, span, key);
    if (found != kNone) {
        const ProfileLine& line = lines[found];
        out.append(text.substr(0, line.begin));
        if (value) {
            out.append(key_line);
            // Replacing rewrites the line as key=value but keeps its old line end and everything
            // after; removing drops the line with its end.
            out.append(text.substr(line.content_end));
        } else {
            out.append(text.substr(line.end));
        }
        return out;
    }
    if (!value) return std::string(text);

    std::size_t last = span.header;
    // New keys go after the last non-blank line of the section, so blank lines before the next
    // section stay below: in "[A]\r\nx=1\r\n\r\n[B]" a key y lands right after x=1.
    for (std::size_t i = span.header + 1; i < span.end; ++i) {
        if (lines[i].kind != LineKind::kBlank) last = i;
    }
    std::size_t insert_at = lines[last].end;
    out.append(text.substr(0, insert_at));
    // Needed when the section's last line is the last of the file and has no end.
    terminate_last_line(out, eol);
    out.append(key_line).append(eol);
    out.append(text.substr(insert_at));
    return out;
}

bool profile_set(const std::string& path, std::string_view section, std::string_view key,
                 const std::optional<std::string_view>& value) {
    std::string text;
    bool existed = read_whole_file(path, text);
    if (!existed && errno != ENOENT) return false;
    std::string updated = profile_set_in_text(text, section, key, value);
    // Nothing is written when the text is unchanged, and removing a key from a missing file
    // creates no empty file.
    if (updated == text && (existed || updated.empty())) return true;
    return replace_file_atomically(path, updated);
}

}  // namespace korvax::platform
