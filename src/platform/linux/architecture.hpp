// The processors that the platform without a C library starts on, each by
// the compiler's own name for it, and the file under linux/ that holds its
// start-up and its system call. CMake asks this file too: a processor that
// is not here builds on the C library instead (posix.cpp).
//
// What a processor's file provides, and nothing else (all the rest is
// linux.cpp's, the same for every processor):
//   _start          in assembly: the stack aligned as the ABI wants at a
//                   call, main called with no arguments, and exit_group with
//                   main's result;
//   platform::kernel::system_call(number, up to five arguments)   the
//                   kernel's result as it gives it, -errno on failure;
//   return_from_signal, declared, and QUOTE_RETURN_FROM_SIGNAL defined, only
//                   where a caught signal must return through code of the
//                   program's own (SA_RESTORER): linux.cpp then sets it in
//                   every action.
// A new processor also needs its line below, its toolchain file
// (cmake/linux-<cpu>.cmake), its row in the cross tests
// (tests/cross/CMakeLists.txt), its cross g++ and qemu in tests/setup, and
// its row in the README's table of CPUs.
#pragma once

#if defined(__x86_64__) && defined(__LP64__)
#define QUOTE_LINUX_ARCHITECTURE "linux/x86_64.hpp"
#elif defined(__aarch64__) && defined(__LP64__)
#define QUOTE_LINUX_ARCHITECTURE "linux/aarch64.hpp"
#elif defined(__arm__) && defined(__ARM_EABI__)
#define QUOTE_LINUX_ARCHITECTURE "linux/arm.hpp"
#elif defined(__riscv) && __riscv_xlen == 64
#define QUOTE_LINUX_ARCHITECTURE "linux/riscv64.hpp"
#elif defined(__i386__)
#define QUOTE_LINUX_ARCHITECTURE "linux/i386.hpp"
#elif defined(__powerpc64__) && defined(_CALL_ELF) && _CALL_ELF == 2
#define QUOTE_LINUX_ARCHITECTURE "linux/ppc64.hpp"
#elif defined(__mips__) && defined(_ABI64) && _MIPS_SIM == _ABI64
#define QUOTE_LINUX_ARCHITECTURE "linux/mips64.hpp"
#elif defined(__s390x__)
#define QUOTE_LINUX_ARCHITECTURE "linux/s390x.hpp"
#endif

// A system call's number as the start-up's assembly spells it: the kernel
// header's macro, expanded and quoted.
#define QUOTE_ASM_NUMBER(number) QUOTE_ASM_QUOTED(number)
#define QUOTE_ASM_QUOTED(text) #text
