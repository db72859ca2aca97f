// Writing standard output on a Unix system, whatever descriptor a BBS hands
// over and whatever state the process inherits: the same rules for the
// C-library platform and the one without it, which differ only in how they
// make each system call.
//
// The rule: once the system has taken nothing for the stall limit, the rest
// of the output is dropped. Each call reads the monotonic clock once, as it
// begins, and keeps one deadline, the limit after that.
//
// A BBS may hand over a socket or pty with O_NONBLOCK set, shared with its
// own event loop: a full buffer then gives EAGAIN, and the program waits in
// poll for room instead of dropping the run (or spinning). The flags are
// never changed, since they belong to the open file the BBS shares. A caller
// who pauses (XOFF) or a reader that never reads would hold a blocking write
// for ever: an interval timer ticks each second, and its signal only wakes
// the write, so that the deadline is looked at. A BBS that no longer needs
// the door sends it SIGHUP: that ends the output at once, and the run exits 0.
//
// Nothing the parent leaves may hold the run without bound, kill it or lose
// bytes that could have gone: signal masks, dispositions and timers survive
// exec, a sandbox may refuse a call, limits may be small. Each set-up call is
// checked, and where one fails the program falls back to a wait that is
// still bounded; where no bound can be had at all, the bytes go as a plain
// program would send them.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "stall_limit.hpp"

namespace platform::unix_output {

// How often the timer wakes a blocked write to look at the deadline; the
// last tick before the deadline is set to fall on it.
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
//   bool interrupt_with(signal)      caught on the stack of its own
//                                    (SA_ONSTACK), without SA_RESTART, so
//                                    that it wakes a wait; the handler of
//                                    hangup calls hang_up() of the
//                                    platform's writer, that of alarm does
//                                    nothing
//   bool block(signal), unblock(signal)   the process's signal mask
//   bool tick_after(std::int64_t milliseconds)   ITIMER_REAL: the next tick
//                                    after that long (at least 1), then
//                                    every tick_milliseconds
//   std::int64_t milliseconds_now()  the monotonic clock; negative when it
//                                    cannot be read
//   write_result write_once(const char*, std::size_t)   one write(2) to 1,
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
    // how many the system took, or 0 when the output has failed for good,
    // has stalled for the limit or has been hung up.
    std::size_t write(const char* bytes, std::size_t count)
    {
        if (!set_up_) {
            ticking_ = set_up();
            set_up_ = true;
        }
        const deadline limit(System::milliseconds_now());
        // Without a tick nothing would wake a blocking write, so each one
        // waits for room first.
        bool room_first = !ticking_;
        for (;;) {
            if (hung_up_ || (room_first && !wait_for_room(limit)))
                return 0;
            const write_result written = System::write_once(bytes, count);
            if (written.outcome == attempt::done)
                return written.taken;
            const std::int64_t left = limit.milliseconds_left();
            if (written.outcome == attempt::failed || left <= 0)
                return 0;
            // Refused for now: room is waited for, or where no wait can be
            // had the write fails as it would for a plain program, rather
            // than spin. Woken by a tick or another signal: the write goes
            // again at once.
            if (written.outcome == attempt::would_block && !can_wait_)
                return 0;
            room_first = !ticking_ || written.outcome == attempt::would_block;
            if (!room_first && left < tick_milliseconds)
                System::tick_after(left);
        }
    }

    // What the SIGHUP handler does besides waking the write.
    void hang_up() { hung_up_ = true; }

private:
    // The stall limit after a call began. Without a clock there is no limit
    // to tell, and none is kept.
    class deadline {
    public:
        explicit deadline(std::int64_t began) : at_(began >= 0 ? began + stall_limit_milliseconds : -1) {}

        std::int64_t milliseconds_left() const
        {
            const std::int64_t now = at_ >= 0 ? System::milliseconds_now() : -1;
            return now >= 0 ? at_ - now : INT64_MAX;
        }

    private:
        std::int64_t at_;
    };

    // Waits until standard output may take bytes; false once the deadline
    // has passed or the output was hung up. Each wait is at most a tick long,
    // so that the clock is looked at again: a stopped process's ppoll is
    // restarted on SIGCONT with the time it had left, not with the time left
    // by the clock. Where ppoll is refused a nap stands in for it, and where
    // that is refused too nothing is waited for again.
    bool wait_for_room(const deadline& limit)
    {
        while (can_wait_) {
            const std::int64_t left = limit.milliseconds_left();
            if (left <= 0 || hung_up_)
                return false;
            const std::int64_t longest = left < tick_milliseconds ? left : tick_milliseconds;
            const attempt waited = System::wait_until_writable(longest);
            if (waited == attempt::done)
                return true;
            if (waited == attempt::failed) {
                can_wait_ = System::nap(nap_milliseconds < longest ? nap_milliseconds : longest);
                return true;
            }
        }
        return true;
    }

    // SIGPIPE and SIGXFSZ must fail a write (EPIPE, EFBIG) rather than kill
    // the logon. SIGHUP ends the output and SIGALRM wakes a write: both are
    // caught on a stack of their own and unblocked (a parent may have blocked
    // them), and the timer started. Where any of that is refused, the signal
    // is kept out instead, so that nothing the parent left can kill the run,
    // and a refused SIGALRM means no tick. Returns whether it ticks.
    bool set_up()
    {
        const bool own_stack = System::use_own_signal_stack();
        keep_out(signal::broken_pipe);
        keep_out(signal::file_too_large);
        catch_or_keep_out(signal::hangup, own_stack);
        return catch_or_keep_out(signal::alarm, own_stack) && System::tick_after(tick_milliseconds);
    }

    static void keep_out(signal kept_out)
    {
        if (!System::ignore(kept_out))
            System::block(kept_out);
    }

    static bool catch_or_keep_out(signal caught, bool own_stack)
    {
        if (own_stack && System::interrupt_with(caught) && System::unblock(caught))
            return true;
        keep_out(caught);
        return false;
    }

    bool set_up_ = false;
    bool ticking_ = false;
    bool can_wait_ = true;
    volatile bool hung_up_ = false;
};

}  // namespace platform::unix_output
