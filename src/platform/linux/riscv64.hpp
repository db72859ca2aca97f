// 64-bit RISC-V: the start-up and the system call.
#pragma once

#include <asm/unistd.h>

#include "architecture.hpp"

// The linker reaches small data through gp, which the start-up sets before
// any code that might use it (and without letting the linker rewrite that
// load through gp itself). The stack must be 16-byte aligned; the kernel
// starts the program so, and the start-up makes sure of it. main's result
// is the exit status.
asm(R"(
    .text
    .globl _start
    .type _start, @function
_start:
    .option push
    .option norelax
    lla gp, __global_pointer$
    .option pop
    li s0, 0
    li ra, 0
    andi sp, sp, -16
    call main
    li a7, )" QUOTE_ASM_NUMBER(__NR_exit_group) R"(
    ecall
)");

namespace platform::kernel {

// ecall takes the number in a7 and the arguments in a0 to a4, and gives back
// a0, -errno on failure. It changes no other register.
inline long system_call(long number, long first = 0, long second = 0, long third = 0, long fourth = 0, long fifth = 0)
{
    register long number_register asm("a7") = number;
    register long result asm("a0") = first;
    register long second_register asm("a1") = second;
    register long third_register asm("a2") = third;
    register long fourth_register asm("a3") = fourth;
    register long fifth_register asm("a4") = fifth;
    asm volatile("ecall"
                 : "+r"(result)
                 : "r"(number_register), "r"(second_register), "r"(third_register), "r"(fourth_register),
                   "r"(fifth_register)
                 : "memory");
    return result;
}

}  // namespace platform::kernel
