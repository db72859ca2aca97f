// The processors that the platform without a C library starts on, each by
// the compiler's own name for it, and the file under linux/ that holds its
// start-up and its system call. CMake asks this file too: a processor that
// is not here builds on the C library instead (posix.cpp).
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
