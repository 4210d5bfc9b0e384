// Register switch for the cooperative tasks (System V x86-64).
//
// void korvax_context_switch(void** save_stack_pointer, void* load_stack_pointer)
//   Pushes the callee-saved registers, MXCSR and the x87 control word, stores the stack
//   pointer, loads the other one and pops the same layout.
// korvax_context_start
//   First resume address of a new context: calls r13(r12) on an aligned stack.

#if defined(__x86_64__)
        .text
        .globl  korvax_context_switch
        .type   korvax_context_switch,@function
        .p2align 4
korvax_context_switch:
        .cfi_startproc
        endbr64
        pushq   %rbp
        pushq   %rbx
        pushq   %r12
        pushq   %r13
        pushq   %r14
        pushq   %r15
        subq    $8, %rsp
        stmxcsr (%rsp)
        fnstcw  4(%rsp)
        movq    %rsp, (%rdi)
        movq    %rsi, %rsp
        ldmxcsr (%rsp)
        fldcw   4(%rsp)
        addq    $8, %rsp
        popq    %r15
        popq    %r14
        popq    %r13
        popq    %r12
        popq    %rbx
        popq    %rbp
        ret
        .cfi_endproc
        .size   korvax_context_switch, .-korvax_context_switch

        .globl  korvax_context_start
        .type   korvax_context_start,@function
        .p2align 4
korvax_context_start:
        .cfi_startproc
        .cfi_undefined rip
        endbr64
        movq    %r12, %rdi
        xorl    %ebp, %ebp
        callq   *%r13
        ud2
        .cfi_endproc
        .size   korvax_context_start, .-korvax_context_start
#endif
        .section .note.GNU-stack,"",@progbits
