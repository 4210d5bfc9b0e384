// Every byte a caller sends goes through the line reader: whatever arrives, it must give lines
// of at most 80 characters without CR, LF or NUL, lose no other character that was not erased,
// and never hold more than one unfinished line.
#include <cstddef>
#include <cstdint>
#include <string>

#include "pms/session_io.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using korvax::pms::LineReader;
    LineReader reader;
    std::size_t kept = 0;  // characters in finished lines and the unfinished one
    std::size_t erasers = 0;
    std::size_t text_bytes = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t byte = data[i];
        if (byte == 8 || byte == 127)
            ++erasers;
        else if (byte != '\r' && byte != '\n' && byte != 0)
            ++text_bytes;
        if (auto line = reader.feed(byte)) {
            if (line->size() > LineReader::kMaxLine) __builtin_trap();
            if (line->find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
                __builtin_trap();
            kept += line->size();
        }
        if (reader.partial().size() > LineReader::kMaxLine) __builtin_trap();
    }
    kept += reader.partial().size();
    // Each eraser removes at most one character.
    if (kept > text_bytes || kept + erasers < text_bytes) __builtin_trap();
    return 0;
}
