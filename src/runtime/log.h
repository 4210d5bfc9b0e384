// The activity log tnc.log in the program directory: one dated line per event, written whole
// before any other task can run.
#pragma once

#include <ctime>
#include <string>

#include "platform/clock.h"

namespace korvax {

struct LogSettings {
    std::string home;  // program directory, ending with "/"
    bool enabled = true;
    int bst_hours = 0;  // summer-time hours taken off local time in every stamp
    const platform::Clock* clock = nullptr;  // null: the system's wall time
};

// Nothing is logged before the settings, with the program directory, are known.
void configure_log(LogSettings settings);
const LogSettings& log_settings();

// "dd-Mon-yy hh:mm " of local time less bst_hours.
std::string log_stamp(std::time_t now, int bst_hours);

// Appends the stamp and the formatted text, which carries its own "\r\n", to tnc.log. An entry
// that cannot be written is dropped: the log must never stop the station.
void logprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace korvax
