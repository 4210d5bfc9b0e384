/*
 * Serves a node pair on the current channel: a TrafficPage's caller echo streams feed a
 * NodeScreen, and each wait polls a key and hands it to `key`.
 */
#include "app/node_page.h"

#include "app/traffic_page.h"
#include "runtime/scheduler.h"

namespace korvax {

void run_node_task(node::Node& node, const std::string& title,
                   const std::function<void(std::int32_t key)>& key) {
    TrafficPage page(title);
    node::NodeScreen screen;
    screen.from_caller = page.echo().from_caller;
    screen.to_caller = page.echo().to_caller;
    screen.wait = [&] { key(pollkey()); };
    node.run_pair(GDATA->channel, screen);
}

}  // namespace korvax
