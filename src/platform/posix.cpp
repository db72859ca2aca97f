// POSIX systems, through the C library. On Linux the default build is
// linux.cpp, which needs none; this one stays for other systems.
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

int number_of(unix_output::signal signal)
{
    switch (signal) {
    case unix_output::signal::broken_pipe: return SIGPIPE;
    case unix_output::signal::file_too_large: return SIGXFSZ;
    case unix_output::signal::hangup: return SIGHUP;
    case unix_output::signal::alarm: return SIGALRM;
    }
    return 0;
}

// The handlers, after the writer that they tell.
extern "C" void woken(int);
extern "C" void hung_up(int);

alignas(16) char signal_stack[unix_output::signal_stack_bytes];

bool set_action(unix_output::signal signal, void (*handler)(int), int flags)
{
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = flags;
    return ::sigaction(number_of(signal), &action, nullptr) == 0;
}

bool change_mask(int how, unix_output::signal signal)
{
    sigset_t set;
    return ::sigemptyset(&set) == 0 && ::sigaddset(&set, number_of(signal)) == 0
        && ::sigprocmask(how, &set, nullptr) == 0;
}

struct c_library {
    static bool use_own_signal_stack()
    {
        stack_t stack{};
        stack.ss_sp = signal_stack;
        stack.ss_size = sizeof signal_stack;
        return ::sigaltstack(&stack, nullptr) == 0;
    }

    static bool ignore(unix_output::signal signal) { return set_action(signal, SIG_IGN, 0); }
    static bool interrupt_with(unix_output::signal signal)
    {
        return set_action(signal, signal == unix_output::signal::hangup ? hung_up : woken, SA_ONSTACK);
    }
    static bool block(unix_output::signal signal) { return change_mask(SIG_BLOCK, signal); }
    static bool unblock(unix_output::signal signal) { return change_mask(SIG_UNBLOCK, signal); }

    static bool tick_after(std::int64_t milliseconds)
    {
        itimerval ticking{};
        ticking.it_value.tv_sec = static_cast<time_t>(milliseconds / 1000);
        ticking.it_value.tv_usec = static_cast<suseconds_t>(milliseconds % 1000) * 1000;
        ticking.it_interval.tv_sec = static_cast<time_t>(unix_output::tick_milliseconds / 1000);
        return ::setitimer(ITIMER_REAL, &ticking, nullptr) == 0;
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
};

unix_output::writer<c_library> standard_output_writer;

extern "C" void woken(int) {}
extern "C" void hung_up(int) { standard_output_writer.hang_up(); }

}  // namespace

std::size_t write_stdout(const char* bytes, std::size_t count)
{
    return standard_output_writer.write(bytes, count);
}

bool stdout_is_character_device()
{
    struct stat status {};
    return ::fstat(STDOUT_FILENO, &status) == 0 && S_ISCHR(status.st_mode);
}

std::int64_t seconds_since_1970()
{
    return static_cast<std::int64_t>(std::time(nullptr));
}

}  // namespace platform
