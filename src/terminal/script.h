// Scripts on a terminal channel: a text file of statements, one a line, that types on the
// channel as the sysop would, waits for text to arrive, branches on it, captures to log files,
// reads messages on a remote mailbox, forwards mail and answers password challenges.
//
// The interpreter is no task of its own. The terminal owns one per channel and feeds it:
//
//   ScriptInterpreter script(host, services);
//   script.start(home + "script/tncinit.5");        // opens and runs up to its first wait
//   ... in the terminal's loop:
//   script.received_character(match.text());        // after each received byte
//   script.received_line(line);                     // after each finished received line
//   script.link_state(channel.active());            // at every look at the link
//   busy |= script.poll();                          // a finished REPLY, a loop's next round
//
// No script can freeze the station: one pass runs at most kStatementsPerPass statements, then
// poll() goes on after the terminal has yielded. Every error closes the script and shows the
// "System Error" box; an unattended script's errors also go to the activity log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvax::terminal {

// Text a forwarding run shows the sysop (the terminal's received-text window).
using ScriptConsole = std::function<void(std::string_view text)>;

// What scripts ask of the mailbox: forwarding and the password rules. The station fills these
// with the mailbox's operations on the terminal's current channel; an empty member makes its
// statement collect nothing, do nothing, or (a password) end the script with an error.
struct ScriptServices {
    // COLLECT words: gives how many messages were collected for the next FORWARD.
    std::function<std::size_t(const ScriptConsole& console, std::string_view words)> collect;
    // FORWARD text ("", "BBS"): sends what COLLECT found; true when the link failed.
    std::function<bool(const ScriptConsole& console, std::string_view text)> forward;
    // REVERSE: asks the partner for its mail; true when the link failed (the script jumps).
    std::function<bool(const ScriptConsole& console)> reverse;
    // FORWARD FBB: a whole FBB forwarding session on the channel.
    std::function<void(const ScriptConsole& console)> forward_fbb;
    // FBBCOLLECT name,word,...: gives how many bulletins were chosen for FBBREAD.
    std::function<std::size_t(const ScriptConsole& console, std::string_view arguments)>
        fbb_collect;
    // FBBREAD: fetches what FBBCOLLECT chose; true when the link failed (the script jumps).
    std::function<bool(const ScriptConsole& console)> fbb_read;
    // READFBB: fetches the bulletins of the collected list lines (the mailbox's own list
    // lines, oldest first, at most kReadListMax); true when the link failed.
    std::function<bool(const ScriptConsole& console, const std::vector<std::string>& lines)>
        read_fbb;
    // The answer to one received line of an FBB pick challenge (five positions after the
    // prompt), or nullopt while the line is not the challenge. Ends with a carriage return.
    std::function<std::optional<std::string>(std::string_view line, std::string_view prompt,
                                             std::string_view password)>
        answer_fbb_pick;
    // The same for an MD2 challenge (the number in brackets after the prompt).
    std::function<std::optional<std::string>(std::string_view line, std::string_view prompt,
                                             std::string_view password)>
        answer_md2;
    // The answer, with random filler, to the five lines from the one beginning "Pass".
    std::function<std::string(std::span<const std::string> lines, std::string_view password)>
        answer_fbb_filler;
    // A script started and ended (the station keeps its forwarding state between them).
    std::function<void()> script_started;
    std::function<void()> script_ended;
};

// What a script does to its terminal channel. The terminal implements it; tests fake it.
class ScriptHost {
  public:
    virtual ~ScriptHost() = default;
    // Puts keystroke text (REPLY's, READ's "R 12^M") in front of the typed text, to be typed
    // as if by the sysop.
    virtual void type(std::string_view keystrokes) = 0;
    // True while typed text is still waiting to be typed.
    virtual bool typing() const = 0;
    // Sends text straight to the link, never shown on the input line (password answers).
    virtual void send(std::string_view text) = 0;
    // CMD: the channel's TNC goes to command mode.
    virtual void command_mode() = 0;
    // Text shown as if received (a forwarding run's progress).
    virtual void show(std::string_view text) = 0;
    // DISPLAY: bytes for the local screen only.
    virtual void display(std::string_view text) = 0;
    // CLS: clears the received-text window.
    virtual void clear_received() = 0;
    // PRINT: bytes for the printer file.
    virtual void print(std::string_view text) = 0;
    // True when a capture file is open and not paused.
    virtual bool capture_writing() const = 0;
    // Text for the capture file ("\n" is written as a line end).
    virtual void write_capture(std::string_view text) = 0;
    // LOG: closes any capture (with its Ctrl-Z) and captures into the file already created,
    // unpaused. ENDLOG: closes the capture with its Ctrl-Z.
    virtual void start_capture(int fd) = 0;
    virtual void stop_capture() = 0;
    // The station's local time, less its BST hours.
    virtual std::tm local_time() const = 0;
    // Shows the "System Error" box with text and "Press Any Key", waiting for a key.
    virtual void show_error(std::string_view text) = 0;
    // A line for the activity log (without its line end).
    virtual void log(std::string_view text) = 0;
    // The station's clock, in milliseconds.
    virtual std::uint64_t now_ms() const = 0;
};

// What the script waits for.
enum class ScriptWait : std::uint8_t {
    none,          // running, or no script
    typing,        // REPLY: the typed text to be used up
    when,          // WHEN: the current received line to end with the pattern
    read_collect,  // READ: collecting message numbers until the prompt
    scan,          // SCAN: one of its IFs to end the current received line
    until,         // UNTIL: the next received character
    read_reading,  // READ: a prompt line after each "R n"
    readfbb_collect,
    password,  // PASSWORD FBB/MD2, FBBPASSWORD: the challenge lines
};

// The error texts a script can end with.
namespace script_error {
inline constexpr std::string_view kUnrecognised = "Unrecognised Command In Script File";
inline constexpr std::string_view kMissingLabel = "Missing GOTO Label In Script File";
inline constexpr std::string_view kMissingDisconnectLabel =
    "Missing ON DISCONNECT GOTO Label In Script File";
inline constexpr std::string_view kDoTooDeep = "DO's Nested Too Deep In Script File";
inline constexpr std::string_view kNoDo = "No DO In Script File";
inline constexpr std::string_view kMalformedScan = "Malformed SCAN In Script File";
inline constexpr std::string_view kTooManyIfs = "Too many IF's In Script File";
inline constexpr std::string_view kNothingCollected = "Nothing COLLECT'ed";
inline constexpr std::string_view kNothingFbbCollected = "Nothing FBBCOLLECT'ed";
inline constexpr std::string_view kNoPasswordType = "No TYPE In PASSWORD";
inline constexpr std::string_view kNoPasswordPrompt = "No PROMPT In PASSWORD";
inline constexpr std::string_view kBadPasswordType = "Unrecognised TYPE In PASSWORD";
inline constexpr std::string_view kPasswordUnavailable = "PASSWORD Not Available";
inline constexpr std::string_view kNoReadPrompt = "No PROMPT In READ";
inline constexpr std::string_view kLineTooLong = "Line Too Long In Script File";
inline constexpr std::string_view kFileTooLarge = "Script File Too Large";
inline constexpr std::string_view kBadLogName = "Bad LOG Name In Script File";
inline constexpr std::string_view kQuietTooLong = "Nothing Received For 10 Minutes In Script File";
}  // namespace script_error

// "#" in a pattern stands for a run of one or more digits; everything else matches itself,
// case counting.
bool text_ends_with(std::string_view text, std::string_view pattern);
bool text_starts_with(std::string_view text, std::string_view pattern);

class ScriptInterpreter {
  public:
    static constexpr int kStatementsPerPass = 100;
    static constexpr std::size_t kLineMax = 256;
    static constexpr std::size_t kFileMax = 256 * 1024;
    static constexpr int kDoDepthMax = 9;
    static constexpr std::size_t kScanIfsMax = 9;
    static constexpr std::size_t kScanPatternMax = 80;
    static constexpr std::size_t kReadListMax = 250;
    // An unattended script that has received nothing for this long while it waits is ended:
    // a partner that never answers must not hold the channel (and the timed events) for ever.
    static constexpr std::uint64_t kUnattendedQuietMs = 600'000;

    // home: the station directory ending in "/" (LOG files go to its log/).
    ScriptInterpreter(ScriptHost& host, std::string home, const ScriptServices& services);
    ~ScriptInterpreter();
    ScriptInterpreter(const ScriptInterpreter&) = delete;
    ScriptInterpreter& operator=(const ScriptInterpreter&) = delete;

    // Closes any running script, opens the file and runs it up to its first wait. False when
    // it is no readable regular file (nothing runs). unattended: a timed or mail-collection
    // script, whose errors are also logged.
    bool start(const std::string& path, bool unattended = false);
    // Ends the running script, if any (the sysop, a second quit, an exit deadline).
    void stop();
    bool running() const;
    ScriptWait wait() const;
    // When poll() must be called next though nothing arrives (an unattended script's wait
    // running out); nothing when only received text or typing can move the script.
    std::optional<std::uint64_t> deadline() const;

    // Goes on where nothing else will resume the script: a REPLY whose text has been typed,
    // a script that used up its statements for one pass, an unattended wait past its
    // deadline. True when a statement ran or the script ended.
    bool poll();
    // After every received byte: the received text of the current line so far (empty after a
    // carriage return).
    void received_character(std::string_view current_line);
    // After every finished received line.
    void received_line(std::string_view line);
    // The link as last seen: connected or connecting (true), or disconnected. A change to
    // disconnected fires ON DISCONNECT.
    void link_state(bool active);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace korvax::terminal
