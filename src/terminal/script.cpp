/*
 * Interprets a script file line by line for one terminal channel, running statements in bounded
 * passes and parking in a ScriptWait state whenever a statement needs something from the link.
 * Impl holds all the state: the loaded lines, the index of the next line, the DO stack, the SCAN
 * alternatives, and READ and PASSWORD progress. The public methods hand received characters,
 * finished lines and link changes to Impl's resume handlers, which clear the wait and call run()
 * again. poll() resumes after typing, after a used-up pass budget or on an unattended timeout, and
 * every error goes through fail(), which closes the script before reporting.
 */
#include "terminal/script.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <utility>

#include "terminal/keystroke_string.h"

namespace korvax::terminal {

namespace {

// Text from the first Ctrl-Z on is dropped when a file loads.
constexpr char kCtrlZ = 26;
// FBBPASSWORD gathers this many challenge lines, keeping at most kFillerLineKept characters of
// each, before asking for the answer.
constexpr std::size_t kFillerLines = 5;
constexpr std::size_t kFillerLineKept = 40;
// LOG names are limited to this length, and capture files are numbered .001 up to .999.
constexpr std::size_t kLogNameMax = 32;
constexpr int kLogNumberMax = 999;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Positions of `text` reachable after matching `pattern` from its start. '#' takes one or
// more digits; the positions are kept as a sorted set, which stays small unless digits run long.
bool matches_at_start(std::string_view text, std::string_view pattern) {
    std::vector<std::size_t> reachable{0};
    std::vector<std::size_t> next;
    for (const char wanted : pattern) {
        next.clear();
        if (wanted == '#') {
            // Every position after a non-empty run of digits that starts at a reachable one.
            bool in_run = false;
            std::size_t from = 0;
            // The scan starts at the smallest reachable position, and `from` walks the sorted set
            // in step with `at`, so a run becomes live once it passes a reachable start. Example:
            // for "ab12x" with reachable {2}, position 2 sets in_run and pushes 3, position 3
            // pushes 4, and the 'x' at 4 ends the run and stops the scan, giving {3,4}.
            for (std::size_t at = reachable.front(); at < text.size(); ++at) {
                while (from < reachable.size() && reachable[from] <= at)
                    if (reachable[from++] == at) in_run = true;
                if (!is_digit(text[at])) {
                    in_run = false;
                    // A non-digit ends the search once every reachable start lies behind; until
                    // then, later starts may still open runs.
                    if (from == reachable.size()) break;
                    continue;
                }
                if (in_run) next.push_back(at + 1);
            }
        } else {
            for (const std::size_t at : reachable)
                if (at < text.size() && text[at] == wanted) next.push_back(at + 1);
        }
        // With no position left, no path through the text matches the pattern.
        if (next.empty()) return false;
        std::swap(reachable, next);
    }
    // Every pattern character was consumed on some path; the text may go on beyond it, so this is
    // a prefix test.
    return true;
}

std::string reversed(std::string_view text) {
    return std::string(text.rbegin(), text.rend());
}

std::string_view trim_left(std::string_view text) {
    const std::size_t start = text.find_first_not_of(" \t");
    return start == std::string_view::npos ? std::string_view{} : text.substr(start);
}

std::string_view trim_right(std::string_view text) {
    const std::size_t end = text.find_last_not_of(" \t\r\n");
    return end == std::string_view::npos ? std::string_view{} : text.substr(0, end + 1);
}

std::string_view trim(std::string_view text) {
    return trim_right(trim_left(text));
}

bool starts(std::string_view text, std::string_view keyword) {
    return text.substr(0, keyword.size()) == keyword;
}

// The number at the start of a line (after blanks), or nothing.
std::optional<long> leading_number(std::string_view line) {
    line = trim_left(line);
    long value = 0;
    const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), value);
    // from_chars accepts a leading '-', so negative values are refused here, and a number too
    // large for long yields nothing.
    if (error != std::errc{} || end == line.data() || value < 0) return std::nullopt;
    return value;
}

// The result always has at least one part: "a,,b" gives "a", "", "b", and an empty text gives one
// empty part.
std::vector<std::string_view> split_commas(std::string_view text) {
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t comma = text.find(',');
        parts.push_back(text.substr(0, comma));
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return parts;
}

// The bytes a "^"-escaped text stands for; keys that are no characters stand for nothing.
// carriage_return replaces each carriage return.
std::string expand_escapes(std::string_view text, std::string_view carriage_return) {
    std::string bytes;
    std::size_t position = 0;
    while (position < text.size()) {
        const Keystroke token = next_keystroke(text, position);
        // Tokens that are no keys, and codes outside 1 to 255, add no byte.
        if (token.kind != Keystroke::Kind::key || token.code <= 0 || token.code > 255) continue;
        if (token.code == '\r')
            bytes.append(carriage_return);
        else
            bytes.push_back(static_cast<char>(token.code));
    }
    return bytes;
}

// Only letters, digits, '-' and '_', from 1 to 32 of them, so the name cannot reach outside the
// log folder.
bool valid_log_name(std::string_view name) {
    if (name.empty() || name.size() > kLogNameMax) return false;
    for (const char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    return true;
}

}  // namespace

// Matching the reversed pattern at the start of the reversed text tests the end. Example: "Msg
// 123>" against "#>" becomes ">321 gsM" against ">#", which matches.
bool text_ends_with(std::string_view text, std::string_view pattern) {
    return matches_at_start(reversed(text), reversed(pattern));
}

bool text_starts_with(std::string_view text, std::string_view pattern) {
    return matches_at_start(text, pattern);
}

struct ScriptInterpreter::Impl {
    enum class OnDisconnect : std::uint8_t { none, stop, jump };
    enum class PasswordKind : std::uint8_t { fbb_pick, md2, fbb_filler };
    // One IF of a SCAN block: its pattern, and the line after the IF, where execution goes on when
    // that IF wins.
    struct ScanIf {
        std::string pattern;
        std::size_t next = 0;
    };

    Impl(ScriptHost& h, std::string station, const ScriptServices& s)
        : host(h), home(std::move(station)), services(s) {}

    ScriptHost& host;
    std::string home;
    const ScriptServices& services;

    bool open = false;
    bool unattended = false;
    std::string name;
    std::vector<std::string> lines;
    std::size_t next = 0;  // index of the line read next
    ScriptWait wait = ScriptWait::none;
    bool more_to_run = false;  // the statement budget of a pass ran out
    // Set while run() works, so that poll and the event handlers ignore calls that arrive from
    // inside a statement.
    bool executing = false;
    // The last link state seen, so that only a change from active to inactive fires ON DISCONNECT.
    bool link_active = false;
    std::uint64_t quiet_since = 0;  // the last received character, or the start of the wait

    std::string pattern;
    // The line after each open DO, which is where UNTIL loops back to; loop_depth counts the
    // entries in use.
    std::array<std::size_t, kDoDepthMax> loops{};
    int loop_depth = 0;
    std::vector<ScanIf> scan;
    OnDisconnect on_disconnect = OnDisconnect::none;
    std::string disconnect_label;

    // READ and READFBB
    std::string read_prompt;
    std::vector<std::string> read_items;
    // Message numbers READ gathered, typed one per prompt with next_number as the cursor;
    // list_lines keeps the matching lines for READFBB.
    std::vector<long> numbers;
    std::vector<std::string> list_lines;
    std::size_t next_number = 0;

    // PASSWORD and FBBPASSWORD
    PasswordKind password_kind = PasswordKind::fbb_pick;
    std::string password_prompt;
    std::string password;
    std::vector<std::string> challenge_lines;

    // Counts from the last COLLECT and FBBCOLLECT; FORWARD and FBBREAD need them to be nonzero and
    // reset them to zero.
    std::size_t collected = 0;
    std::size_t fbb_collected = 0;

    // Lets services show progress through the host; the lambda captures this, so it is tied to the
    // interpreter's life.
    ScriptConsole console() {
        return [this](std::string_view text) { host.show(text); };
    }

    // --- life of a script ---

    bool load(const std::string& path) {
        // O_NONBLOCK keeps open from hanging on a FIFO, and fstat then refuses anything but a
        // regular file.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return false;
        struct stat info {};
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            ::close(fd);
            return false;
        }
        // Log entries name the script by the part after the last '/'; with no slash, npos + 1
        // wraps to 0 and the whole path is kept.
        name = path.substr(path.find_last_of('/') + 1);
        std::string text;
        bool too_large = false;
        char buffer[8192];
        for (;;) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            text.append(buffer, static_cast<std::size_t>(got));
            if (text.size() > kFileMax) {
                too_large = true;
                break;
            }
        }
        ::close(fd);
        lines.clear();
        // Returns true with open still false: the file was readable, so start() reports no
        // failure, but nothing runs.
        if (too_large) {
            report(script_error::kFileTooLarge);
            return true;
        }
        text = text.substr(0, text.find(kCtrlZ));
        // CR LF, LF and a lone CR each end a line.
        std::size_t at = 0;
        while (at < text.size()) {
            std::size_t end = text.find_first_of("\r\n", at);
            if (end == std::string::npos) end = text.size();
            lines.push_back(text.substr(at, end - at));
            // A CR directly followed by LF counts as one line end, so "a\r\nb\rc\n" gives the
            // lines a, b and c, with no empty last line.
            if (end < text.size() && text[end] == '\r' && end + 1 < text.size() &&
                text[end + 1] == '\n')
                ++end;
            at = end + 1;
        }
        for (const std::string& line : lines) {
            if (line.size() > kLineMax) {
                // Split in two, its second half would run as a statement of its own.
                lines.clear();
                report(script_error::kLineTooLong);
                return true;
            }
        }
        open = true;
        return true;
    }

    void close() {
        // Remembers whether a script was open, so that script_ended fires once and not again on a
        // repeated close.
        const bool was_open = open;
        open = false;
        wait = ScriptWait::none;
        more_to_run = false;
        on_disconnect = OnDisconnect::none;
        disconnect_label.clear();
        lines.clear();
        scan.clear();
        numbers.clear();
        list_lines.clear();
        challenge_lines.clear();
        loop_depth = 0;
        collected = fbb_collected = 0;
        if (was_open && services.script_ended) services.script_ended();
    }

    void fail(std::string_view text) {
        // Closing first stops the script before the error box waits for a key; name survives
        // close, so the log entry still carries it.
        close();
        report(text);
    }

    // Nobody may be at the keyboard for an unattended script: its errors also go to the log.
    void report(std::string_view text) {
        if (unattended) {
            std::string entry = "Script ";
            entry.append(name).append(": ").append(text);
            host.log(entry);
        }
        host.show_error(text);
    }

    // Runs statements until one waits, the script ends, or the pass's budget is used up.
    bool run() {
        // A call reached from inside a running statement returns false instead of running nested.
        if (executing) return false;
        executing = true;
        more_to_run = false;
        int statements = 0;
        while (open && wait == ScriptWait::none) {
            // The budget is checked before each line, so one pass runs at most kStatementsPerPass
            // lines, blank ones included.
            if (statements == kStatementsPerPass) {
                more_to_run = true;
                break;
            }
            if (next >= lines.size()) {
                close();
                break;
            }
            // Only the left side is trimmed here, because prefix keywords such as REPLY keep their
            // trailing text; execute trims the right side for whole-line keywords.
            const std::string line(trim_left(lines[next++]));
            ++statements;
            if (!line.empty()) execute(line);
        }
        // Every wait starts the unattended quiet timer from now.
        if (wait != ScriptWait::none) quiet_since = host.now_ms();
        executing = false;
        // Even a run of empty lines counts: the caller must come back for the rest.
        return statements != 0;
    }

    // --- statements ---

    void execute(std::string_view line) {
        const std::string_view whole = trim_right(line);
        auto after = [&](std::string_view keyword) -> std::optional<std::string_view> {
            if (!starts(line, keyword)) return std::nullopt;
            return line.substr(keyword.size());
        };

        // Comment lines and label lines do nothing when reached.
        if (starts(line, ";") || starts(line, ":")) return;
        if (whole == "STOP") return close();
        if (auto text = after("REPLY ")) {
            host.type(*text);
            // REPLY waits until the host has typed all its text; poll() resumes the script.
            wait = ScriptWait::typing;
            return;
        }
        // CMD and CLS match as prefixes, so anything after them on the line is ignored.
        if (starts(line, "CMD")) return host.command_mode();
        if (starts(line, "CLS")) return host.clear_received();
        // DISPLAY keeps a carriage return as it is, while PRINT turns each one into CR LF.
        if (auto text = after("DISPLAY ")) return host.display(expand_escapes(*text, "\r"));
        if (auto text = after("WRITELOG ")) return write_log(*text);
        if (auto text = after("PRINT ")) return host.print(expand_escapes(*text, "\r\n"));
        if (auto text = after("WHEN ")) {
            pattern = *text;
            wait = ScriptWait::when;
            return;
        }
        if (auto text = after("READFBB ")) return start_read(*text, true);
        if (auto text = after("READ ")) return start_read(*text, false);
        if (starts(line, "ON DISCONNECT STOP")) {
            on_disconnect = OnDisconnect::stop;
            return;
        }
        // An empty label switches ON DISCONNECT off instead of failing.
        if (auto text = after("ON DISCONNECT GOTO")) {
            disconnect_label = std::string(trim(*text));
            on_disconnect = disconnect_label.empty() ? OnDisconnect::none : OnDisconnect::jump;
            return;
        }
        if (auto text = after("GOTO ")) {
            jump(*text, script_error::kMissingLabel);
            return;
        }
        if (whole == "SCAN") return start_scan();
        if (whole == "ENDSCAN") return;
        if (starts(line, "IF ")) {
            // The statements of the IF that won have run into the next IF.
            if (const auto end = matching_endscan(next)) next = *end + 1;
            return;
        }
        if (whole == "DO") {
            if (loop_depth == kDoDepthMax) return fail(script_error::kDoTooDeep);
            // Records the line after DO, where a failed UNTIL sends the script back.
            loops[static_cast<std::size_t>(loop_depth++)] = next;
            return;
        }
        if (auto text = after("UNTIL ")) {
            if (loop_depth == 0) return fail(script_error::kNoDo);
            // UNTIL decides on the next received character, not now.
            pattern = *text;
            wait = ScriptWait::until;
            return;
        }
        if (auto text = after("LOG ")) return start_log(trim(*text));
        if (whole == "ENDLOG") return host.stop_capture();
        if (auto text = after("COLLECT ")) {
            const auto [label, words] = label_and_rest(*text);
            // A missing service counts as nothing collected, which takes the jump to the label.
            collected = services.collect ? services.collect(console(), words) : 0;
            if (collected == 0) jump(label, script_error::kMissingLabel);
            return;
        }
        if (auto text = after("REVERSE ")) {
            if (services.reverse && services.reverse(console()))
                jump(*text, script_error::kMissingLabel);
            return;
        }
        if (auto text = after("FBBCOLLECT ")) {
            const auto [label, arguments] = label_and_rest(*text);
            fbb_collected = services.fbb_collect ? services.fbb_collect(console(), arguments) : 0;
            if (fbb_collected == 0) jump(label, script_error::kMissingLabel);
            return;
        }
        if (auto text = after("FBBREAD ")) {
            if (fbb_collected == 0) return fail(script_error::kNothingFbbCollected);
            fbb_collected = 0;
            if (services.fbb_read && services.fbb_read(console()))
                jump(*text, script_error::kMissingLabel);
            return;
        }
        // Must come before the FORWARD test, whose prefix would also match this line.
        if (starts(line, "FORWARD FBB")) {
            if (services.forward_fbb) services.forward_fbb(console());
            return;
        }
        if (auto text = after("FORWARD")) {
            if (collected == 0) return fail(script_error::kNothingCollected);
            collected = 0;
            // Any text after FORWARD is passed on trimmed, so "FORWARD BBS" hands over "BBS".
            if (services.forward) services.forward(console(), trim(*text));
            return;
        }
        // RUN lines are accepted and do nothing.
        if (starts(line, "RUN ")) return;
        if (auto text = after("FBBPASSWORD ")) {
            if (!services.answer_fbb_filler) return fail(script_error::kPasswordUnavailable);
            password_kind = PasswordKind::fbb_filler;
            password = std::string(*text);
            // Each FBBPASSWORD starts its challenge lines afresh.
            challenge_lines.clear();
            wait = ScriptWait::password;
            return;
        }
        if (auto text = after("PASSWORD ")) return start_password(*text);
        fail(script_error::kUnrecognised);
    }

    // The label is the trimmed text before the first comma, and the rest follows that comma
    // untrimmed; with no comma, the whole text is the label and the rest is empty.
    static std::pair<std::string_view, std::string_view> label_and_rest(std::string_view text) {
        const std::size_t comma = text.find(',');
        if (comma == std::string_view::npos) return {trim(text), {}};
        return {trim(text.substr(0, comma)), text.substr(comma + 1)};
    }

    // The index of the line after ":label", searched from the first line.
    std::optional<std::size_t> find_label(std::string_view label) const {
        label = trim(label);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const std::string_view line = trim(lines[i]);
            // The label must fill the whole trimmed line after ':', so "x" finds ":x" but not
            // ":xy".
            if (line.size() == label.size() + 1 && line.front() == ':' && line.substr(1) == label)
                return i + 1;
        }
        return std::nullopt;
    }

    bool jump(std::string_view label, std::string_view error) {
        const auto target = find_label(label);
        if (!target) {
            fail(error);
            return false;
        }
        next = *target;
        return true;
    }

    // The ENDSCAN that closes the block the line at `from` stands in (nested blocks counted);
    // nothing, with the error shown, when the file ends first.
    std::optional<std::size_t> matching_endscan(std::size_t from) {
        int depth = 0;
        for (std::size_t i = from; i < lines.size(); ++i) {
            const std::string_view line = trim(lines[i]);
            if (line == "SCAN") {
                ++depth;
            } else if (line == "ENDSCAN") {
                if (depth == 0) return i;
                --depth;
            }
        }
        fail(script_error::kMalformedScan);
        return std::nullopt;
    }

    // Gathers the IFs at the block's own depth, from the line after SCAN to its ENDSCAN, leaving
    // out the IFs of nested SCANs. A block with no IF is jumped over; otherwise the script waits
    // until one of the IFs matches.
    void start_scan() {
        scan.clear();
        int depth = 0;
        std::size_t i = next;
        for (; i < lines.size(); ++i) {
            const std::string_view line = trim_left(lines[i]);
            const std::string_view whole = trim_right(line);
            if (whole == "SCAN") {
                ++depth;
            } else if (whole == "ENDSCAN") {
                if (depth == 0) break;
                --depth;
            } else if (depth == 0 && starts(line, "IF ")) {
                if (scan.size() == kScanIfsMax) return fail(script_error::kTooManyIfs);
                // The pattern after "IF ", cut to kScanPatternMax characters; the IF's statements
                // start on the following line.
                scan.push_back({std::string(line.substr(3, kScanPatternMax)), i + 1});
            }
        }
        // Reaching the end of the file means that no ENDSCAN closed the block.
        if (i == lines.size()) return fail(script_error::kMalformedScan);
        if (scan.empty()) {
            next = i + 1;
            return;
        }
        wait = ScriptWait::scan;
    }

    void write_log(std::string_view text) {
        // Nothing is built while no capture is open or while the capture is paused.
        if (!host.capture_writing()) return;
        const std::tm now = host.local_time();
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const char c = text[i];
            // $D and $T, in either case, become dd/mm/yy and hh:mm, and % 100 keeps each field to
            // two digits; any other '$', and a '$' at the very end, is copied unchanged.
            if (c == '$' && i + 1 < text.size()) {
                const char which =
                    static_cast<char>(std::toupper(static_cast<unsigned char>(text[i + 1])));
                char stamp[16];
                if (which == 'D') {
                    std::snprintf(stamp, sizeof stamp, "%02d/%02d/%02d", now.tm_mday % 100,
                                  (now.tm_mon + 1) % 100, (now.tm_year + 1900) % 100);
                    out.append(stamp);
                    ++i;
                    continue;
                }
                if (which == 'T') {
                    std::snprintf(stamp, sizeof stamp, "%02d:%02d", now.tm_hour % 100,
                                  now.tm_min % 100);
                    out.append(stamp);
                    ++i;
                    continue;
                }
            }
            out.push_back(c);
        }
        out.push_back('\n');
        host.write_capture(out);
    }

    void start_log(std::string_view log_name) {
        if (!valid_log_name(log_name)) return fail(script_error::kBadLogName);
        const std::string folder = home + "log";
        ::mkdir(folder.c_str(), 0755);
        int fd = -1;
        // Takes the first unused number: EEXIST moves on, and any other error stops the search.
        // Example: with x.001 and x.002 present, LOG x opens log/x.003.
        for (int n = 1; n <= kLogNumberMax && fd < 0; ++n) {
            char suffix[8];
            std::snprintf(suffix, sizeof suffix, ".%03d", n);
            const std::string path = folder + "/" + std::string(log_name) + suffix;
            // Never over an old capture, and never through a link someone left in its place.
            fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (fd < 0 && errno != EEXIST) break;
        }
        // With no file opened, any running capture is closed rather than left writing.
        if (fd < 0) {
            host.stop_capture();
            return;
        }
        host.start_capture(fd);
    }

    void start_read(std::string_view text, bool fbb) {
        const std::vector<std::string_view> parts = split_commas(text);
        // The first part is the prompt; split_commas always gives at least one part, which is
        // empty for empty text.
        if (parts.front().empty()) return fail(script_error::kNoReadPrompt);
        read_prompt = std::string(parts.front());
        // The other parts are the words that mark a list line as wanted.
        read_items.assign(parts.begin() + 1, parts.end());
        numbers.clear();
        list_lines.clear();
        next_number = 0;
        wait = fbb ? ScriptWait::readfbb_collect : ScriptWait::read_collect;
    }

    void start_password(std::string_view text) {
        const std::size_t first = text.find(',');
        // The form is TYPE,PROMPT,PASSWORD: "MD2,>,secret" gives the type MD2, the prompt ">" and
        // the password "secret". Only the type is trimmed.
        const std::string_view type = trim(text.substr(0, first));
        if (type.empty()) return fail(script_error::kNoPasswordType);
        if (first == std::string_view::npos) return fail(script_error::kNoPasswordPrompt);
        const std::string_view rest = text.substr(first + 1);
        const std::size_t second = rest.find(',');
        const std::string_view prompt = rest.substr(0, second);
        if (second == std::string_view::npos || prompt.empty())
            return fail(script_error::kNoPasswordPrompt);
        std::string upper(type);
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (upper == "FBB") {
            if (!services.answer_fbb_pick) return fail(script_error::kPasswordUnavailable);
            password_kind = PasswordKind::fbb_pick;
        } else if (upper == "MD2") {
            if (!services.answer_md2) return fail(script_error::kPasswordUnavailable);
            password_kind = PasswordKind::md2;
        } else {
            return fail(script_error::kBadPasswordType);
        }
        password_prompt = std::string(prompt);
        password = std::string(rest.substr(second + 1));
        wait = ScriptWait::password;
    }

    // --- resume points ---

    void on_character(std::string_view current) {
        switch (wait) {
            case ScriptWait::when:
                if (!text_ends_with(current, pattern)) return;
                break;
            case ScriptWait::scan: {
                const ScanIf* won = nullptr;
                for (const ScanIf& entry : scan) {
                    if (text_ends_with(current, entry.pattern)) {
                        won = &entry;
                        break;
                    }
                }
                if (won == nullptr) return;
                next = won->next;
                break;
            }
            // A match pops the loop and runs on after UNTIL; otherwise next goes back to the line
            // after DO for another round.
            case ScriptWait::until:
                if (text_ends_with(current, pattern))
                    --loop_depth;
                else
                    next = loops[static_cast<std::size_t>(loop_depth - 1)];
                break;
            // The other waits ignore single characters.
            default:
                return;
        }
        wait = ScriptWait::none;
        run();
    }

    void on_line(std::string_view line) {
        switch (wait) {
            case ScriptWait::read_collect:
            case ScriptWait::readfbb_collect:
                return collect_line(line);
            case ScriptWait::read_reading:
                if (text_starts_with(line, read_prompt)) read_next();
                return;
            case ScriptWait::password:
                return challenge_line(line);
            default:
                return;
        }
    }

    void collect_line(std::string_view line) {
        const bool fbb = wait == ScriptWait::readfbb_collect;
        // The prompt ends the collecting: READ then types one "R n" per prompt, and READFBB hands
        // the gathered lines to read_fbb and goes on.
        if (text_starts_with(line, read_prompt)) {
            if (!fbb) {
                wait = ScriptWait::read_reading;
                read_next();
                return;
            }
            // list_lines is cleared after the move, so that it is empty for the next READFBB.
            std::vector<std::string> chosen = std::move(list_lines);
            numbers.clear();
            list_lines.clear();
            wait = ScriptWait::none;
            if (!chosen.empty() && services.read_fbb) services.read_fbb(console(), chosen);
            run();
            return;
        }
        // Once kReadListMax numbers are held, further list lines are ignored.
        if (numbers.size() == kReadListMax) return;
        bool wanted = false;
        for (const std::string& item : read_items) {
            // A line counts when it contains any non-empty item and begins with a non-negative
            // number.
            if (!item.empty() && line.find(item) != std::string_view::npos) {
                wanted = true;
                break;
            }
        }
        if (!wanted) return;
        const std::optional<long> number = leading_number(line);
        if (!number) return;
        numbers.push_back(*number);
        if (fbb) list_lines.emplace_back(line);
    }

    void read_next() {
        if (next_number < numbers.size()) {
            // Each prompt line types the next number with a carriage-return escape; after the last
            // one, the script resumes.
            host.type("R " + std::to_string(numbers[next_number++]) + "^M");
            return;
        }
        numbers.clear();
        next_number = 0;
        wait = ScriptWait::none;
        run();
    }

    void challenge_line(std::string_view line) {
        std::optional<std::string> answer;
        // Each service called here was checked to be present when its statement started.
        switch (password_kind) {
            case PasswordKind::fbb_pick:
                answer = services.answer_fbb_pick(line, password_prompt, password);
                break;
            case PasswordKind::md2:
                answer = services.answer_md2(line, password_prompt, password);
                break;
            case PasswordKind::fbb_filler:
                // Collecting begins at a line starting "Pass"; it and the lines after it are kept
                // until kFillerLines are held.
                if (challenge_lines.empty() && !starts(line, "Pass")) return;
                challenge_lines.emplace_back(line.substr(0, kFillerLineKept));
                if (challenge_lines.size() < kFillerLines) return;
                answer = services.answer_fbb_filler(challenge_lines, password);
                challenge_lines.clear();
                break;
        }
        // With no answer yet, the script goes on waiting for further lines.
        if (!answer) return;
        host.send(*answer);
        wait = ScriptWait::none;
        run();
    }

    void on_link(bool active) {
        const bool was_active = link_active;
        link_active = active;
        // Only a change from active to inactive, with a script open, fires anything.
        if (!was_active || active || !open) return;
        if (on_disconnect == OnDisconnect::none) return;
        if (on_disconnect == OnDisconnect::stop) return close();
        // A copy, because the failure path closes the script, which clears disconnect_label.
        const std::string label = disconnect_label;
        // The script jumps to the label whatever it was waiting for.
        wait = ScriptWait::none;
        if (!jump(label, script_error::kMissingDisconnectLabel)) return;
        run();
    }
};

ScriptInterpreter::ScriptInterpreter(ScriptHost& host, std::string home,
                                     const ScriptServices& services)
    : impl_(std::make_unique<Impl>(host, std::move(home), services)) {}

ScriptInterpreter::~ScriptInterpreter() {
    // Closing fires script_ended if a script was still running.
    impl_->close();
}

bool ScriptInterpreter::start(const std::string& path, bool unattended) {
    // Any running script ends first, so its script_ended fires before the new file loads.
    stop();
    impl_->unattended = unattended;
    if (!impl_->load(path)) return false;
    if (!impl_->open) return true;  // refused with its error shown
    // The line index and DO stack restart for the new file; close() leaves the index where it
    // stood.
    impl_->next = 0;
    impl_->loop_depth = 0;
    if (impl_->services.script_started) impl_->services.script_started();
    impl_->run();
    return true;
}

void ScriptInterpreter::stop() {
    impl_->close();
}

bool ScriptInterpreter::running() const {
    return impl_->open;
}

ScriptWait ScriptInterpreter::wait() const {
    return impl_->wait;
}

std::optional<std::uint64_t> ScriptInterpreter::deadline() const {
    const Impl& impl = *impl_;
    // Only an open, unattended script that is waiting has a deadline.
    if (!impl.open || !impl.unattended || impl.wait == ScriptWait::none) return std::nullopt;
    return impl.quiet_since + kUnattendedQuietMs;
}

bool ScriptInterpreter::poll() {
    Impl& impl = *impl_;
    if (!impl.open || impl.executing) return false;
    if (const auto due = deadline(); due && impl.host.now_ms() >= *due) {
        impl.fail(script_error::kQuietTooLong);
        return true;
    }
    // The REPLY wait ends once the host has typed everything.
    if (impl.wait == ScriptWait::typing) {
        if (impl.host.typing()) return false;
        impl.wait = ScriptWait::none;
        impl.run();
        return true;
    }
    // A pass that used up its budget goes on here.
    if (impl.wait == ScriptWait::none && impl.more_to_run) return impl.run();
    return false;
}

void ScriptInterpreter::received_character(std::string_view current_line) {
    if (!impl_->open || impl_->executing) return;
    // Every received byte restarts the quiet timer before the match is tried.
    impl_->quiet_since = impl_->host.now_ms();
    impl_->on_character(current_line);
}

void ScriptInterpreter::received_line(std::string_view line) {
    if (!impl_->open || impl_->executing) return;
    impl_->on_line(line);
}

void ScriptInterpreter::link_state(bool active) {
    // A change seen while a statement runs is taken at the next look.
    if (impl_->executing) return;
    impl_->on_link(active);
}

}  // namespace korvax::terminal
