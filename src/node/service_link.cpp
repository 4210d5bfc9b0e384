#include "node/service_link.h"

#include "ax25/callsign.h"
#include "platform/activity.h"
#include "runtime/log.h"
#include "runtime/scheduler.h"

namespace korvax::node {

TerminalServiceMode::TerminalServiceMode(ax25::Channel& channel, std::uint64_t drain_ms)
    : channel_(channel),
      drain_ms_(drain_ms),
      mode_(channel.mode),
      line_count_(channel.line_count),
      line_(channel.line) {
    // A command half typed stays for afterwards; in converse or transparent mode what was
    // typed is data and goes out first.
    if (mode_ == ax25::ChannelMode::kCommand) channel_.line_count = 0;
    channel_.escape = false;
    channel_.mode = ax25::ChannelMode::kService;
    platform::note_activity();
}

TerminalServiceMode::~TerminalServiceMode() {
    // The last bytes must leave as data before the TNC reads the ring again.
    pms::SessionIo::wait_until(
        [this] {
            return !link_up(channel_) ||
                   (!channel_.send_ring.has_data() && channel_.line_count == 0);
        },
        drain_ms_);
    const bool ended = !link_up(channel_);
    channel_.mode = ended && channel_.params.newmode && !channel_.params.nomode
                        ? ax25::ChannelMode::kCommand
                        : mode_;
    if (mode_ == ax25::ChannelMode::kCommand) {
        channel_.line = line_;
        channel_.line_count = line_count_;
    }
    if (channel_.mode == ax25::ChannelMode::kCommand) channel_.prompt_needed = true;
    platform::note_activity();
}

void ChannelLink::write(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size() && connected()) {
        while (at < text.size() && channel_.send_ring.try_put(static_cast<std::uint8_t>(text[at])))
            ++at;
        if (at == text.size()) break;
        if (pms::SessionIo::wait_until(
                [this] { return !connected() || !channel_.send_ring.full(); }, kWriteWaitMs))
            continue;
        // Dropping the rest and going on would only start the next wait: the service would
        // hold the channel a deadline per line for as long as the remote stays busy.
        if (!quit_requested() && Scheduler::active() != nullptr) give_up();
        break;
    }
}

void ChannelLink::give_up() {
    if (!connected()) return;
    logprintf("Port %d: %s took no output for %llu s, disconnected\r\n", channel_.port,
              ax25::field_to_text(channel_.link_template.destination).c_str(),
              static_cast<unsigned long long>(kWriteWaitMs / 1000));
    request_disconnect();
}

bool ChannelLink::output_drained() const {
    return !channel_.send_ring.has_data() && channel_.line_count == 0 &&
           channel_.transmit_data.total() == 0 && channel_.held == 0;
}

void ChannelLink::request_disconnect() {
    if (channel_.active()) link_.disconnect_request(channel_);
}

std::size_t ChannelLink::room() const {
    return connected() ? channel_.send_ring.free_space() : 0;
}

int ShownLink::read() {
    const int byte = link_.read();
    if (byte >= 0 && echo_ != nullptr && echo_->from_caller) {
        const char shown = static_cast<char>(byte);
        echo_->from_caller(std::string_view(&shown, 1));
    }
    return byte;
}

void ShownLink::write(std::string_view text) {
    if (connected() && echo_ != nullptr && echo_->to_caller) echo_->to_caller(text);
    link_.write(text);
}

}  // namespace korvax::node
