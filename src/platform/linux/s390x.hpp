// 64-bit IBM Z (s390x, big-endian): the start-up and the system call.
#pragma once

#include <asm/unistd.h>

#include "architecture.hpp"

// The ABI wants a back chain and a 160-byte save area at the stack pointer
// of each call: the start-up makes the first, with a back chain of 0 that
// ends the chain. main's result, in r2, is the exit status.
//
// A caught signal returns through a restorer of the program's own, for the
// plain frame (no SA_SIGINFO).
asm(R"(
    .text
    .globl _start
    .type _start, @function
_start:
    nill %r15, 0xfff0
    aghi %r15, -160
    xc 0(8,%r15), 0(%r15)
    brasl %r14, main
    lghi %r1, )" QUOTE_ASM_NUMBER(__NR_exit_group) R"(
    svc 0

    .type return_from_signal, @function
return_from_signal:
    lghi %r1, )" QUOTE_ASM_NUMBER(__NR_sigreturn) R"(
    svc 0
)");

// The program supplies its restorer: a kernel without a vDSO to return
// through writes code onto the stack instead, which a no-execute stack
// refuses.
#define QUOTE_RETURN_FROM_SIGNAL
extern "C" void return_from_signal();

namespace platform::kernel {

// svc 0 takes the number in r1, so that it may be any, and gives back r2.
inline long system_call(long number, long first = 0, long second = 0, long third = 0, long fourth = 0, long fifth = 0)
{
    register long number_register asm("r1") = number;
    register long result asm("r2") = first;
    register long second_register asm("r3") = second;
    register long third_register asm("r4") = third;
    register long fourth_register asm("r5") = fourth;
    register long fifth_register asm("r6") = fifth;
    asm volatile("svc 0"
                 : "+d"(result)
                 : "d"(number_register), "d"(second_register), "d"(third_register), "d"(fourth_register),
                   "d"(fifth_register)
                 : "memory");
    return result;
}

}  // namespace platform::kernel
