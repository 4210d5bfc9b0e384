// Starting another program with a command line, without waiting for it: how the station runs the
// companion programs and the users' programs.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace korvax::platform {

// Splits a command line at blanks; double quotes group words that contain blanks.
std::vector<std::string> split_command_line(std::string_view command_line);

// Starts the program named by the first word with the rest as its arguments, adding the
// given "NAME=value" entries to its environment. Returns the child's pid, or -1 when the program
// could not be started (missing, not executable, empty line). The caller reaps the child
// (Runtime::adopt_child does it without blocking).
pid_t start_program(std::string_view command_line,
                    const std::vector<std::string>& extra_environment = {});
// The same with the words given one by one, so that a path holding blanks stays one argument.
pid_t start_program(std::vector<std::string> words,
                    const std::vector<std::string>& extra_environment = {});

}  // namespace korvax::platform
