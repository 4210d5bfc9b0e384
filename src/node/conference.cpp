/*
 * Runs the node's chat on numbered channels. Each participant's task stays in run(), gathering
 * typed bytes into lines. Each finished line becomes either a broadcast to the participant's
 * channel or a slash command. Lines for others are never written to their links directly: announce
 * and queue_for put them in the receivers' slot queues, and each receiver's own task hands them
 * out through deliver() as its link has room. A queue holds kPendingMax lines; overflow is counted
 * in dropped and reported later in a lost-lines notice.
 */
#include "node/conference.h"

#include <algorithm>
#include <string>
#include <utility>

#include "ax25/callsign.h"
#include "node/text_files.h"
#include "platform/activity.h"
#include "pms/session_io.h"
#include "runtime/scheduler.h"

namespace korvax::node {

namespace {

// Bytes taken from the caller in one pass: a long paste does not keep the other tasks waiting.
constexpr int kBytesPerPass = 256;

// ASCII letters only; every other byte is compared as it is.
char upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Case-blind match of the whole text: "/bye" and "/Bye" match "/BYE", while "/BYE now" does not.
bool same_letters(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (upper(a[i]) != upper(b[i])) return false;
    return true;
}

// Lets commands carry arguments, as "/channel 5" starts with "/CHANNEL".
bool starts_with_letters(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && same_letters(text.substr(0, prefix.size()), prefix);
}

std::string_view skip_spaces(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size() && text[at] == ' ') ++at;
    return text.substr(at);
}

// The callsign left-aligned in six columns, as every line of the conference shows it.
std::string padded(std::string_view call) {
    // A call longer than six characters is kept whole, not cut.
    std::string text(call);
    if (text.size() < 6) text.append(6 - text.size(), ' ');
    return text;
}

std::string line_from(std::string_view call, std::string_view separator, std::string_view text) {
    std::string line = padded(call);
    line.append(separator);
    line.append(text);
    line.push_back('\r');
    return line;
}

std::string with_number(std::string_view before, long number, std::string_view after) {
    std::string text(before);
    text.append(std::to_string(number));
    text.append(after);
    return text;
}

// A decimal number as the caller typed it: an optional sign and the digits that follow, 0 when
// there are none. Values far out of range stay out of range instead of wrapping.
long channel_number(std::string_view text) {
    // Digits stop adding once the value reaches kFar: "99999999" gives 9999999, which the range
    // check still rejects, with no overflow. "-3" gives -3 and "abc" gives 0.
    constexpr long kFar = 1'000'000;
    std::size_t at = 0;
    bool negative = false;
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) negative = text[at++] == '-';
    long value = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at)
        if (value < kFar) value = value * 10 + (text[at] - '0');
    return negative ? -value : value;
}

// "*** 1 line lost" for one line, "*** 4 lines lost" for four.
std::string lost_notice(std::size_t lines) {
    return with_number("*** ", static_cast<long>(lines),
                       lines == 1 ? " line lost\r" : " lines lost\r");
}

}  // namespace

Conference::Conference(std::string directory) : directory_(std::move(directory)) {}

std::string_view Conference::callsign(int slot) const {
    return valid(slot) && slots_[slot].taken ? std::string_view(slots_[slot].call)
                                             : std::string_view();
}

int Conference::channel(int slot) const {
    return valid(slot) ? slots_[slot].channel : 0;
}

std::size_t Conference::pending(int slot) const {
    return valid(slot) ? slots_[slot].queue.size() : 0;
}

bool Conference::waiting(int slot) const {
    return valid(slot) && (!slots_[slot].queue.empty() || slots_[slot].dropped > 0);
}

// The slot is reset fully so nothing of an earlier participant survives; a call longer than
// kCallMax (7) is cut.
bool Conference::occupy(int slot, std::string_view call) {
    if (!valid(slot) || slots_[slot].taken) return false;
    Slot& s = slots_[slot];
    s = Slot();
    s.taken = true;
    s.call = std::string(call.substr(0, kCallMax));
    return true;
}

bool Conference::join(int slot, std::string_view call) {
    if (!occupy(slot, call)) return false;
    announce(slot, line_from(slots_[slot].call, " : ", "Logged on"));
    return true;
}

void Conference::leave(int slot) {
    if (!valid(slot) || !slots_[slot].taken) return;
    announce(slot, line_from(slots_[slot].call, " : ", "Logged off"));
    // Whatever was still queued for him goes with him, so the next caller of this node pair
    // starts with an empty queue.
    slots_[slot] = Slot();
}

// The slot is taken before the welcome file and the logon notice, and input that arrived before
// joining is discarded. Each pass delivers queued lines, checks for a stuck link, takes up to
// kBytesPerPass bytes and yields.
void Conference::run(ServiceLink& link, int slot, std::string_view call,
                     const std::function<void(std::string_view)>& echo) {
    // Every line here goes out under this name: it must be a callsign.
    if (!ax25::plausible_callsign(call)) {
        link.write(ax25::kNotACallsign);
        return;
    }
    if (!occupy(slot, call)) {
        link.write(kNoRoom);
        return;
    }
    link.discard_input();
    send_file("conf.ct", link);
    announce(slot, line_from(slots_[slot].call, " : ", "Logged on"));

    std::string typed;
    bool staying = true;
    // Lines have waited for him without his link taking any of them since waiting_since.
    bool stuck = false;
    std::uint64_t waiting_since = 0;
    while (staying && link.connected() && !quit_requested()) {
        bool busy = deliver(slot, link);
        // The timer starts at the first pass where lines wait and nothing could be written, and
        // any delivery resets it. Lines stuck from time t are given up at t plus kWriteWaitMs, and
        // wake_at wakes the task then even with no event.
        if (busy || !waiting(slot)) {
            stuck = false;
        } else if (Scheduler* scheduler = Scheduler::active()) {
            // A listener whose link stays busy goes as one who cannot be written to does.
            platform::Runtime& runtime = scheduler->runtime();
            const std::uint64_t now = runtime.clock().now_ms();
            if (!stuck) waiting_since = now;
            stuck = true;
            if (now - waiting_since >= ChannelLink::kWriteWaitMs) {
                link.give_up();
                break;
            }
            runtime.wake_at(waiting_since + ChannelLink::kWriteWaitMs);
        }
        typed.clear();
        int c = -1;
        // staying turns false at /BYE, so bytes typed after it stay unread and are discarded on
        // leaving.
        while (staying && typed.size() < kBytesPerPass && (c = link.read()) >= 0) {
            typed.push_back(static_cast<char>(c));
            staying = take_byte(slot, static_cast<char>(c), link);
        }
        if (!typed.empty()) {
            busy = true;
            if (echo) echo(typed);
        }
        if (!staying) break;
        if (busy) platform::note_activity();
        wait_for_event();
    }

    // The last answers go out before the others hear he has gone; a link that drops or stays
    // stuck does not hold the node pair.
    pms::SessionIo::wait_until([&link] { return !link.connected() || link.output_drained(); },
                               kDrainWaitMs);
    leave(slot);
    link.discard_input();
}

// A CR or LF ends a line, and a line that reaches kLineMax (70) ends without one: 75 bytes and a
// CR give lines of 70 and 5. An empty line, like the LF of a CR LF, is ignored, so process_line
// always gets a non-empty line.
bool Conference::take_byte(int slot, char byte, ServiceLink& link) {
    if (!valid(slot) || !slots_[slot].taken) return true;
    std::string& line = slots_[slot].line;
    if (byte != '\r' && byte != '\n') {
        line.push_back(byte);
        if (line.size() < kLineMax) return true;
    }
    if (line.empty()) return true;
    std::string done;
    done.swap(line);
    return process_line(slot, done, link);
}

bool Conference::deliver(int slot, ServiceLink& link) {
    if (!valid(slot)) return false;
    Slot& s = slots_[slot];
    bool wrote = false;
    // Only whole lines that fit the link's room are written, so write() need not wait; the first
    // line that does not fit stops delivery and keeps the order.
    while (!s.queue.empty() && link.room() >= s.queue.front().size()) {
        const std::string text = std::move(s.queue.front());
        s.queue.pop_front();
        link.write(text);
        wrote = true;
    }
    // The notice waits for an empty queue so it comes after the lines kept before the gap.
    if (s.queue.empty() && s.dropped > 0) {
        const std::string notice = lost_notice(s.dropped);
        if (link.room() >= notice.size()) {
            link.write(notice);
            s.dropped = 0;
            wrote = true;
        }
    }
    return wrote;
}

bool Conference::process_line(int slot, const std::string& line, ServiceLink& link) {
    const std::string call = slots_[slot].call;
    // A line without a leading '/' goes to everyone else on the channel; an unknown '/' command
    // gets no answer.
    if (line[0] != '/') {
        announce(slot, line_from(call, " > ", line));
        return true;
    }
    // False ends run()'s loop; the slot is freed only by leave().
    if (same_letters(line, "/BYE")) return false;
    if (same_letters(line, "/HELP") || line == "/?") {
        link.discard_input();
        send_file("conf.hlp", link);
    } else if (same_letters(line, "/WHO")) {
        link.discard_input();
        std::string text;
        for (const Slot& s : slots_)
            if (s.taken) {
                text.append("User ");
                text.append(padded(s.call));
                text.append(with_number(" on channel ", s.channel, "\r"));
            }
        link.write(text);
    } else if (starts_with_letters(line, "/CHANNEL")) {
        change_channel(slot, skip_spaces(std::string_view(line).substr(8)), link);
    } else if (starts_with_letters(line, "/MSG")) {
        private_message(slot, skip_spaces(std::string_view(line).substr(4)), link);
    }
    return true;
}

// The old channel hears the switch and the new one a logon: "/CHANNEL 7" from channel 0 tells
// channel 0 "Switched to channel 7" and channel 7 "Logged on".
void Conference::change_channel(int slot, std::string_view argument, ServiceLink& link) {
    Slot& s = slots_[slot];
    if (argument.empty()) {
        link.write(with_number("You are on channel ", s.channel, "\r"));
        return;
    }
    const long number = channel_number(argument);
    if (number < 0 || number >= kChannels) {
        link.write("Channel out of range, use 0-255\r");
        return;
    }
    const int to = static_cast<int>(number);
    announce(slot, line_from(s.call, " : ", with_number("Switched to channel ", to, "")));
    s.channel = to;
    announce(slot, line_from(s.call, " : ", "Logged on"));
    link.write(with_number("Switched to channel ", to, "\r"));
}

void Conference::private_message(int slot, std::string_view argument, ServiceLink& link) {
    // The first word, uppercased, is compared exactly with each stored call; every slot holding
    // that call gets the message, the sender's own included.
    const std::size_t word_end = std::min(argument.find(' '), argument.size());
    std::string to;
    for (char c : argument.substr(0, word_end)) to.push_back(upper(c));
    const std::string_view message = skip_spaces(argument.substr(word_end));
    if (to.empty()) {
        link.write("You forgot to specify a user !\r");
        return;
    }
    if (message.empty()) {
        link.write("You forgot to specify a message !\r");
        return;
    }
    const std::string text = line_from(slots_[slot].call, " > ", message);
    bool found = false;
    for (int other = 0; other < kSlots; ++other)
        if (slots_[other].taken && slots_[other].call == to) {
            queue_for(other, text);
            found = true;
        }
    if (!found) {
        std::string answer = "User ";
        answer.append(to);
        answer.append(" not logged on !\r");
        link.write(answer);
    }
}

void Conference::send_file(std::string_view name, ServiceLink& link) {
    link.write(caller_text_or_missing(directory_, name));
}

void Conference::announce(int slot, std::string_view text) {
    // Only the sender's channel hears it, and the sender's own queue is never touched.
    const int on = slots_[slot].channel;
    for (int other = 0; other < kSlots; ++other)
        if (other != slot && slots_[other].taken && slots_[other].channel == on)
            queue_for(other, text);
}

// With kPendingMax 50, 48 queued and 3 dropped needs 2 places, so "*** 3 lines lost" and the text
// are queued, reaching 50. With 49 queued and 3 dropped, the two do not fit, and dropped becomes
// 4.
void Conference::queue_for(int slot, std::string_view text) {
    Slot& s = slots_[slot];
    // After a gap the notice goes in first, and both must fit.
    const std::size_t needed = s.dropped > 0 ? 2 : 1;
    if (s.queue.size() + needed > kPendingMax) {
        ++s.dropped;
        return;
    }
    if (s.dropped > 0) {
        s.queue.push_back(lost_notice(s.dropped));
        s.dropped = 0;
    }
    s.queue.emplace_back(text);
    platform::note_activity();
}

}  // namespace korvax::node
