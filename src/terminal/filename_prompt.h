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
// `left_empty`, when given, tells a Return on an empty field apart from Esc (the empty field
// then opens no file list).
std::optional<std::string> ask_filename(std::string_view title, bool* left_empty = nullptr);

}  // namespace korvax::terminal
