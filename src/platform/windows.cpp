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
// WriteFile on a synchronous pipe, socket or console for as long as he
// likes, and no call that XP has can cut that one write short
// (CancelSynchronousIo came with Vista). A thread of our own watches the
// writes instead: once the system has taken no byte for the stall limit, it
// ends the process with exit code 0, which drops what was not taken and
// nothing else, since what the system has taken is in the keeping of the
// pipe, the socket or the console, and outlives us. A write to a handle
// opened for overlapped I/O (a socket from socket(), a pipe, a file or a
// serial port the BBS opened so) waits on an event of its own, within the
// same limit, so it is bounded even where no thread can be made. A pipe
// that the BBS left in PIPE_NOWAIT mode takes nothing when it is full and
// says so at once; the write is offered again after a pause, within the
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

// The tick count of the last byte the system took, kept by the writing
// thread and read by the watch. The tick count is real time, and goes on
// while the process is suspended.
class stall_watch {
public:
    // Once, before the first call that can wait on the handle; the fast path
    // pays for one thread and waits for it only to have started (see
    // end_the_run). When no thread can be made, a write that blocks inside
    // WriteFile cannot be cut short, but one that waits on its own event,
    // and a full PIPE_NOWAIT pipe, are still given up on at the limit.
    void start()
    {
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

    // The last progress is read before the clock, so that a byte taken in
    // between can only make the wait look longer (by the moment between the
    // two reads), never wrap it.
    DWORD ms_to_the_limit() const
    {
        const DWORD last_progress_ms = last_progress_ms_.load();
        const DWORD waited = GetTickCount() - last_progress_ms;
        return waited >= stall_limit_ms ? 0 : stall_limit_ms - waited;
    }

    bool limit_passed() const { return ms_to_the_limit() == 0; }

    // Under Wine, a process that ends while a thread it has just made is
    // still starting now and then crashes (32-bit) or has Wine write an
    // error (64-bit); so the run ends only once the watch runs, which costs a
    // wait of no more than the new thread's start.
    [[noreturn]] void end_the_run() const
    {
        if (running_ != nullptr)
            WaitForSingleObject(running_, INFINITE);
        ExitProcess(0);
    }

private:
    static constexpr SIZE_T watch_stack_bytes = 64 * 1024;

    static DWORD WINAPI watch_for_the_limit(void* self)
    {
        const stall_watch& watch = *static_cast<const stall_watch*>(self);
        SetEvent(watch.running_);
        for (DWORD left; (left = watch.ms_to_the_limit()) > 0;)
            Sleep(left);
        ExitProcess(0);
    }

    HANDLE running_ = nullptr;  // an event, set once the watch runs
    std::atomic<DWORD> last_progress_ms_ = 0;
};

constinit stall_watch writes;

// Standard output as the run finds it, once. The handle may be one the BBS
// opened for overlapped I/O and uses itself: a WriteFile with no OVERLAPPED
// then waits on the handle, which the BBS's own I/O signals too, and a file
// or a serial port opened so refuses it. So a write to a pipe, a socket or a
// handle of no known type is issued with an OVERLAPPED of its own, whose
// event only that write sets, and waited for within the limit. A file and a
// character device first get the plain write, as a plain program's: a
// file's goes to its position, and from XP to 7 WriteFile on a console is
// WriteConsole, which would be handed the OVERLAPPED as its reserved
// argument. One that refuses it with ERROR_INVALID_PARAMETER (a file or a
// serial port opened for overlapped I/O) gets the write with an OVERLAPPED
// from then on, at the end of the file, since an asynchronous handle has no
// position.
//
// The BBS may have tied the handle to an I/O completion port of its own, as
// a Windows server does its sockets: the event's low bit set keeps each
// overlapped write's end off that port, so no packet names an OVERLAPPED in
// our stack, the 0-byte one of a write dropped at the limit after the
// process has gone included.
class standard_output {
public:
    // Null when there is none.
    HANDLE handle()
    {
        if (!found_)
            find();
        return handle_;
    }

    bool is_character_device() { return handle() != nullptr && type_ == FILE_TYPE_CHAR; }

    // One WriteFile; the bytes taken, even by one that then failed.
    BOOL write(const char* bytes, DWORD count, DWORD& taken)
    {
        if ((type_ == FILE_TYPE_DISK || type_ == FILE_TYPE_CHAR) && !asynchronous_) {
            if (WriteFile(handle_, bytes, count, &taken, nullptr))
                return TRUE;
            if (GetLastError() != ERROR_INVALID_PARAMETER)
                return FALSE;
            asynchronous_ = true;
        }
        if (written_ == nullptr)
            return WriteFile(handle_, bytes, count, &taken, nullptr);
        OVERLAPPED request{};
        request.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(written_) | not_to_the_port);
        // The end of the file: a serial port has no position, and takes no
        // notice.
        if (asynchronous_)
            request.Offset = request.OffsetHigh = MAXDWORD;
        if (WriteFile(handle_, bytes, count, &taken, &request))
            return TRUE;
        if (GetLastError() != ERROR_IO_PENDING)
            return FALSE;
        // Ended while the write waits, the process drops it and nothing
        // else, as the watch would end it; returned, the write would go on
        // reading bytes that the caller no longer keeps.
        if (WaitForSingleObject(written_, writes.ms_to_the_limit()) != WAIT_OBJECT_0)
            writes.end_the_run();
        return GetOverlappedResult(handle_, &request, &taken, FALSE);
    }

private:
    static constexpr ULONG_PTR not_to_the_port = 1;

    // A process started without standard output has a null handle. A broken
    // one reads as INVALID_HANDLE_VALUE, which is also the pseudo handle of
    // the process itself, so it must never reach GetFileType or WriteFile.
    void find()
    {
        found_ = true;
        const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
        if (out == nullptr || out == INVALID_HANDLE_VALUE)
            return;
        handle_ = out;
        // GetFileType, like WriteFile, waits on a synchronous handle while
        // another thread of the BBS has synchronous I/O pending on it.
        writes.start();
        type_ = GetFileType(out);
        // Without it, every write is the plain one.
        written_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }

    bool found_ = false;
    HANDLE handle_ = nullptr;
    DWORD type_ = FILE_TYPE_UNKNOWN;
    bool asynchronous_ = false;  // a file or a device that refused a write with no OVERLAPPED
    HANDLE written_ = nullptr;  // an event, set when an overlapped write ends
};

constinit standard_output output;

// FILETIME counts 100-nanosecond intervals since 1601-01-01 00:00:00 UTC.
constexpr std::uint64_t filetime_ticks_per_second = 10'000'000;
constexpr std::int64_t seconds_from_1601_to_1970 = 11'644'473'600;
static_assert(seconds_from_1601_to_1970 == (369 * 365 + 89) * 86'400LL,
              "369 years, 89 of them leap years");

}  // namespace

std::size_t write_stdout(const char* bytes, std::size_t count)
{
    if (output.handle() == nullptr)
        return 0;
    // WriteFile counts in 32 bits; whatever is left over, the caller offers again.
    const DWORD offered = count > MAXDWORD ? MAXDWORD : static_cast<DWORD>(count);
    for (DWORD pause_ms = first_pause_ms;; pause_ms = std::min(pause_ms * 2, longest_pause_ms)) {
        DWORD taken = 0;
        const BOOL written = output.write(bytes, offered, taken);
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

// FILE_TYPE_CHAR covers a console, a serial port and the NUL device.
bool stdout_is_character_device() { return output.is_character_device(); }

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
    platform::writes.end_the_run();
}
