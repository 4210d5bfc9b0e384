/*
 * Sits between a telnet socket and the services. receive passes incoming bytes through the IAC
 * reader, answers option negotiation into `replies`, and folds CR LF and CR NUL into one CR unless
 * binary input is in effect. encode doubles IAC and sends CR as CR LF unless binary output is in
 * effect. The flags set during negotiation decide both directions, and raw mode skips all of this.
 */
#include "net/telnet_codec.h"

namespace korvax::net {

namespace {

// Writes the three-byte form: IAC, verb, option code.
void append_command(std::string& out, std::uint8_t verb, std::uint8_t code) {
    out.push_back(static_cast<char>(kIac));
    out.push_back(static_cast<char>(verb));
    out.push_back(static_cast<char>(code));
}

}  // namespace

void TelnetCodec::receive(std::string_view bytes, std::string& data, std::string& replies) {
    for (const char c : bytes) {
        const auto byte = static_cast<std::uint8_t>(c);
        // In raw mode every byte is data, IAC included, and nothing is negotiated.
        if (raw_) {
            data.push_back(c);
            continue;
        }
        const platform::telnet::IacReader::Event event = reader_.take(byte);
        if (event.kind == platform::telnet::IacReader::Kind::option)
            option(event.verb, event.byte, replies);
        if (event.kind != platform::telnet::IacReader::Kind::data) continue;
        // A data byte. A client's CR LF or CR NUL is one line end, as the services know it.
        if (!binary_input()) {
            // after_cr_ persists across calls, so a CR LF split between two reads still becomes
            // one CR. For example, "A\r\nB" yields "A\rB".
            if (after_cr_ && (byte == '\n' || byte == 0)) {
                after_cr_ = false;
                continue;
            }
            after_cr_ = byte == '\r';
        }
        data.push_back(c);
    }
}

void TelnetCodec::option(std::uint8_t verb, std::uint8_t code, std::string& replies) {
    // Only a change of state is answered: two ends that answer every answer would never stop.
    switch (verb) {
        // Suppress-go-ahead and binary are agreed to with WILL the first time they are asked for.
        // A repeated DO gets no reply, and any other option is refused with WONT.
        case kDo: {
            bool* mine = nullptr;
            if (code == kOptionSuppressGoAhead) mine = &our_sga_;
            if (code == kOptionBinary) mine = &our_binary_;
            // We echo only while we asked to (the password): otherwise the client echoes.
            if (code == kOptionEcho && our_echo_) return;
            if (mine == nullptr) {
                append_command(replies, kWont, code);
            } else if (!*mine) {
                *mine = true;
                append_command(replies, kWill, code);
            }
            return;
        }
        // Only an option that is on is turned off and confirmed with WONT.
        case kDont: {
            bool* mine = code == kOptionEcho              ? &our_echo_
                         : code == kOptionSuppressGoAhead ? &our_sga_
                         : code == kOptionBinary          ? &our_binary_
                                                          : nullptr;
            if (mine != nullptr && *mine) {
                *mine = false;
                append_command(replies, kWont, code);
            }
            return;
        }
        // The client may turn on binary and suppress-go-ahead, which are agreed to once with DO;
        // any other option gets DONT.
        case kWill: {
            bool* theirs = code == kOptionBinary            ? &their_binary_
                           : code == kOptionSuppressGoAhead ? &their_sga_
                                                            : nullptr;
            if (theirs == nullptr) {
                append_command(replies, kDont, code);
            } else if (!*theirs) {
                *theirs = true;
                append_command(replies, kDo, code);
            }
            return;
        }
        case kWont: {
            bool* theirs = code == kOptionBinary            ? &their_binary_
                           : code == kOptionSuppressGoAhead ? &their_sga_
                                                            : nullptr;
            if (theirs != nullptr && *theirs) {
                *theirs = false;
                append_command(replies, kDont, code);
            }
            return;
        }
        default:
            return;
    }
}

void TelnetCodec::encode(std::string_view text, std::string& out) {
    if (raw_) {
        out.append(text);
        return;
    }
    for (const char c : text) {
        const auto byte = static_cast<std::uint8_t>(c);
        // The doubled IAC reaches the client as one data byte. Clearing sent_cr_ keeps a following
        // LF.
        if (byte == kIac) {
            out.push_back(static_cast<char>(kIac));
            out.push_back(c);
            sent_cr_ = false;
            continue;
        }
        if (!binary_output()) {
            // A CR already went out as CR LF, so an LF right after it is dropped, even in the next
            // call. Both "hi\r\n" and "hi\r" become "hi\r\n", while a lone LF passes unchanged.
            if (byte == '\n' && sent_cr_) {
                sent_cr_ = false;
                continue;
            }
            sent_cr_ = byte == '\r';
            if (sent_cr_) {
                out.append("\r\n");
                continue;
            }
        }
        out.push_back(c);
    }
}

// WILL ECHO while the password is typed stops the client echoing it, and WONT hands echo back.
// Nothing is sent when the state already matches.
void TelnetCodec::set_hidden_input(bool hidden, std::string& out) {
    if (raw_ || hidden == our_echo_) return;
    our_echo_ = hidden;
    append_command(out, hidden ? kWill : kWont, kOptionEcho);
}

}  // namespace korvax::net
