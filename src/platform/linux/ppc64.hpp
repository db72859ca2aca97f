// 64-bit POWER, little-endian (Debian's ppc64el, the ELFv2 ABI): the
// start-up and the system call.
#pragma once

#include <asm/unistd.h>

#include "architecture.hpp"

// Code reaches its data through the TOC pointer, r2, which the start-up
// sets from where it runs. The ABI wants the stack 16-byte aligned, with a
// back chain and a 32-byte frame at the stack pointer of each call: the
// start-up makes the first, with a back chain of 0 that ends the chain.
// main's result, in r3, is the exit status.
asm(R"(
    .text
    .globl _start
    .type _start, @function
_start:
    bcl 20, 31, 1f
1:  mflr 2
    addis 2, 2, .TOC.-1b@ha
    addi 2, 2, .TOC.-1b@l
    clrrdi 1, 1, 4
    li 0, 0
    stdu 0, -32(1)
    bl main
    nop
    li 0, )" QUOTE_ASM_NUMBER(__NR_exit_group) R"(
    sc
)");

namespace platform::kernel {

// sc takes the number in r0 and gives back r3, and marks a failure in cr0's
// summary-overflow bit with a positive error number in r3: turned here into
// the -errno of the other processors. It may change r0 and r4 to r12, ctr,
// xer and cr0.
inline long system_call(long number, long first = 0, long second = 0, long third = 0, long fourth = 0, long fifth = 0)
{
    register long number_register asm("r0") = number;
    register long result asm("r3") = first;
    register long second_register asm("r4") = second;
    register long third_register asm("r5") = third;
    register long fourth_register asm("r6") = fourth;
    register long fifth_register asm("r7") = fifth;
    asm volatile("sc\n\t"
                 "bns+ 1f\n\t"
                 "neg %1, %1\n"
                 "1:"
                 : "+r"(number_register), "+r"(result), "+r"(second_register), "+r"(third_register),
                   "+r"(fourth_register), "+r"(fifth_register)
                 :
                 : "r8", "r9", "r10", "r11", "r12", "ctr", "xer", "cr0", "memory");
    return result;
}

}  // namespace platform::kernel
