// Allocation and release that end the program, naming the running task, instead of letting a
// failed allocation or a double-released pointer go unnoticed.
#pragma once

#include <cstddef>

namespace korvax {

// Never returns null: when memory runs out the program ends with exit code 1. The block is not
// cleared.
void* guarded_alloc(std::size_t size);
// For the few large blocks whose size is held in a long.
void* guarded_alloc_long(long size);

// Releasing null ends the program with exit code 1.
void guarded_free(void* block);
void guarded_free_long(void* block);

// Blocks handed out and not yet released; for diagnostics only.
long live_block_count();

}  // namespace korvax
