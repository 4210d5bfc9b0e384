// A node pair's page: the traffic of its caller, as every service channel shows it (see
// app/traffic_page.h).
#pragma once

#include <functional>
#include <string>

#include "node/node.h"

namespace korvax {

// The body of a node pair's task (the pair is the task's channel): makes the page, serves the
// pair until the program ends, and takes the page's keys with `key` between passes.
void run_node_task(node::Node& node, const std::string& title,
                   const std::function<void(std::int32_t key)>& key);

}  // namespace korvax
