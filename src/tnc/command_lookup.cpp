/*
 * Splits a typed line into a lower-cased first word and the rest, and tests that word against a
 * command name or its abbreviation.
 */
#include "tnc/command_lookup.h"

#include <cctype>

namespace korvax::ax25 {

namespace {

bool white(char c) {
    return c == ' ' || c == '\t';
}

}  // namespace

CommandLine split_command_line(std::string_view line) {
    CommandLine split;
    std::size_t i = 0;
    // A tab does not end the word: "con,  x" gives the word "con" and the argument "x".
    while (i < line.size() && line[i] != ' ' && line[i] != ',') {
        split.word += static_cast<char>(std::tolower(static_cast<unsigned char>(line[i])));
        ++i;
    }
    while (i < line.size() && line[i] == ',') ++i;
    while (i < line.size() && white(line[i])) ++i;
    split.argument = line.substr(i);
    return split;
}

bool command_matches(std::string_view name, int min_length, std::string_view word) {
    if (word == name) return true;
    // For "connect" with minimum length 1, "c" and "conn" match but "connects" does not.
    return static_cast<int>(word.size()) >= min_length && word.size() <= name.size() &&
           name.substr(0, word.size()) == word;
}

}  // namespace korvax::ax25
