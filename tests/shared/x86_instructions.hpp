// The x86 instructions that a binary built for an old processor must not
// hold, as regular expressions over a listing of objdump -d
// --no-show-raw-insn, for the tests of the i386 Linux build (a 486) and of
// the i686 Windows build (a Pentium).
#pragma once

#include <string_view>

namespace x86_instructions {

// Of the Pentium Pro and later: conditional moves and compares, the long NOP,
// the performance counters, the fast system calls, MMX, SSE and after.
inline constexpr std::string_view after_the_pentium =
    R"(\t(cmov|fcmov|fu?comip?|nop[wl]|rdpmc|sys(enter|exit|call)|prefetch|[lms]fence|movnt|clflush)|%[xyz]?mm[0-9])";

// Of the Pentium itself: the time stamp, CPUID and the 8-byte compare and
// exchange.
inline constexpr std::string_view of_the_pentium = R"(\t(rdtsc|cpuid|cmpxchg8b))";

}  // namespace x86_instructions
