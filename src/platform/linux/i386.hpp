// 32-bit x86 (Debian's i386, built for a 486): the start-up and the system call.
#pragma once

#include <asm/unistd.h>

#include "architecture.hpp"

// The compiler keeps the stack 16-byte aligned at each call, as the ABI of
// today wants; the kernel starts the program at 4 or better, so the
// start-up aligns it. main's result is the exit status.
//
// A caught signal returns through a restorer of the program's own, for the
// plain frame (no SA_SIGINFO), which has the signal number on top.
asm(R"(
    .text
    .globl _start
    .type _start, @function
_start:
    xorl %ebp, %ebp
    andl $-16, %esp
    call main
    movl %eax, %ebx
    movl $)" QUOTE_ASM_NUMBER(__NR_exit_group) R"(, %eax
    int $0x80

    .type return_from_signal, @function
return_from_signal:
    popl %eax
    movl $)" QUOTE_ASM_NUMBER(__NR_sigreturn) R"(, %eax
    int $0x80
)");

// The program supplies its restorer, as glibc does: without one a kernel
// returns through its vDSO, and one started without a vDSO (vdso=0) through
// code on the stack, which a no-execute stack refuses.
#define QUOTE_RETURN_FROM_SIGNAL
extern "C" void return_from_signal();

namespace platform::kernel {

// int $0x80 is the call that every x86 kernel has, 32-bit or 64-bit, and on
// every CPU; the faster ways in differ between Intel's and AMD's.
inline long system_call(long number, long first = 0, long second = 0, long third = 0, long fourth = 0, long fifth = 0)
{
    long result;
    asm volatile("int $0x80"
                 : "=a"(result)
                 : "a"(number), "b"(first), "c"(second), "d"(third), "S"(fourth), "D"(fifth)
                 : "memory");
    return result;
}

}  // namespace platform::kernel
