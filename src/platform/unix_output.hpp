// Writing standard output on a Unix system, whatever descriptor a BBS hands
// over: the same rules for the C-library platform and the one without it,
// which differ only in how they make each system call.
//
// A BBS may hand over a socket or pty with O_NONBLOCK set, shared with its
// own event loop: a full buffer then gives EAGAIN, and the program waits in
// poll for room instead of dropping the run (or spinning). The flags are
// never changed, since they belong to the open file the BBS shares. A caller
// who pauses (XOFF) or a reader that never reads would hold a blocking write
// for ever: an interval timer, armed before each write, interrupts it once
// the system has taken nothing for the stall limit, and the rest of the
// output is dropped. Every byte taken starts the limit anew.
#pragma once

#include <cstddef>

namespace platform::unix_output {

#ifndef QUOTE_STALL_LIMIT_SECONDS
#define QUOTE_STALL_LIMIT_SECONDS 60
#endif
// How long a write may go without the system taking a byte before the rest of
// the output is dropped. A test build shortens it; the program keeps 60.
inline constexpr unsigned stall_limit_seconds = QUOTE_STALL_LIMIT_SECONDS;
static_assert(stall_limit_seconds > 0, "a stall limit of 0 would drop every write that waits at all");

// How a system call ended: done (a write took bytes, a wait found room),
// interrupted by a signal, refused for now (EAGAIN), or failed for good.
enum class attempt { done, interrupted, would_block, failed };

struct write_result {
    attempt outcome;
    std::size_t taken;  // for done: at least 1
};

// What a platform provides, as static functions of System:
//   void prepare_signals()         once, before the first write: SIGPIPE,
//                                  SIGXFSZ and SIGHUP ignored, so that a gone
//                                  reader, a file-size limit or a hangup fails
//                                  the write (EPIPE, EFBIG, EIO) instead of
//                                  killing the logon; SIGALRM caught by a
//                                  handler that does nothing and without
//                                  SA_RESTART, so that it interrupts a write
//   void arm_stall_timer(unsigned seconds)   ITIMER_REAL, once, no interval
//   bool stall_timer_expired()     ITIMER_REAL has run out (getitimer)
//   write_result write_stdout(const char*, std::size_t)   one write(2) to 1;
//                                  EAGAIN and EWOULDBLOCK are would_block,
//                                  EINTR interrupted, 0 taken or any other
//                                  error failed
//   attempt wait_until_writable()  poll(2) of 1 for POLLOUT with no timeout:
//                                  done when it returns (room, or an
//                                  error that the next write reports), interrupted
//                                  on EINTR, failed otherwise
template <typename System>
std::size_t write_stdout(const char* bytes, std::size_t count)
{
    static bool signals_prepared = false;
    if (!signals_prepared) {
        System::prepare_signals();
        signals_prepared = true;
    }
    // One more system call per write on the fast path, and none but the
    // timer's signal can interrupt a write that waits.
    System::arm_stall_timer(stall_limit_seconds);
    for (;;) {
        const write_result written = System::write_stdout(bytes, count);
        attempt outcome = written.outcome;
        if (outcome == attempt::done)
            return written.taken;
        if (outcome == attempt::failed)
            return 0;
        if (outcome == attempt::would_block) {
            outcome = System::wait_until_writable();
            if (outcome == attempt::failed)
                return 0;
        }
        // Interrupted by the timer: the stall limit has passed, the rest is
        // dropped. By any other SIGALRM (a BBS's own), the write goes on.
        if (outcome == attempt::interrupted && System::stall_timer_expired())
            return 0;
    }
}

}  // namespace platform::unix_output
