#include "node/service_link.h"

namespace korvax::node {

void ChannelLink::write(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size() && connected()) {
        while (at < text.size() && channel_.send_ring.try_put(static_cast<std::uint8_t>(text[at])))
            ++at;
        if (at == text.size()) break;
        // A remote that stays busy must not hold the task for ever: after the deadline the
        // rest of the text is dropped.
        if (!pms::SessionIo::wait_until(
                [this] { return !connected() || !channel_.send_ring.full(); }, kWriteWaitMs))
            break;
    }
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
