// The station's printer: a text file in the station directory that every channel's printer
// echo, script PRINT statements and dumps append to, as a DOS program wrote to its printer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace korvax::terminal {

class PrinterFile {
  public:
    PrinterFile() = default;
    ~PrinterFile();
    PrinterFile(const PrinterFile&) = delete;
    PrinterFile& operator=(const PrinterFile&) = delete;

    // Opens a regular file for appending (creating it); false, and closed, otherwise.
    bool open(const std::string& path);
    void close();
    bool is_open() const { return file_ != nullptr; }

    // One byte of text: a LF is written as CR LF and ends a line (the file is flushed there);
    // CRs are dropped, so that CR LF and lone CRs from the link make no doubled or bare line
    // ends, and so is ESC, which would start a printer control sequence. Nothing happens while
    // the file is closed.
    void put(std::uint8_t c);
    void write(std::string_view text);

  private:
    std::FILE* file_ = nullptr;
};

// The one printer of the process.
PrinterFile& printer();

}  // namespace korvax::terminal
