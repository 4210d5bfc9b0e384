/*
 * Gathers what the console's status line shows. For the displayed channel, that is its retries,
 * unacknowledged and held frames, and its far call. It adds the shared station switches, the
 * spool, printer and connect time of foreground terminal tasks, and the devices that failed to
 * open.
 */
#include "app/station_status.h"

#include <string>

#include "terminal/terminal_channel.h"

namespace korvax {

StatusFigures station_status(Scheduler& scheduler, const ax25::PacketEngine& engine) {
    StatusFigures figures;
    // The scheduler gives the displayed channel untyped; it is read as the link layer's channel,
    // and null leaves the link figures at their defaults.
    const auto* channel = reinterpret_cast<const ax25::Channel*>(scheduler.displayed_channel());
    if (channel != nullptr) {
        figures.retries = channel->retry_count;
        figures.awaiting_ack = channel->outstanding;
        figures.queued = channel->held;
        // A far call is shown only while connected or in timer recovery.
        if (channel->state == ax25::kConnected || channel->state == ax25::kTimerRecovery)
            figures.connected_to = ax25::field_to_text(channel->link_template.destination);
    }
    const terminal::StationSwitches& switches = terminal::station_switches();
    figures.sounds_on = switches.sounds_on;
    figures.mail_waiting = switches.mail_waiting;
    figures.sysop_available = switches.sysop_available;
    for (Task* task : scheduler.named_tasks()) {
        // Each foreground task with terminal data overwrites the figures, so the last one listed
        // wins.
        if (!task->foreground || !task->data || task->data->tdata == nullptr) continue;
        const TData& terminal = *task->data->tdata;
        figures.printer_on = terminal.printer_echo;
        // Sending takes precedence over capturing, so a task doing both shows its send.
        if (terminal.sending) {
            figures.spool = SpoolState::sending;
            figures.spool_bytes = terminal.send_remaining;
        } else if (terminal.capture_on) {
            figures.spool = SpoolState::capturing;
            figures.spool_bytes = terminal.capture_bytes;
            figures.spool_paused = terminal.capture_paused;
        }
        if (terminal.connect_timer)
            figures.clock_text = terminal::connect_timer_text(
                static_cast<long>(scheduler.runtime().clock().wall_time() - terminal.connected_at));
    }
    // A device that did not open stays out of the station: the sysop sees so until he fixes it
    // and starts again.
    if (!engine.unopened_devices.empty()) {
        // With three unopened devices the line shows the first name followed by " (and 2 more)".
        figures.port_trouble = engine.unopened_devices.front();
        if (engine.unopened_devices.size() > 1)
            figures.port_trouble +=
                " (and " + std::to_string(engine.unopened_devices.size() - 1) + " more)";
    }
    return figures;
}

}  // namespace korvax
