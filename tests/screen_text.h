// What the emulated screen shows, as text, for tests to look for.
#pragma once

#include <string>

#include "console/screen.h"
#include "console/text_window.h"

namespace korvax::test_support {

// `count` characters of one row from `column` (0-based).
inline std::string screen_text(int row, int column, int count) {
    std::string text;
    for (int c = column; c < column + count; ++c)
        text += static_cast<char>(screen().character(row, c));
    return text;
}

// Every shown row, each ended by a line feed.
inline std::string screen_text() {
    std::string text;
    for (int row = 0; row < screen().rows(); ++row)
        text += screen_text(row, 0, kScreenColumns) + "\n";
    return text;
}

// Every row of a window, each ended by a line feed. Its cells count from 1.
inline std::string window_text(const TextWindow& window) {
    std::string text;
    for (int row = 1; row <= window.height; ++row) {
        for (int column = 1; column <= window.width; ++column)
            text += static_cast<char>(window.cell(row, column).character);
        text += '\n';
    }
    return text;
}

}  // namespace korvax::test_support
