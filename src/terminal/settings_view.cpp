/*
 * Reads the settings file, at most 1 MiB, and splits it into lines with their tabs expanded. It
 * shows them read-only in a list box titled with the file's name. A file that cannot be read gives
 * a message box instead.
 */
#include "terminal/settings_view.h"

#include <vector>

#include "console/light_bar.h"
#include "terminal/list_box.h"
#include "terminal/regular_file.h"

namespace korvax::terminal {

namespace {

constexpr std::size_t kSettingsLimit = 1 << 20;

}  // namespace

void show_settings(const std::string& ini_path) {
    std::string contents;
    if (read_regular_file(ini_path, contents, kSettingsLimit) != ReadResult::ok) {
        message_box("Settings", "Unable To Read " + ini_path);
        return;
    }
    std::vector<std::string> lines;
    for (const std::string& line : split_text_lines(contents)) lines.push_back(expand_tabs(line));
    std::string title = " ";
    // For example, /a/b.ini gives the title " b.ini ".
    const std::size_t slash = ini_path.find_last_of('/');
    title += slash == std::string::npos ? ini_path : ini_path.substr(slash + 1);
    title += " ";
    run_list_box(title, lines, ListMode::view);
}

}  // namespace korvax::terminal
