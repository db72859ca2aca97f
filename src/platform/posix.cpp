// POSIX systems, through the C library: the build of any system but Linux,
// of Linux on a processor that linux/ has no start-up for, and of Linux when
// asked (-DQUOTE_PLATFORM=posix). Elsewhere on Linux the default is
// linux.cpp, which needs no C library.
#include "../platform.hpp"

#include <cerrno>
#include <csignal>
#include <ctime>

#include <poll.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "unix_output.hpp"

namespace platform {

namespace {

using unix_output::attempt;

bool set_action(unix_output::signal signal, void (*handler)(int), int flags)
{
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = flags;
    return ::sigaction(static_cast<int>(signal), &action, nullptr) == 0;
}

timeval timeval_of(std::int64_t milliseconds)
{
    return {static_cast<time_t>(milliseconds / 1000), static_cast<suseconds_t>(milliseconds % 1000 * 1000)};
}

bool change_mask(int how, unix_output::signal_set signals)
{
    sigset_t set;
    if (::sigemptyset(&set) != 0)
        return false;
    for (const unix_output::signal signal : unix_output::signals_of_the_run)
        if (signals.contains(signal) && ::sigaddset(&set, static_cast<int>(signal)) != 0)
            return false;
    return ::sigprocmask(how, &set, nullptr) == 0;
}

struct c_library {
    static bool use_signal_stack(char* base, std::size_t bytes)
    {
        stack_t stack{};
        stack.ss_sp = base;
        stack.ss_size = bytes;
        return ::sigaltstack(&stack, nullptr) == 0;
    }

    static unix_output::action_found action_of(unix_output::signal signal)
    {
        struct sigaction in_force {};
        if (::sigaction(static_cast<int>(signal), nullptr, &in_force) != 0)
            return unix_output::action_found::unreadable;
        return in_force.sa_handler == SIG_IGN ? unix_output::action_found::ignored
                                              : unix_output::action_found::not_ignored;
    }

    static bool ignore(unix_output::signal signal) { return set_action(signal, SIG_IGN, 0); }
    static bool interrupt_with(unix_output::signal signal, unix_output::handler handler, bool on_signal_stack)
    {
        return set_action(signal, handler, on_signal_stack ? SA_ONSTACK : 0);
    }
    static bool block(unix_output::signal_set signals) { return change_mask(SIG_BLOCK, signals); }
    static bool unblock(unix_output::signal_set signals) { return change_mask(SIG_UNBLOCK, signals); }

    static bool set_timer(std::int64_t first, std::int64_t interval)
    {
        const itimerval timer{timeval_of(interval), timeval_of(first)};
        return ::setitimer(ITIMER_REAL, &timer, nullptr) == 0;
    }

    static std::int64_t milliseconds_now()
    {
        timespec now{};
        if (::clock_gettime(CLOCK_MONOTONIC, &now) != 0)
            return -1;
        return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    }

    static unix_output::write_result write_once(const char* bytes, std::size_t count)
    {
        const ssize_t taken = ::write(STDOUT_FILENO, bytes, count);
        return unix_output::outcome_of_write(taken, errno);
    }

    // The waits are shorter than the stall limit, which fits an int.
    static attempt wait_until_writable(std::int64_t milliseconds)
    {
        pollfd output{STDOUT_FILENO, POLLOUT, 0};
        const int result = ::poll(&output, 1, static_cast<int>(milliseconds));
        return unix_output::outcome_of_wait(result, errno);
    }

    // poll of no descriptor, which no descriptor limit refuses.
    static bool nap(std::int64_t milliseconds)
    {
        return ::poll(nullptr, 0, static_cast<int>(milliseconds)) == 0 || errno == EINTR;
    }

    static void close_output() { ::close(STDOUT_FILENO); }
};

}  // namespace

std::size_t write_stdout(const char* bytes, std::size_t count)
{
    return unix_output::standard_output<c_library>.write(bytes, count);
}

bool stdout_is_character_device()
{
    struct stat status {};
    return ::fstat(STDOUT_FILENO, &status) == 0 && S_ISCHR(status.st_mode);
}

// A clock that cannot be read counts as 1970, as it does for the build
// without a C library, whose kernel call then leaves its answer at 0.
std::int64_t seconds_since_1970()
{
    const std::time_t now = std::time(nullptr);
    return now == static_cast<std::time_t>(-1) ? 0 : static_cast<std::int64_t>(now);
}

}  // namespace platform
