/*
 * Screen and block dumps share one flow. ask_output confirms and picks a destination. window_rows
 * or block_lines turns the source into text lines. dump then sends those lines to the printer, to
 * a file in the station directory, or to the clipboard. The two entry points differ only in their
 * texts, their line source, and whether the clipboard is offered.
 */
#include "terminal/dumps.h"

#include <algorithm>
#include <optional>

#include "console/light_bar.h"
#include "platform/files.h"
#include "terminal/clipboard.h"
#include "terminal/filename_prompt.h"
#include "terminal/list_box.h"
#include "terminal/printer.h"
#include "terminal/regular_file.h"

namespace korvax::terminal {

namespace {

// The order matters: ask_output casts the chosen index straight to Output, so these must follow
// the order of the Printer, Disc, Clipboard choices.
enum class Output { printer, disc, clipboard };

struct DumpTexts {
    std::string_view title;  // " Screen Dump "
    std::string_view go;     // "Dump Screen"
    std::string_view stop;   // "Ignore Screen Dump"
};

std::optional<Output> ask_output(const DumpTexts& texts, bool offer_clipboard) {
    // Any result other than 0, the Yes choice, cancels the dump.
    if (ask_choice(texts.title, "Are You Sure ? ",
                   {{"Yes", std::string(texts.go)}, {"No", std::string(texts.stop)}}, 0) != 0)
        return std::nullopt;
    std::vector<Choice> outputs = {{"Printer", ""}, {"Disc", ""}};
    if (offer_clipboard) outputs.push_back({"Clipboard", ""});
    const int chosen = ask_choice(" Output ", "Send Dump To : ", outputs, 0);
    if (chosen < 0) return std::nullopt;
    return static_cast<Output>(chosen);
}

// Nothing is said when the file cannot be written: the dump just does not happen.
void dump_to_disc(const std::vector<std::string>& lines, const std::string& station_directory) {
    const std::optional<std::string> name = ask_filename(" Dump To Disc ");
    if (!name) return;
    const std::string path = station_path(station_directory, *name);
    if (names_non_regular(path)) return;
    // An existing file is overwritten only when ask_yes_no returns 0; any other answer leaves it
    // alone.
    if (file_exists(path) && ask_yes_no("File Exists - Overwrite ?", 1) != 0) return;
    platform::replace_file_atomically(path, dump_file_text(lines));
}

void dump(const std::vector<std::string>& lines, Output output,
          const std::string& station_directory) {
    switch (output) {
        case Output::printer:
            for (const std::string& line : lines) {
                printer().write(line);
                printer().put('\n');
            }
            break;
        case Output::disc:
            dump_to_disc(lines, station_directory);
            break;
        case Output::clipboard:
            // Replaces whatever the clipboard held; the joined lines end in CR LF, as clipboard
            // text requires.
            clipboard_text() = join_text_lines(lines);
            break;
    }
}

}  // namespace

std::vector<std::string> window_rows(const TextWindow& window) {
    std::vector<std::string> rows;
    for (int row = 1; row <= window.height; ++row) {
        std::string text;
        for (int column = 1; column <= window.width; ++column)
            text += static_cast<char>(window.cell(row, column).character);
        // For an all-blank row find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole
        // row is erased and an empty string is kept.
        text.erase(text.find_last_not_of(' ') + 1);
        rows.push_back(std::move(text));
    }
    return rows;
}

std::vector<std::string> block_lines(const ReceivedHistory& history) {
    std::vector<std::string> lines;
    if (!history.has_block()) return lines;
    const int first = std::min(history.start_marker(), history.end_marker());
    const int last = std::max(history.start_marker(), history.end_marker());
    for (int index = first; index <= last; ++index) lines.emplace_back(history.line(index));
    return lines;
}

std::string dump_file_text(const std::vector<std::string>& lines) {
    std::string text = join_text_lines(lines);
    text += '\x1a';
    return text;
}

void screen_dump(const TextWindow& window, const std::string& station_directory) {
    const std::optional<Output> output =
        ask_output({" Screen Dump ", "Dump Screen", "Ignore Screen Dump"}, false);
    if (output) dump(window_rows(window), *output, station_directory);
}

void block_dump(const ReceivedHistory& history, const std::string& station_directory) {
    // Checked before any box opens, so without both markers nothing appears at all.
    if (!history.has_block()) return;
    const std::optional<Output> output =
        ask_output({" Block Dump ", "Dump Block", "Ignore Block Dump"}, true);
    if (output) dump(block_lines(history), *output, station_directory);
}

}  // namespace korvax::terminal
