/*
 * Keeps one process-wide clipboard string, created empty on first use.
 */
#include "terminal/clipboard.h"

namespace korvax::terminal {

std::string& clipboard_text() {
    static std::string text;
    return text;
}

}  // namespace korvax::terminal
