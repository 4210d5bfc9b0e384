// The boxed "Enter Filename > " prompt of the terminal's functions (capture, upload, dumps,
// scripts, replay).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvax::terminal {

inline constexpr int kFilenameFieldLength = 42;

// A box with `title` on its top line and "Enter Filename > " inside, edited in filename mode
// (an empty answer or a wildcard opens the file browser). nullopt for Escape, an empty answer,
// or a wildcard the browser did not resolve, so that "*.*" is never taken for a name. Relative
// names are the caller's to place (in the station directory).
std::optional<std::string> ask_filename(std::string_view title);

}  // namespace korvax::terminal
