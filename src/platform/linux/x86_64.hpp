// x86-64: the start-up and the system call.
#pragma once

#include <asm/unistd.h>

#include "architecture.hpp"

// The kernel starts the program with the stack 16-byte aligned, which the
// ABI wants before each call; the start-up makes sure of it all the same,
// since a misaligned stack crashes the first SSE store to it. main's result
// is the exit status.
asm(R"(
    .text
    .globl _start
    .type _start, @function
_start:
    xorl %ebp, %ebp
    andq $-16, %rsp
    callq main
    movl %eax, %edi
    movl $)" QUOTE_ASM_NUMBER(__NR_exit_group) R"(, %eax
    syscall

    .type return_from_signal, @function
return_from_signal:
    movl $)" QUOTE_ASM_NUMBER(__NR_rt_sigreturn) R"(, %eax
    syscall
)");

// A handler's return without the program's own restorer crashes it: x86-64
// has no trampoline of its own.
#define QUOTE_RETURN_FROM_SIGNAL
extern "C" void return_from_signal();

namespace platform::kernel {

// syscall takes the number in rax and the arguments in rdi, rsi, rdx, r10
// and r8 (r10 for the rcx of a function call, which syscall itself
// overwrites), and gives back rax, -errno on failure. It changes rcx, which
// takes the return address, and r11, which takes the flags.
inline long system_call(long number, long first = 0, long second = 0, long third = 0, long fourth = 0, long fifth = 0)
{
    register long fourth_register asm("r10") = fourth;
    register long fifth_register asm("r8") = fifth;
    long result;
    asm volatile("syscall"
                 : "=a"(result)
                 : "a"(number), "D"(first), "S"(second), "d"(third), "r"(fourth_register), "r"(fifth_register)
                 : "rcx", "r11", "memory");
    return result;
}

}  // namespace platform::kernel
