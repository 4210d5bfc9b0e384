// A software TNC (direwolf and its kind) that speaks KISS over a TCP stream instead of a serial
// line. Frames are cut and written exactly as on a serial KISS TNC; the connection is kept up for
// the whole run, so a TNC that is restarted, or started after the station, is picked up again.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ports/device.h"
#include "ports/kiss.h"
#include "platform/clock.h"
#include "platform/tcp_client.h"

namespace korvax::ax25 {

class KissTcpDevice final : public Device {
  public:
    static constexpr const char* kDefaultHost = "127.0.0.1";
    static constexpr std::uint16_t kDefaultPort = 8001;
    // Least time between two attempts to reach a TNC that is not there.
    static constexpr std::uint64_t kReconnectIntervalMs = 5000;
    // How long open() waits for a connect that does not finish at once.
    static constexpr int kOpenWaitMs = 3000;

    // Without a clock the system's steady clock times the reconnects.
    KissTcpDevice(int index, std::string host = kDefaultHost, std::uint16_t tcp_port = kDefaultPort,
                  const platform::Clock* clock = nullptr);

    // -1 only when the host cannot be looked up. A TNC that does not answer yet is not an
    // error: the station starts, and the device keeps trying to reach it.
    int open() override;
    void close() override;
    void poll(std::vector<Port>& ports) override;
    void transmit(Port& port, std::span<const std::uint8_t> frame) override;
    void send_kiss_parameter(Port& port, int command, int value) override;
    bool frames_carry_command_byte() const override { return true; }
    int descriptor() const override;
    bool waiting_to_write() const override;

    bool connected() const { return line_.client().connected(); }

  private:
    void receive(std::vector<Port>& ports);
    void send_oldest();
    void connection_lost();
    void drop_queued();

    platform::Redialer line_;
    KissDecoder decoder_;
    KissEncoder encoder_;
    bool opened_ = false;
};

}  // namespace korvax::ax25
