// 64-bit MIPS, little-endian (Debian's mips64el, the n64 ABI): the start-up
// and the system call.
#pragma once

#include <asm/unistd.h>

#include "architecture.hpp"

// The linker starts a MIPS program at __start. Code reaches small data and
// the addresses it takes through gp, which the start-up sets from the
// linker's _gp, and calls a function with its own address in t9 ($25). The
// stack must be 16-byte aligned. main's result, in v0, is the exit status.
asm(R"(
    .text
    .globl __start
    .type __start, @function
    .set noreorder
__start:
    lui $28, %highest(_gp)
    lui $25, %hi(_gp)
    daddiu $28, $28, %higher(_gp)
    daddiu $25, $25, %lo(_gp)
    dsll32 $28, $28, 0
    daddu $28, $28, $25
    move $fp, $0
    move $ra, $0
    daddiu $25, $0, -16
    and $sp, $sp, $25
    lui $25, %highest(main)
    lui $24, %hi(main)
    daddiu $25, $25, %higher(main)
    daddiu $24, $24, %lo(main)
    dsll32 $25, $25, 0
    daddu $25, $25, $24
    jalr $25
    nop
    move $4, $2
    li $2, )" QUOTE_ASM_NUMBER(__NR_exit_group) R"(
    syscall
    .set reorder
)");

namespace platform::kernel {

// syscall takes the number in v0 and gives back v0, and marks a failure in
// a3 with a positive error number in v0: turned here into the -errno of the
// other processors. It may change at, v1, a3 to a7, t0 to t3, t8, t9, hi
// and lo.
inline long system_call(long number, long first = 0, long second = 0, long third = 0, long fourth = 0, long fifth = 0)
{
    register long result asm("$2") = number;
    register long first_register asm("$4") = first;
    register long second_register asm("$5") = second;
    register long third_register asm("$6") = third;
    register long fourth_register asm("$7") = fourth;
    register long fifth_register asm("$8") = fifth;
    asm volatile("syscall"
                 : "+r"(result), "+r"(fourth_register), "+r"(fifth_register)
                 : "r"(first_register), "r"(second_register), "r"(third_register)
                 : "$1", "$3", "$9", "$10", "$11", "$12", "$13", "$14", "$15", "$24", "$25", "hi", "lo", "memory");
    return fourth_register != 0 ? -result : result;
}

}  // namespace platform::kernel
