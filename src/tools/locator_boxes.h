// The locator calculator's boxes on the console (Alt-L): a choice of four calculations, each in
// a box of fields. Enter moves from field to field and calculates after the last one; Escape
// closes the box.
#pragma once

namespace korvax::tools {

// Runs from a task, holding the keyboard until the sysop leaves.
void run_locator_calculator();

}  // namespace korvax::tools
