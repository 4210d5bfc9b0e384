// Kept apart from the curses console because the terminfo header defines a macro for every
// capability name (columns, lines, tab, ...).
#include <curses.h>
#include <term.h>

#include <string>

namespace korvax {

namespace {

bool has_string(const char* capability) {
    const char* value = tigetstr(capability);
    return value != nullptr && value != reinterpret_cast<char*>(-1) && *value != '\0';
}

}  // namespace

// Why the terminal type (null: $TERM) cannot show the console, or "" when it can: curses needs
// its description, and the screen needs a cursor that can be put anywhere and a way to clear.
std::string terminal_type_problem(const char* type, int descriptor) {
    const std::string name = type != nullptr ? type : "";
    int found = 0;
    if (setupterm(type, descriptor, &found) != OK || found != 1)
        return "the terminal type has no terminfo description";
    const bool addressable = has_string("cup") && has_string("clear") && !tigetflag("hc");
    del_curterm(cur_term);
    if (!addressable) return "the terminal cannot place its cursor or clear its screen";
    return {};
}

}  // namespace korvax
