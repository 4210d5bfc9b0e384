// "Are You Sure ?" before the station ends, and the one modeless dialog that may be open at a
// time.
#pragma once

namespace korvax {

// Asks whether to end the program: 1 for OK, 0 for Cancel, and 0 at once when another dialog
// is open. Other tasks keep running while the question waits. When the console has gone (its
// terminal was closed) nobody can answer, and the answer is OK.
int exit_confirmation();

bool modeless_dialog_open();
void set_modeless_dialog_open(bool open);

// The terminal the console used is gone.
void note_console_closed();
bool console_closed();

}  // namespace korvax
