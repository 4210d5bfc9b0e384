/*
 * Starts programs from a command line without waiting for them. split_command_line breaks the line
 * into words, honouring double quotes. start_program turns the words into argv and builds an
 * environment of the caller's entries followed by each inherited entry they do not override. It
 * then spawns the child with default handling for a few signals and nothing blocked.
 */
#include "platform/spawn.h"

#include <signal.h>
#include <spawn.h>

#include <cstring>

extern char** environ;

namespace korvax::platform {

std::vector<std::string> split_command_line(std::string_view command_line) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    // Each '"' toggles the quoted state and is itself dropped: a"b c"d gives the single word ab
    // cd.
    bool quoted = false;
    for (char c : command_line) {
        if (c == '"') {
            quoted = !quoted;
            // Opening the word here keeps a bare "" as one empty argument.
            in_word = true;
        } else if (!quoted && (c == ' ' || c == '\t' || c == '\r' || c == '\n')) {
            // Runs of blanks give no empty words, since in_word is already false after the first
            // blank.
            if (in_word) words.push_back(std::move(word));
            word.clear();
            in_word = false;
        } else {
            word.push_back(c);
            in_word = true;
        }
    }
    if (in_word) words.push_back(std::move(word));
    return words;
}

pid_t start_program(std::string_view command_line,
                    const std::vector<std::string>& extra_environment) {
    return start_program(split_command_line(command_line), extra_environment);
}

pid_t start_program(std::vector<std::string> words,
                    const std::vector<std::string>& extra_environment) {
    // An empty or all-blank line leaves no argv[0] to run.
    if (words.empty()) return -1;
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    // A copy kept alive until the spawn, because envp points into these strings.
    std::vector<std::string> environment_entries(extra_environment);
    std::vector<char*> envp;
    for (std::string& e : environment_entries) envp.push_back(e.data());
    for (char** e = environ; e && *e; ++e) {
        // Entries given by the caller replace inherited ones of the same name.
        const char* equals = std::strchr(*e, '=');
        // An inherited entry without '=' gets length 0 and is then never replaced, only passed
        // through.
        const std::size_t name_length = equals ? static_cast<std::size_t>(equals - *e) : 0;
        bool replaced = false;
        for (const std::string& mine : extra_environment)
            if (name_length && mine.size() > name_length && mine[name_length] == '=' &&
                mine.compare(0, name_length, *e, name_length) == 0)
                replaced = true;
        if (!replaced) envp.push_back(*e);
    }
    envp.push_back(nullptr);

    pid_t pid = -1;
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The child starts with default signal handling whatever the station has set.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGCHLD);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t no_mask;
    sigemptyset(&no_mask);
    posix_spawnattr_setsigmask(&attributes, &no_mask);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    // No PATH search is done, so the first word must be a path to the program; a null file-actions
    // pointer leaves the child the station's descriptors not marked close-on-exec.
    const int failed = posix_spawn(&pid, argv[0], nullptr, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    return failed ? -1 : pid;
}

}  // namespace korvax::platform
