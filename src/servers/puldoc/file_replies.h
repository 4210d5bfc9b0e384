// The bodies of PULDOC's replies for one file: plain text cut into parts of about FileSize
// bytes at line ends, UU sections of FileSize bytes, and 7PLUS parts with names a DOS
// mailbox can keep. Each reply is a title and its lines, without line ends.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvax::puldoc {

struct Reply {
    std::string title;
    std::vector<std::string> body;
};

// Lines longer than this (before their line end) mean the file is not text.
inline constexpr std::size_t kLongestTextLine = 254;

// The text in parts: a part ends after the line that takes it past part_size bytes (line ends
// counted as one), with a line naming the next part, unless the file ends there. Characters
// below 32 and 127 become blanks; a Ctrl-Z ends the text. Nothing when a line is too long.
// request_title is "PulDoc : <request>"; parts are titled "<request_title>/j of n".
std::optional<std::vector<Reply>> ascii_replies(std::string_view text, std::int64_t part_size,
                                                std::string_view request_title);

// UU sections of part_size bytes, titled "PulDoc : <NAME>.Unn/n", each a complete encoded file
// whose begin line carries the whole name. An empty file gives none.
std::vector<Reply> uu_replies(std::span<const std::uint8_t> bytes, std::string_view file_name,
                              std::int64_t part_size);

// 7PLUS parts of part_size bytes rounded down to whole code lines, titled
// "PulDoc : <part name>/n", with the base of the part names cut to 8 characters.
struct SevenPlusReplies {
    enum class Outcome { kOk, kEmpty, kTooManyParts } outcome = Outcome::kOk;
    std::vector<Reply> replies;
};
SevenPlusReplies sevenplus_replies(std::span<const std::uint8_t> bytes, std::string_view file_name,
                                   std::int64_t part_size);

}  // namespace korvax::puldoc
