// Windows, from XP on, 32-bit and 64-bit, with no C runtime: the program
// starts at an entry point of its own, calls only kernel32, and ends its
// process itself. A BBS starts the door with its standard output tied to the
// caller's connection; the bytes go to that handle through WriteFile, so no
// text mode of a C runtime can turn our CR LF into CR CR LF. The console's
// code page and terminal mode are left as they are: the caller's terminal,
// not the local console, interprets what we write.
//
// The handle is the BBS's own, shared with it, so its mode is never changed
// and it is never reopened or duplicated: a caller who stops reading holds a
// WriteFile on a pipe, a socket or a console for as long as he likes, and no
// call that XP has can cut that one write short (CancelSynchronousIo came
// with Vista, and cancels nothing on a handle made for overlapped I/O, such
// as a socket from socket(), where WriteFile waits inside for the write). A
// thread of our own watches the writes instead: once the system has taken no
// byte for the stall limit, it ends the process with exit code 0, which
// drops what was not taken and nothing else, since what the system has taken
// is in the keeping of the pipe, the socket or the console, and outlives us.
// A pipe that the BBS left in PIPE_NOWAIT mode takes nothing when it is full
// and says so at once; the write is offered again after a pause, within the
// same limit.
#include "../platform.hpp"
#include "stall_limit.hpp"

#include <algorithm>
#include <atomic>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace platform {

namespace {

// The tick count wraps every 49.7 days; a difference of two counts is right
// across the wrap as long as it is shorter than that.
constexpr DWORD stall_limit_ms = stall_limit_milliseconds;
static_assert(stall_limit_milliseconds < MAXDWORD / 2, "a limit that a tick count's difference can hold");

// A full PIPE_NOWAIT pipe is offered the bytes again after a pause that
// doubles up to the longest: a reader that makes room is served within the
// longest pause, and a minute of waiting costs some 1,200 calls, where
// trying again at once would cost millions and a whole processor.
constexpr DWORD first_pause_ms = 1;
constexpr DWORD longest_pause_ms = 50;
static_assert(first_pause_ms > 0 && first_pause_ms <= longest_pause_ms, "each pause lets time pass");

// A process started without standard output has a null handle. A broken one
// reads as INVALID_HANDLE_VALUE, which is also the pseudo handle of the
// process itself, so it must never reach WriteFile.
HANDLE standard_output()
{
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    return out == INVALID_HANDLE_VALUE ? nullptr : out;
}

// The tick count of the last byte the system took, kept by the writing
// thread and read by the watch. The tick count is real time, and goes on
// while the process is suspended.
class stall_watch {
public:
    // Once, as the first write begins; the fast path pays for one thread and
    // waits for it only to have started (see wait_until_started). When no
    // thread can be made, a write that blocks cannot be cut short, but a full
    // PIPE_NOWAIT pipe is still given up on at the limit.
    void start()
    {
        if (started_)
            return;
        started_ = true;
        note_progress();
        running_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (running_ == nullptr)
            return;
        const HANDLE watch = CreateThread(nullptr, watch_stack_bytes, watch_for_the_limit, this,
                                          STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
        if (watch == nullptr) {
            CloseHandle(running_);
            running_ = nullptr;
            return;
        }
        CloseHandle(watch);
    }

    void note_progress() { last_progress_ms_.store(GetTickCount()); }

    bool limit_passed() const { return ms_to_the_limit() == 0; }

    // Under Wine, a process that ends while a thread it has just made is
    // still starting now and then crashes (32-bit) or has Wine write an
    // error (64-bit); so the run ends only once the watch runs, which costs a
    // wait of no more than the new thread's start.
    void wait_until_started() const
    {
        if (running_ != nullptr)
            WaitForSingleObject(running_, INFINITE);
    }

private:
    static constexpr SIZE_T watch_stack_bytes = 64 * 1024;

    // The last progress is read before the clock, so that a byte taken in
    // between can only make the wait look shorter, never wrap it.
    DWORD ms_to_the_limit() const
    {
        const DWORD last_progress_ms = last_progress_ms_.load();
        const DWORD waited = GetTickCount() - last_progress_ms;
        return waited >= stall_limit_ms ? 0 : stall_limit_ms - waited;
    }

    static DWORD WINAPI watch_for_the_limit(void* self)
    {
        const stall_watch& watch = *static_cast<const stall_watch*>(self);
        SetEvent(watch.running_);
        for (DWORD left; (left = watch.ms_to_the_limit()) > 0;)
            Sleep(left);
        ExitProcess(0);
    }

    bool started_ = false;
    HANDLE running_ = nullptr;  // an event, set once the watch runs
    std::atomic<DWORD> last_progress_ms_ = 0;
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
        // Bytes taken are progress even from a write that then failed: the
        // caller goes on after them, and the minute starts anew.
        if (taken > 0) {
            writes.note_progress();
            return taken;
        }
        // A pipe whose reader has gone, a full disk or a closed handle: there
        // is no signal to die of.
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

// The compiler calls __main first thing in main, for a C runtime to run the
// constructors of static objects; this program has none (what it keeps is
// constinit), so there is nothing to run.
extern "C" void __main() {}

#define QUOTE_SYMBOL(name) QUOTE_SYMBOL_OF(__USER_LABEL_PREFIX__, name)
#define QUOTE_SYMBOL_OF(prefix, name) QUOTE_STRING(prefix) #name
#define QUOTE_STRING(text) #text

// main as the linker knows it (C++ forbids calling main by its own name).
int program_main() __asm__(QUOTE_SYMBOL(main));

// The entry point, by the name the link gives (CMakeLists.txt). Returning
// from it would leave the process alive on the watch thread, so it ends the
// process, with exit code 0 whatever main returned, since a logon script
// must go on.
extern "C" [[noreturn]] void start_the_program() __asm__("quote_start");
extern "C" void start_the_program()
{
    program_main();
    platform::writes.wait_until_started();
    ExitProcess(0);
}
