// Writing standard output on a Unix system, whatever descriptor a BBS hands
// over and whatever state the process inherits: the same rules for the
// C-library platform and the one without it, which differ only in how they
// make each system call. The file that includes this one has included its
// system's signal header first.
//
// The rule: once the system has taken nothing for the stall limit, the rest
// of the output is dropped. Each call reads the monotonic clock once, as it
// begins, and keeps one deadline, the limit after that.
//
// A caller who pauses (XOFF) or a reader that never reads would hold a
// blocking write for ever: an interval timer ticks every tenth of a second,
// and its signal only wakes the write, so that the deadline is looked at. A
// tick that lands just before a write begins is seen at the next one, so a
// stalled run ends at most two ticks after its deadline, and a write that a
// tick cuts short after it took bytes returns at most a tick after the last.
//
// A BBS may hand over a socket or pty with O_NONBLOCK set, shared with its
// own event loop: a full buffer then gives EAGAIN, and the program waits in
// poll for room instead of dropping the run (or spinning). The flags are
// never changed, since they belong to the open file the BBS shares.
//
// A BBS that no longer needs the door sends it SIGHUP. Its handler closes
// standard output, so that the write or wait under way ends, and any that
// follows fails at once, wherever the signal lands: no flag is looked at, so
// there is no moment between a look and a call for it to slip into. The
// descriptor is only the program's own; the BBS's open file stays open.
// A SIGHUP that was ignored when the program started (nohup, a shell's
// `trap '' HUP`, a BBS that starts its doors so) means "let it finish", as
// it does to every program: it stays ignored, and no handler is ever set.
//
// Nothing the parent leaves may kill the run or lose bytes that could have
// gone: signal masks, dispositions and timers survive exec, a sandbox may
// refuse a call, limits may be small. Each set-up call is checked. Where no
// tick can be had, nothing can wake a blocking write, and the bytes go as a
// plain program would send them: a stall then holds the run for as long as
// the system holds the write. A timer of processor time (ITIMER_VIRTUAL,
// ITIMER_PROF) or RLIMIT_CPU is left alone: a run uses next to none, and one
// that another process makes work (with a storm of signals) ends as any
// program would once it has used that time.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "stall_limit.hpp"

#if !defined(SIGPIPE) || !defined(SIGXFSZ) || !defined(SIGHUP) || !defined(SIGALRM)
#error "include the system's signal header before unix_output.hpp"
#endif

namespace platform::unix_output {

// How often the timer wakes a blocked write to look at the deadline. Short,
// so that a run ends close to its deadline wherever a tick lands; a minute's
// stall costs some 600 wake-ups, and the processor stays all but idle.
inline constexpr std::int64_t tick_milliseconds = 100;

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
alignas(16) inline char signal_stack[signal_stack_bytes];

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

// The signals of the run, by the system's numbers.
enum class signal : int { broken_pipe = SIGPIPE, file_too_large = SIGXFSZ, hangup = SIGHUP, alarm = SIGALRM };
inline constexpr signal signals_of_the_run[] = {signal::broken_pipe, signal::file_too_large, signal::hangup,
    signal::alarm};

// Some of the run's signals, for one change of the mask: SIGHUP and SIGALRM
// are let in by one call.
class signal_set {
public:
    constexpr signal_set() = default;
    constexpr signal_set with(signal added) const { return signal_set(bits_ | bit_of(added)); }
    constexpr bool contains(signal member) const { return (bits_ & bit_of(member)) != 0; }
    constexpr bool empty() const { return bits_ == 0; }

private:
    static_assert(SIGPIPE <= 64 && SIGXFSZ <= 64 && SIGHUP <= 64 && SIGALRM <= 64,
        "each signal of the run has a bit of a 64-bit set");
    static constexpr std::uint64_t bit_of(signal member) { return std::uint64_t{1} << (static_cast<int>(member) - 1); }
    constexpr explicit signal_set(std::uint64_t bits) : bits_(bits) {}

    std::uint64_t bits_ = 0;
};

// What a signal's action was found to be, where it could be read.
enum class action_found { ignored, not_ignored, unreadable };

using handler = void (*)(int);

// What a platform provides, as static functions of System; each bool is
// whether the call succeeded:
//   bool use_signal_stack(char* stack, std::size_t bytes)   sigaltstack
//   action_found action_of(signal)   its disposition, read and left as it is
//   bool ignore(signal)              its disposition SIG_IGN
//   bool interrupt_with(signal, handler, bool on_signal_stack)   caught,
//                                    without SA_RESTART, so that it wakes a
//                                    wait; on the signal stack when asked
//   bool block(signal_set), unblock(signal_set)   the process's signal mask
//   bool set_timer(std::int64_t first, std::int64_t interval)   ITIMER_REAL,
//                                    in milliseconds, each under the stall
//                                    limit; 0 and 0 stop it
//   std::int64_t milliseconds_now()  the monotonic clock; negative when it
//                                    cannot be read
//   write_result write_once(const char*, std::size_t)   one write(2) to 1,
//                                    as outcome_of_write tells
//   attempt wait_until_writable(std::int64_t milliseconds)   poll(2) of 1 for
//                                    POLLOUT for at most that long, as
//                                    outcome_of_wait tells
//   bool nap(std::int64_t milliseconds)   a sleep that no descriptor limit
//                                    refuses
//   void close_output()              close(2) of 1, from a signal handler
template <typename System>
class write_loop {
public:
    // Hands bytes to standard output as platform::write_stdout promises:
    // how many the system took, or 0 when the output has failed for good,
    // has stalled for the limit or has been hung up.
    std::size_t write(const char* bytes, std::size_t count)
    {
        if (!set_up_) {
            set_up();
            set_up_ = true;
        }
        const deadline limit(System::milliseconds_now());
        for (;;) {
            const write_result written = System::write_once(bytes, count);
            if (written.outcome == attempt::done)
                return written.taken;
            if (written.outcome == attempt::failed || limit.passed())
                return 0;
            // Woken by a tick or another signal, the write goes again at
            // once; refused for now, it waits for room first.
            if (written.outcome == attempt::would_block && !wait_for_room(limit))
                return 0;
        }
    }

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

        bool passed() const { return milliseconds_left() <= 0; }

    private:
        std::int64_t at_;
    };

    // Waits for room on a descriptor that refused a write for now; false
    // once the deadline has passed, or where no wait can be had, so that the
    // write fails as it would for a plain program rather than spin. A wait
    // is at most a tick long, so that the clock is looked at again: a
    // stopped process's ppoll is restarted on SIGCONT with the time it had
    // left, not with the time left by the clock. Where ppoll is refused a
    // nap stands in for it.
    bool wait_for_room(const deadline& limit)
    {
        const std::int64_t left = limit.milliseconds_left();
        if (left <= 0)
            return false;
        const std::int64_t longest = left < tick_milliseconds ? left : tick_milliseconds;
        if (can_poll_) {
            if (System::wait_until_writable(longest) != attempt::failed)
                return true;
            can_poll_ = false;
        }
        return System::nap(nap_milliseconds < longest ? nap_milliseconds : longest);
    }

    // SIGPIPE and SIGXFSZ must fail a write (EPIPE, EFBIG) rather than kill
    // the logon. SIGHUP and SIGALRM are caught, on the signal stack where
    // one can be had (a small RLIMIT_STACK leaves no room for a frame on the
    // program's own), and unblocked, both by one call at the end, since a
    // parent may have blocked them. A handler that is set stays set even
    // where the mask cannot be changed: a blocked signal with a handler can
    // kill nothing. The tick runs where SIGALRM is caught and the timer can
    // be set, which is done before SIGALRM is let in: a timer the parent left
    // running every microsecond, its signal blocked, would run the handler
    // back to back from the moment it is let in. Otherwise SIGALRM is kept
    // out and the timer stopped, so that no real-time timer the parent left
    // can kill the run or storm it with signals. Where stopping it is
    // refused too, nothing more can be done.
    void set_up()
    {
        const bool on_signal_stack = System::use_signal_stack(signal_stack, sizeof signal_stack);
        keep_out(signal::broken_pipe);
        keep_out(signal::file_too_large);
        signal_set let_in;
        if (catch_hangup(on_signal_stack))
            let_in = let_in.with(signal::hangup);
        if (System::interrupt_with(signal::alarm, woken, on_signal_stack)
            && System::set_timer(tick_milliseconds, tick_milliseconds)) {
            let_in = let_in.with(signal::alarm);
        } else {
            keep_out(signal::alarm);
            System::set_timer(0, 0);
        }
        if (!let_in.empty())
            System::unblock(let_in);
    }

    // Whether SIGHUP's handler is set. Its disposition is read first, and
    // one that the parent left ignored is left so: the handler never sees
    // an ignored SIGHUP, wherever it lands, and one left pending at the exec
    // stays harmless. Where it cannot be read, or the handler cannot be set,
    // SIGHUP is kept out.
    static bool catch_hangup(bool on_signal_stack)
    {
        const action_found left = System::action_of(signal::hangup);
        if (left == action_found::ignored)
            return false;
        if (left == action_found::not_ignored && System::interrupt_with(signal::hangup, hung_up, on_signal_stack))
            return true;
        keep_out(signal::hangup);
        return false;
    }

    static void keep_out(signal kept_out)
    {
        if (!System::ignore(kept_out))
            System::block(signal_set().with(kept_out));
    }

    static void woken(int) {}
    static void hung_up(int) { System::close_output(); }

    bool set_up_ = false;
    bool can_poll_ = true;
};

// The one write loop of the process, which platform::write_stdout calls.
template <typename System>
constinit inline write_loop<System> standard_output;

}  // namespace platform::unix_output
