// Writing standard output on a Unix system, whatever descriptor a BBS hands
// over: the same rules for the C-library platform and the one without it,
// which differ only in how they make each system call.
//
// A BBS may hand over a socket or pty with O_NONBLOCK set, shared with its
// own event loop: a full buffer then gives EAGAIN, and the program waits in
// poll for room instead of dropping the run (or spinning). The flags are
// never changed, since they belong to the open file the BBS shares. A caller
// who pauses (XOFF) or a reader that never reads would hold a blocking write
// for ever: an interval timer ticks each second, its signal interrupts a
// write or a poll that waits, and once the system has taken nothing for the
// stall limit the rest of the output is dropped. A tick that finds bytes
// taken, even inside one long write, starts the limit anew.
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

inline constexpr unsigned tick_seconds = 1;
// The first tick may come at once after a write began, so the limit has
// surely passed only at the tick after the limit's count.
inline constexpr unsigned ticks_without_progress_to_give_up = stall_limit_seconds / tick_seconds + 1;

// How a system call ended: done (a write took bytes, a wait found room),
// interrupted by a signal, refused for now (EAGAIN), or failed for good.
enum class attempt { done, interrupted, would_block, failed };

struct write_result {
    attempt outcome;
    std::size_t taken;  // for done: at least 1
};

// What a platform provides, as static functions of System:
//   void start(unsigned tick_seconds)   once, before the first write: SIGPIPE,
//                                  SIGXFSZ and SIGHUP ignored, so that a gone
//                                  reader, a file-size limit or a hangup fails
//                                  the write (EPIPE, EFBIG, EIO) instead of
//                                  killing the logon; SIGALRM caught by a
//                                  handler that does nothing, without
//                                  SA_RESTART, so that it interrupts a wait;
//                                  ITIMER_REAL started, its value and its
//                                  interval the tick
//   write_result write_stdout(const char*, std::size_t)   one write(2) to 1;
//                                  EAGAIN and EWOULDBLOCK are would_block,
//                                  EINTR interrupted, 0 taken or any other
//                                  error failed
//   attempt wait_until_writable()  poll(2) of 1 for POLLOUT with no timeout:
//                                  done when it returns (room, or an error
//                                  that the next write reports), interrupted
//                                  on EINTR, failed otherwise
template <typename System>
std::size_t write_stdout(const char* bytes, std::size_t count)
{
    // The fast path costs one system call for the whole run, beside the
    // signals: the timer, started with the first write.
    static bool started = false;
    if (!started) {
        System::start(tick_seconds);
        started = true;
    }
    // Only a tick interrupts; a write it interrupts after taking bytes
    // returns them, so each interruption here is a tick without progress.
    // Any other SIGALRM (a BBS's own) only counts as a tick.
    for (unsigned ticks = 0; ticks < ticks_without_progress_to_give_up;) {
        const write_result written = System::write_stdout(bytes, count);
        attempt outcome = written.outcome;
        if (outcome == attempt::done)
            return written.taken;
        if (outcome == attempt::would_block)
            outcome = System::wait_until_writable();
        if (outcome == attempt::failed)
            return 0;
        if (outcome == attempt::interrupted)
            ++ticks;
    }
    return 0;
}

}  // namespace platform::unix_output
