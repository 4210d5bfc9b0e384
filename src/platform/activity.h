// "Something happened": any code that moves a byte, takes a key, changes a link or fires a timer
// says so here. When a whole round of tasks passes without it, the runtime sleeps in poll()
// until a descriptor is ready or the next timer is due, instead of spinning.
#pragma once

namespace korvax::platform {

inline bool g_activity = false;

inline void note_activity() {
    g_activity = true;
}

// Reads and clears the flag.
inline bool take_activity() {
    const bool happened = g_activity;
    g_activity = false;
    return happened;
}

}  // namespace korvax::platform
