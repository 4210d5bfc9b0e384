/*
 * Carries a terminal channel's bytes over TCP. The constructor starts the connect, and progress
 * moves it on and reports connecting, open, closed or failed. send doubles each IAC unless the
 * stream is raw. receive reads what is available, decodes it and answers option requests before
 * handing data out. Decoded bytes that did not fit the caller's room wait in data_ for the next
 * receive. ended_ latches any failure, and the recorded error feeds failure_text.
 */
#include "tnc/telnet_stream.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace korvax::ax25 {

void TelnetDecoder::feed(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& data,
                         std::vector<std::uint8_t>& replies) {
    using platform::telnet::IacReader;
    for (const std::uint8_t byte : in) {
        const IacReader::Event event = reader_.take(byte);
        if (event.kind == IacReader::Kind::data) data.push_back(event.byte);
        // Only requests that would turn an option on get an answer: refusing a refusal could
        // start two programs answering each other for ever.
        if (event.kind == IacReader::Kind::option &&
            (event.verb == platform::telnet::kDo || event.verb == platform::telnet::kWill))
            replies.insert(replies.end(),
                           {kTelnetIac,
                            event.verb == platform::telnet::kDo ? platform::telnet::kWont
                                                                : platform::telnet::kDont,
                            event.byte});
    }
}

std::vector<std::uint8_t> telnet_escape(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> out;
    out.reserve(bytes.size() + 8);
    for (const std::uint8_t byte : bytes) {
        // Each IAC goes out twice: 0x41 0xFF 0x42 becomes 0x41 0xFF 0xFF 0x42.
        out.push_back(byte);
        if (byte == kTelnetIac) out.push_back(byte);
    }
    return out;
}

TelnetStream::TelnetStream(std::string host, std::uint16_t port, bool raw,
                           const platform::Clock* clock)
    : host_(std::move(host)), port_(port), raw_(raw), client_(clock) {
    // A negative result means the connect failed at once, so the stream starts out ended and
    // failure_text can say why.
    if (client_.connect(host_, port_) < 0) {
        ended_ = true;
        error_ = client_.last_error();
        host_not_found_ = client_.host_not_found();
    }
}

ChannelStream::Progress TelnetStream::progress() {
    if (!ended_ && client_.connecting()) {
        // A zero wait polls the pending connect without blocking. If it has neither completed nor
        // is still pending, it failed and its reason is kept.
        client_.wait_writable(0);
        if (!client_.connected() && !client_.connecting()) {
            ended_ = true;
            error_ = client_.last_error();
            host_not_found_ = client_.host_not_found();
            lookup_timed_out_ = client_.lookup_timed_out();
        }
    }
    if (!ended_ && client_.connected()) {
        opened_ = true;
        // Output the kernel would not take earlier goes out as room appears.
        if (client_.output_pending() != 0 && client_.flush() < 0) ended_ = true;
    }
    // Once ended, a stream that opened reports closed only after every decoded byte has been
    // received, so the last data is not lost; a stream that never opened reports failed.
    if (ended_ || (!client_.connected() && !client_.connecting())) {
        ended_ = true;
        return opened_ && data_.empty() ? Progress::closed
               : opened_                ? Progress::open
                                        : Progress::failed;
    }
    return opened_ ? Progress::open : Progress::connecting;
}

bool TelnetStream::send(std::span<const std::uint8_t> bytes) {
    if (ended_ || !client_.connected()) return false;
    const int sent = raw_ ? client_.send_all(bytes) : client_.send_all(telnet_escape(bytes));
    if (sent < 0) {
        ended_ = true;
        return false;
    }
    return true;
}

std::size_t TelnetStream::receive(std::uint8_t* out, std::size_t room) {
    // Data decoded from an earlier read go first; a read takes no more than fits, since
    // decoding never makes the data longer.
    while (data_.empty() && !ended_ && client_.connected()) {
        std::uint8_t buffer[1024];
        const long got = client_.read_available(buffer, std::min(sizeof buffer, room));
        if (got < 0) {
            ended_ = true;
            break;
        }
        if (got == 0) break;
        const std::span<const std::uint8_t> chunk(buffer, static_cast<std::size_t>(got));
        if (raw_) {
            // Raw mode passes the bytes through untouched, one chunk per call.
            data_.assign(chunk.begin(), chunk.end());
            break;
        }
        decoder_.feed(chunk, data_, replies_);
        if (!replies_.empty()) {
            // Refusals go out at once. A failed send ends the stream, but data already decoded is
            // still delivered by the copy below.
            if (client_.send_all(replies_) < 0) ended_ = true;
            replies_.clear();
        }
    }
    const std::size_t n = std::min(room, data_.size());
    if (n == 0) return 0;  // an empty buffer's data() may be null, which memcpy may not see
    std::memcpy(out, data_.data(), n);
    // Delivered bytes leave the front of data_, and the rest waits for the next call.
    data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
}

std::string TelnetStream::peer_text() const {
    return host_ + ":" + std::to_string(port_);
}

std::string TelnetStream::failure_text() const {
    if (host_not_found_) return "host not found";
    if (lookup_timed_out_) return "host lookup timed out";
    // The connect failed with no lookup problem and no recorded errno.
    if (error_ == 0) return "connection failed";
    std::string text = std::strerror(error_);
    // Only the first letter is lowered, so "Connection refused" becomes "connection refused".
    if (!text.empty())
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

}  // namespace korvax::ax25
