// 32-bit ARM (EABI: Debian's armhf and armel, ARMv5TE or later): the start-up
// and the system call.
#pragma once

#include <asm/unistd.h>

#include "architecture.hpp"

// The ABI wants the stack 8-byte aligned at each call; the kernel starts the
// program at 8 or better, and the start-up aligns it to 16 as on the other
// processors. main's result is the exit status. This is ARM code; the linker
// makes its call of main switch to Thumb code where main is such.
asm(R"(
    .text
    .syntax unified
    .arm
    .globl _start
    .type _start, %function
_start:
    mov fp, #0
    mov lr, #0
    mov r0, sp
    bic r0, r0, #15
    mov sp, r0
    bl main
    mov r7, #)" QUOTE_ASM_NUMBER(__NR_exit_group) R"(
    svc #0
)");

namespace platform::kernel {

inline long system_call(long number, long first = 0, long second = 0, long third = 0, long fourth = 0, long fifth = 0)
{
    register long result asm("r0") = first;
    register long second_register asm("r1") = second;
    register long third_register asm("r2") = third;
    register long fourth_register asm("r3") = fourth;
    register long fifth_register asm("r4") = fifth;
    // The number goes in r7, which Thumb code may hold its frame pointer in:
    // it is set inside the call's own instructions and given back after.
    asm volatile("push {r7}\n\t"
                 "mov r7, %[number]\n\t"
                 "svc #0\n\t"
                 "pop {r7}"
                 : "+r"(result)
                 : [number] "r"(number), "r"(second_register), "r"(third_register), "r"(fourth_register),
                   "r"(fifth_register)
                 : "memory");
    return result;
}

}  // namespace platform::kernel
