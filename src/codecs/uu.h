// The UU coder: a binary file as printable text in one or more sections, each a complete
// encoded file of its own ("section N of M", "begin 750 name", data lines, a line holding one
// blank, "end"), and the way back. The terminal's menu, the file-request server and the
// command-line tool all use it, so it reports through a listener instead of drawing anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvax::codecs {

enum class UuStatus {
    ok = 0,
    cancelled,      // no destination name given
    cannot_find,    // "Cannot Find %s"
    has_extension,  // "Do not use an extension": ask for the name again
    cannot_create,  // "Cannot Create %s"
    cannot_write,   // "Cannot Write %s": the disk filled up or went away
    section_line,   // "error in section line"
    file_sequence,  // "error in file sequence"
    no_begin,       // "No Begin Found"
};

class UuListener {
  public:
    virtual ~UuListener() = default;
    // The work starts: "Please Wait - Encoding File" or "Please Wait - Decoding File".
    virtual void working(std::string_view /*notice*/) {}
    // The operation failed and has ended; the message is worded for the sysop.
    virtual void failed(std::string_view /*message*/) {}
    // Called after every line written or read: the station lets its other tasks run here.
    virtual void line_done() {}
};

inline constexpr std::size_t kUuLineBytes = 45;
inline constexpr std::size_t kUuDefaultSectionSize = 4096;
inline constexpr std::string_view kUuEncodingNotice = "Please Wait - Encoding File";
inline constexpr std::string_view kUuDecodingNotice = "Please Wait - Decoding File";

// The dialogs that ask for the names, worded alike wherever they are drawn.
inline constexpr std::string_view kUuEncodeTitle = " UUEncoding File ";
inline constexpr std::string_view kUuEncodeSourcePrompt = "     Source Filename > ";
inline constexpr std::string_view kUuEncodeDestinationPrompt = "Destination Filename > ";
inline constexpr std::string_view kUuEncodeSectionPrompt = "   File Section Size > ";
inline constexpr std::string_view kUuEncodeSectionDefault = "4096";
inline constexpr std::string_view kUuDecodeTitle = " UUDecoding File ";
inline constexpr std::string_view kUuDecodeSourcePrompt = "Source Filename > ";

// The section size as typed: its leading digits, 0 (one section) when there are none.
std::size_t uu_section_size_from_text(std::string_view text);

// One data line without its line end: the length character, then four characters for every
// three bytes, a short last group filled out with zero bytes. At most 63 bytes fit a line.
std::string uu_encode_line(std::span<const std::uint8_t> bytes);

// Appends the bytes a data line carries and answers how many. Characters are read modulo 64, so
// "`" stands for a blank; characters missing at the end (trailing blanks lost on the way) count
// as blanks.
std::size_t uu_decode_line(std::string_view line, std::vector<std::uint8_t>& out);

// Sections needed for a file of that length; a section size of 0 means one section.
std::size_t uu_section_count(std::uint64_t length, std::size_t section_size);

// "%s.u%02d": the name of a section file.
std::string uu_section_file_name(std::string_view destination, std::size_t section);

// Encodes the file source into the section files of destination (a name without an extension;
// any directory in front of it is kept). The begin lines carry source's name without its
// directory.
UuStatus uu_encode_file(const std::string& source, const std::string& destination,
                        std::size_t section_size, UuListener& listener);

// What the decoder reads and writes, so that it can run on files or in memory.
class UuByteSource {
  public:
    virtual ~UuByteSource() = default;
    // Answers 0 at the end.
    virtual std::size_t read(char* buffer, std::size_t size) = 0;
};

class UuDecodeFiles {
  public:
    virtual ~UuDecodeFiles() = default;
    // An input file by the name given or stepped from it; nullptr when it is not there.
    virtual std::unique_ptr<UuByteSource> open(const std::string& name) = 0;
    // The output file; name is a bare file name: no directory, not "." or "..".
    virtual bool create(const std::string& name) = 0;
    virtual bool write(std::span<const std::uint8_t> bytes) = 0;
};

struct UuDecodeResult {
    UuStatus status = UuStatus::ok;
    std::string output_name;   // the bare name the output was created under, if it was
    std::size_t sections = 0;  // section files read to the end
};

// Decodes from the file source: a single encoded file when its name has no extension, else the
// first of a series of section files whose numbers follow the extension's first character.
UuDecodeResult uu_decode(const std::string& source, UuDecodeFiles& files, UuListener& listener);

// The same on disk, the output going into output_directory and nowhere else.
UuDecodeResult uu_decode_file(const std::string& source, const std::string& output_directory,
                              UuListener& listener);

// The bare name the output gets for the name on a begin line: its last path component (DOS and
// Unix separators and drive letters alike), control characters replaced; when nothing usable is
// left, a name made from the source file's.
std::string uu_output_name(std::string_view begin_name, std::string_view source);

}  // namespace korvax::codecs
