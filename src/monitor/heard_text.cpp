#include "monitor/heard_text.h"

#include "monitor/file_call.h"

namespace korvax::monitor {
namespace {

bool is_word_character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// Control bytes and bytes above ASCII end an alias as a space does: an alias is shown in a list.
bool ends_alias(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= ' ' || byte >= 0x7F;
}

std::optional<std::string> alias_text(std::string_view text) {
    if (text.empty()) return std::nullopt;
    return std::string(text.substr(0, kMaxCallText));
}

// "NETWORK NODE (ALIAS)": the alias runs from the first "(" to a space or ")".
std::optional<std::string> bracketed_alias(std::string_view line) {
    const std::size_t open = line.find('(');
    if (open == std::string_view::npos) return std::nullopt;
    std::size_t end = open + 1;
    while (end < line.size() && line[end] != ')' && !ends_alias(line[end])) ++end;
    return alias_text(line.substr(open + 1, end - open - 1));
}

// "... ALIAS/N ...": the first word that ends in "/N"; "/NODE" ends no word in "/N".
std::optional<std::string> slash_n_alias(std::string_view line) {
    for (std::size_t slash = line.find("/N"); slash != std::string_view::npos;
         slash = line.find("/N", slash + 1)) {
        const std::size_t after = slash + 2;
        if (after < line.size() && is_word_character(line[after])) continue;
        std::size_t start = slash;
        while (start > 0 && !ends_alias(line[start - 1])) --start;
        if (auto alias = alias_text(line.substr(start, slash - start))) return alias;
    }
    return std::nullopt;
}

}  // namespace

std::string first_line_upper(std::span<const std::uint8_t> data) {
    std::string line;
    for (std::uint8_t byte : data) {
        if (byte == '\r') break;
        line.push_back(byte >= 'a' && byte <= 'z' ? static_cast<char>(byte - 'a' + 'A')
                                                  : static_cast<char>(byte));
    }
    return line;
}

bool announces_mail_for(std::string_view line, std::string_view sysop) {
    if (sysop.empty()) return false;
    constexpr std::string_view kMailFor = "MAIL FOR";
    const std::size_t mail_for = line.find(kMailFor);
    if (mail_for == std::string_view::npos) return false;
    for (std::size_t at = line.find(sysop, mail_for + kMailFor.size());
         at != std::string_view::npos; at = line.find(sysop, at + 1)) {
        const std::size_t after = at + sysop.size();
        const bool starts_word = !is_word_character(line[at - 1]);  // "MAIL FOR" precedes it
        const bool ends_word = after == line.size() || !is_word_character(line[after]);
        if (starts_word && ends_word) return true;
    }
    return false;
}

std::optional<std::string> node_alias(std::string_view line) {
    if (line.find("NETWORK NODE") != std::string_view::npos ||
        line.find("THENET") != std::string_view::npos)
        return bracketed_alias(line);
    return slash_n_alias(line);
}

}  // namespace korvax::monitor
