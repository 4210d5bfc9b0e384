// src/servers/frame: what the mail-request servers (puldoc, areadx, lettro) have in common.
//
// The station runs a server once per request message, with four arguments:
//   <record offset in pms/pms.idx> <request message file> <sysop callsign> <reply window handle>
// and KORVAX_HOME in the environment (without it, the station is taken to be two folders above
// the program's own, as for pms/servers/<name>). The server reads the request, appends its
// answers to pms/mail.in, posts WM_USER with its result code to the reply window and exits with
// the same code.
//
//   int main(int argc, char** argv) {
//       ServerDescription server = describe_server("AREADX", "areadx.hlp", true, kUsage);
//       return run_server(server, argc, argv, [](RequestRun& run, const std::string& line) {
//           if (line != "INDEX") return false;
//           run.reply("AreaDx : Index", {...});
//           run.summary("INDEX   - Sent File Areas Index");
//           return true;
//       });
//   }
//
// A handler gets every request line upper-cased with its leading blanks skipped, after the
// frame has taken SUMMARY and HELP, and says whether the line was one of its commands. A
// request without any command is answered with the help file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pms/area_files.h"
#include "pms/store_records.h"

namespace korvax::servers {

// Exit codes, also posted to the reply window.
enum ResultCode : int {
    kHandled = 0,
    kAreaConfigIncomplete = 1,  // a file-area key is missing: nothing was done
    kBadCommandLine = 2,
    kNoSummaryFile = 3,
};

// The date every reply's footer carries after the server's name.
inline constexpr std::string_view kReleaseDate = "16/08/23";

struct ServerDescription {
    std::string name;              // "AREADX": footers, titles, the sysop's notice
    std::string help_file;         // "areadx.hlp", looked for in pms/servers/
    bool uses_file_areas = false;  // the file areas must be configured (code 1 otherwise)
    std::string summary_line;      // written for SUMMARY
    std::string help_sent_line;    // written for HELP
    std::string help_missing_line;
    std::string usage;  // printed for --help
};

// The usual lines: "SUMMARY - Sent <name> Action Summary", "HELP    - Sent Help File",
// "HELP    - Help File Not Found".
ServerDescription describe_server(std::string name, std::string help_file, bool uses_file_areas,
                                  std::string usage);

// ---- The pieces the run is made of, exposed for the servers' own use and for tests ----

struct CommandLine {
    std::uint64_t record_offset = 0;
    std::string message_path;
    std::string sysop;
    std::uint32_t window = 0;
};
// Exactly four fields: a record offset (decimal, a whole number of records), a path, a callsign
// and a window handle (decimal, 1..65535). Nothing when any of them is malformed.
std::optional<CommandLine> parse_command_line(const std::vector<std::string>& fields);
// The window handle of field 4 when it is usable even though the rest is not, so that a
// malformed command line can still be reported.
std::optional<std::uint32_t> reply_window_of(const std::vector<std::string>& fields);

// The station directory (ending with "/"): KORVAX_HOME when set, else two folders above the
// folder of the running program.
std::string server_station_home();

struct AreaSettings {
    std::vector<pms::FileArea> areas;
    std::int64_t max_size = 0;   // bytes
    std::int64_t file_size = 0;  // bytes
};
// [PMS] NumFileAreas, [FileArea<n>] Area, Path, Description, Download, Upload, then [PMS]
// MaxSize and FileSize (kilobytes). Nothing when a key is missing or NumFileAreas is empty.
std::optional<AreaSettings> read_area_settings(const std::string& ini_path);

// The lines of a text as a C reader with a 256-byte buffer gets them: a line ends at CR LF, LF
// or CR, a line longer than 255 characters goes on as the next one, and the first Ctrl-Z ends
// the text.
inline constexpr std::size_t kRequestLineLength = 255;
std::vector<std::string> text_lines(std::string_view bytes);
// The lines of a file; nothing when it is not a regular file that can be read.
std::optional<std::vector<std::string>> read_text_file(const std::string& path);

// A return address may hold only A-Z, 0-9, ". # @ _ -" and blanks, and at most 40 characters:
// anything else in a mail.in command line could forge a second addressee or entry.
bool acceptable_address(std::string_view address);

struct ReturnAddress {
    std::string address;  // where replies go
    bool known = false;   // false: the sysop is told and replies go to the bare callsign
    std::string sender;   // the sender field cut at its first blank (for the sysop's notice)
};
// From the request's record and its text: an "@" in the sender field, an "@" in the title, a
// "From :" line, or the last "R:" line. The request lines are as text_lines gives them.
ReturnAddress find_return_address(const pms::IndexRecord& request,
                                  const std::vector<std::string>& request_lines);

// One mail.in entry: "#", "SP <to> < <from>", the title, the body and the footer with the
// server's name and "/EX", each line ended by CR LF. Body lines longer than the import reads at
// once are wrapped, a Ctrl-Z becomes a blank and a body line that reads "/EX" in any case gets
// a leading blank, so that nothing in a stored message, a help or an information file can end
// the entry early and have the rest imported as a message of its own.
std::string reply_entry(std::string_view to, std::string_view from, std::string_view title,
                        const std::vector<std::string>& body, std::string_view server_name);
// The footer's lines: 79 "-", "This message was brought to you by <name> V 1.00 16/08/23".
std::vector<std::string> footer_lines(std::string_view server_name);

// ---- One run ----

class RequestRun {
  public:
    RequestRun(const ServerDescription& server, std::string home, CommandLine command_line,
               pms::IndexRecord request, std::vector<std::string> request_lines,
               ReturnAddress address, std::optional<AreaSettings> areas, int summary_fd);

    const ServerDescription& server() const { return server_; }
    // The station directory, ending with "/".
    const std::string& home() const { return home_; }
    std::string path(std::string_view relative) const { return home_ + std::string(relative); }
    const std::string& sysop() const { return command_line_.sysop; }
    const pms::IndexRecord& request() const { return request_; }
    // The request's text, line by line, as it is on disk.
    const std::vector<std::string>& request_lines() const { return request_lines_; }
    // Where replies go ("N0CALL @N0BBS.#NC.USA" or the bare callsign).
    const std::string& return_address() const { return address_.address; }
    // The requester's callsign alone: the return address cut at its first blank and "@".
    std::string requester() const;
    // Present for servers that use the file areas.
    const AreaSettings& areas() const { return *areas_; }

    // Appends one reply to mail.in in a single write and syncs it. False when mail.in cannot
    // be written.
    bool reply(std::string_view title, const std::vector<std::string>& body);
    // Appends a reply to someone else (the sysop's notice).
    bool reply_to(std::string_view to, std::string_view from, std::string_view title,
                  const std::vector<std::string>& body);
    // One line of the summary.
    void summary(std::string_view line);
    // The help file as a reply titled "<name> Help File", and its summary line.
    void send_help();
    // The summary as a reply, after everything else.
    void send_summary();

    bool summary_wanted = false;

  private:
    const ServerDescription& server_;
    std::string home_;
    CommandLine command_line_;
    pms::IndexRecord request_;
    std::vector<std::string> request_lines_;
    ReturnAddress address_;
    std::optional<AreaSettings> areas_;
    int summary_fd_;
};

// True when the line was one of the server's commands.
using CommandHandler = std::function<bool(RequestRun& run, const std::string& line)>;

// The whole run from the program's arguments to the report; main returns the result. "--help"
// prints the usage and gives 0 without touching anything.
int run_server(const ServerDescription& server, int argc, char** argv,
               const CommandHandler& handler);

}  // namespace korvax::servers
