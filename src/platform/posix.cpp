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

extern "C" void interrupt_only(int) {}

struct c_library {
    static void start(unsigned tick_seconds)
    {
        struct sigaction ignored {};
        ignored.sa_handler = SIG_IGN;
        ::sigaction(SIGPIPE, &ignored, nullptr);
        ::sigaction(SIGXFSZ, &ignored, nullptr);
        ::sigaction(SIGHUP, &ignored, nullptr);
        struct sigaction interrupting {};
        interrupting.sa_handler = interrupt_only;
        ::sigaction(SIGALRM, &interrupting, nullptr);
        itimerval ticking{};
        ticking.it_value.tv_sec = ticking.it_interval.tv_sec = tick_seconds;
        ::setitimer(ITIMER_REAL, &ticking, nullptr);
    }

    static unix_output::write_result write_stdout(const char* bytes, std::size_t count)
    {
        const ssize_t taken = ::write(STDOUT_FILENO, bytes, count);
        if (taken > 0)
            return {attempt::done, static_cast<std::size_t>(taken)};
        if (taken < 0 && errno == EINTR)
            return {attempt::interrupted, 0};
        if (taken < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return {attempt::would_block, 0};
        return {attempt::failed, 0};
    }

    static attempt wait_until_writable()
    {
        pollfd output{STDOUT_FILENO, POLLOUT, 0};
        if (::poll(&output, 1, -1) >= 0)
            return attempt::done;
        return errno == EINTR ? attempt::interrupted : attempt::failed;
    }
};

}  // namespace

std::size_t write_stdout(const char* bytes, std::size_t count)
{
    return unix_output::write_stdout<c_library>(bytes, count);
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
