// src/pms: running the station's external programs (the message filter, the mail servers, the
// connect filter and the users' programs) and waiting for their replies.
//
// A program is started with an argument vector, never through a shell, with the station
// directory in its environment under KORVAX_HOME. It reports back by posting WM_USER with its
// result code to the hidden reply window whose handle it was given. The station waits for that
// reply while yielding, so the other channels, links and timers go on; the wait also ends when
// the program exits (its exit status then stands in for the reply that never came), when the
// caller's link drops, or at a deadline, after which the program is ended by its pid (SIGTERM,
// then SIGKILL) and reaped without blocking.
//
// One program runs at a time for the whole station: a second caller waits its turn, yielding.
// The mail import waits for the turn to be free as well, so a reply that a server is still
// appending to mail.in is never read half-way.
//
//   CompanionRunner runner(runtime, home);           // one for the station
//   CompanionRun run(runner);                        // waits for the turn, makes the window
//   run.start({path, ..., std::to_string(run.handle())});
//   CompanionReply reply = run.wait_for_reply();
//   run.finish();                                    // lets it exit, or ends it
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime.h"
#include "runtime/server_window.h"

namespace korvax::pms {

inline constexpr std::uint64_t kCompanionDeadlineMs = 60'000;
// How long a program that has given its last reply may take to exit before it is ended.
inline constexpr std::uint64_t kCompanionExitGraceMs = 5'000;
// Between SIGTERM and SIGKILL.
inline constexpr std::uint64_t kCompanionTerminateGraceMs = 2'000;
// The environment name under which a program finds the station directory.
inline constexpr const char* kStationHomeVariable = "KORVAX_HOME";

// A regular file that its owner may execute (links followed, as a program start follows them).
bool is_runnable_program(const std::string& path);
// A program name taken from a subject or a typed line: a-z, 0-9, "_" and "-", at most 8
// characters; upper case is lowered. nullopt for anything else, so that no text from outside
// can name a path.
std::optional<std::string> program_name(std::string_view text);
// The server named by a message subject "/NAME ...": the text from the second character up to
// the first blank, checked as above. nullopt when the subject does not begin with "/".
std::optional<std::string> server_name_from_subject(std::string_view subject);

// A work file exchanged with a program: made with a unique name (mkstemp) in a folder, deleted
// when it goes out of scope, on every path.
class WorkFile {
  public:
    // prefix: the start of the file name, e.g. "gw"; path() is empty when it could not be made.
    WorkFile(const std::string& folder, std::string_view prefix);
    ~WorkFile();
    WorkFile(const WorkFile&) = delete;
    WorkFile& operator=(const WorkFile&) = delete;

    const std::string& path() const { return path_; }
    bool made() const { return !path_.empty(); }
    // Replaces the content with these lines, each ended by CR LF.
    bool write_lines(const std::vector<std::string>& lines) const;
    // The lines of the file (ended by CR LF, LF or CR), up to a Ctrl-Z; nullopt when it is gone.
    std::optional<std::vector<std::string>> read_lines() const;
    void remove();

  private:
    std::string path_;
};

// Lines ended by CR LF, LF or CR, up to the first Ctrl-Z.
std::vector<std::string> split_text_lines(std::string_view text);

struct CompanionReply {
    enum class End : std::uint8_t {
        Replied,      // code is the reply code
        Exited,       // exited without replying; code is its exit status
        Crashed,      // ended by a signal without replying
        TimedOut,     // no reply before the deadline; it was ended
        LinkDropped,  // the caller's link dropped while waiting; it was ended
        Quit,         // the station is ending; it was ended
        NotStarted,   // it could not be started: as if it did not exist
    };
    End end = End::NotStarted;
    int code = -1;
    std::uint16_t second_word = 0;
    pid_t pid = -1;

    // A code to act on: the reply, or the exit status standing in for it.
    bool has_code() const { return end == End::Replied || end == End::Exited; }
};

class CompanionRunner {
  public:
    CompanionRunner(platform::Runtime& runtime, std::string home);
    CompanionRunner(const CompanionRunner&) = delete;
    CompanionRunner& operator=(const CompanionRunner&) = delete;

    platform::Runtime& runtime() { return runtime_; }
    // The station directory, ending with "/".
    const std::string& home() const { return home_; }
    std::string pms_path(std::string_view name) const { return home_ + "pms/" + std::string(name); }

    std::uint64_t deadline_ms() const { return deadline_ms_; }
    void set_deadline_ms(std::uint64_t ms) { deadline_ms_ = ms; }

    // A program holds the turn.
    bool busy() const { return busy_; }
    // Waits, yielding, until no program holds the turn (or the program is ending).
    void wait_until_free();

  private:
    friend class CompanionRun;
    platform::Runtime& runtime_;
    std::string home_;
    std::uint64_t deadline_ms_ = kCompanionDeadlineMs;
    bool busy_ = false;
};

// One run of one program: holds the turn and the reply window from construction to destruction
// (a dialogue may give the turn back while it waits for its caller), and ends the program if it
// is still there at the end.
class CompanionRun {
  public:
    // Waits, yielding, for the turn.
    explicit CompanionRun(CompanionRunner& runner);
    ~CompanionRun();
    CompanionRun(const CompanionRun&) = delete;
    CompanionRun& operator=(const CompanionRun&) = delete;

    // The reply window's handle, for the command line; 0 when it could not be made.
    platform::WindowHandle handle() const { return window_.handle(); }
    // Starts the program; false when it could not be started (or there is no reply window).
    bool start(std::vector<std::string> words);
    // Waits for the next reply. link_dropped, when given, is asked at every turn.
    CompanionReply wait_for_reply(const std::function<bool()>& link_dropped = {});
    // Waits in the same way until done() (looked at every poll_ms): Replied with code 0 then.
    CompanionReply wait_until(const std::function<bool()>& done, std::uint64_t poll_ms,
                              const std::function<bool()>& link_dropped = {});
    // Posts WM_USER with code to the program's own window (the second word of its last reply),
    // with the reply window's handle, and arms the reply window for the next reply.
    void post_to_program(std::uint16_t code);
    // Lets the program exit on its own for a while, then ends it.
    void finish();
    // Ends the program now: SIGTERM, a grace, SIGKILL.
    void terminate();
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // A dialogue gives the turn back while its caller types, and takes it again to wait.
    void release_turn();
    void take_turn();

  private:
    bool reap(int& status);
    // Waits, yielding, until the program has exited or the clock reaches `until`; true when
    // it has exited (and was reaped).
    bool wait_for_exit(std::uint64_t until, int& status);
    void forget_process();
    void wait_once(std::uint64_t until);
    CompanionReply wait(const std::function<bool()>& done, std::uint64_t poll_ms,
                        const std::function<bool()>& link_dropped);

    CompanionRunner& runner_;
    CompanionReplyWindow window_;
    bool has_turn_ = false;
    pid_t pid_ = -1;
    int pidfd_ = -1;
    std::uint16_t program_window_ = 0;
};

}  // namespace korvax::pms
