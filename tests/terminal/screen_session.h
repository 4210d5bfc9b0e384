// Runs a terminal box in a task while a "typist" task waits for texts on the emulated screen
// and types keys, as the sysop would. Simulated time, no sleeping.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "console/screen.h"
#include "platform/activity.h"
#include "platform/clock.h"
#include "platform/runtime.h"
#include "runtime/scheduler.h"
#include "screen_text.h"

namespace korvax::terminal::screen_test {

// Key codes; "+" joins two runs of them.
struct Keys : std::vector<std::int32_t> {
    using std::vector<std::int32_t>::vector;
};

// The codes of a text's characters.
inline Keys typed(std::string_view text) {
    Keys keys;
    for (char c : text) keys.push_back(static_cast<unsigned char>(c));
    return keys;
}

inline Keys operator+(Keys a, const Keys& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// `count` characters of a row (0-based) of a screen kept by ScreenSession::run.
inline std::string row_of(const std::string& shown, int row, int column, int count) {
    const std::size_t at =
        static_cast<std::size_t>(row) * (kScreenColumns + 1) + static_cast<std::size_t>(column);
    return at < shown.size() ? shown.substr(at, static_cast<std::size_t>(count)) : "";
}

// Keys typed once the screen shows `when` and every key before them has been read.
struct Stage {
    std::string when;
    Keys keys;
};

class ScreenSession {
  public:
    ScreenSession() { screen() = Screen{}; }
    ~ScreenSession() { screen() = Screen{}; }

    // Runs `box` through the stages; the screen at each stage is kept in `screens`. True when
    // the box returned and every stage was reached.
    bool run(const std::function<void()>& box, const std::vector<Stage>& stages) {
        bool finished = false;
        std::size_t next = 0;
        screens.clear();
        scheduler.createthread(
            [&] {
                box();
                finished = true;
            },
            std::make_unique<GData>(), "box");
        scheduler.createthread(
            [&] {
                for (int i = 0; i < 5000 && !finished && next < stages.size(); ++i) {
                    platform::note_activity();  // a busy typist: no idle sleeps
                    yieldtask();
                    const std::string now = korvax::test_support::screen_text();
                    if (scheduler.keys_waiting() != 0 ||
                        now.find(stages[next].when) == std::string::npos)
                        continue;
                    screens.push_back(now);
                    for (std::int32_t key : stages[next].keys) scheduler.putkey(key);
                    ++next;
                }
                for (int i = 0; i < 1000 && !finished; ++i) {
                    platform::note_activity();
                    yieldtask();
                }
                // A box still waiting for keys is told that the program closes, so that a
                // failing test ends instead of hanging.
                if (!finished) scheduler.set_quit();
            },
            std::make_unique<GData>(), "typist");
        scheduler.run();
        return finished && next == stages.size();
    }

    std::vector<std::string> screens;
    platform::ManualClock clock{1000};
    platform::Runtime runtime{clock};
    Scheduler scheduler{runtime};
};

}  // namespace korvax::terminal::screen_test
