// Windows. A BBS starts the door with its standard output tied to the
// caller's connection; the bytes go to that handle through WriteFile, so no
// text mode of a C runtime can turn our CR LF into CR CR LF. The console's
// code page and terminal mode are left as they are: the caller's terminal,
// not the local console, interprets what we write.
//
// The handle is the BBS's own, shared with it, so its mode is never changed
// and it is never reopened or duplicated: a caller who stops reading holds a
// synchronous WriteFile on a pipe, a socket or a console for as long as he
// likes, and only CancelSynchronousIo, called from another thread, ends it.
// A thread of our own watches the writes for that: once the system has taken
// no byte for the stall limit, it cancels the write that waits, and the rest
// of the output is dropped. A pipe that the BBS left in PIPE_NOWAIT mode
// takes nothing when it is full and says so at once; the write is offered
// again after a pause, within the same limit.
#include "../platform.hpp"
#include "stall_limit.hpp"

#include <algorithm>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace platform {

namespace {

constexpr ULONGLONG stall_limit_ms = stall_limit_milliseconds;

// A full PIPE_NOWAIT pipe is offered the bytes again after a pause that
// doubles up to the longest: a reader that makes room is served within the
// longest pause, and a minute of waiting costs some 1,200 calls, where
// trying again at once would cost millions and a whole processor.
constexpr DWORD first_pause_ms = 1;
constexpr DWORD longest_pause_ms = 50;
static_assert(first_pause_ms > 0 && first_pause_ms <= longest_pause_ms, "each pause lets time pass");

// A cancel that comes as the write is about to start cancels nothing; the
// watch cancels again after this long, until the write has given up.
constexpr DWORD cancel_again_ms = 10;

// A process started without standard output has a null handle. A broken one
// reads as INVALID_HANDLE_VALUE, which is also the pseudo handle of the
// process itself, so it must never reach WriteFile.
HANDLE standard_output()
{
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    return out == INVALID_HANDLE_VALUE ? nullptr : out;
}

// The time since the system took a byte, kept by the writing thread and read
// by the watch under one lock: the watch cancels only while it holds the
// lock, so a write that has just taken bytes can never be cancelled for the
// wait before it. The tick count is real time, and goes on while the process
// is suspended.
class stall_watch {
public:
    // Once, as the first write begins; the fast path pays for one thread and
    // never waits for it, since the process ends with main as ever. When no
    // thread can be made, a write that blocks cannot be cut short, but a full
    // PIPE_NOWAIT pipe is still given up on at the limit.
    void start()
    {
        if (started_)
            return;
        started_ = true;
        note_progress();
        writer_ = OpenThread(THREAD_TERMINATE, FALSE, GetCurrentThreadId());
        if (writer_ == nullptr)
            return;
        const HANDLE watch = CreateThread(nullptr, watch_stack_bytes, watch_for_the_limit, this,
                                          STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
        if (watch != nullptr)
            CloseHandle(watch);
    }

    void note_progress()
    {
        AcquireSRWLockExclusive(&lock_);
        last_progress_ms_ = GetTickCount64();
        ReleaseSRWLockExclusive(&lock_);
    }

    bool limit_passed()
    {
        AcquireSRWLockExclusive(&lock_);
        const bool passed = ms_to_the_limit() == 0;
        ReleaseSRWLockExclusive(&lock_);
        return passed;
    }

private:
    static constexpr SIZE_T watch_stack_bytes = 64 * 1024;

    // Under the lock.
    ULONGLONG ms_to_the_limit() const
    {
        const ULONGLONG waited = GetTickCount64() - last_progress_ms_;
        return waited >= stall_limit_ms ? 0 : stall_limit_ms - waited;
    }

    static DWORD WINAPI watch_for_the_limit(void* self)
    {
        stall_watch& watch = *static_cast<stall_watch*>(self);
        for (;;) {
            AcquireSRWLockExclusive(&watch.lock_);
            const ULONGLONG left = watch.ms_to_the_limit();
            if (left == 0)
                CancelSynchronousIo(watch.writer_);
            ReleaseSRWLockExclusive(&watch.lock_);
            Sleep(left == 0 ? cancel_again_ms : static_cast<DWORD>(left));
        }
    }

    bool started_ = false;
    HANDLE writer_ = nullptr;
    SRWLOCK lock_ = SRWLOCK_INIT;
    ULONGLONG last_progress_ms_ = 0;
};

constinit stall_watch writes;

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
    writes.start();
    // WriteFile counts in 32 bits; whatever is left over, the caller offers again.
    const DWORD offered = count > MAXDWORD ? MAXDWORD : static_cast<DWORD>(count);
    for (DWORD pause_ms = first_pause_ms;; pause_ms = std::min(pause_ms * 2, longest_pause_ms)) {
        DWORD taken = 0;
        const BOOL written = WriteFile(out, bytes, offered, &taken, nullptr);
        // Bytes taken are progress even from a write that then failed or was
        // cancelled: the caller goes on after them, and the minute starts anew.
        if (taken > 0) {
            writes.note_progress();
            return taken;
        }
        // A pipe whose reader has gone, a full disk, a closed handle or a
        // write cancelled at the limit: there is no signal to die of.
        if (!written || writes.limit_passed())
            return 0;
        // A success that took nothing: a full PIPE_NOWAIT pipe has no room yet.
        Sleep(pause_ms);
    }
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
