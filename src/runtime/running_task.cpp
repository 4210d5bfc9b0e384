/*
 * Holds one function that names the running task; without one the name is empty.
 */
#include "runtime/running_task.h"

namespace korvax {

namespace {
TaskNameSource g_source = nullptr;
}

void set_running_task_name_source(TaskNameSource source) {
    g_source = source;
}

std::string_view running_task_name() {
    return g_source ? g_source() : std::string_view{};
}

}  // namespace korvax
