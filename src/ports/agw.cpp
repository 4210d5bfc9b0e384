/*
 * Speaks the AGWPE TCP protocol to a soft modem engine: a fixed header (port byte, kind byte, PID,
 * two call fields, a little-endian 32-bit data length) followed by the data. AgwReader rebuilds
 * whole messages from the socket across polls, keeping a decoded header until all of its data has
 * arrived. AgwDevice connects, asks the engine for raw frames, and on every poll redials if
 * needed, then receives, then sends at most one queued frame. Frames for the radio are queued by
 * transmit() and leave one per poll in send_oldest(); a busy socket holds a frame only up to
 * kSendTimeoutMs.
 */
#include "ports/agw.h"

#include <cctype>
#include <cstring>

#include "platform/activity.h"
#include "runtime/log.h"

namespace korvax::ax25 {

namespace {

// Byte offsets inside the header; the port number is at offset 0.
constexpr std::size_t kKindOffset = 4;
constexpr std::size_t kPidOffset = 6;
constexpr std::size_t kCallFromOffset = 8;
constexpr std::size_t kCallToOffset = 18;
constexpr std::size_t kDataLengthOffset = 28;

// Adapts the TCP client to the byte source that AgwReader reads from.
class SocketSource final : public AgwByteSource {
  public:
    explicit SocketSource(platform::TcpClient& client) : client_(client) {}
    std::size_t bytes_waiting() override { return client_.bytes_waiting(); }
    // Loops until n bytes have arrived. Any read that returns 0 or less fails the whole call, even
    // after some bytes were read.
    bool read_exactly(std::uint8_t* buffer, std::size_t n) override {
        std::size_t done = 0;
        while (done < n) {
            const long got = client_.read_available(buffer + done, n - done);
            if (got <= 0) return false;
            done += static_cast<std::size_t>(got);
        }
        return true;
    }

  private:
    platform::TcpClient& client_;
};

}  // namespace

// Every byte not set here stays zero, including the PID and both call fields.
std::array<std::uint8_t, kAgwHeaderSize> encode_agw_header(std::uint8_t agw_port_index,
                                                           std::uint8_t kind,
                                                           std::uint32_t data_length) {
    std::array<std::uint8_t, kAgwHeaderSize> bytes{};
    bytes[0] = agw_port_index;
    bytes[kKindOffset] = kind;
    for (std::size_t i = 0; i < 4; ++i)
        bytes[kDataLengthOffset + i] = static_cast<std::uint8_t>(data_length >> (8 * i));
    return bytes;
}

// The data length is assembled from four bytes with the lowest first, e.g. 0x10, 0x01, 0, 0 gives
// 272.
AgwHeader decode_agw_header(std::span<const std::uint8_t, kAgwHeaderSize> bytes) {
    AgwHeader header;
    header.port = bytes[0];
    header.kind = bytes[kKindOffset];
    header.pid = bytes[kPidOffset];
    for (std::size_t i = 0; i < 4; ++i)
        header.data_length |= static_cast<std::uint32_t>(bytes[kDataLengthOffset + i]) << (8 * i);
    for (std::size_t i = 0; i < kAgwCallFieldSize; ++i) {
        header.call_from[i] = static_cast<char>(bytes[kCallFromOffset + i]);
        header.call_to[i] = static_cast<char>(bytes[kCallToOffset + i]);
    }
    return header;
}

// The length field always comes from data.size(); header.data_length is not used.
std::vector<std::uint8_t> encode_agw_message(const AgwHeader& header,
                                             std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> message(kAgwHeaderSize + data.size());
    const auto fixed =
        encode_agw_header(header.port, header.kind, static_cast<std::uint32_t>(data.size()));
    std::memcpy(message.data(), fixed.data(), fixed.size());
    // PID and calls are written over the zeros that encode_agw_header left.
    message[kPidOffset] = header.pid;
    std::memcpy(message.data() + kCallFromOffset, header.call_from.data(), kAgwCallFieldSize);
    std::memcpy(message.data() + kCallToOffset, header.call_to.data(), kAgwCallFieldSize);
    if (!data.empty()) std::memcpy(message.data() + kAgwHeaderSize, data.data(), data.size());
    return message;
}

// Reads up to the first NUL, drops spaces and upper-cases, so "ab1 -1" gives "AB1-1".
std::string agw_call_text(const std::array<char, kAgwCallFieldSize>& field) {
    std::string text;
    for (const char c : field) {
        if (c == 0) break;
        if (c != ' ') text.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
    return text;
}

// Longer text is cut to the field width minus one.
void set_agw_call(std::array<char, kAgwCallFieldSize>& field, std::string_view text) {
    field.fill(0);
    // The last byte stays NUL: clients read the field as a C string.
    for (std::size_t i = 0; i < text.size() && i + 1 < kAgwCallFieldSize; ++i) field[i] = text[i];
}

// Returns kMessage only when a header and all of its data have been read. Until then it returns
// kWaiting without consuming a partial message, so it can be called again on each poll.
AgwReader::Result AgwReader::next(AgwByteSource& source) {
    // A header read on an earlier call is kept, so it is never read twice while its data is still
    // arriving.
    if (!header_pending_) {
        if (source.bytes_waiting() < kAgwHeaderSize) return Result::kWaiting;
        std::array<std::uint8_t, kAgwHeaderSize> bytes;
        if (!source.read_exactly(bytes.data(), bytes.size())) return Result::kFailed;
        header_ = decode_agw_header(bytes);
        // Oversized is reported before header_pending_ is set; the caller drops the connection,
        // which is the only way to resynchronise.
        if (header_.data_length > kAgwMaxDataLength) return Result::kOversized;
        header_pending_ = true;
    }
    // Waits for the whole data part before reading any of it.
    if (source.bytes_waiting() < header_.data_length) return Result::kWaiting;
    data_.resize(header_.data_length);
    if (header_.data_length > 0 && !source.read_exactly(data_.data(), data_.size()))
        return Result::kFailed;
    // Cleared only after the data has been read, ready for the next header.
    header_pending_ = false;
    return Result::kMessage;
}

// The TCP line reconnects every kReconnectIntervalMs once lost; the device name shows the engine's
// port number.
AgwDevice::AgwDevice(int index, std::string host, std::uint16_t tcp_port, int agw_port,
                     const platform::Clock* clock)
    : Device(index, DeviceType::kAgw, "AGW " + std::to_string(agw_port)),
      agw_port_(agw_port),
      line_(std::move(host), tcp_port, kReconnectIntervalMs, clock) {}

// A header-only request with zero data length. Its result is true only when send_all returns 0.
bool AgwDevice::ask_for_raw_frames() {
    const auto request = encode_agw_header(port_index(), kAgwAskRawFrames, 0);
    return line_.client().send_all(request) == 0;
}

// Only an unknown host fails with -1. An engine that does not answer still leaves the device open
// and the line marked lost, so that poll's redial can try again.
int AgwDevice::open() {
    // Drops any half-read message from a previous connection.
    reader_.reset();
    if (line_.open(kOpenWaitMs) != 0 || !ask_for_raw_frames()) {
        if (line_.client().host_not_found()) return -1;
        // A soft modem is often started after the station: the device keeps trying.
        line_.lost();
        logprintf("%s: no AGWPE engine answers at %s:%u yet, trying again every %u s\r\n",
                  name_.c_str(), line_.host().c_str(), static_cast<unsigned>(line_.port()),
                  static_cast<unsigned>(kReconnectIntervalMs / 1000));
    }
    opened_ = true;
    return 0;
}

void AgwDevice::close() {
    opened_ = false;
    line_.close();
}

// -1 while there is no connection.
int AgwDevice::descriptor() const {
    return line_.client().connected() ? line_.client().descriptor() : -1;
}

// Also true while frames are only queued, so a caller that waits on writability gets the chance to
// send them.
bool AgwDevice::waiting_to_write() const {
    const platform::TcpClient& client = line_.client();
    return client.connected() &&
           (client.output_pending() != 0 || transmit_queue_.chunk_count() != 0);
}

// -1 when no frame is waiting on a busy socket. Otherwise it is the time left before that frame is
// dropped, measured from the last look, not from now.
int AgwDevice::next_pass_in_ms() const {
    if (!waiting_since_set_) return -1;
    // For example, a frame that began waiting at 1000 ms and was last looked at 1400 ms has waited
    // 400, giving kSendTimeoutMs - 400, or 0 once 400 reaches the bound.
    const std::uint64_t waited = last_look_ms_ - waiting_since_ms_;
    return waited >= kSendTimeoutMs ? 0 : static_cast<int>(kSendTimeoutMs - waited);
}

// Only queues the frame; the port's tx_count rises at queue time, before anything is sent.
void AgwDevice::transmit(Port& port, std::span<const std::uint8_t> frame) {
    transmit_queue_.append(frame);
    ++port.tx_count;
}

void AgwDevice::poll(std::vector<Port>& ports) {
    if (!opened_) return;
    // After a fresh reconnect the reader is reset and raw frames are asked for again. If that
    // request cannot be sent, the line is marked lost again.
    if (line_.redial()) {
        reader_.reset();
        if (ask_for_raw_frames()) {
            logprintf("%s: connected to the AGWPE engine at %s:%u\r\n", name_.c_str(),
                      line_.host().c_str(), static_cast<unsigned>(line_.port()));
        } else {
            line_.lost();
        }
    }
    // Sending runs even while disconnected, so a queued frame can leave the queue by send_oldest's
    // no-engine rule.
    if (line_.client().connected()) receive(ports);
    send_oldest();
}

// Drains every complete message waiting on the socket, then returns on the first wait or error.
void AgwDevice::receive(std::vector<Port>& ports) {
    platform::TcpClient& client = line_.client();
    SocketSource source(client);
    for (;;) {
        switch (reader_.next(source)) {
            case AgwReader::Result::kMessage:
                break;
            case AgwReader::Result::kWaiting:
                // The rest of a message will never come from a peer that has hung up.
                if (client.peer_closed()) connection_lost();
                return;
            case AgwReader::Result::kOversized:
            case AgwReader::Result::kFailed:
                connection_lost();
                return;
        }
        const AgwHeader& header = reader_.header();
        const auto data = reader_.data();
        // Keeps only raw frames for this engine port, with at least one byte after the engine's
        // command byte, and only when the device has a port to deliver them to.
        if (header.kind != kAgwRawFrame || header.port != port_index() || data.size() < 2 ||
            ports_.empty())
            continue;
        // Every received frame goes to the first port in ports_.
        Port& port = ports[static_cast<std::size_t>(ports_.front())];
        const auto frame = data.subspan(1);  // the engine's command byte
        port.receive_queue.append(frame);
        ++port.rx_count;
        counters_.rx_bytes += static_cast<std::uint32_t>(frame.size());
        if (frame.size() > counters_.max_frame)
            counters_.max_frame = static_cast<std::uint32_t>(frame.size());
    }
}

void AgwDevice::send_oldest() {
    const std::vector<std::uint8_t>* frame = transmit_queue_.oldest();
    if (frame == nullptr) {
        waiting_since_set_ = false;
        return;
    }
    platform::TcpClient& client = line_.client();
    bool done = false;
    if (client.connected() && client.wait_writable(0)) {
        std::vector<std::uint8_t> message(kAgwHeaderSize + 1 + frame->size());
        const auto header = encode_agw_header(port_index(), kAgwRawFrame,
                                              static_cast<std::uint32_t>(frame->size() + 1));
        std::memcpy(message.data(), header.data(), header.size());
        // The byte before the frame carries the engine port number times 16, e.g. port 1 gives 16.
        message[kAgwHeaderSize] = static_cast<std::uint8_t>(port_index() * 16);
        std::memcpy(message.data() + kAgwHeaderSize + 1, frame->data(), frame->size());
        // A failed send still counts as done, so the frame is dropped.
        if (client.send_all(message) < 0) connection_lost();
        done = true;
    } else if (!client.connected() && !client.connecting()) {
        done = true;  // no engine to take it; the link layer sends again once it is back
    } else {
        // The engine's socket is busy. Rather than stall the whole station on it, the frame
        // waits here pass after pass and is dropped once it has waited the full bound.
        const std::uint64_t now = line_.now_ms();
        last_look_ms_ = now;
        if (!waiting_since_set_) {
            waiting_since_set_ = true;
            waiting_since_ms_ = now;
        }
        // Once the frame has waited kSendTimeoutMs it is dropped unsent.
        done = now - waiting_since_ms_ >= kSendTimeoutMs;
    }
    if (!done) return;
    // The frame's size is added to tx_bytes whichever way it left the queue.
    counters_.tx_bytes += static_cast<std::uint32_t>(frame->size());
    transmit_queue_.drop_oldest();
    waiting_since_set_ = false;
    platform::note_activity();
}

// Resetting the reader throws away any half-read message, so the next connection starts reading at
// a header.
void AgwDevice::connection_lost() {
    logprintf("%s: connection to the AGWPE engine at %s:%u lost\r\n", name_.c_str(),
              line_.host().c_str(), static_cast<unsigned>(line_.port()));
    line_.lost();
    reader_.reset();
    platform::note_activity();
}

}  // namespace korvax::ax25
