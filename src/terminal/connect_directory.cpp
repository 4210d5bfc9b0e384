/*
 * Reads the connect directory file (at most 256 KiB) and turns each usable line into a connect
 * command. The trimmed display lines and their commands are pushed in step into two parallel
 * vectors, so the index the list box returns picks the matching command. A missing file, or one
 * with no usable lines, ends in a note box instead of the list.
 */
#include "terminal/connect_directory.h"

#include <algorithm>
#include <vector>

#include "console/light_bar.h"
#include "terminal/list_box.h"
#include "terminal/regular_file.h"

namespace korvax::terminal {

namespace {

constexpr std::size_t kDirectoryLimit = 256 * 1024;

bool allowed(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == ',' || c == ' ';
}

}  // namespace

std::optional<std::string> connect_command(std::string_view line) {
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || line[first] == ';' || line[first] == '#')
        return std::nullopt;
    line.remove_prefix(first);
    // npos is the largest size_t, so min picks whichever of a double blank or a tab comes first;
    // with neither, the whole rest of the line is kept. Example: "g4abc via g4xyz  friend" becomes
    // "C G4ABC VIA G4XYZ^M".
    std::size_t end = std::min(line.find("  "), line.find('\t'));
    std::string_view part = line.substr(0, end);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    std::string command = "C ";
    for (char c : part) {
        if (!allowed(c)) return std::nullopt;
        command += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    command += "^M";
    return command;
}

std::optional<std::string> connect_directory(const std::string& path) {
    std::string contents;
    if (read_regular_file(path, contents, kDirectoryLimit) != ReadResult::ok) {
        message_box("Connect Directory", "No Connect Directory");
        return std::nullopt;
    }
    std::vector<std::string> lines;
    std::vector<std::string> commands;
    for (const std::string& line : split_text_lines(contents)) {
        std::optional<std::string> command = connect_command(line);
        if (!command) continue;
        // The find cannot give npos here, because connect_command only returns a command for a
        // line with a non-blank character.
        lines.push_back(expand_tabs(line.substr(line.find_first_not_of(" \t"))));
        commands.push_back(std::move(*command));
    }
    if (lines.empty()) {
        message_box("Connect Directory", "No Entries In The Connect Directory");
        return std::nullopt;
    }
    const int chosen = run_list_box(" Connect Directory ", lines, ListMode::choose);
    if (chosen < 0) return std::nullopt;
    return commands[static_cast<std::size_t>(chosen)];
}

}  // namespace korvax::terminal
