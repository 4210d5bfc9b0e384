/*
 * Sends error text to an installable display, or to standard error, and then to the activity log;
 * fatal_error exits after showing it, while fatal_exit_with_message writes only to standard
 * output.
 */
#include "runtime/fatal.h"

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "runtime/log.h"

namespace korvax {

namespace {

FatalErrorDisplay g_display = nullptr;
bool g_ending = false;

int printable_length(std::string_view text) {
    // The %.*s precision is an int, so longer text is clamped to INT_MAX.
    return text.size() > INT_MAX ? INT_MAX : static_cast<int>(text.size());
}

}  // namespace

void set_fatal_error_display(FatalErrorDisplay display) {
    g_display = display;
}

void show_system_error(std::string_view text) {
    if (g_display) {
        g_display(text);
    } else {
        std::fprintf(stderr, "System Error: %.*s\n", printable_length(text), text.data());
        std::fflush(stderr);
    }
    logprintf("System Error: %.*s\r\n", printable_length(text), text.data());
}

void fatal_error(std::string_view text) {
    // A display or log that fails fatally itself must not loop back here.
    if (g_ending) std::exit(1);
    g_ending = true;
    show_system_error(text);
    std::exit(1);
}

void fatal_exit_with_message(std::string_view text) {
    // Written with an explicit length, so the view needs no terminator.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    std::exit(1);
}

}  // namespace korvax
