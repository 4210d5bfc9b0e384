// The two help screens of the terminal: the Alt keys (Alt-H) and the function keys (Alt-F1).
#pragma once

#include <array>
#include <string>

namespace korvax::terminal {

// The labels of a function key's configured texts, shown on the function-key help.
struct FunctionKeyLabels {
    std::string shift_help;
    std::string ctrl_help;
};
inline constexpr std::size_t kFunctionKeyLabelMax = 19;

// Both wait for any key and then put back the screen. On a screen of fewer than 25 rows the
// function-key help drops the lines between its rows so that it still fits 20 rows.
void show_alt_key_help();
void show_function_key_help(const std::array<FunctionKeyLabels, 10>& labels);

}  // namespace korvax::terminal
