/*
 * Builds and switches the stacks of cooperative tasks. On x86-64 make_context lays out a frame
 * that korvax_context_switch pops, so the first switch into a new context returns into
 * korvax_context_start; elsewhere ucontext does the same job. Either way a new context first runs
 * run_entry, which finishes the sanitizer hand-over, calls the entry and aborts if it returns.
 * Every switch passes through before_switch and after_switch, which share g_switching_from so the
 * resumed side can record the stack it came from.
 */
#include "platform/context.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVAX_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KORVAX_ASAN 1
#endif

#ifdef KORVAX_ASAN
#include <sanitizer/common_interface_defs.h>
#endif

extern "C" {
void korvax_context_switch(void** save_stack_pointer, void* load_stack_pointer);
void korvax_context_start();
}

namespace korvax::platform {

namespace {

// The context that is switching; the resumed side learns from it where the old stack was.
ExecutionContext* g_switching_from = nullptr;

void before_switch([[maybe_unused]] ExecutionContext& from, [[maybe_unused]] ExecutionContext& to,
                   [[maybe_unused]] bool from_ends) {
    g_switching_from = &from;
#ifdef KORVAX_ASAN
    // A context that ends gives no place to save its fake stack, so the sanitizer drops it instead
    // of keeping it for a resume that never comes.
    __sanitizer_start_switch_fiber(from_ends ? nullptr : &from.fake_stack, to.stack_bottom,
                                   to.stack_size);
#endif
}

// Runs first in every context that has just been resumed.
void after_switch([[maybe_unused]] void* own_fake_stack) {
#ifdef KORVAX_ASAN
    const void* previous_bottom = nullptr;
    std::size_t previous_size = 0;
    // Restores this context's own fake stack and reports the stack just left; that report is how
    // the thread's own stack, whose bottom starts out null, gets its bounds the first time another
    // context is resumed from it.
    __sanitizer_finish_switch_fiber(own_fake_stack, &previous_bottom, &previous_size);
    if (g_switching_from && g_switching_from->stack_bottom == nullptr) {
        g_switching_from->stack_bottom = previous_bottom;
        g_switching_from->stack_size = previous_size;
    }
#endif
}

[[noreturn]] void entry_returned() {
    // An entry that returns would run off the top of its stack.
    std::abort();
}

// The first code of every new context, whichever backend started it.
[[noreturn]] void run_entry(ExecutionContext* context) {
    // A brand-new context has no fake stack of its own to restore, hence null.
    after_switch(nullptr);
    context->entry(context->argument);
    entry_returned();
}

extern "C" void korvax_context_entry(ExecutionContext* context) {
    run_entry(context);
}

void describe(ExecutionContext& context, void* stack_base, std::size_t stack_size,
              ContextEntry entry, void* argument) {
    context.entry = entry;
    context.argument = argument;
    context.stack_bottom = stack_base;
    context.stack_size = stack_size;
}

}  // namespace

void make_context(ExecutionContext& context, void* stack_base, std::size_t stack_size,
                  ContextEntry entry, void* argument) {
#if defined(__x86_64__)
    describe(context, stack_base, stack_size, entry, argument);
    // The frame is built down from the top, aligned to 16 bytes: a top of 0x3003 becomes 0x3000,
    // and the eight 8-byte slots below it take the bytes from 0x2FC0.
    auto top = reinterpret_cast<std::uintptr_t>(stack_base) + stack_size;
    top &= ~static_cast<std::uintptr_t>(15);
    auto* slots = reinterpret_cast<std::uint64_t*>(top);
    // Layout popped by korvax_context_switch, from the lowest address: MXCSR and x87 control
    // word, r15, r14, r13, r12, rbx, rbp, return address.
    slots[-1] = reinterpret_cast<std::uint64_t>(&korvax_context_start);
    slots[-2] = 0;                                                       // rbp
    slots[-3] = 0;                                                       // rbx
    // The first resume pops the context's address into r12 and korvax_context_entry into r13
    // before returning into korvax_context_start.
    slots[-4] = reinterpret_cast<std::uint64_t>(&context);               // r12
    slots[-5] = reinterpret_cast<std::uint64_t>(&korvax_context_entry);  // r13
    slots[-6] = 0;                                                       // r14
    slots[-7] = 0;                                                       // r15
    const std::uint32_t mxcsr = 0x1F80;
    const std::uint16_t x87_control = 0x037F;
    // The lowest slot holds the MXCSR value in its first four bytes and the x87 control word in
    // the two after; the saved stack pointer points at it.
    std::memcpy(&slots[-8], &mxcsr, sizeof mxcsr);
    std::memcpy(reinterpret_cast<char*>(&slots[-8]) + 4, &x87_control, sizeof x87_control);
    context.stack_pointer = &slots[-8];
#else
    ucontext_backend::make_context(context, stack_base, stack_size, entry, argument);
#endif
}

void switch_context(ExecutionContext& from, ExecutionContext& to) {
#if defined(__x86_64__)
    before_switch(from, to, false);
    korvax_context_switch(&from.stack_pointer, to.stack_pointer);
    after_switch(from.fake_stack);
#else
    ucontext_backend::switch_context(from, to);
#endif
}

void exit_to_context(ExecutionContext& to) {
#if defined(__x86_64__)
    // The ending context's registers go into this placeholder, which is never resumed, so nothing
    // refers back to the stack that may be freed.
    static ExecutionContext discarded;
    before_switch(discarded, to, true);
    korvax_context_switch(&discarded.stack_pointer, to.stack_pointer);
    std::abort();
#else
    ucontext_backend::exit_to_context(to);
#endif
}

namespace ucontext_backend {

namespace {
void ucontext_entry(unsigned high, unsigned low) {
    // makecontext passes only int-sized arguments, so the address arrives in two 32-bit halves:
    // 0x00007F0012345678 comes as high 0x7F00 and low 0x12345678.
    auto* context = reinterpret_cast<ExecutionContext*>((static_cast<std::uintptr_t>(high) << 32) |
                                                        static_cast<std::uintptr_t>(low));
    run_entry(context);
}
}  // namespace

void make_context(ExecutionContext& context, void* stack_base, std::size_t stack_size,
                  ContextEntry entry, void* argument) {
    describe(context, stack_base, stack_size, entry, argument);
    // getcontext fills in the state makecontext needs; uc_link stays null because run_entry aborts
    // before the entry could return to it.
    getcontext(&context.ucontext);
    context.ucontext.uc_stack.ss_sp = stack_base;
    context.ucontext.uc_stack.ss_size = stack_size;
    context.ucontext.uc_link = nullptr;
    const auto address = reinterpret_cast<std::uintptr_t>(&context);
    makecontext(&context.ucontext, reinterpret_cast<void (*)()>(&ucontext_entry), 2,
                static_cast<unsigned>(address >> 32), static_cast<unsigned>(address));
}

void switch_context(ExecutionContext& from, ExecutionContext& to) {
    before_switch(from, to, false);
    swapcontext(&from.ucontext, &to.ucontext);
    after_switch(from.fake_stack);
}

void exit_to_context(ExecutionContext& to) {
    static ExecutionContext discarded;
    before_switch(discarded, to, true);
    // setcontext does not return when it succeeds; the abort covers a failed call.
    setcontext(&to.ucontext);
    std::abort();
}

}  // namespace ucontext_backend

}  // namespace korvax::platform
