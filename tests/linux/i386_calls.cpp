// A file of their own: the macros of <asm/unistd_32.h> have the names of
// this machine's own calls, which <sys/syscall.h> gives other numbers.
#include "i386_calls.hpp"

#include <asm/unistd_32.h>

namespace i386_calls {

const long clock_gettime = __NR_clock_gettime;
const long clock_gettime64 = __NR_clock_gettime64;
const long ppoll_time64 = __NR_ppoll_time64;
const long statx = __NR_statx;

}  // namespace i386_calls
