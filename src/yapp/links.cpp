/*
 * Adapts a session link and a terminal channel to the YAPP engine's Link interface, and draws the
 * transfer's status window. A session link's write relies on the session's own waiting. A terminal
 * channel's write goes byte by byte into the channel's send ring through put_waiting, which waits
 * for room or for the link to drop. While open, the status window takes the place of the task's
 * popup window, and close puts the previous one back.
 */
#include "yapp/links.h"

#include <algorithm>

#include "console/screen.h"
#include "node/service_link.h"
#include "platform/activity.h"
#include "runtime/scheduler.h"

namespace korvax::yapp {

namespace {

// Puts bytes into a channel's send ring, waiting while it is full; false when the link went
// down or the ring stayed full until the deadline.
bool put_waiting(ax25::Channel& channel, std::span<const std::uint8_t> bytes,
                 std::uint64_t timeout_ms) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        // Checked on every pass, so a link that drops between waits ends the write with false
        // instead of waiting for room that will not come.
        if (!node::link_up(channel)) return false;
        while (at < bytes.size() && channel.send_ring.try_put(bytes[at])) ++at;
        if (at == bytes.size()) break;
        // Wakes when the link drops or a slot frees; the loop then checks the link again before
        // filling the ring further.
        if (!pms::SessionIo::wait_until(
                [&channel] { return !node::link_up(channel) || !channel.send_ring.full(); },
                timeout_ms))
            return false;
    }
    // Only a write that got every byte into the ring counts as activity.
    platform::note_activity();
    return true;
}

}  // namespace

bool SessionLinkAdapter::write(std::span<const std::uint8_t> bytes, std::uint64_t) {
    if (!link_.connected()) return false;
    // The session's own write waits for room and gives up on a link that stays busy too long.
    link_.write({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
    // Success is judged by whether the link is still connected after the session's write returns.
    return link_.connected();
}

bool TerminalChannelLink::up() const {
    return node::link_up(channel_);
}

int TerminalChannelLink::read() {
    // A down link reads as -1 without touching the receive ring.
    return up() ? channel_.receive_ring.get() : -1;
}

bool TerminalChannelLink::write(std::span<const std::uint8_t> bytes, std::uint64_t timeout_ms) {
    return put_waiting(channel_, bytes, timeout_ms);
}

void WindowStatus::open() {
    screen().current_attribute = colour(kColourYappText);
    // The text colour is current while the window is created and the border colour while the box
    // is drawn; the attribute is then set back to 7.
    window_ = create_window(15, 43);
    screen().current_attribute = colour(kColourYappBorder);
    draw_box(*window_, 1, 1, 15, 43);
    screen().current_attribute = 7;
    if (GDATA != nullptr) {
        // The popup in place before this window is kept so close() can restore it.
        previous_popup_ = GDATA->popup_window;
        GDATA->popup_window = window_.get();
    }
    Scheduler* scheduler = Scheduler::active();
    const Task* task = scheduler != nullptr ? scheduler->current() : nullptr;
    // With no scheduler, no current task or a foreground task the window is shown at once; a
    // background task's window is created but not shown.
    if (task == nullptr || task->foreground) show_window(*window_, 4, 36);
}

void WindowStatus::row(int row, std::string_view text) {
    // Rows 2 to 14 are the box's interior; any other row, or a window not open, is ignored.
    if (!window_ || row < 2 || row > 14) return;
    const ColourElement element = row == 2                ? kColourYappHeader
                                  : row == 8 || row == 10 ? kColourYappMessages
                                                          : kColourYappText;
    // Cut to 40 and padded with spaces to 40, so a shorter line covers all of a longer one before
    // it; e.g. "Sent 10" becomes its 7 characters and 33 spaces.
    std::string line(text.substr(0, 40));
    line.resize(40, ' ');
    write_string(*window_, line, row, 2, colour(element));
}

void WindowStatus::close() {
    if (!window_) return;
    // The old popup comes back only if this window is still the popup, so one set elsewhere since
    // open() is left in place.
    if (GDATA != nullptr && GDATA->popup_window == window_.get())
        GDATA->popup_window = previous_popup_;
    destroy_window(window_);
}

}  // namespace korvax::yapp
