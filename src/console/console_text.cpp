/*
 * Keeps the console's screen as a rows() x columns() vector of cells that put_cells writes and
 * line, lines, attribute_lines, attribute and character read back. resize only records the wanted
 * size; poll_size passes it to adopt_size, so the grid changes only when the base class next
 * polls. Bytes given to feed_input go through a non-blocking pipe and come back out of read_input.
 * Each put_cells call records its row, and flush turns that list into drawn_rows.
 */
#include "console/console_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "console/cp437.h"

namespace korvax {

TextConsole::TextConsole(int columns, int rows)
    : CellConsole(columns, rows), pending_columns_(columns), pending_rows_(rows) {
    // If the pipe cannot be made, both ends stay -1 and feed_input and read_input then do nothing.
    if (::pipe2(input_, O_CLOEXEC | O_NONBLOCK) != 0) input_[0] = input_[1] = -1;
    clear_terminal();
}

TextConsole::~TextConsole() {
    shutdown();
}

void TextConsole::shutdown() {
    for (int& fd : input_) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

// A row outside the screen gives an empty string. Each character is UTF-8 encoded, so a line can
// hold more bytes than columns().
std::string TextConsole::line(int row) const {
    std::string text;
    if (row < 0 || row >= rows()) return text;
    for (int column = 0; column < columns(); ++column)
        append_utf8(text, cell(row, column).character);
    return text;
}

std::vector<std::string> TextConsole::lines() const {
    std::vector<std::string> all;
    for (int row = 0; row < rows(); ++row) all.push_back(line(row));
    return all;
}

std::vector<std::string> TextConsole::attribute_lines() const {
    std::vector<std::string> all;
    for (int row = 0; row < rows(); ++row) {
        std::string text;
        for (int column = 0; column < columns(); ++column) {
            char hex[3];
            // An attribute of 0x1F becomes "1F"; three bytes hold the two digits and the
            // terminator.
            std::snprintf(hex, sizeof hex, "%02X", cell(row, column).attribute);
            text += hex;
        }
        all.push_back(std::move(text));
    }
    return all;
}

std::uint8_t TextConsole::attribute(int row, int column) const {
    if (row < 0 || row >= rows() || column < 0 || column >= columns()) return 0;
    return cell(row, column).attribute;
}

char32_t TextConsole::character(int row, int column) const {
    if (row < 0 || row >= rows() || column < 0 || column >= columns()) return 0;
    return cell(row, column).character;
}

// No bounds check here; every caller checks the row and column first.
const ConsoleCell& TextConsole::cell(int row, int column) const {
    return cells_[static_cast<std::size_t>(row * columns() + column)];
}

void TextConsole::resize(int columns, int rows) {
    pending_columns_ = columns;
    pending_rows_ = rows;
}

void TextConsole::feed_input(std::string_view bytes) {
    if (input_[1] < 0) return;
    while (!bytes.empty()) {
        const ssize_t n = ::write(input_[1], bytes.data(), bytes.size());
        // The write end is non-blocking, so a full pipe or an error ends the loop with the rest of
        // the bytes unsent.
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string TextConsole::read_input() {
    std::string bytes;
    if (input_[0] < 0) return bytes;
    char buffer[4096];
    ssize_t n;
    // Reads until the non-blocking pipe is empty or closed, so one call drains everything fed so
    // far.
    while ((n = ::read(input_[0], buffer, sizeof buffer)) > 0)
        bytes.append(buffer, static_cast<std::size_t>(n));
    return bytes;
}

void TextConsole::clear_terminal() {
    // std::max keeps a negative size from turning into a huge cell count.
    cells_.assign(static_cast<std::size_t>(std::max(rows(), 0) * std::max(columns(), 0)),
                  ConsoleCell{});
}

void TextConsole::put_cells(int row, int column, const ConsoleCell* cells, int count) {
    // The row is recorded before the range check, so rows off the screen still show up in
    // drawn_rows.
    sending_rows_.push_back(row);
    if (row < 0 || row >= rows()) return;
    for (int i = 0; i < count; ++i)
        if (column + i >= 0 && column + i < columns())
            cells_[static_cast<std::size_t>(row * columns() + column + i)] = cells[i];
}

void TextConsole::put_cursor(int row, int column, bool visible) {
    cursor_row_ = row;
    cursor_column_ = column;
    cursor_visible_ = visible;
}

void TextConsole::flush() {
    // A moved-from vector is valid but unspecified; clear makes it empty for the next draw.
    drawn_rows_ = std::move(sending_rows_);
    sending_rows_.clear();
}

}  // namespace korvax
