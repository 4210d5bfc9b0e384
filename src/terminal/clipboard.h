// The process's clipboard: text that the block dump puts there and that an upload or the
// editor takes. Lines in it end with CR LF.
#pragma once

#include <string>

namespace korvax::terminal {

std::string& clipboard_text();

}  // namespace korvax::terminal
