// What the terminal makes of the bytes it receives: the lines for the history and the
// scripts, and the text a waiting script is matched against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvax::terminal {

inline constexpr std::size_t kReceivedLineMax = 80;
inline constexpr std::size_t kStatusTextLength = 62;
inline constexpr std::size_t kMatchBufferMax = 255;
inline constexpr std::size_t kRemoteCallMax = 10;

// Collects received bytes into lines of at most 80 printable characters.
class LineAssembler {
  public:
    // Takes one received byte. Returns the line it finished, if any: a CR finishes the
    // current line (an empty one too); a printable byte (> 31) that finds the line full
    // finishes it and starts the next line. Printable bytes are not collected while `binary`
    // is set; other control bytes never are.
    std::optional<std::string> feed(std::uint8_t byte, bool binary);
    const std::string& current() const { return line_; }

  private:
    std::string line_;
};

// The text since the last CR for script matching; keeps the newest 255 bytes, since a
// pattern is matched against the end of what arrived.
class MatchBuffer {
  public:
    void feed(std::uint8_t byte);
    std::string_view text() const { return text_; }
    void clear() { text_.clear(); }

  private:
    std::string text_;
};

}  // namespace korvax::terminal
