// src/pms: how a mailbox session talks to its caller.
//
// SessionLink is what the session needs of a connection: the station implements it over a
// channel's rings and link state, the keyboard session over the console, the tests over a fake.
// SessionIo builds the session's two primitives on it: sending text (with the page pause) and
// reading a line (with the idle limit). Both wait through the scheduler, so they must run in a
// task; time comes from the runtime's clock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvax::pms {

class SessionLink {
  public:
    virtual ~SessionLink() = default;
    // Data may flow. False from the moment the link starts to close, whichever side closed it.
    virtual bool connected() const = 0;
    // Fully disconnected (a disconnect asked for has completed).
    virtual bool down() const = 0;
    // The next byte from the caller, or -1 when nothing waits. Only the caller's bytes: the
    // session never reads while the link is not connected, so texts the link layer adds as it
    // goes down are never taken as input.
    virtual int read() = 0;
    virtual int peek() const = 0;
    // Queues text for the caller; may yield while the output is full.
    virtual void write(std::string_view text) = 0;
    // Nothing queued for the caller is left unsent.
    virtual bool output_drained() const = 0;
    virtual void request_disconnect() = 0;
    // Throws away whatever input waits.
    virtual void discard_input() = 0;
    // A note for the sysop watching the session (never sent to the caller). Default: none.
    virtual void note(std::string_view /*text*/) {}
    // From here on the bytes both ways are binary (compressed forwarding): a link that turns
    // line ends into its own (a telnet text session) must stop. Default: nothing to change.
    virtual void begin_binary_transfer() {}
};

// Cuts the caller's bytes into lines. A line ends at CR, at LF, or at CR LF (one end, not two:
// the LF right after a CR is dropped even when it comes in a later read). Backspace and DEL
// erase the last character; NUL is dropped. A line never holds more than kMaxLine characters:
// the character after a full line starts the next one, so long pasted text is wrapped, not lost.
class LineReader {
  public:
    static constexpr std::size_t kMaxLine = 80;

    // A finished line, or nothing yet.
    std::optional<std::string> feed(std::uint8_t byte);
    // The unfinished line.
    const std::string& partial() const { return line_; }
    // The last byte ended a line with CR: an LF now is part of that end.
    bool after_cr() const { return after_cr_; }
    void skip_lf() { after_cr_ = false; }
    void reset() {
        line_.clear();
        after_cr_ = false;
    }

  private:
    std::string line_;
    bool after_cr_ = false;
};

class SessionIo {
  public:
    // send() results.
    static constexpr int kSent = 0;
    static constexpr int kGone = 1;
    static constexpr int kAborted = 2;
    // read_line() results.
    static constexpr int kLine = 0;
    static constexpr int kNoLine = 1;

    static constexpr std::size_t kPageLines = 15;
    static constexpr std::uint64_t kIdleMs = 600'000;
    static constexpr std::string_view kPagePrompt = "Press RETURN to continue or A to abort >\r";

    explicit SessionIo(SessionLink& link) : link_(link) {}

    SessionLink& link() { return link_; }

    // Sends text up to its first line feed. With paging on, every 15 carriage returns it pauses
    // with kPagePrompt and reads an answer: one beginning with A aborts. Without a pause, an A
    // that the caller typed ahead is taken (with its line end) and aborts. Once the caller is
    // gone (link down or idle too long) every send returns kGone at once.
    int send(std::string_view text);
    // The prompt, or a question whose answer is read next: sent without the pause or the
    // typed-ahead check (an answer typed ahead that begins with A is an answer, not an abort),
    // and the page count starts again.
    int send_prompt(std::string_view text);

    // One line of at most 80 characters. kNoLine when the link goes down, nothing arrives for
    // 600 seconds, or the program is ending.
    int read_line(std::string& line);

    // Whether send() takes a typed-ahead A as an abort (on by default). Off while nothing but
    // a greeting is sent, so that a caller who types his answer early keeps its first letter.
    void set_typed_ahead_abort(bool on) { typed_ahead_abort_ = on; }

    bool paging() const { return paging_; }
    void set_paging(bool on) { paging_ = on; }
    void restart_page() { lines_since_pause_ = 0; }
    // The caller is gone or was idle too long; the session must log off.
    bool gone() const { return gone_; }

    // Sees every line read (answers at the page pause included) before it is used; true takes
    // the line away: read_line then gives kNoLine and a page pause aborts.
    void set_line_filter(std::function<bool(const std::string& line)> filter) {
        filter_ = std::move(filter);
    }

    // Waits, yielding, until done() or timeout_ms have passed or the program is ending; gives
    // done().
    static bool wait_until(const std::function<bool()>& done, std::uint64_t timeout_ms);

  private:
    int read_raw_line(std::string& line);
    bool typed_ahead_abort();
    bool check_link();

    SessionLink& link_;
    LineReader reader_;
    std::function<bool(const std::string&)> filter_;
    bool paging_ = false;
    bool typed_ahead_abort_ = true;
    std::size_t lines_since_pause_ = 0;
    bool gone_ = false;
};

}  // namespace korvax::pms
