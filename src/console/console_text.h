// The console that draws into memory: the same layout as on a terminal of the chosen size, kept
// as cells that tests read back as UTF-8 lines and attribute dumps. Input is fed in by the test
// and comes out of a pipe, so that a loop polling input_descriptor() wakes for it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "console/console_layout.h"

namespace korvax {

class TextConsole final : public CellConsole {
  public:
    explicit TextConsole(int columns = 80, int rows = 30);
    ~TextConsole() override;
    TextConsole(const TextConsole&) = delete;
    TextConsole& operator=(const TextConsole&) = delete;

    // One UTF-8 line per terminal row, all columns.
    std::vector<std::string> lines() const;
    std::string line(int row) const;
    // Per terminal row, two hex digits of the attribute per cell.
    std::vector<std::string> attribute_lines() const;
    std::uint8_t attribute(int row, int column) const;
    char32_t character(int row, int column) const;

    int cursor_row() const { return cursor_row_; }
    int cursor_column() const { return cursor_column_; }
    bool cursor_visible() const { return cursor_visible_; }
    // The terminal rows the last draw sent, in the order sent (a row can appear twice).
    const std::vector<int>& drawn_rows() const { return drawn_rows_; }

    // The terminal changed size; the next draw or resized() notices.
    void resize(int columns, int rows);
    // Bytes as the terminal would send them for what was typed.
    void feed_input(std::string_view bytes);

    int input_descriptor() const override { return input_[0]; }
    std::string read_input() override;
    void suspend() override { invalidate(); }
    void shutdown() override;

  protected:
    void poll_size() override { adopt_size(pending_columns_, pending_rows_); }
    void clear_terminal() override;
    void put_cells(int row, int column, const ConsoleCell* cells, int count) override;
    void put_cursor(int row, int column, bool visible) override;
    void flush() override;

  private:
    const ConsoleCell& cell(int row, int column) const;

    int pending_columns_;
    int pending_rows_;
    std::vector<ConsoleCell> cells_;  // rows() x columns()
    int cursor_row_ = 0;
    int cursor_column_ = 0;
    bool cursor_visible_ = false;
    std::vector<int> sending_rows_;
    std::vector<int> drawn_rows_;
    int input_[2] = {-1, -1};
};

}  // namespace korvax
