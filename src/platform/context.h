// Execution contexts of the cooperative tasks: each runs on a stack of its own and is resumed
// exactly where it switched away. The switch is a hand-written register save on x86-64 (more than
// ten times cheaper than swapcontext, which makes a system call for the signal mask) and falls back
// to ucontext elsewhere. Switches tell AddressSanitizer about the change of stack.
#pragma once

#include <ucontext.h>

#include <cstddef>

namespace korvax::platform {

using ContextEntry = void (*)(void* argument);

struct ExecutionContext {
    void* stack_pointer = nullptr;  // saved by the register-switch backend
    ucontext_t ucontext{};          // used by the ucontext backend
    ContextEntry entry = nullptr;
    void* argument = nullptr;
    // Sanitizer bookkeeping: the stack this context runs on (null for the thread's own stack
    // until it is first learned) and its fake stack while it is switched out.
    const void* stack_bottom = nullptr;
    std::size_t stack_size = 0;
    void* fake_stack = nullptr;
};

// Prepares `context` to call entry(argument) on the given stack when first resumed. The entry
// must never return: it leaves for good with exit_to_context.
void make_context(ExecutionContext& context, void* stack_base, std::size_t stack_size,
                  ContextEntry entry, void* argument);

// Saves the running context into `from` and resumes `to`; returns when `from` is resumed.
void switch_context(ExecutionContext& from, ExecutionContext& to);

// Resumes `to` from a context that will never run again, so its stack may be freed afterwards.
[[noreturn]] void exit_to_context(ExecutionContext& to);

// The same operations on the ucontext backend, kept for comparison in the benchmarks and for
// machines without the register switch.
namespace ucontext_backend {
void make_context(ExecutionContext& context, void* stack_base, std::size_t stack_size,
                  ContextEntry entry, void* argument);
void switch_context(ExecutionContext& from, ExecutionContext& to);
[[noreturn]] void exit_to_context(ExecutionContext& to);
}  // namespace ucontext_backend

}  // namespace korvax::platform
