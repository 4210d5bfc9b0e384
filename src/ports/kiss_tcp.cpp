/*
 * Carries KISS frames between the station's ports and a TNC reached over TCP, through a Redialer
 * that keeps dialing after a failed or lost connection. Each poll first notices a fresh
 * connection, then peeks and decodes at most one incoming frame, then pushes the oldest queued
 * frame through the encoder. Decoder and encoder are reset on open, on every reconnect and on
 * every loss, so no half-cut frame spans two connections. transmit and send_kiss_parameter only
 * queue; bytes go out only from poll.
 */
#include "ports/kiss_tcp.h"

#include <array>

#include "runtime/log.h"
#include "platform/activity.h"

namespace korvax::ax25 {

KissTcpDevice::KissTcpDevice(int index, std::string host, std::uint16_t tcp_port,
                             const platform::Clock* clock)
    : Device(index, DeviceType::kKissTcp, "TCP " + host + ":" + std::to_string(tcp_port)),
      line_(std::move(host), tcp_port, kReconnectIntervalMs, clock) {}

int KissTcpDevice::open() {
    decoder_.reset();
    encoder_.reset();
    // Only a host that cannot be resolved fails open; any other failure still marks the device
    // opened, so poll keeps redialing.
    if (line_.open(kOpenWaitMs) != 0) {
        if (line_.client().host_not_found()) return -1;
        logprintf("%s: no TNC answers yet, trying again every %u s\r\n", name_.c_str(),
                  static_cast<unsigned>(kReconnectIntervalMs / 1000));
    }
    opened_ = true;
    return 0;
}

void KissTcpDevice::close() {
    opened_ = false;
    line_.close();
}

int KissTcpDevice::descriptor() const {
    // -1 while no connection is up, as there is then no socket to watch.
    return line_.client().connected() ? line_.client().descriptor() : -1;
}

bool KissTcpDevice::waiting_to_write() const {
    const platform::TcpClient& client = line_.client();
    // False while disconnected, since send_oldest empties the queue then.
    return client.connected() &&
           (client.output_pending() != 0 || transmit_queue_.chunk_count() != 0);
}

void KissTcpDevice::transmit(Port& port, std::span<const std::uint8_t> frame) {
    transmit_queue_.append(kiss_data_frame(port.kiss_port, frame));
    ++port.tx_count;
}

void KissTcpDevice::send_kiss_parameter(Port& port, int command, int value) {
    transmit_queue_.append(kiss_parameter_frame(port.kiss_port, command, value));
    ++port.tx_count;
}

void KissTcpDevice::poll(std::vector<Port>& ports) {
    if (!opened_) return;
    // True on the pass a new connection comes up; state left from an earlier connection must not
    // leak into it.
    if (line_.redial()) {
        decoder_.reset();
        encoder_.reset();
        logprintf("%s: connected to the TNC\r\n", name_.c_str());
    }
    if (line_.client().connected()) receive(ports);
    send_oldest();
}

void KissTcpDevice::receive(std::vector<Port>& ports) {
    // The bytes are looked at before they are taken, so that what follows the first complete
    // frame stays in the socket for the next pass, just as on a serial line.
    std::array<std::uint8_t, kKissMaxFrame> bytes;
    platform::TcpClient& client = line_.client();
    const long got = client.peek(bytes.data(), bytes.size());
    // A negative peek is taken as a closed or failed socket.
    if (got < 0) {
        connection_lost();
        return;
    }
    if (got == 0) return;
    std::size_t consumed = 0;
    const auto frame =
        decoder_.feed(std::span(bytes.data(), static_cast<std::size_t>(got)), consumed);
    // Exactly the bytes the decoder used leave the socket; a short read counts as a lost
    // connection.
    if (client.read_available(bytes.data(), consumed) != static_cast<long>(consumed)) {
        connection_lost();
        return;
    }
    // Delivered only after its bytes are consumed, so a failed read never delivers a frame that
    // would be read again.
    if (frame) deliver_kiss_frame(*this, ports, *frame);
}

void KissTcpDevice::send_oldest() {
    const std::vector<std::uint8_t>* frame = transmit_queue_.oldest();
    if (frame == nullptr) return;
    platform::TcpClient& client = line_.client();
    if (!client.connected()) {
        // Nobody to send to: the link layer sends again once the TNC is back.
        drop_queued();
        return;
    }
    // The socket's readiness is taken once a pass, and the bytes of the pass go out in one send
    // rather than a segment each.
    const bool writable = client.wait_writable(0);
    std::vector<std::uint8_t> out;
    // The first callback gives the readiness taken above for every byte, the second only collects
    // bytes; done says the whole frame has been encoded.
    const bool done = encoder_.send(
        *frame, [writable] { return writable; },
        [&out](std::uint8_t byte) {
            out.push_back(byte);
            return true;
        });
    if (!out.empty()) {
        // Counted before the send, so bytes are tallied even when send_all then fails.
        counters_.tx_bytes += static_cast<std::uint32_t>(out.size());
        if (client.send_all(out) < 0) {
            connection_lost();
            return;
        }
    }
    // An unfinished frame stays first in the queue and is resumed on the next pass.
    if (done) transmit_queue_.drop_oldest();
}

void KissTcpDevice::drop_queued() {
    // Returning early on an empty queue keeps a long disconnection from resetting the encoder and
    // noting activity on every pass.
    if (transmit_queue_.chunk_count() == 0) return;
    transmit_queue_.clear();
    encoder_.reset();
    platform::note_activity();
}

void KissTcpDevice::connection_lost() {
    logprintf("%s: connection to the TNC lost\r\n", name_.c_str());
    // The Redialer, built with kReconnectIntervalMs, dials again later.
    line_.lost();
    decoder_.reset();
    encoder_.reset();
    platform::note_activity();
}

}  // namespace korvax::ax25
