// Ending the program on an error it cannot go on from. Both paths exit with code 1.
#pragma once

#include <string_view>

namespace korvax {

using FatalErrorDisplay = void (*)(std::string_view text);

// The console installs the "System Error" box here once it exists; null restores the plain
// message on standard error.
void set_fatal_error_display(FatalErrorDisplay display);

// Shows "System Error" with text and records it in the activity log; the program goes on.
void show_system_error(std::string_view text);

// Shows "System Error" with text, records it in the activity log, and exits.
[[noreturn]] void fatal_error(std::string_view text);

// Prints text on standard output and exits; for failures where nothing more may be allocated.
[[noreturn]] void fatal_exit_with_message(std::string_view text);

}  // namespace korvax
