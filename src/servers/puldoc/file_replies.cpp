/*
 * Turns one file's contents into the reply messages PULDOC sends, each a title plus body lines
 * without line ends. Text is split into numbered parts at line ends, with a pointer to the next
 * part. UU output is cut into fixed-size byte sections, each framed by its own begin and end
 * lines. 7PLUS parts come from the codec and are broken into lines at CRLF. The functions share no
 * state; the caller sends the returned replies in order.
 */
#include "servers/puldoc/file_replies.h"

#include <algorithm>
#include <cstdio>

#include "codecs/sevenplus.h"
#include "codecs/sevenplus_lines.h"
#include "codecs/uu.h"
#include "platform/files.h"

namespace korvax::puldoc {
namespace {

constexpr char kEndOfText = 26;
constexpr std::size_t kPartBaseLength = 8;

// Tabs and other control characters become blanks; bytes of 128 and above pass through unchanged.
std::string printable(std::string_view line) {
    std::string out(line);
    for (char& c : out) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 32 || byte == 127) c = ' ';
    }
    return out;
}

// form must take two size_t values (%zu); the result is cut to 63 characters.
std::string format_part(const char* form, std::size_t a, std::size_t b) {
    char text[64];
    std::snprintf(text, sizeof text, form, a, b);
    return text;
}

// "README" and ".TXT" of "README.TXT"; a leading dot belongs to the name.
std::pair<std::string_view, std::string_view> split_extension(std::string_view name) {
    // ".profile" stays whole with no extension; "A.B.C" splits into "A.B" and ".C".
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {name, {}};
    return {name.substr(0, dot), name.substr(dot)};
}

}  // namespace

std::optional<std::vector<Reply>> ascii_replies(std::string_view text, std::int64_t part_size,
                                                std::string_view request_title) {
    // When there is no Ctrl-Z, find gives npos and substr keeps the whole text.
    const auto lines = platform::split_text_lines(text.substr(0, text.find(kEndOfText)));
    // Starts with one empty part, so empty text still gives one reply, titled "/1 of 1", with an
    // empty body.
    std::vector<std::vector<std::string>> parts(1);
    std::int64_t in_part = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // One overlong line rejects the whole file before any reply is built.
        if (lines[i].size() > kLongestTextLine) return std::nullopt;
        parts.back().push_back(printable(lines[i]));
        // With part_size 10 and lines of four characters, the totals run 5, 10, 15: only the third
        // line passes 10, so it closes the part. A part_size of 0 or less ends a part after every
        // line.
        in_part += static_cast<std::int64_t>(lines[i].size()) + 1;
        // The check on the next line stops a trailing empty part when the last line crosses the
        // limit.
        if (in_part > part_size && i + 1 < lines.size()) {
            parts.emplace_back();
            in_part = 0;
        }
    }
    std::vector<Reply> replies;
    const std::size_t count = parts.size();
    for (std::size_t j = 1; j <= count; ++j) {
        Reply reply;
        reply.title = std::string(request_title) + format_part("/%zu of %zu", j, count);
        reply.body = std::move(parts[j - 1]);
        // Every part but the last ends with a blank line and "Continued in part j+1 of n".
        if (j < count) {
            reply.body.emplace_back();
            reply.body.push_back(format_part("Continued in part %zu of %zu", j + 1, count));
        }
        replies.push_back(std::move(reply));
    }
    return replies;
}

std::vector<Reply> uu_replies(std::span<const std::uint8_t> bytes, std::string_view file_name,
                              std::int64_t part_size) {
    std::vector<Reply> replies;
    // Zero or negative part_size produces no sections at all.
    if (bytes.empty() || part_size <= 0) return replies;
    const auto section_size = static_cast<std::size_t>(part_size);
    // Rounds up: 2500 bytes in sections of 1000 gives 3 sections of 1000, 1000 and 500 bytes.
    const std::size_t count = (bytes.size() + section_size - 1) / section_size;
    const std::string_view base = split_extension(file_name).first;
    for (std::size_t j = 1; j <= count; ++j) {
        Reply reply;
        char section_name[32];
        // Two digits up to 99 (".U01"); section 100 prints three.
        std::snprintf(section_name, sizeof section_name, ".U%02zu", j);
        reply.title = "PulDoc : " + std::string(base) + section_name + "/" + std::to_string(count);
        reply.body.push_back(format_part("section %zu of %zu", j, count));
        // The title uses the base name while the begin line carries the full name with mode 750.
        reply.body.push_back("begin 750 " + std::string(file_name));
        const auto section = bytes.subspan(
            (j - 1) * section_size, std::min(section_size, bytes.size() - (j - 1) * section_size));
        for (std::size_t at = 0; at < section.size(); at += codecs::kUuLineBytes) {
            reply.body.push_back(codecs::uu_encode_line(
                section.subspan(at, std::min(codecs::kUuLineBytes, section.size() - at))));
        }
        // A single blank is a UU line of length zero, closing the data before "end".
        reply.body.push_back(" ");
        reply.body.push_back("end");
        replies.push_back(std::move(reply));
    }
    return replies;
}

SevenPlusReplies sevenplus_replies(std::span<const std::uint8_t> bytes, std::string_view file_name,
                                   std::int64_t part_size) {
    SevenPlusReplies result;
    if (bytes.empty()) {
        result.outcome = SevenPlusReplies::Outcome::kEmpty;
        return result;
    }
    codecs::SevenPlusEncodeOptions options;
    options.section_size = part_size > 0 ? static_cast<std::size_t>(part_size) : 0;
    options.part_base = codecs::sevenplus::part_base_name(file_name).substr(0, kPartBaseLength);
    // Messages the encoder collects are discarded.
    codecs::SevenPlusMessages ignored;
    auto encoding = codecs::encode_7plus_parts(bytes, file_name, options, ignored);
    if (encoding.status == codecs::SevenPlusStatus::kTooManyParts) {
        result.outcome = SevenPlusReplies::Outcome::kTooManyParts;
        return result;
    }
    // Any other failed status is reported as kEmpty, so the caller says the file is empty.
    if (encoding.status != codecs::SevenPlusStatus::kOk) {
        result.outcome = SevenPlusReplies::Outcome::kEmpty;
        return result;
    }
    const std::string count = std::to_string(encoding.parts.size());
    for (auto& part : encoding.parts) {
        Reply reply;
        reply.title = "PulDoc : " + part.file_name + "/" + count;
        std::string_view text = part.text;
        // Splits at CRLF; a trailing CRLF leaves no empty last line, and the clamp on the next
        // remove handles a last piece without one. "A\r\nB" gives "A" and "B".
        while (!text.empty()) {
            std::size_t end = text.find("\r\n");
            if (end == std::string_view::npos) end = text.size();
            reply.body.emplace_back(text.substr(0, end));
            text.remove_prefix(std::min(text.size(), end + 2));
        }
        result.replies.push_back(std::move(reply));
    }
    return result;
}

}  // namespace korvax::puldoc
