// A service channel's page: the traffic going to the caller fills the screen under the title,
// and what the caller sends shows in a window of its own at the bottom, under a dividing line.
// The node's pairs and the mailbox's channels show their sessions this way.
#pragma once

#include <string>

#include "console/text_window.h"
#include "node/service_link.h"

namespace korvax {

class TrafficPage {
  public:
    // Makes the page's windows and hands them to the running task.
    explicit TrafficPage(const std::string& title);
    // Takes the windows back from the task.
    ~TrafficPage();
    TrafficPage(const TrafficPage&) = delete;
    TrafficPage& operator=(const TrafficPage&) = delete;

    // What a ShownLink shows on this page.
    const node::TrafficEcho& echo() const { return echo_; }

  private:
    TextWindowPtr traffic_;
    TextWindowPtr divider_;
    TextWindowPtr caller_;
    node::TrafficEcho echo_;
};

}  // namespace korvax
