#include "app/node_page.h"

#include "console/screen.h"
#include "console/text_window.h"
#include "runtime/scheduler.h"

namespace korvax {

namespace {

constexpr int kCallerRows = 4;

// A CR from the air starts a new line on the page; an LF after it adds nothing.
void show_traffic(TextWindow& window, std::string_view bytes, std::uint8_t attribute) {
    for (char c : bytes) {
        if (c == '\n') continue;
        output_character(window, c == '\r' ? '\n' : static_cast<std::uint8_t>(c), attribute, false);
    }
}

}  // namespace

void run_node_task(node::Node& node, const std::string& title,
                   const std::function<void(std::int32_t key)>& key) {
    const int rows = screen().rows();
    screen().current_attribute = colour(kColourMainText);
    TextWindowPtr traffic = create_window(rows - 6, kScreenColumns);
    TextWindowPtr divider = create_window(1, kScreenColumns);
    TextWindowPtr caller = create_window(kCallerRows, kScreenColumns);
    screen().current_attribute = 7;
    write_string(*traffic, title, 1, 2, colour(kColourTitle));
    set_window_cursor(*traffic, 3, 1);
    draw_line(*divider, 1, 1, 1, kScreenColumns, colour(kColourBorder));
    write_string(*divider, " From the caller ", 1, 3, colour(kColourTitle));
    set_window_cursor(*caller, 1, 1);
    GDATA->main_window = traffic.get();
    GDATA->background_window = divider.get();
    GDATA->input_window = caller.get();

    node::NodeScreen page;
    page.to_caller = [&](std::string_view bytes) {
        show_traffic(*traffic, bytes, colour(kColourMainText));
    };
    page.from_caller = [&](std::string_view bytes) {
        show_traffic(*caller, bytes, colour(kColourUserText));
    };
    page.wait = [&] { key(pollkey()); };
    node.run_pair(GDATA->channel, page);

    GDATA->main_window = nullptr;
    GDATA->background_window = nullptr;
    GDATA->input_window = nullptr;
}

}  // namespace korvax
