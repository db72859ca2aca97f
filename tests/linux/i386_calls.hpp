// The numbers of the 32-bit x86 system calls that an older kernel lacks, by
// which an x86-64 kernel takes them from a 32-bit program, and by which the
// tests' launcher refuses them (--refuse-i386).
#pragma once

namespace i386_calls {

extern const long clock_gettime, clock_gettime64, ppoll_time64, statx;

}  // namespace i386_calls
