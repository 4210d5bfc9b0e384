// Kept apart from the curses console because the terminfo header defines a macro for every
// capability name (columns, lines, tab, ...).
#include <curses.h>
#include <term.h>

namespace korvax {

// True when the terminal type (null: $TERM) has a description curses can drive.
bool terminal_type_known(const char* type, int descriptor) {
    int found = 0;
    if (setupterm(type, descriptor, &found) != OK || found != 1) return false;
    del_curterm(cur_term);
    return true;
}

}  // namespace korvax
