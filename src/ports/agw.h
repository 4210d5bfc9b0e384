// The AGWPE packet engine reached over TCP: every message on the connection is a 36-byte header
// and DataLen bytes of data. The station uses two kinds only: "k" asks the engine for every raw
// frame it hears, "K" carries one raw frame each way behind a KISS-style command byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/tcp_client.h"
#include "ports/device.h"

namespace korvax::ax25 {

inline constexpr std::size_t kAgwHeaderSize = 36;
inline constexpr std::uint8_t kAgwRawFrame = 'K';
inline constexpr std::uint8_t kAgwAskRawFrames = 'k';
// No message the station cares about comes near this; a larger length means the stream is out
// of step or the peer is not an AGWPE engine, and nothing of that size is allocated.
inline constexpr std::uint32_t kAgwMaxDataLength = 64 * 1024;

inline constexpr std::size_t kAgwCallFieldSize = 10;

struct AgwHeader {
    std::uint8_t port = 0;  // AGWPE port index, from 0
    std::uint8_t kind = 0;
    std::uint8_t pid = 0;
    std::uint32_t data_length = 0;
    // NUL-padded callsign texts, as the peer wrote them.
    std::array<char, kAgwCallFieldSize> call_from{};
    std::array<char, kAgwCallFieldSize> call_to{};
};

std::array<std::uint8_t, kAgwHeaderSize> encode_agw_header(std::uint8_t agw_port_index,
                                                           std::uint8_t kind,
                                                           std::uint32_t data_length);
AgwHeader decode_agw_header(std::span<const std::uint8_t, kAgwHeaderSize> bytes);
// A whole message: the header (its length taken from `data`) and the data.
std::vector<std::uint8_t> encode_agw_message(const AgwHeader& header,
                                             std::span<const std::uint8_t> data);
// A callsign field's text: up to the first NUL, blanks trimmed, upper-cased.
std::string agw_call_text(const std::array<char, kAgwCallFieldSize>& field);
void set_agw_call(std::array<char, kAgwCallFieldSize>& field, std::string_view text);

// Where the reader takes its bytes from: the socket in the station, a buffer in tests.
class AgwByteSource {
  public:
    virtual ~AgwByteSource() = default;
    virtual std::size_t bytes_waiting() = 0;
    // Takes exactly n bytes, n <= bytes_waiting(); false when the connection broke.
    virtual bool read_exactly(std::uint8_t* buffer, std::size_t n) = 0;
};

// Takes messages off the stream whole, and only when all of their bytes are there: a header that
// has arrived without its data stays pending until the data follows.
class AgwReader {
  public:
    enum class Result {
        kMessage,    // header() and data() hold a whole message
        kWaiting,    // not enough bytes yet
        kOversized,  // DataLen beyond kAgwMaxDataLength: the stream cannot be trusted
        kFailed,     // the source broke
    };

    Result next(AgwByteSource& source);
    const AgwHeader& header() const { return header_; }
    std::span<const std::uint8_t> data() const { return data_; }
    bool header_pending() const { return header_pending_; }
    // Forgets a pending header, for a new connection.
    void reset() { header_pending_ = false; }

  private:
    AgwHeader header_;
    bool header_pending_ = false;
    std::vector<std::uint8_t> data_;
};

class AgwDevice final : public Device {
  public:
    // How long a frame may wait for the socket to take it before it is dropped.
    static constexpr std::uint64_t kSendTimeoutMs = 5000;
    // Least time between two attempts to reach an engine that is not there.
    static constexpr std::uint64_t kReconnectIntervalMs = 5000;
    // How long open() waits for a connect that does not finish at once.
    static constexpr int kOpenWaitMs = 3000;

    // agw_port is the engine's port number as configured (Addr, from 1). Without a clock the
    // system's steady clock times the send bound and the reconnects.
    AgwDevice(int index, std::string host, std::uint16_t tcp_port, int agw_port,
              const platform::Clock* clock = nullptr);

    // -1 only when the host cannot be looked up. An engine that does not answer yet is not an
    // error: the station starts, and the device keeps trying to reach it.
    int open() override;
    void close() override;
    void poll(std::vector<Port>& ports) override;
    void transmit(Port& port, std::span<const std::uint8_t> frame) override;
    int descriptor() const override;
    bool waiting_to_write() const override;
    // A frame that waits for a busy engine is dropped when its time is up, socket event or not.
    int next_pass_in_ms() const override;

    bool connected() const { return line_.client().connected(); }
    int agw_port() const { return agw_port_; }

  private:
    std::uint8_t port_index() const { return static_cast<std::uint8_t>(agw_port_ - 1); }
    bool ask_for_raw_frames();
    void receive(std::vector<Port>& ports);
    void send_oldest();
    void connection_lost();

    int agw_port_;
    platform::Redialer line_;
    AgwReader reader_;
    bool opened_ = false;
    bool waiting_since_set_ = false;
    std::uint64_t waiting_since_ms_ = 0;  // when the oldest frame first found the socket busy
    std::uint64_t last_look_ms_ = 0;      // when send_oldest last looked at the socket
};

}  // namespace korvax::ax25
