// The conference: node callers chatting on 256 channels. Each node pair's task runs its own
// caller inside run(); the participant table and the queue of lines waiting for delivery are
// shared by all of them. Tasks switch only where they yield, and nothing here yields while it
// changes the table or the queue.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <list>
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
};

}  // namespace korvax::node
