/*
 * Turns a station text file into what a caller is sent: the file is read whole, then copied with
 * every line end made a single CR and everything from the first Ctrl-Z on dropped.
 */
#include "node/text_files.h"

#include "terminal/regular_file.h"

namespace korvax::node {

namespace {

constexpr std::size_t kTextFileLimit = 64 * 1024;

}  // namespace

std::optional<std::string> caller_text_file(const std::string& path) {
    std::string raw;
    if (terminal::read_regular_file(path, raw, kTextFileLimit) != terminal::ReadResult::ok)
        return std::nullopt;
    std::string text;
    text.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '\x1a') break;
        if (c == '\r' || c == '\n') {
            text.push_back('\r');
            // CR LF is one line end, so its LF is skipped: "a\r\nb\nc" becomes "a\rb\rc".
            if (c == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
            continue;
        }
        text.push_back(c);
    }
    return text;
}

std::string caller_text_or_missing(const std::string& directory, std::string_view name) {
    std::string path = directory;
    if (!path.empty() && path.back() != '/') path.push_back('/');
    path.append(name);
    if (std::optional<std::string> text = caller_text_file(path)) return *text;
    return std::string(kFileMissing);
}

}  // namespace korvax::node
