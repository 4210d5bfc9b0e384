// Stacks for the cooperative tasks: mapped lazily, so a task costs only the pages it touches,
// with an inaccessible guard page below, so an overflow faults instead of corrupting a neighbour.
#pragma once

#include <cstddef>
#include <memory>

namespace korvax::platform {

class TaskStack {
  public:
    // Null when the address space cannot be had.
    static std::unique_ptr<TaskStack> allocate(std::size_t usable_size);
    ~TaskStack();
    TaskStack(const TaskStack&) = delete;
    TaskStack& operator=(const TaskStack&) = delete;

    // Lowest usable address; the guard page lies just below it.
    void* base() const { return base_; }
    std::size_t size() const { return size_; }

  private:
    TaskStack(void* mapping, std::size_t mapping_size, void* base, std::size_t size)
        : mapping_(mapping), mapping_size_(mapping_size), base_(base), size_(size) {}

    void* mapping_;
    std::size_t mapping_size_;
    void* base_;
    std::size_t size_;
};

}  // namespace korvax::platform
