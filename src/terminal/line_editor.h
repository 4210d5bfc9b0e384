// A plain full-window line editor, for the notepad, Alt-E and the clipboard.
#pragma once

#include <cstddef>
#include <string>

namespace korvax::terminal {

// Files larger than this are not loaded into the editor.
inline constexpr std::size_t kEditorFileLimit = 1 << 20;
// A line stops growing here.
inline constexpr std::size_t kEditorLineLimit = 1024;

// Edits a text file (lines ended by CR LF, LF or CR; a Ctrl-Z ends it) in a box of rows x
// columns at (top_row, left_column) with `title` on its top line and the edit area inside.
// Arrows, Home, End, PgUp, PgDn, Backspace, Delete, Insert, Tab; Enter splits a line. Escape
// leaves, asking to save when something changed; the file is saved with CR LF line ends, as a
// new file beside the old one that then replaces it. A missing file starts empty; anything
// other than a regular file, or a file too large, is refused with a note.
void edit_text_file(const std::string& path, const std::string& title, int rows, int columns,
                    int top_row, int left_column);

// The same editor over the whole screen for a text held in memory (the clipboard, lines ended
// by CR LF); true when the changes were kept.
bool edit_text(std::string& text, const std::string& title);

}  // namespace korvax::terminal
