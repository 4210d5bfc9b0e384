// The conference: node callers chatting on 256 channels. Each node pair's task runs its own
// caller inside run(); the participant table and the lines waiting for delivery are shared by
// all of them. Tasks switch only where they yield, and nothing here yields while it changes the
// table or the queues.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "node/service_link.h"

namespace korvax::node {

class Conference {
  public:
    static constexpr int kSlots = 10;  // node pairs 0-9 take part
    static constexpr int kChannels = 256;
    static constexpr std::size_t kLineMax = 70;
    static constexpr std::size_t kCallMax = 7;
    // Lines kept for a participant whose link takes nothing; later ones are dropped and he is
    // told how many when his link moves again.
    static constexpr std::size_t kPendingMax = 50;
    // How long leaving waits for the caller's output to go out.
    static constexpr std::uint64_t kDrainWaitMs = 300'000;

    static constexpr std::string_view kNoRoom = "Sorry, the conference has no room\r";

    // conf.ct and conf.hlp are read from `directory`.
    explicit Conference(std::string directory);

    // The node's conf command: the caller of node pair `slot`, known as `call`, takes part
    // until he sends /BYE or his link goes down. `echo` shows the caller's bytes on the node
    // pair's screen (may be empty).
    void run(ServiceLink& link, int slot, std::string_view call,
             const std::function<void(std::string_view)>& echo);

    // The callsign in a slot, empty when the slot is free.
    std::string_view callsign(int slot) const;
    int channel(int slot) const;
    // Lines queued for a slot and not yet delivered.
    std::size_t pending(int slot) const;

    // The steps of run(), none of which waits, for tests and fuzzing. join() takes a free slot
    // 0-9 and tells the caller's channel (false when the slot is out of range or taken).
    bool join(int slot, std::string_view call);
    // One byte typed by the caller in `slot`; answers go to `link`. False once he has left with
    // /BYE (the slot is still taken: leave() frees it).
    bool take_byte(int slot, char byte, ServiceLink& link);
    // Hands the slot's queued lines to `link` as far as its room() allows; true when anything
    // was written.
    bool deliver(int slot, ServiceLink& link);
    // Tells the channel the caller has gone and frees the slot with all it held.
    void leave(int slot);

  private:
    struct Slot {
        bool taken = false;
        std::string call;
        int channel = 0;
        std::string line;  // being typed
        std::deque<std::string> queue;
        std::size_t dropped = 0;  // lines lost since the last one queued
    };

    bool valid(int slot) const { return slot >= 0 && slot < kSlots; }
    // Something is still to be delivered to the slot: lines, or the notice of lines lost.
    bool waiting(int slot) const;
    bool occupy(int slot, std::string_view call);
    bool process_line(int slot, const std::string& line, ServiceLink& link);
    void change_channel(int slot, std::string_view argument, ServiceLink& link);
    void private_message(int slot, std::string_view argument, ServiceLink& link);
    void send_file(std::string_view name, ServiceLink& link);
    // Queues text for every other participant on the slot's channel.
    void announce(int slot, std::string_view text);
    void queue_for(int slot, std::string_view text);

    std::string directory_;
    std::array<Slot, kSlots> slots_{};
};

}  // namespace korvax::node
