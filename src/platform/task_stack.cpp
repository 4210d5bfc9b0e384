/*
 * Reserves a task stack as one anonymous mapping whose lowest page is made inaccessible, and
 * unmaps the whole of it when the TaskStack is destroyed.
 */
#include "platform/task_stack.h"

#include <sys/mman.h>
#include <unistd.h>

namespace korvax::platform {

std::unique_ptr<TaskStack> TaskStack::allocate(std::size_t usable_size) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // Rounded up to whole pages: with 4096-byte pages 10000 becomes 12288, and the mapping, guard
    // included, 16384.
    const std::size_t size = (usable_size + page - 1) / page * page;
    const std::size_t mapping_size = size + page;
    void* mapping = mmap(nullptr, mapping_size, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) return nullptr;
    // The guard is the lowest page because the stack grows downward toward it.
    if (mprotect(mapping, page, PROT_NONE) != 0) {
        munmap(mapping, mapping_size);
        return nullptr;
    }
    void* base = static_cast<char*>(mapping) + page;
    return std::unique_ptr<TaskStack>(new TaskStack(mapping, mapping_size, base, size));
}

TaskStack::~TaskStack() {
    munmap(mapping_, mapping_size_);
}

}  // namespace korvax::platform
