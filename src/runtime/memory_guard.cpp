#include "runtime/memory_guard.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "runtime/fatal.h"
#include "runtime/running_task.h"

namespace korvax {

namespace {

long g_live_blocks = 0;

// The free memory figure in the messages; the platform gives no meaningful one.
constexpr long kAvailableReported = 0;

int printable_length(std::string_view text) {
    return text.size() > INT_MAX ? INT_MAX : static_cast<int>(text.size());
}

// The message is built in a fixed buffer: the heap has just failed.
[[noreturn]] void out_of_memory(const char* wanted) {
    std::string_view task = running_task_name();
    char message[512];
    std::snprintf(message, sizeof message, "Out of Memory - wanted %s, available %ld in %.*s",
                  wanted, kAvailableReported, printable_length(task), task.data());
    fatal_exit_with_message(message);
}

[[noreturn]] void free_of_null() {
    std::string_view task = running_task_name();
    char message[512];
    std::snprintf(message, sizeof message, "Cannot free NULL memory block in %.*s",
                  printable_length(task), task.data());
    fatal_exit_with_message(message);
}

void* allocate_counted(std::size_t size) {
    // malloc(0) may legally return null; a zero-size request must still get a block.
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block) ++g_live_blocks;
    return block;
}

void release_counted(void* block) {
    if (!block) free_of_null();
    std::free(block);
    --g_live_blocks;
}

}  // namespace

void* guarded_alloc(std::size_t size) {
    void* block = allocate_counted(size);
    if (!block) {
        char wanted[32];
        std::snprintf(wanted, sizeof wanted, "%zu", size);
        out_of_memory(wanted);
    }
    return block;
}

void* guarded_alloc_long(long size) {
    void* block = size < 0 ? nullptr : allocate_counted(static_cast<std::size_t>(size));
    if (!block) {
        char wanted[32];
        std::snprintf(wanted, sizeof wanted, "%ld", size);
        out_of_memory(wanted);
    }
    return block;
}

void guarded_free(void* block) {
    release_counted(block);
}

void guarded_free_long(void* block) {
    release_counted(block);
}

long live_block_count() {
    return g_live_blocks;
}

}  // namespace korvax
