// The YAPP engine's run: states, waits and the status window.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/activity.h"
#include "platform/clock.h"
#include "runtime/scheduler.h"
#include "yapp/yapp.h"

namespace korvax::yapp {

namespace {

// Title and hint are 38 columns wide, like every status line.
constexpr std::string_view kTitle = "     YAPP File Transfer Protocol      ";
constexpr std::string_view kEscapeHint = "         Press <ESC> to Abort         ";
// Sent to the sender as the refusal text and kept as the run's reason.
constexpr std::string_view kOutOfSpace = "Out Of Disc Space";

// Cuts or pads to exactly width, so a shorter status line overwrites all of the one before it.
std::string padded(std::string_view text, std::size_t width) {
    std::string out(text.substr(0, width));
    out.resize(width, ' ');
    return out;
}

// Carries out one transfer on the caller's Transfer record. go() calls the step of the current
// state until the state is kStart; each step changes t_.state, and go() redraws the status when it
// does.
class Run {
  public:
    Run(Link& link, Transfer& transfer, const Controls& controls)
        : link_(link), t_(transfer), controls_(controls) {}

    int go();

  private:
    // 0 with no active scheduler. update_rates then never sees a whole second pass, so no rates
    // are shown.
    std::uint64_t now() const;
    // One byte, or the negative packet type (time-out, Esc, link lost) that ended the wait.
    int wait_byte(std::uint64_t wait_ms);
    // Reads one packet into the record; its type.
    int read_packet();
    int finish_packet(int first_byte);
    void skip_receive_init_name();
    bool send(const std::string& packet);
    void show(int row, std::string_view text);
    void show_line(std::string_view text);
    void enter_state();
    void update_rates();
    void abort_after(int type, std::string_view line = "Transfer cancelled");
    void cancel(std::string_view why);
    std::string not_ready_reason() const;
    void end(std::string_view why);
    void link_gone();

    void send_init();
    void send_header();
    void send_data();
    void send_eof();
    void send_eot();
    void receive_wait();
    void receive_header();
    void receive_data();
    void send_abort();
    void wait_abort_ack();
    void received_abort();
    void drain();

    Link& link_;
    Transfer& t_;
    const Controls& controls_;
    PacketReader reader_;
    bool acknowledged_ = false;  // the other side has the whole file (AF seen or sent)
};

std::uint64_t Run::now() const {
    Scheduler* scheduler = Scheduler::active();
    return scheduler != nullptr ? scheduler->runtime().clock().now_ms() : 0;
}

// A byte already waiting returns at once. With no scheduler, an empty link is a time-out straight
// away. Otherwise the checks run in order (byte, link or quit, Escape, deadline) and the task
// sleeps until the deadline or an event. Each call has its own deadline, so a packet's wait is per
// byte.
int Run::wait_byte(std::uint64_t wait_ms) {
    const int first = link_.read();
    if (first >= 0) return first;
    Scheduler* scheduler = Scheduler::active();
    if (scheduler == nullptr) return -kPacketTimeout;
    const std::uint64_t deadline = now() + wait_ms;
    for (;;) {
        const int byte = link_.read();
        if (byte >= 0) return byte;
        if (!link_.up() || scheduler->quit()) return -kPacketLinkLost;
        if (controls_.escape && controls_.escape()) return -kPacketLocalAbort;
        if (now() >= deadline) return -kPacketTimeout;
        scheduler->runtime().wake_at(deadline);
        scheduler->wait_for_event();
    }
}

int Run::read_packet() {
    // The two init states wait kInitWaitMs; all others wait kWaitMs. A failed wait becomes the
    // packet type, so callers switch on one value.
    const int byte = wait_byte(t_.state <= kSendInitAgain ? kInitWaitMs : kWaitMs);
    if (byte < 0) return t_.packet_type = -byte;
    return finish_packet(byte);
}

int Run::finish_packet(int first_byte) {
    const std::uint64_t wait = t_.state <= kSendInitAgain ? kInitWaitMs : kWaitMs;
    reader_.reset();
    int byte = first_byte;
    // The reader says when it holds a whole packet. A failed wait part-way through throws away the
    // partial packet.
    while (!reader_.feed(static_cast<std::uint8_t>(byte))) {
        byte = wait_byte(wait);
        if (byte < 0) {
            reader_.reset();
            return t_.packet_type = -byte;
        }
    }
    const std::span<const std::uint8_t> data = reader_.data();
    std::copy(data.begin(), data.end(), t_.packet.begin());
    t_.packet_length = data.size();
    t_.packet_type = reader_.type();
    // Any name after an RI is read and dropped here, so it is never taken for the next packet.
    if (t_.packet_type == kPacketReceiveInit) skip_receive_init_name();
    return t_.packet_type;
}

// Some programs follow RI with a length and the file they want; it rides in the same frame, so
// whatever is already waiting belongs to it.
void Run::skip_receive_init_name() {
    // Read without waiting: nothing there (negative) or a zero length means no name follows.
    // Otherwise each byte gets its own wait, and the first failure stops the skip.
    const int length = link_.read();
    if (length <= 0) return;
    for (int i = 0; i < length; ++i)
        if (wait_byte(kWaitMs) < 0) return;
}

// The write has kWaitMs to finish. Callers treat false as a lost link, and activity is noted only
// after a packet has gone.
bool Run::send(const std::string& packet) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(packet.data());
    if (!link_.write({bytes, packet.size()}, kWaitMs)) return false;
    link_.flush();
    platform::note_activity();
    return true;
}

void Run::show(int row, std::string_view text) {
    if (controls_.status != nullptr) controls_.status->row(row, text);
}

void Run::show_line(std::string_view text) {
    // t_.line keeps the last status text for the caller even when there is no window; row 8 is the
    // status line.
    t_.line = std::string(text);
    show(8, padded(text, 38));
}

void Run::enter_state() {
    // Row 6 holds the state name.
    show(6, "STATE:  " + state_name(t_.state));
    // Our own cancel shows why it was sent, which the step before it has just put up.
    if (t_.state != kSndAbort) show_line(state_line(t_.state));
}

// Moves to kSndAbort, so the next pass of go() sends the cancel packet. t_.result is left as it
// was, kCancelled unless a step set otherwise.
void Run::cancel(std::string_view why) {
    t_.state = kSndAbort;
    t_.reason = std::string(why);
    show_line(why);
}

// What the receiver said when it refused: its own words, printable ones only.
std::string Run::not_ready_reason() const {
    std::string text;
    for (std::size_t i = 0; i < t_.packet_length; ++i)
        if (t_.packet[i] >= ' ' && t_.packet[i] < 0x7f)
            text.push_back(static_cast<char>(t_.packet[i]));
    return text.empty() ? std::string("Not ready") : "Not ready - " + text;
}

// Ends the run without sending anything, leaving t_.result unchanged.
void Run::end(std::string_view why) {
    t_.state = kStart;
    t_.reason = std::string(why);
}

// Row 5 always shows the byte count. The rates wait for a whole second: 5000 bytes after 4 s gives
// 1250 per second, and the remaining count never goes below zero.
void Run::update_rates() {
    show(5, "Bytes:  " + std::to_string(t_.bytes));
    const long elapsed = static_cast<long>((now() - t_.start_ms) / 1000);
    if (elapsed < 1) return;
    const long rate = t_.bytes / elapsed;
    show(12, elapsed_row(elapsed, rate));
    show(13, time_to_go_row(std::max(0L, t_.total - t_.bytes), rate));
}

// A lost link sends no cancel, since there is nobody to send it to. A time-out marks the run
// kTimedOut and says so. Anything else, Escape included, cancels with the given line.
void Run::abort_after(int type, std::string_view line) {
    if (type == kPacketLinkLost) {
        link_gone();
        return;
    }
    if (type == kPacketTimeout) {
        t_.result = kTimedOut;
        line = "Transfer cancelled - Timeout";
    }
    cancel(line);
}

// link_lost is set only when the link is really down, not when a write merely failed. The result
// is completed only if the whole file had already been acknowledged.
void Run::link_gone() {
    t_.link_lost = !link_.up();
    t_.result = acknowledged_ ? kCompleted : kTimedOut;
    end("Link lost");
}

// Only per-run fields are cleared: the caller must already have set t_.state and t_.result, as
// send_file and receive_file do.
int Run::go() {
    t_.header.clear();
    t_.bytes = 0;
    t_.link_lost = false;
    t_.header_received = false;
    t_.received_name.clear();
    t_.line.clear();
    t_.reason.clear();
    if (controls_.status != nullptr) {
        controls_.status->open();
        show(2, kTitle);
        show(10, kEscapeHint);
    }
    show_line("Initializing TNC");
    // Stale bytes from before the transfer must not be read as its first packet.
    link_.discard_input();
    enter_state();
    while (t_.state != kStart) {
        const int before = t_.state;
        switch (t_.state) {
            case kSendInit:
            case kSendInitAgain:
                send_init();
                break;
            case kSendHeader:
                send_header();
                break;
            case kSendData:
                send_data();
                break;
            case kSendEof:
                send_eof();
                break;
            case kSendEot:
                send_eot();
                break;
            case kRcvWait:
                receive_wait();
                break;
            case kRcvHeader:
                receive_header();
                break;
            case kRcvData:
                receive_data();
                break;
            case kSndAbort:
                send_abort();
                break;
            case kWaitAbortAck:
                wait_abort_ack();
                break;
            case kRcdAbort:
                received_abort();
                break;
            default:
                // An unknown state ends the run.
                t_.state = kStart;
                break;
        }
        if (t_.state != before) enter_state();
    }
    // A run that did not complete always leaves a reason.
    if (t_.result != kCompleted && t_.reason.empty()) t_.reason = "Transfer cancelled";
    show(8, padded("Returning to Terminal Mode", 38));
    if (controls_.status != nullptr) controls_.status->close();
    return t_.result;
}

// --- sending ----------------------------------------------------------------------------------

void Run::send_init() {
    // The first SI starts the retry count. kSendInitAgain is a retry after a time-out, and
    // kMaxSendInits tries end the run as timed out.
    if (t_.state == kSendInit) {
        t_.retries = 0;
    } else {
        t_.result = kCancelled;
        if (++t_.retries >= kMaxSendInits) {
            t_.result = kTimedOut;
            cancel("Transfer cancelled - Timeout");
            return;
        }
    }
    if (!send(send_init_packet())) return link_gone();
    // Text changes nothing; reading on keeps it from costing the receiver a second SI.
    int type = read_packet();
    while (type == kPacketText) type = read_packet();
    // RR leads to the header. RF without a header goes straight to the data. RI goes back to
    // kSendInit, which resets the retries and sends SI again. A time-out retries.
    switch (type) {
        case kPacketReceiveReady:
            t_.state = kSendHeader;
            break;
        case kPacketReceiveFile:
            t_.start_ms = now();
            t_.state = kSendData;
            break;
        case kPacketNotReady:
            end(not_ready_reason());
            break;
        case kPacketCancel:
            t_.state = kRcdAbort;
            break;
        case kPacketReceiveInit:
            t_.state = kSendInit;
            break;
        case kPacketTimeout:
            t_.state = kSendInitAgain;
            break;
        case kPacketLinkLost:
            link_gone();
            break;
        default:
            cancel("Transfer cancelled");
            break;
    }
}

void Run::send_header() {
    struct stat info {};
    // Only a regular file is sent, and its size at this moment is the size announced.
    if (::fstat(t_.fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        cancel("Cannot read the file");
        return;
    }
    t_.total = static_cast<long>(info.st_size);
    const std::string packet = header_packet(t_.name, t_.total);
    // The header is kept for the caller without the packet's first two bytes.
    t_.header = packet.substr(2);
    if (!send(packet)) return link_gone();
    char size_text[24];
    std::snprintf(size_text, sizeof size_text, "%10ld", t_.total);
    char shown[64];
    // The name is cut to kMaxName and the size is right-aligned in ten columns.
    std::snprintf(shown, sizeof shown, "%-15s %s", t_.name.substr(0, kMaxName).c_str(), size_text);
    show(4, std::string("Header: ") + shown);
    for (;;) {
        const int type = read_packet();
        if (type == kPacketText) continue;
        // RF starts the clock and the data. NF ends with the receiver's own words. Any other
        // packet or failed wait goes through abort_after.
        if (type == kPacketReceiveFile) {
            t_.start_ms = now();
            t_.state = kSendData;
        } else if (type == kPacketNotReady) {
            end(not_ready_reason());
        } else if (type == kPacketCancel) {
            t_.state = kRcdAbort;
        } else {
            abort_after(type);
        }
        return;
    }
}

void Run::send_data() {
    // Escape and the link are checked before each block, so a transfer can be stopped between
    // packets.
    if (controls_.escape && controls_.escape()) {
        cancel("Transfer cancelled");
        return;
    }
    if (!link_.up()) return link_gone();
    // Only a packet already waiting is read, without blocking the data. Text is tolerated, and a
    // cancel is answered.
    if (const int first = link_.read(); first >= 0) {
        const int type = finish_packet(first);
        if (type == kPacketCancel) {
            t_.state = kRcdAbort;
            return;
        }
        if (type != kPacketText) {
            if (type == kPacketLinkLost) return link_gone();
            cancel("Unexpected packet type during Send !");
            return;
        }
    }
    std::array<std::uint8_t, 256> block{};
    std::size_t got = 0;
    // Fills up to 256 bytes by repeated reads, retrying on EINTR. Only a read giving 0 ends the
    // block early.
    while (got < block.size()) {
        const ssize_t n = ::read(t_.fd, block.data() + got, block.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // A file that cannot be read to its end must not arrive as a complete one.
            cancel("Error reading file - Transfer cancelled");
            return;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (t_.bytes + static_cast<long>(got) > t_.total) {
        // The file grew after its size went out: the receiver would take it as too long.
        cancel("File changed during Send - cancelled");
        return;
    }
    if (got != 0) {
        if (!send(data_packet({block.data(), got}))) return link_gone();
        t_.bytes += static_cast<long>(got);
        update_rates();
        // Let the other tasks run between packets; the link keeps the bytes flowing.
        if (Scheduler* scheduler = Scheduler::active()) scheduler->yieldtask();
    }
    // A short block means end of file, and exactly t_.total bytes must have gone by then. A
    // 512-byte file sends two full blocks, and a third call reads 0 and moves to kSendEof. A
    // 300-byte file sends 256, then 44, then moves to EOF.
    if (got < block.size()) {
        if (t_.bytes != t_.total) {
            cancel("File changed during Send - cancelled");
            return;
        }
        t_.state = kSendEof;
    }
}

void Run::send_eof() {
    if (!send(end_of_file_packet())) return link_gone();
    for (;;) {
        const int type = read_packet();
        if (type == kPacketText) continue;
        // Only AF counts; it also makes a later link loss end the run as completed.
        if (type == kPacketAckEndOfFile) {
            acknowledged_ = true;
            t_.result = kCompleted;
            t_.state = kSendEot;
        } else {
            abort_after(type);
        }
        return;
    }
}

void Run::send_eot() {
    if (!send(end_of_transmission_packet())) return link_gone();
    for (;;) {
        const int type = read_packet();
        if (type == kPacketText) continue;
        // The receiver has confirmed the whole file: whatever follows, it is there.
        t_.result = kCompleted;
        // The link is marked lost only if it really dropped.
        if (type == kPacketLinkLost) t_.link_lost = !link_.up();
        t_.state = kStart;
        return;
    }
}

// --- receiving --------------------------------------------------------------------------------

void Run::receive_wait() {
    for (;;) {
        const int type = read_packet();
        if (type == kPacketText) continue;
        // An SI is answered with RR, and the receiver then waits for a header.
        if (type == kPacketSendInit) {
            show_line("");
            if (!send(receive_ready_packet())) return link_gone();
            t_.state = kRcvHeader;
        } else if (type == kPacketCancel) {
            t_.state = kRcdAbort;
        } else {
            abort_after(type);
        }
        return;
    }
}

void Run::receive_header() {
    const int type = read_packet();
    switch (type) {
        // A repeated SI or text is ignored; the next pass reads again.
        case kPacketSendInit:
        case kPacketText:
            return;
        case kPacketHeader:
            break;
        case kPacketEndOfTransmission:
            // ET is answered with AT and ends the run normally.
            if (!send(ack_end_of_transmission_packet())) return link_gone();
            t_.state = kStart;
            return;
        case kPacketCancel:
            t_.state = kRcdAbort;
            return;
        default:
            if (acknowledged_) {
                // The file is safe: a sender that never says goodbye changes nothing.
                if (type == kPacketLinkLost) return link_gone();
                t_.state = kStart;
                return;
            }
            abort_after(type);
            return;
    }
    // Kept raw for the caller, even when it is refused below.
    t_.header.assign(reinterpret_cast<const char*>(t_.packet.data()), t_.packet_length);
    if (t_.header_received) {
        // One file per run: the next one would land in the file just completed.
        send(not_ready_packet("One File Only"));
        end("One File Only");
        return;
    }
    const std::optional<HeaderFields> fields =
        parse_header({t_.packet.data(), t_.packet_length}, controls_.max_size);
    if (!fields) {
        // A second parse without the size limit tells the two refusals apart. If it succeeds, only
        // the size was too large. The NF's send result is ignored because the run ends either way.
        const bool too_large = parse_header({t_.packet.data(), t_.packet_length}).has_value();
        const std::string_view why = too_large ? "File Too Large" : "Bad Header";
        send(not_ready_packet(why));
        end(why);
        return;
    }
    std::uint64_t free_bytes = 0;
    // Free space comes from the controls hook, or from fstatvfs on the open file. A failure leaves
    // 0, which refuses every file.
    if (controls_.free_space) {
        free_bytes = controls_.free_space();
    } else {
        struct statvfs info {};
        if (::fstatvfs(t_.fd, &info) == 0)
            free_bytes = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
    }
    // The space must cover the file plus the reserve: a 10000-byte file with a 50000-byte reserve
    // needs 60000 free.
    const auto wanted = static_cast<std::uint64_t>(fields->size) + controls_.reserve;
    if (free_bytes < wanted) {
        send(not_ready_packet(kOutOfSpace));
        end(kOutOfSpace);
        return;
    }
    t_.received_name = fields->name;
    char size_text[24];
    std::snprintf(size_text, sizeof size_text, "%10ld", fields->size);
    char shown[64];
    std::snprintf(shown, sizeof shown, "%-15s %s", fields->name.c_str(), size_text);
    show(4, std::string("Header: ") + shown);
    // RF goes out only after every check has passed; the counters and the clock start after it.
    if (!send(receive_file_packet())) return link_gone();
    t_.total = fields->size;
    t_.start_ms = now();
    t_.header_received = true;
    t_.state = kRcvData;
}

void Run::receive_data() {
    const int type = read_packet();
    switch (type) {
        case kPacketData: {
            // A packet that would pass the announced size is refused before any of it is written.
            if (t_.bytes + static_cast<long>(t_.packet_length) > t_.total) {
                cancel("File longer than announced");
                return;
            }
            std::size_t written = 0;
            // Writes until the whole packet is on disk, retrying on EINTR. A zero or failed write
            // cancels.
            while (written < t_.packet_length) {
                const ssize_t n =
                    ::write(t_.fd, t_.packet.data() + written, t_.packet_length - written);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    cancel("Error writing file");
                    return;
                }
                written += static_cast<std::size_t>(n);
            }
            t_.bytes += static_cast<long>(t_.packet_length);
            update_rates();
            return;
        }
        case kPacketEndOfFile:
            if (t_.bytes != t_.total) {
                cancel("File shorter than announced");
                return;
            }
            // The sender forgets the file once we acknowledge it: it must be on disk first.
            if (::fsync(t_.fd) != 0) {
                cancel("Error writing file");
                return;
            }
            t_.result = kCompleted;
            acknowledged_ = true;
            show_line("TRANSFER COMPLETED OK");
            if (!send(ack_end_of_file_packet())) return link_gone();
            // Back to the header state, where a second header is refused and ET ends the run.
            t_.state = kRcvHeader;
            return;
        case kPacketCancel:
            t_.state = kRcdAbort;
            return;
        case kPacketText:
            return;
        default:
            abort_after(type);
            return;
    }
}

// --- cancelling -------------------------------------------------------------------------------

void Run::send_abort() {
    // A cancel packet with no reason; if it cannot be sent, the link is taken as lost.
    if (!send(cancel_packet(""))) return link_gone();
    t_.state = kWaitAbortAck;
}

void Run::wait_abort_ack() {
    const int type = read_packet();
    switch (type) {
        // Both sides cancelled at once: the other's cancel is acknowledged, and the wait for our
        // own acknowledgement goes on.
        case kPacketCancel:
            if (!send(cancel_ack_packet())) return link_gone();
            return;
        case kPacketCancelAck:
            t_.state = kStart;
            return;
        case kPacketTimeout:
            t_.result = kTimedOut;
            t_.state = kStart;
            return;
        case kPacketLinkLost:
            return link_gone();
        // Escape during the wait ends it, but first the link is drained so leftover data is not
        // read as commands.
        case kPacketLocalAbort:
            t_.state = kStart;
            drain();
            return;
        // Any other packet is ignored, and the next pass waits again.
        default:
            return;
    }
}

void Run::received_abort() {
    t_.reason = "Transfer cancelled by other station";
    send(cancel_ack_packet());
    // A file already acknowledged stays completed even when the other station cancels afterwards.
    if (!acknowledged_) t_.result = kCancelled;
    t_.state = kStart;
}

// The other side may still be sending a stream of data: take it off the link until it has
// been quiet a while, so that it is not read as commands afterwards. Never longer than the
// limit, and not at all once the link is gone.
void Run::drain() {
    const std::uint64_t limit = now() + kDrainLimitMs;
    while (now() < limit) {
        // Each wait lasts kDrainQuietMs, or less near the limit. Every byte keeps the drain going,
        // Escape does not stop it, and a time-out or lost link ends it.
        const std::uint64_t quiet = std::min(kDrainQuietMs, limit - now());
        const int byte = wait_byte(quiet);
        if (byte == -kPacketLocalAbort) continue;
        if (byte < 0) break;
    }
    // Whatever is still buffered after the drain is dropped as well.
    link_.discard_input();
}

}  // namespace

std::string state_name(int state) {
    // Indexed by state number. The two init states share a name.
    static constexpr std::string_view kNames[] = {
        "SendInit",  "SendInit", "SendHeader", "SendData",   "SendEof",  "SendEOT", "RcvWait",
        "RcvHeader", "RcvData",  "SndABORT",   "WaitAbtAck", "RcdABORT", "Start"};
    // A state out of range shows ten blanks.
    if (state < 0 || state > kStart) return padded("", 10);
    return padded(kNames[state], 10);
}

std::string state_line(int state) {
    std::string_view line;
    switch (state) {
        case kSendInit:
        case kSendInitAgain:
            line = "Ready to Send - Awaiting Rcv Ready";
            break;
        case kSendEof:
            line = "SEND COMPLETE - Awaiting Final Ack";
            break;
        case kSendEot:
            line = "TRANSFER COMPLETED OK";
            break;
        case kRcvWait:
            line = "Ready to Receive - Awaiting Send Ready";
            break;
        case kSndAbort:
            line = "Transfer cancelled";
            break;
        case kWaitAbortAck:
            line = "Abort Request Sent - Awaiting Ack";
            break;
        case kRcdAbort:
            line = "Transfer cancelled by other station";
            break;
        case kStart:
            line = "Returning to Terminal Mode";
            break;
        default:
            break;
    }
    // States with no line, such as the header and data states, give 38 blanks, which clear the
    // status line.
    return padded(line, 38);
}

// hh:mm:ss, with negatives shown as zero: 3725 gives "01:02:05". Hours are not limited to two
// digits.
std::string clock_text(long seconds) {
    if (seconds < 0) seconds = 0;
    char text[32];
    std::snprintf(text, sizeof text, "%02ld:%02ld:%02ld", seconds / 3600, seconds / 60 % 60,
                  seconds % 60);
    return text;
}

std::string elapsed_row(long elapsed_seconds, long rate) {
    char text[64];
    std::snprintf(text, sizeof text, "Elapsed Time :%s  CPS Rate :%4ld",
                  clock_text(elapsed_seconds).c_str(), rate);
    return text;
}

std::string time_to_go_row(long remaining_bytes, long rate) {
    // With no rate yet, dashes are shown; otherwise 90000 bytes left at 1500 per second gives
    // "00:01:00".
    if (rate <= 0) return " Time To Go  :--:--:--";
    return " Time To Go  :" + clock_text(remaining_bytes / rate);
}

// The caller must set transfer.state and transfer.result first; send_file and receive_file do
// this.
int run(Link& link, Transfer& transfer, const Controls& controls) {
    Run run(link, transfer, controls);
    return run.go();
}

int send_file(Link& link, Transfer& transfer, const Controls& controls) {
    transfer.state = kSendInit;
    // kCancelled stays the result unless a step finishes the file.
    transfer.result = kCancelled;
    return run(link, transfer, controls);
}

int receive_file(Link& link, Transfer& transfer, const Controls& controls) {
    transfer.state = kRcvWait;
    transfer.result = kCancelled;
    return run(link, transfer, controls);
}

}  // namespace korvax::yapp
