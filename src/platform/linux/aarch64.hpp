// arm64 (AArch64): the start-up and the system call.
#pragma once

#include <asm/unistd.h>

#include "architecture.hpp"

// The stack pointer must stay 16-byte aligned; the kernel starts the program
// so, and the start-up makes sure of it. main's result is the exit status.
asm(R"(
    .text
    .globl _start
    .type _start, %function
_start:
    mov x29, #0
    mov x30, #0
    mov x0, sp
    and sp, x0, #-16
    bl main
    mov x8, #)" QUOTE_ASM_NUMBER(__NR_exit_group) R"(
    svc #0
)");

namespace platform::kernel {

// svc #0 takes the number in x8 and the arguments in x0 to x4, and gives
// back x0, -errno on failure. It changes no other register.
inline long system_call(long number, long first = 0, long second = 0, long third = 0, long fourth = 0, long fifth = 0)
{
    register long number_register asm("x8") = number;
    register long result asm("x0") = first;
    register long second_register asm("x1") = second;
    register long third_register asm("x2") = third;
    register long fourth_register asm("x3") = fourth;
    register long fifth_register asm("x4") = fifth;
    asm volatile("svc #0"
                 : "+r"(result)
                 : "r"(number_register), "r"(second_register), "r"(third_register), "r"(fourth_register),
                   "r"(fifth_register)
                 : "memory");
    return result;
}

}  // namespace platform::kernel
