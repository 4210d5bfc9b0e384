/*
 * Builds a page of three windows for the running task: traffic, a one-row divider and the caller's
 * window, handed over as its main, background and input windows. The echo callbacks write into
 * them, and the destructor clears the task's pointers before the windows are destroyed.
 */
#include "app/traffic_page.h"

#include "console/screen.h"
#include "runtime/scheduler.h"

namespace korvax {

namespace {

constexpr int kCallerRows = 4;

// A CR from the air starts a new line on the page; an LF after it adds nothing.
void show_traffic(TextWindow& window, std::string_view bytes, std::uint8_t attribute) {
    for (char c : bytes) {
        // Dropping LF lets the caller's CR LF give one new line, not two.
        if (c == '\n') continue;
        output_character(window, c == '\r' ? '\n' : static_cast<std::uint8_t>(c), attribute, false);
    }
}

}  // namespace

TrafficPage::TrafficPage(const std::string& title) {
    const int rows = screen().rows();
    screen().current_attribute = colour(kColourMainText);
    // With 25 rows the traffic window holds rows 1 to 19, which leaves row 20 for the divider,
    // rows 21 to 24 for the caller and row 25 for the bar.
    traffic_ = create_window(rows - 6, kScreenColumns);
    divider_ = create_window(1, kScreenColumns);
    caller_ = create_window(kCallerRows, kScreenColumns);
    screen().current_attribute = 7;
    write_string(*traffic_, title, 1, 2, colour(kColourTitle));
    set_window_cursor(*traffic_, 3, 1);
    draw_line(*divider_, 1, 1, 1, kScreenColumns, colour(kColourBorder));
    write_string(*divider_, " From the caller ", 1, 3, colour(kColourTitle));
    set_window_cursor(*caller_, 1, 1);
    GDATA->main_window = traffic_.get();
    GDATA->background_window = divider_.get();
    GDATA->input_window = caller_.get();
    echo_.to_caller = [this](std::string_view bytes) {
        show_traffic(*traffic_, bytes, colour(kColourMainText));
    };
    echo_.from_caller = [this](std::string_view bytes) {
        show_traffic(*caller_, bytes, colour(kColourUserText));
    };
    echo_.note = [this](std::string_view text) {
        show_traffic(*traffic_, text, colour(kColourTitle));
    };
}

TrafficPage::~TrafficPage() {
    GDATA->main_window = nullptr;
    GDATA->background_window = nullptr;
    GDATA->input_window = nullptr;
}

}  // namespace korvax
