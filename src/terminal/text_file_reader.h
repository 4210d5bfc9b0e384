// A text file, or the clipboard's text, handed out a byte at a time as if typed or received:
// uploads, replays of received text.
#pragma once

#include <array>
#include <cstddef>
#include <string>

namespace korvax::terminal {

// A text file read byte by byte as typed or received text: CR LF, LF or CR each become
// one CR; the first Ctrl-Z ends it. Streams (never loads a huge file at once).
class TextFileReader {
  public:
    TextFileReader() = default;
    TextFileReader(const TextFileReader&) = delete;
    TextFileReader& operator=(const TextFileReader&) = delete;
    ~TextFileReader() { close(); }

    bool open(const std::string& path);  // regular files only; closes what was open
    bool open_text(std::string text);    // the clipboard
    int next();                          // next byte, -1 at the end (which closes it)
    long remaining() const;              // bytes of the source not yet read
    bool is_open() const { return open_; }
    void close();

  private:
    int raw();  // the source's next byte, -1 at its end

    bool open_ = false;
    int fd_ = -1;
    std::string text_;  // the clipboard's text, when that is the source
    std::array<char, 4096> buffer_{};
    std::size_t buffered_ = 0;
    std::size_t taken_ = 0;  // of buffer_, or of text_
    long size_ = 0;
    long consumed_ = 0;
    bool after_cr_ = false;  // a LF right after a CR belongs to it
};

}  // namespace korvax::terminal
