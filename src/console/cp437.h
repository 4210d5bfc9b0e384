// Code page 437, the PC character set the station's screen and texts are written in, and the
// Unicode characters a terminal shows for it.
#pragma once

#include <cstdint>
#include <string>

namespace korvax {

// The character a terminal shows for a code page 437 byte. The control range 0x01-0x1F and 0x7F
// show the glyphs a PC displays there; 0x00 shows as a space.
char32_t unicode_from_cp437(std::uint8_t byte);

// The code page 437 byte of a Unicode character, or -1 when the code page has none. ASCII
// (controls included) maps to itself, and so do the glyphs of the control range; a few look-alikes
// (Greek beta and mu, the n-ary sum, the ohm and element-of signs) map to the letters a PC shows
// for them.
int cp437_from_unicode(char32_t code_point);

// What a terminal that shows ASCII alone draws for a character: lines as "-" and "|", their
// corners, tees and crosses as "+", shades and blocks as "#", arrows and pointers as the ASCII
// that points the same way, other characters past ASCII as "?". ASCII stays as it is.
char32_t ascii_fallback(char32_t character);

// Appends the UTF-8 encoding of a code point (invalid ones as U+FFFD).
void append_utf8(std::string& out, char32_t code_point);

}  // namespace korvax
