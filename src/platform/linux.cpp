// Linux with no C library, the default build there: the program starts
// itself (linux/, one file per processor) and makes each system call on its
// own, so a run costs little more than the kernel's exec and exit. It obeys
// the same rules for standard output as the C-library build (posix.cpp).
//
// The kernel's headers come first: <linux/stat.h> names the file types only
// for a program that has not seen a C library's header, and the C++ headers
// bring one in.
#include <asm/errno.h>
#include <asm/poll.h>
#include <asm/signal.h>
#include <asm/unistd.h>
#include <linux/fcntl.h>
#include <linux/stat.h>
#include <linux/time.h>

#include "../platform.hpp"

#include "linux/architecture.hpp"
#ifndef QUOTE_LINUX_ARCHITECTURE
#error "no start-up for this processor under src/platform/linux/: configure with -DQUOTE_PLATFORM=posix"
#endif
#include QUOTE_LINUX_ARCHITECTURE
#include "unix_output.hpp"

namespace platform {

namespace {

using kernel::system_call;
using unix_output::attempt;

constexpr long standard_output = 1;

// A system call returns -errno on failure, and errors run from -4095 to -1.
bool failed(long result) { return result < 0 && result > -4096; }
int error_of(long result) { return failed(result) ? static_cast<int>(-result) : 0; }

template <typename Pointer>
long argument(Pointer* pointer)
{
    return reinterpret_cast<long>(pointer);
}

// The kernel's signal set, whatever the width of <asm/signal.h>'s sigset_t
// (32 bits on 32-bit arm and x86): 64 signals, or _NSIG where that header
// gives it (128 on MIPS, which refuses a set of another size).
#ifdef _NSIG
constexpr unsigned kernel_signals = _NSIG;
#else
constexpr unsigned kernel_signals = 64;
#endif

// <asm/signal.h> describes an action in the layout of the old sigaction call
// where its mask is narrower than the kernel's set (32-bit arm and x86), and
// of rt_sigaction elsewhere, even where the old call is still there.
#ifdef __NR_sigaction
constexpr long old_sigaction_call = __NR_sigaction;
#else
constexpr long old_sigaction_call = -1;
#endif
constexpr bool action_in_the_old_layout = sizeof(sigaction::sa_mask) < kernel_signals / 8;
static_assert(!action_in_the_old_layout || old_sigaction_call >= 0, "an action in the old layout needs the old call");

// Sets a signal's action, or, given none, reads the one in force.
bool sigaction_call(unix_output::signal signal, const struct sigaction* action, struct sigaction* in_force)
{
    const int number = static_cast<int>(signal);
    if (action_in_the_old_layout)
        return !failed(system_call(old_sigaction_call, number, argument(action), argument(in_force)));
    return !failed(system_call(__NR_rt_sigaction, number, argument(action), argument(in_force),
        sizeof(sigaction::sa_mask)));
}

bool set_action(unix_output::signal signal, const struct sigaction& action)
{
    return sigaction_call(signal, &action, nullptr);
}

bool change_mask(int how, unix_output::signal_set signals)
{
    constexpr unsigned word_bits = 8 * sizeof(unsigned long);
    static_assert(kernel_signals % word_bits == 0, "the kernel's set is whole words");
    unsigned long set[kernel_signals / word_bits] = {};
    for (const unix_output::signal signal : unix_output::signals_of_the_run) {
        const unsigned bit = static_cast<unsigned>(signal) - 1;
        if (signals.contains(signal))
            set[bit / word_bits] |= 1UL << (bit % word_bits);
    }
    return !failed(system_call(__NR_rt_sigprocmask, how, argument(set), 0, sizeof set));
}

// On 32-bit processors the calls with 64-bit seconds, which outlive 2038.
#ifdef __NR_clock_gettime64
constexpr long clock_gettime_call = __NR_clock_gettime64;
constexpr long ppoll_call = __NR_ppoll_time64;
#else
constexpr long clock_gettime_call = __NR_clock_gettime;
constexpr long ppoll_call = __NR_ppoll;
#endif

// Every wait is at most the stall limit, so its milliseconds fit 32 bits,
// and so the divisions stay 32-bit ones: on 32-bit arm a 64-bit division
// would call the compiler's helper, which raises a signal through the C
// library on a division by zero.
std::uint32_t short_milliseconds(std::int64_t milliseconds) { return static_cast<std::uint32_t>(milliseconds); }

__kernel_timespec timespec_of(std::int64_t milliseconds)
{
    const std::uint32_t wait = short_milliseconds(milliseconds);
    __kernel_timespec time{};
    time.tv_sec = wait / 1000;
    time.tv_nsec = static_cast<long>(wait % 1000) * 1000000;
    return time;
}

__kernel_old_timeval timeval_of(std::int64_t milliseconds)
{
    const std::uint32_t wait = short_milliseconds(milliseconds);
    __kernel_old_timeval time{};
    time.tv_sec = static_cast<long>(wait / 1000);
    time.tv_usec = static_cast<long>(wait % 1000) * 1000;
    return time;
}

struct kernel_calls {
    static bool use_signal_stack(char* base, std::size_t bytes)
    {
        stack_t stack{};
        stack.ss_sp = base;
        stack.ss_size = bytes;
        return !failed(system_call(__NR_sigaltstack, argument(&stack), 0));
    }

    static unix_output::action_found action_of(unix_output::signal signal)
    {
        struct sigaction in_force {};
        if (!sigaction_call(signal, nullptr, &in_force))
            return unix_output::action_found::unreadable;
        return in_force.sa_handler == SIG_IGN ? unix_output::action_found::ignored
                                              : unix_output::action_found::not_ignored;
    }

    static bool ignore(unix_output::signal signal)
    {
        struct sigaction ignored {};
        ignored.sa_handler = SIG_IGN;
        return set_action(signal, ignored);
    }

    static bool interrupt_with(unix_output::signal signal, unix_output::handler handler, bool on_signal_stack)
    {
        struct sigaction interrupting {};
        interrupting.sa_handler = handler;
        interrupting.sa_flags = on_signal_stack ? SA_ONSTACK : 0;
        // Where the processor's file supplies no return of its own, the
        // kernel returns through its vDSO or signal page.
#ifdef QUOTE_RETURN_FROM_SIGNAL
        interrupting.sa_flags |= SA_RESTORER;
        interrupting.sa_restorer = return_from_signal;
#endif
        return set_action(signal, interrupting);
    }

    static bool block(unix_output::signal_set signals) { return change_mask(SIG_BLOCK, signals); }
    static bool unblock(unix_output::signal_set signals) { return change_mask(SIG_UNBLOCK, signals); }

    static bool set_timer(std::int64_t first, std::int64_t interval)
    {
        __kernel_old_itimerval timer{};
        timer.it_value = timeval_of(first);
        timer.it_interval = timeval_of(interval);
        return !failed(system_call(__NR_setitimer, ITIMER_REAL, argument(&timer), 0));
    }

    static std::int64_t milliseconds_now()
    {
        __kernel_timespec now{};
        if (failed(system_call(clock_gettime_call, CLOCK_MONOTONIC, argument(&now))))
            return -1;
        return static_cast<std::int64_t>(now.tv_sec) * 1000 + static_cast<std::uint32_t>(now.tv_nsec) / 1000000;
    }

    static unix_output::write_result write_once(const char* bytes, std::size_t count)
    {
        const long taken = system_call(__NR_write, standard_output, argument(bytes), static_cast<long>(count));
        return unix_output::outcome_of_write(failed(taken) ? -1 : taken, error_of(taken));
    }

    static attempt wait_until_writable(std::int64_t milliseconds)
    {
        pollfd output{standard_output, POLLOUT, 0};
        const __kernel_timespec longest = timespec_of(milliseconds);
        const long result = system_call(ppoll_call, argument(&output), 1, argument(&longest), 0, 0);
        return unix_output::outcome_of_wait(failed(result) ? -1 : result, error_of(result));
    }

    // ppoll of no descriptor, which no descriptor limit refuses.
    static bool nap(std::int64_t milliseconds)
    {
        const __kernel_timespec longest = timespec_of(milliseconds);
        const long result = system_call(ppoll_call, 0, 0, argument(&longest), 0, 0);
        return !failed(result) || result == -EINTR;
    }

    static void close_output() { system_call(__NR_close, standard_output); }
};

}  // namespace

std::size_t write_stdout(const char* bytes, std::size_t count)
{
    return unix_output::standard_output<kernel_calls>.write(bytes, count);
}

bool stdout_is_character_device()
{
    // statx, where every processor has it and its answer has one layout.
    struct statx status;
    return !failed(system_call(__NR_statx, standard_output, argument(""), AT_EMPTY_PATH, STATX_TYPE, argument(&status)))
        && (status.stx_mask & STATX_TYPE) != 0 && S_ISCHR(status.stx_mode);
}

std::int64_t seconds_since_1970()
{
    // The coarse clock, which the kernel keeps for the tick and glibc's
    // time() reads: runs and tests agree on which second it is.
    __kernel_timespec now{};
    system_call(clock_gettime_call, CLOCK_REALTIME_COARSE, argument(&now));
    return now.tv_sec;
}

}  // namespace platform
