// Writing standard output on a Unix system, whatever descriptor a BBS hands
// over and whatever state the process inherits: the same rules for the
// C-library platform and the one without it, which differ only in how they
// make each system call.
//
// A BBS may hand over a socket or pty with O_NONBLOCK set, shared with its
// own event loop: a full buffer then gives EAGAIN, and the program waits in
// poll for room instead of dropping the run (or spinning). The flags are
// never changed, since they belong to the open file the BBS shares. A caller
// who pauses (XOFF) or a reader that never reads would hold a blocking write
// for ever: an interval timer ticks each second, and its signal only wakes
// the write. The stall limit itself is real time, read from the monotonic
// clock on the slow path alone: once the system has taken nothing for the
// limit, stopped or not, the rest of the output is dropped. A signal from
// elsewhere wakes the loop too, and changes nothing else.
//
// Nothing the parent leaves may hold the run without bound, kill it or lose
// bytes that could have gone: signal masks, dispositions and timers survive
// exec, a sandbox may refuse a call, limits may be small. Each set-up call is
// checked, and where one fails the program falls back to a wait that is
// still bounded.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "stall_limit.hpp"

namespace platform::unix_output {

// The tick only wakes a blocking write so that the clock is read. A stall
// that begins between two ticks is first seen at the next one, and the limit
// counts from there, so the rest is dropped at most a tick after the limit;
// the last tick of a stall is set to fall on its end.
inline constexpr std::int64_t tick_milliseconds = 1000;

// Where ppoll of one descriptor is refused (RLIMIT_NOFILE 0 makes it
// EINVAL), the wait for room on a non-blocking descriptor is a nap of this
// long between tries: a late reader is served at most this late, and the
// CPU stays idle.
inline constexpr std::int64_t nap_milliseconds = 10;

// The stack that signal handlers run on: a small RLIMIT_STACK leaves no room
// for the kernel's signal frame on the program's own. Sized for the largest
// frame of any processor Debian runs, arm64 with SVE and SME at their widest
// (some 80 KiB of vector state); a static buffer costs no memory until a
// signal touches its top pages.
inline constexpr std::size_t signal_stack_bytes = 128 * 1024;

// How a system call ended: done (a write took bytes, a wait found room or an
// error that the next write reports), interrupted by a signal, refused for
// now (EAGAIN), timed out (a wait whose time ran out), or failed for good.
enum class attempt { done, interrupted, would_block, timed_out, failed };

struct write_result {
    attempt outcome;
    std::size_t taken;  // for done: at least 1
};

// What one write(2) came to, from its result and, when that is -1, errno:
// a partial write is done with what it took; EINTR is a signal, not a full
// descriptor.
inline write_result outcome_of_write(long result, int error)
{
    if (result > 0)
        return {attempt::done, static_cast<std::size_t>(result)};
    if (result < 0 && error == EINTR)
        return {attempt::interrupted, 0};
    if (result < 0 && (error == EAGAIN || error == EWOULDBLOCK))
        return {attempt::would_block, 0};
    return {attempt::failed, 0};
}

// What one poll(2) of standard output came to: it reported the descriptor
// (room, or an error that the next write reports), or its time ran out.
inline attempt outcome_of_wait(long result, int error)
{
    if (result > 0)
        return attempt::done;
    if (result == 0)
        return attempt::timed_out;
    return error == EINTR ? attempt::interrupted : attempt::failed;
}

// The signals of the run, each platform's number for them its own business.
enum class signal { broken_pipe, file_too_large, hangup, alarm };

// What a platform provides, as static functions of System; each bool is
// whether the call succeeded:
//   bool use_own_signal_stack()      sigaltstack of a static stack of
//                                    signal_stack_bytes
//   bool ignore(signal)              its disposition SIG_IGN
//   bool interrupt_with(signal)      caught by a handler that calls
//                                    note_alarm() of the platform's writer,
//                                    on the stack of its own (SA_ONSTACK),
//                                    without SA_RESTART, so that it wakes a
//                                    wait
//   bool block(signal), unblock(signal)   the process's signal mask
//   bool tick_after(std::int64_t milliseconds)   ITIMER_REAL: the next tick
//                                    after that long, then every
//                                    tick_milliseconds
//   std::int64_t milliseconds_now()  the monotonic clock; negative when it
//                                    cannot be read
//   write_result write_stdout(const char*, std::size_t)   one write(2) to 1,
//                                    as outcome_of_write tells
//   attempt wait_until_writable(std::int64_t milliseconds)   poll(2) of 1 for
//                                    POLLOUT for at most that long, as
//                                    outcome_of_wait tells
//   bool nap(std::int64_t milliseconds)   a sleep that no descriptor limit
//                                    refuses
template <typename System>
class writer {
public:
    // Hands bytes to standard output as platform::write_stdout promises:
    // how many the system took, or 0 when the output has failed for good or
    // has stalled for the limit.
    std::size_t write(const char* bytes, std::size_t count)
    {
        // The fast path costs nothing beyond the set-up, once a run, and
        // the write itself: the clock is read again only once a write has
        // waited.
        stall_clock stall;
        if (!started_) {
            ticking_ = start();
            started_ = true;
            stall.began_by = started_at_;
        } else if (ticking_) {
            // The last SIGALRM came before this call, and the next tick
            // after it, which would have been handled first, no sooner than
            // the call began. (Without a tick, the call's first look at the
            // clock comes before its first write.)
            stall.began_by = started_at_ + last_alarm_ + tick_milliseconds;
        }
        // Without a tick nothing would wake a blocking write, so each one
        // waits for room first, for no longer than the limit allows.
        bool wait_first = !ticking_;
        for (;;) {
            if (wait_first) {
                const std::int64_t left = stall.milliseconds_left();
                if (left <= 0)
                    return 0;
                // Without a tick, a wait is at most a tick long, so that the
                // clock is read again: a stopped process's ppoll is restarted
                // on SIGCONT with the time it had left, not with the time
                // left by the clock.
                const std::int64_t longest = ticking_ || left < tick_milliseconds ? left : tick_milliseconds;
                const attempt waited = System::wait_until_writable(longest);
                if (waited == attempt::timed_out && longest == left)
                    return 0;
                if (waited == attempt::timed_out)
                    continue;
                if (waited == attempt::interrupted)
                    continue;
                if (waited == attempt::failed && !System::nap(nap_milliseconds < left ? nap_milliseconds : left))
                    return 0;
            }
            const write_result written = System::write_stdout(bytes, count);
            if (written.outcome == attempt::done)
                return written.taken;
            if (written.outcome == attempt::failed)
                return 0;
            // A tick or a stray signal woke the write: it goes again at once
            // while time is left, the last tick set to fall on the end.
            // Refused for now: wait for room.
            wait_first = !ticking_ || written.outcome == attempt::would_block;
            if (!wait_first) {
                const std::int64_t left = stall.milliseconds_left();
                if (left <= 0)
                    return 0;
                if (left < tick_milliseconds)
                    System::tick_after(left);
            }
        }
    }

    // What the SIGALRM handler does besides waking the loop: notes when it
    // came, so that a call knows how late it may have begun even when the
    // process was stopped before its first tick.
    void note_alarm()
    {
        const std::int64_t now = System::milliseconds_now();
        if (now >= started_at_)
            last_alarm_ = static_cast<std::int32_t>(now - started_at_);
    }

private:
    // The time since the system last took a byte. A call begins right after
    // the last bytes were taken, at a time known to lie before began_by
    // (exactly, for the first) and before the first look at the clock in it.
    struct stall_clock {
        std::int64_t began_by = INT64_MAX;
        std::int64_t deadline = 0;
        bool running = false;

        // Without a clock the limit cannot be told, and the rest is dropped.
        std::int64_t milliseconds_left()
        {
            const std::int64_t now = System::milliseconds_now();
            if (now < 0)
                return 0;
            if (!running) {
                deadline = (began_by < now ? began_by : now) + stall_limit_milliseconds;
                running = true;
            }
            return deadline - now;
        }
    };

    // SIGPIPE, SIGXFSZ and SIGHUP must fail a write (EPIPE, EFBIG, EIO)
    // rather than kill the logon: ignored, or blocked where that is refused.
    // SIGALRM is caught on a stack of its own, unblocked (a parent may have
    // blocked it), and the timer started. Where any of that is refused,
    // SIGALRM is ignored or blocked instead, so that no timer the parent
    // left can kill the run, and there is no tick. Returns whether it ticks.
    bool start()
    {
        started_at_ = System::milliseconds_now();
        const bool own_stack = System::use_own_signal_stack();
        constexpr signal failing_a_write[] = {signal::broken_pipe, signal::file_too_large, signal::hangup};
        for (const signal instead_of_a_failed_write : failing_a_write)
            if (!System::ignore(instead_of_a_failed_write))
                System::block(instead_of_a_failed_write);
        if (own_stack && System::interrupt_with(signal::alarm))
            return System::unblock(signal::alarm) && System::tick_after(tick_milliseconds);
        if (!System::ignore(signal::alarm))
            System::block(signal::alarm);
        return false;
    }

    bool started_ = false;
    bool ticking_ = false;
    // The monotonic clock when the set-up began, and the last SIGALRM since
    // then: a 32-bit count of milliseconds, which the handler writes in one
    // store on every processor and which outlasts any run.
    std::int64_t started_at_ = 0;
    volatile std::int32_t last_alarm_ = 0;
};

}  // namespace platform::unix_output
