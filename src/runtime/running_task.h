// The name of the task whose turn it is, for messages that must say where a failure happened.
// The scheduler registers itself as the source; before it runs the name is empty.
#pragma once

#include <string_view>

namespace korvax {

using TaskNameSource = std::string_view (*)();

void set_running_task_name_source(TaskNameSource source);
std::string_view running_task_name();

}  // namespace korvax
