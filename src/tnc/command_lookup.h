// Finding a command in a table by its name or an abbreviation of it. The TNC interpreter uses
// it, and so do the other command sets whose tables have the same layout: a lower-case name,
// the fewest leading characters that select it, a handler and a help text.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace korvax::ax25 {

struct CommandLine {
    std::string word;           // lower-cased
    std::string_view argument;  // the rest of the line as typed
};

// The first word runs up to a space or a comma; the commas and then the white space after it
// are skipped.
CommandLine split_command_line(std::string_view line);

// The full name, or at least `min_length` leading characters of it. A word longer than the
// name never matches.
bool command_matches(std::string_view name, int min_length, std::string_view word);

// The first entry in table order that `word` selects, or null.
template <typename Entry>
const Entry* find_command(std::span<const Entry> table, std::string_view word) {
    for (const Entry& entry : table)
        if (command_matches(entry.name, entry.min_length, word)) return &entry;
    return nullptr;
}

// Runs the handler of the command the line names with `context` and the argument, returning
// its result; -1 when no command matches.
template <typename Entry, typename Context>
int command_lookup(Context& context, std::string_view line, std::span<const Entry> table) {
    const CommandLine split = split_command_line(line);
    const Entry* entry = find_command(table, split.word);
    if (entry == nullptr) return -1;
    return entry->handler(context, split.argument);
}

}  // namespace korvax::ax25
