// The station's monitor: every frame the link layer hands over is shown in the shared monitor
// window and on the monitor task's own screen, and what was received feeds the heard lists, the
// mail check and the capture of the home mailbox's broadcasts. The TNC's MHEARD and NDHEARD
// read the lists kept here.
#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/startup.h"
#include "console/text_window.h"
#include "monitor/fbb_capture.h"
#include "monitor/heard_lists.h"
#include "monitor/monitor_text.h"
#include "platform/clock.h"

namespace korvax {

class StationMonitor {
  public:
    // `wall_clock` gives the system time for the lists and stamps; tests pass their own.
    StationMonitor(ax25::PacketEngine& engine, const std::string& home,
                   const platform::Clock& clock, std::function<std::time_t()> wall_clock);

    // Fills MHEARD and NDHEARD of the TNC from the lists kept here.
    void install_tnc_hooks();

    // Shows, lists and captures every frame waiting in the link layer's monitor list, then
    // empties it. `shared` is the monitor window every task may show, `own` the monitor task's
    // screen; either may be null.
    void take_frames(TextWindow* shared, TextWindow* own);

    // The pair whose data alone the monitor task shows; nullopt shows every frame.
    void select_pair(std::optional<monitor::MonitorPair> pair) { pair_ = std::move(pair); }
    const std::optional<monitor::MonitorPair>& pair() const { return pair_; }

    monitor::HeardLists& heard() { return heard_; }
    monitor::FbbCapture& capture() { return capture_; }

  private:
    monitor::MonitorSwitches switches() const;
    bool is_own_call(const ax25::CallsignField& source) const;

    ax25::PacketEngine& engine_;
    std::function<std::time_t()> wall_clock_;
    monitor::HeardLists heard_;
    monitor::FbbCapture capture_;
    std::optional<monitor::MonitorPair> pair_;
};

// Writes monitor text (lines ending in "\n") into a window in the given colour.
void write_monitor_text(TextWindow& window, const std::string& text, std::uint8_t attribute);

// The "Select Option" box of the monitor task: "List Calls", "Monitor Call" and, while a pair is
// selected, "Cancel Monitor".
void monitor_options(StationMonitor& monitor);

}  // namespace korvax
