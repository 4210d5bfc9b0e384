/*
 * Lists the regular files that match a DOS-style wildcard pattern and lets the sysop choose one.
 * split_pattern separates the directory part. matching_files reads that directory, taken relative
 * to the base set by install_file_browser, and filters it with wildcard_match. browse_files then
 * lays out name and size columns for the list box. The base directory is shared state, so relative
 * patterns depend on install_file_browser having set it.
 */
#include "terminal/file_browser.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <utility>

#include "console/light_bar.h"
#include "terminal/list_box.h"
#include "terminal/regular_file.h"

namespace korvax::terminal {

namespace {

// A directory of tens of thousands of files is not browsed on a 25-row screen.
constexpr std::size_t kMostFiles = 5000;

std::string& base_directory() {
    static std::string directory = ".";
    return directory;
}

char fold(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// Example: "a*c" against "abcbc". The first "c" fails on the following "b", so matching returns to
// the star, which swallows one more name character each time, until the last "c" closes the match.
bool match_from(std::string_view pattern, std::string_view name) {
    // Iterative, with one back-track point for the last "*": linear enough for any input.
    std::size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
    while (n < name.size()) {
        // A "*" of the pattern is a wildcard even where the name holds a "*" itself.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (p < pattern.size() && (pattern[p] == '?' || fold(pattern[p]) == fold(name[n]))) {
            ++p;
            ++n;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

struct SplitPattern {
    std::string directory;  // as typed, with its trailing "/"; empty for none
    std::string name;
};

SplitPattern split_pattern(const std::string& pattern) {
    const std::size_t slash = pattern.find_last_of('/');
    if (slash == std::string::npos) return {"", pattern};
    return {pattern.substr(0, slash + 1), pattern.substr(slash + 1)};
}

}  // namespace

bool wildcard_match(std::string_view pattern, std::string_view name) {
    // "*.*" first fails on "README" because the name has no dot; then its stem "*" matches. A name
    // that has a dot gets only the first try.
    if (match_from(pattern, name)) return true;
    return pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == ".*" &&
           name.find('.') == std::string_view::npos &&
           match_from(pattern.substr(0, pattern.size() - 2), name);
}

std::vector<std::string> matching_files(const std::string& pattern) {
    const SplitPattern split = split_pattern(pattern);
    std::string directory = split.directory.empty()
                                ? base_directory()
                                : station_path(base_directory(), split.directory);
    std::vector<std::string> names;
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) return names;
    // The slash is added only after opendir succeeds, so back() is never called on an empty
    // directory string.
    if (directory.back() != '/') directory += '/';
    const bool dot_names = !split.name.empty() && split.name.front() == '.';
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.empty() || (name.front() == '.' && !dot_names)) continue;
        if (name == "." || name == ".." || !wildcard_match(split.name, name)) continue;
        struct stat info {};
        // lstat: a link is not followed out of the directory.
        if (::lstat((directory + name).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        names.push_back(name);
        // The cap is applied in readdir order, before sorting, so when it is hit the kept names
        // need not be the alphabetically first ones.
        if (names.size() >= kMostFiles) break;
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

std::string browse_files(const std::string& pattern) {
    const std::vector<std::string> names = matching_files(pattern);
    if (names.empty()) {
        message_box("Directory Browser", "No Files Match " + pattern);
        return "";
    }
    const SplitPattern split = split_pattern(pattern);
    std::string directory = station_path(base_directory(), split.directory);
    // When station_path gives an empty string, the base directory is used as the lstat prefix
    // instead.
    if (directory.empty()) directory = base_directory();
    if (directory.back() != '/') directory += '/';
    // The name column is as wide as the longest name, but at least 12 and at most 60 characters;
    // longer names are cut and shorter ones padded.
    std::size_t longest = 12;
    for (const std::string& name : names) longest = std::max(longest, name.size());
    longest = std::min<std::size_t>(longest, 60);
    std::vector<std::string> lines;
    lines.reserve(names.size());
    for (const std::string& name : names) {
        struct stat info {};
        // A file that cannot be stat'ed again here is shown with size 0.
        const long long size = ::lstat((directory + name).c_str(), &info) == 0
                                   ? static_cast<long long>(info.st_size)
                                   : 0;
        std::string line = name.substr(0, longest);
        line.resize(longest, ' ');
        char figure[24];
        std::snprintf(figure, sizeof figure, " %10lld", size);
        line += figure;
        lines.push_back(std::move(line));
    }
    std::string title = " ";
    title += pattern;
    title += " ";
    const int chosen = run_list_box(title, lines, ListMode::choose);
    if (chosen < 0) return "";
    // The pattern's directory part goes back as typed, not the resolved path, so the caller gets a
    // name relative to the same base.
    std::string result = split.directory;
    result += names[static_cast<std::size_t>(chosen)];
    return result;
}

void install_file_browser(std::string base) {
    base_directory() = base.empty() ? std::string(".") : std::move(base);
    set_file_picker(browse_files);
}

}  // namespace korvax::terminal
