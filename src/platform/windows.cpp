// Windows. A BBS starts the door with its standard output tied to the
// caller's connection; the bytes go to that handle through WriteFile, so no
// text mode of a C runtime can turn our CR LF into CR CR LF. The console's
// code page and terminal mode are left as they are: the caller's terminal,
// not the local console, interprets what we write.
#include "../platform.hpp"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace platform {

namespace {

// A process started without standard output has a null handle. A broken one
// reads as INVALID_HANDLE_VALUE, which is also the pseudo handle of the
// process itself, so it must never reach WriteFile.
HANDLE standard_output()
{
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    return out == INVALID_HANDLE_VALUE ? nullptr : out;
}

// FILETIME counts 100-nanosecond intervals since 1601-01-01 00:00:00 UTC.
constexpr std::uint64_t filetime_ticks_per_second = 10'000'000;
constexpr std::int64_t seconds_from_1601_to_1970 = 11'644'473'600;
static_assert(seconds_from_1601_to_1970 == (369 * 365 + 89) * 86'400LL,
              "369 years, 89 of them leap years");

}  // namespace

std::size_t write_stdout(const char* bytes, std::size_t count)
{
    const HANDLE out = standard_output();
    if (out == nullptr)
        return 0;
    // WriteFile counts in 32 bits; whatever is left over, the caller offers again.
    const DWORD offered = count > MAXDWORD ? MAXDWORD : static_cast<DWORD>(count);
    DWORD taken = 0;
    // A pipe whose reader has gone, a full disk or a closed handle all fail
    // here; there is no signal to die of. A success that took nothing is no
    // progress either, and is reported as a failure.
    if (!WriteFile(out, bytes, offered, &taken, nullptr))
        return 0;
    return taken;
}

bool stdout_is_character_device()
{
    // FILE_TYPE_CHAR covers a console, a serial port and the NUL device.
    const HANDLE out = standard_output();
    return out != nullptr && GetFileType(out) == FILE_TYPE_CHAR;
}

std::int64_t seconds_since_1970()
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const std::uint64_t ticks = (std::uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime;
    return static_cast<std::int64_t>(ticks / filetime_ticks_per_second) - seconds_from_1601_to_1970;
}

}  // namespace platform
