// src/node: the node that callers reach on the node callsigns, its onward connects and the
// conference. Uses the TNC and link layer below, the monitor's heard lists and the mailbox's
// session interface; the mailbox, chat and YAPP hand-offs are plugged in from above.
//
// A service channel as its task sees it: the caller's bytes in, text out, and the state of the
// link underneath. The mailbox, the node and the conference all talk to callers through it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "ax25/channel.h"
#include "ax25/link.h"
#include "pms/session_io.h"

namespace korvax::node {

// Both connected states of a link: a link recovering from a lost frame still carries data.
inline bool link_up(const ax25::Channel& channel) {
    return channel.state == ax25::kConnected || channel.state == ax25::kTimerRecovery;
}

// A terminal channel lent to a program-driven transfer (YAPP, FBB blocks, forwarding) for as
// long as this lives: the channel is in service mode, so every byte is data (the command
// character too) and a packet leaves as soon as the task has written all it has for now, with
// no wait for a carriage return. Afterwards what is queued leaves first (within drain_ms, while
// the link lasts) and the channel is back in its mode, a half-typed command line with it; a
// link that ended meanwhile leaves the TNC as any disconnect does.
class TerminalServiceMode {
  public:
    static constexpr std::uint64_t kDrainWaitMs = 10'000;
    explicit TerminalServiceMode(ax25::Channel& channel, std::uint64_t drain_ms = kDrainWaitMs);
    ~TerminalServiceMode();
    TerminalServiceMode(const TerminalServiceMode&) = delete;
    TerminalServiceMode& operator=(const TerminalServiceMode&) = delete;

  private:
    ax25::Channel& channel_;
    std::uint64_t drain_ms_;
    ax25::ChannelMode mode_;
    int line_count_;
    std::array<char, 256> line_;
};

class ServiceLink : public pms::SessionLink {
  public:
    // Bytes write() takes now without waiting.
    virtual std::size_t room() const = 0;
    // The caller has taken no output for a whole write deadline: he is cut off as a lost link
    // is, so that a station that answers busy for ever cannot hold the channel and its task.
    virtual void give_up() { request_disconnect(); }
};

// Over a channel in service mode: every byte read is the caller's and every byte written goes
// to the caller. Nothing is read or written while the link is not connected, so the link
// layer's own notices never count as input and leftover text never reaches the next caller.
class ChannelLink final : public ServiceLink {
  public:
    // How long write() waits for room in the channel; past it the caller is given up.
    static constexpr std::uint64_t kWriteWaitMs = 300'000;

    ChannelLink(ax25::Channel& channel, ax25::LinkLayer& link) : channel_(channel), link_(link) {}

    bool connected() const override { return link_up(channel_); }
    bool down() const override { return channel_.state == ax25::kDisconnected; }
    int read() override { return connected() ? channel_.receive_ring.get() : -1; }
    int peek() const override { return connected() ? channel_.receive_ring.peek() : -1; }
    void write(std::string_view text) override;
    bool output_drained() const override;
    void request_disconnect() override;
    void discard_input() override { channel_.receive_ring.reset(); }
    std::size_t room() const override;
    // Notes it in the activity log and disconnects the link; the services then see the caller
    // gone and end as they do when a link is lost.
    void give_up() override;

    ax25::Channel& channel() { return channel_; }

  private:
    ax25::Channel& channel_;
    ax25::LinkLayer& link_;
};

// Where a page shows a link's traffic: what the caller sends, and what goes to him.
struct TrafficEcho {
    std::function<void(std::string_view bytes)> from_caller;
    std::function<void(std::string_view bytes)> to_caller;
    // The station's own notes on the session, for the sysop only.
    std::function<void(std::string_view text)> note;
};

// A link as a service uses it while its traffic shows on a page: the sysop watches a mailbox
// or node session as it goes.
class ShownLink final : public ServiceLink {
  public:
    ShownLink(ServiceLink& link, const TrafficEcho* echo) : link_(link), echo_(echo) {}

    bool connected() const override { return link_.connected(); }
    bool down() const override { return link_.down(); }
    int read() override;
    int peek() const override { return link_.peek(); }
    void write(std::string_view text) override;
    bool output_drained() const override { return link_.output_drained(); }
    void request_disconnect() override { link_.request_disconnect(); }
    void note(std::string_view text) override {
        if (echo_ != nullptr && echo_->note) echo_->note(text);
    }
    void discard_input() override { link_.discard_input(); }
    std::size_t room() const override { return link_.room(); }
    void give_up() override { link_.give_up(); }

    // The link underneath, for what only its own kind of link can do (a TCP caller's password
    // change).
    ServiceLink& shown_link() { return link_; }

    // Text the page already shows as the sysop typed it (his chat lines): shown twice it
    // would read as two lines.
    void write_unshown(std::string_view text) { link_.write(text); }

  private:
    ServiceLink& link_;
    const TrafficEcho* echo_;
};

}  // namespace korvax::node
