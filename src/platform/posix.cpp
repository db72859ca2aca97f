// Linux and other POSIX systems.
#include "../platform.hpp"

#include <cerrno>
#include <csignal>
#include <ctime>

#include <sys/stat.h>
#include <unistd.h>

namespace platform {

std::size_t write_stdout(const char* bytes, std::size_t count)
{
    // A caller who hangs up closes the pipe under us: that must fail the
    // write (EPIPE) rather than kill the program in the middle of a logon.
    static bool sigpipe_ignored = false;
    if (!sigpipe_ignored) {
        std::signal(SIGPIPE, SIG_IGN);
        sigpipe_ignored = true;
    }
    for (;;) {
        const ssize_t taken = ::write(STDOUT_FILENO, bytes, count);
        if (taken > 0)
            return static_cast<std::size_t>(taken);
        if (taken < 0 && errno == EINTR)
            continue;
        return 0;
    }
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
