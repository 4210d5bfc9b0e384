// src/pms: how a forwarding run reads from and writes to its partner.
//
// One ForwardIo per run, over the run's link (a mailbox channel, or the terminal channel a script
// connected). Lines and binary blocks come from the same buffer: after the line that announces a
// binary transfer ("F>" with its checksum, or our "FS" answer) the block bytes are read from
// where the line ended, so nothing the partner sent in the same frame is lost.
//
// Every wait yields to the scheduler and ends at its deadline, when the link drops, or when the
// program is ending; whatever has arrived is taken in one go before the next wait.
//
//   ForwardIo io(link, {.log = ..., .escape = ...});
//   std::string line;
//   if (io.read_line(line) != ForwardRead::Ok) ...   // the run ends
//   io.send("F>\r");
//   std::string bytes;
//   io.read_bytes(bytes);                            // feed a block parser; put_back() the rest
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pms/session_io.h"

namespace korvax::pms {

// How a read ended.
enum class ForwardRead : std::uint8_t {
    Ok,
    LinkLost,         // the link dropped (or the program is ending)
    TimedOut,         // 600 s without a line character, or 300 s without a binary byte
    RetriesExceeded,  // the link layer gave up: a line held "*** retry count exceeded"
    Escaped,          // the sysop pressed Esc during a binary read
};

struct ForwardIoHooks {
    // A pms.log entry of the run (text with its "\r\n"); empty: not logged.
    std::function<void(std::string_view text)> log;
    // True once the sysop has pressed Esc; asked while a binary read waits. Empty: never.
    std::function<bool()> escape;
};

class ForwardIo {
  public:
    static constexpr std::size_t kLineMax = 80;
    // Proposal lines of FBB partners and message body lines are read longer, so that nothing
    // in them is cut.
    static constexpr std::size_t kLongLineMax = 255;
    static constexpr std::uint64_t kLineTimeoutMs = 600'000;
    static constexpr std::uint64_t kByteTimeoutMs = 300'000;

    explicit ForwardIo(SessionLink& link, ForwardIoHooks hooks = {});

    SessionLink& link() { return link_; }

    // Queues text for the partner; false once the link is gone.
    bool send(std::string_view text);

    // One line without its end: CR, LF and CR LF each end one line (an LF right after a CR is
    // part of that end, even in a later frame). A line longer than max comes as several lines
    // of max characters. Empty lines are given too (message bodies have them); protocol
    // readers skip them. A line holding "*** retry count exceeded" fails the read. After 600 s
    // without a character the link is asked to disconnect and "Disconnected\r\n" is logged.
    ForwardRead read_line(std::string& line, std::size_t max = kLineMax);
    // read_line() that skips empty lines.
    ForwardRead read_protocol_line(std::string& line, std::size_t max = kLineMax);

    // Binary: waits at most 300 s for a byte, then appends every byte that waits (at most max)
    // to out. A LF left over from the CR LF of the last line is dropped first. Fails at once
    // when the link drops or the sysop presses Esc.
    ForwardRead read_bytes(std::string& out, std::size_t max = SIZE_MAX);
    // Gives bytes back to be read again, before anything else (a block parser that read past
    // its end).
    void put_back(std::string_view bytes);

    // Reads until the partner's prompt: a line holding ">", or an unfinished line ending in
    // ">" (blanks after it allowed) once nothing more waits. Everything before it is dropped.
    ForwardRead read_until_prompt();

    // How the last failed read ended (Ok while none failed).
    ForwardRead failure() const { return failure_; }

  private:
    ForwardRead wait_for_bytes(std::uint64_t timeout_ms, bool binary);
    ForwardRead wait_for_line_bytes();
    bool take_waiting();
    std::optional<std::string> next_line(std::size_t max);
    ForwardRead failed(ForwardRead how);

    SessionLink& link_;
    ForwardIoHooks hooks_;
    std::string buffer_;
    std::size_t at_ = 0;
    std::string partial_;
    bool after_cr_ = false;
    ForwardRead failure_ = ForwardRead::Ok;
};

// "Disconnected\r\n": the pms.log entry of a forwarding read that timed out.
inline constexpr std::string_view kForwardTimeoutLog = "Disconnected\r\n";

}  // namespace korvax::pms
