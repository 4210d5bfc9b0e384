// The links and status windows a YAPP transfer runs on: a mailbox or server session's link, a
// terminal channel lent to the transfer, and the status window on the task's screen.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ax25/channel.h"
#include "console/text_window.h"
#include "node/service_link.h"
#include "pms/session_io.h"
#include "yapp/yapp.h"

namespace korvax::yapp {

// A session's link (the mailbox's, the node's, the YAPP server's) carrying a transfer. The
// session's channel is a service channel: every byte is data.
class SessionLinkAdapter final : public Link {
  public:
    explicit SessionLinkAdapter(pms::SessionLink& link) : link_(link) {}
    bool up() const override { return link_.connected(); }
    int read() override { return link_.connected() ? link_.read() : -1; }
    bool write(std::span<const std::uint8_t> bytes, std::uint64_t timeout_ms) override;
    void flush() override {}
    void discard_input() override { link_.discard_input(); }

  private:
    pms::SessionLink& link_;
};

// A terminal channel lent to a transfer: while it runs the channel carries bytes as a service
// channel does, so that no byte of the file can throw its TNC into command mode; its mode
// comes back afterwards.
class TerminalChannelLink final : public Link {
  public:
    explicit TerminalChannelLink(ax25::Channel& channel) : channel_(channel), mode_(channel) {}
    TerminalChannelLink(const TerminalChannelLink&) = delete;
    TerminalChannelLink& operator=(const TerminalChannelLink&) = delete;

    bool up() const override;
    int read() override;
    bool write(std::span<const std::uint8_t> bytes, std::uint64_t timeout_ms) override;
    void flush() override {}
    void discard_input() override { channel_.receive_ring.reset(); }

  private:
    ax25::Channel& channel_;
    node::TerminalServiceMode mode_;
};

// The 15 by 43 status window at row 4, column 36 of the task's screen.
class WindowStatus final : public StatusSink {
  public:
    void open() override;
    void row(int row, std::string_view text) override;
    void close() override;

  private:
    TextWindowPtr window_;
    TextWindow* previous_popup_ = nullptr;
};

}  // namespace korvax::yapp
