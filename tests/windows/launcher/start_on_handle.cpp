// Starts a program with a standard output handle of the kind a BBS hands a
// door, plays the reader at the other end, and reports how the program ended:
//
//   start_on_handle OUTPUT[+port][+no-thread] READER REPORT PROGRAM [SECOND]
//
// OUTPUT  none               no standard output handle at all, as a BBS
//                            that launches its doors detached gives
//         invalid            INVALID_HANDLE_VALUE, a broken standard output
//         inherited          this process's own standard output
//         pipe               an anonymous pipe with room for 4096 bytes, full
//         nowait-pipe        the same pipe, full, left in PIPE_NOWAIT mode
//         overlapped-pipe    a named pipe with room for 4096 bytes, full,
//                            the program's end opened for overlapped I/O
//         socket             a connected TCP socket on the loopback, full,
//                            made without overlapped I/O
//         overlapped-socket  the same made by socket(), with overlapped I/O
//                            as Winsock gives by default
//         shared-overlapped-pipe
//                            a named pipe as overlapped-pipe, both ways,
//                            whose end the program gets this process keeps
//                            and reads too, as a BBS that does its own I/O
//                            on the handle: an overlapped read of one byte
//                            with no event, which ends a second after the
//                            program is let run, when the reader's end
//                            writes that byte
//         file               a new file, this process's filler in it and
//                            its position after the filler
//         overlapped-file    the same opened for overlapped I/O, which has
//                            no position
//         overlapped-serial:NAME
//                            the serial port NAME (e.g. COM5) opened for
//                            overlapped I/O, read at its other end by
//                            whoever made the port, not by this process
//         shared-overlapped-serial:NAME
//                            the same, with this process's own overlapped
//                            read of one byte with no event pending on it
//                            while the program runs, as a BBS's that waits
//                            for the caller's keys
// +port                      the program's handle tied to an I/O completion
//                            port of this process's, as a BBS ties its
//                            sockets, once the handle is full
// +no-thread                 the program can make no thread: all of its
//                            free address space is reserved at the loader's
//                            breakpoint, before its own code runs
// READER  never              nothing is read while the program runs
//         MS:BYTES           every MS milliseconds, at most BYTES are read
// Once the program has ended, the rest is read to the end (a file from its
// start). Every byte read after the launcher's own filler goes to standard
// output. The program gets this process's standard input and standard error.
// REPORT  a file, given five numbers: the program's exit code ("held" when
//         it was still running after 30 seconds and was ended), the
//         milliseconds it ran, its process id in hexadecimal, as Wine's
//         debug channel +pid shows it, the milliseconds from the reader's
//         first read to the first of the program's bytes there to be read
//         (-1 when there was none while the program ran), and the packets
//         the completion port got, counted once the program has ended and
//         its handle has been closed (-1 without +port)
// SECOND  the program is made suspended and let run when the clock shows
//         this second (seconds since 1970), so that its run is that second's.
// The program's time is counted from when it is let run, so it never includes
// the making of its process, and is never less than its own clock shows.
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr DWORD pipe_bytes = 4096;
constexpr DWORD socket_buffer_bytes = 4096;
constexpr ULONGLONG longest_run_ms = 30'000;
// How often a reader who has read all the filler looks for the program's
// first byte.
constexpr DWORD first_byte_poll_ms = 1;
constexpr DWORD file_filler_bytes = 1000;
constexpr ULONGLONG shared_read_ends_ms = 1000;

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "start_on_handle: %s (error %lu)\n", what, GetLastError());
    std::exit(2);
}

// The program's standard output, and its other end as the reader sees it.
struct program_output {
    HANDLE handle = nullptr;  // what the program gets, inheritable
    HANDLE pipe_reader = nullptr;  // or a file's, from its start
    SOCKET socket_reader = INVALID_SOCKET;
    std::size_t filler = 0;  // bytes written before the program's
    std::size_t program_bytes = 0;  // of the program's, read so far
    bool shared = false;  // this process reads on the program's end too
    std::string file;  // the file's name, removed at the end

    bool has_a_reader() const { return pipe_reader != nullptr || socket_reader != INVALID_SOCKET; }

    // At most `most` bytes; 0 at the end.
    DWORD read(char* into, DWORD most) const
    {
        if (socket_reader != INVALID_SOCKET) {
            const int got = recv(socket_reader, into, static_cast<int>(most), 0);
            return got > 0 ? static_cast<DWORD>(got) : 0;
        }
        DWORD got = 0;
        return ReadFile(pipe_reader, into, most, &got, nullptr) ? got : 0;
    }

    // How many bytes wait to be read, so that a read while the program runs
    // never waits for it.
    DWORD waiting() const
    {
        if (socket_reader != INVALID_SOCKET) {
            u_long bytes = 0;
            return ioctlsocket(socket_reader, FIONREAD, &bytes) == 0 ? bytes : 0;
        }
        DWORD bytes = 0;
        return PeekNamedPipe(pipe_reader, nullptr, 0, nullptr, &bytes, nullptr) ? bytes : 0;
    }
};

// A write that waits for its end whether or not the handle was opened for
// overlapped I/O.
bool write_and_wait(HANDLE handle, const char* bytes, DWORD count, DWORD& taken)
{
    OVERLAPPED write{};
    if (!WriteFile(handle, bytes, count, nullptr, &write) && GetLastError() != ERROR_IO_PENDING)
        return false;
    return GetOverlappedResult(handle, &write, &taken, TRUE);
}

// An anonymous pipe, or a named one whose writing end is opened for
// overlapped I/O, as a BBS that does its own I/O overlapped opens it; both
// ways, that end can be read too.
void make_pipe(bool overlapped, bool both_ways, HANDLE& read, HANDLE& write)
{
    if (!overlapped) {
        if (!CreatePipe(&read, &write, nullptr, pipe_bytes))
            fail("cannot make a pipe");
        return;
    }
    const std::string name = "\\\\.\\pipe\\start_on_handle-" + std::to_string(GetCurrentProcessId());
    read = CreateNamedPipeA(name.c_str(), both_ways ? PIPE_ACCESS_DUPLEX : PIPE_ACCESS_INBOUND,
                            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, pipe_bytes, pipe_bytes, 0, nullptr);
    if (read == INVALID_HANDLE_VALUE)
        fail("cannot make a named pipe");
    write = CreateFileA(name.c_str(), GENERIC_WRITE | (both_ways ? GENERIC_READ : FILE_READ_ATTRIBUTES), 0, nullptr,
                        OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (write == INVALID_HANDLE_VALUE)
        fail("cannot open the named pipe for overlapped writes");
}

// A blocking pipe is filled through PIPE_NOWAIT, which takes nothing once it
// is full, and set back; a PIPE_NOWAIT pipe is left so.
program_output full_pipe(bool left_nowait, bool overlapped, bool shared)
{
    HANDLE read = nullptr, write = nullptr;
    make_pipe(overlapped, shared, read, write);
    if (!SetHandleInformation(write, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
        fail("cannot let the program inherit the pipe");
    DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
    if (!SetNamedPipeHandleState(write, &mode, nullptr, nullptr))
        fail("cannot make the pipe PIPE_NOWAIT");
    program_output output{write, read, INVALID_SOCKET, 0, 0, shared, {}};
    static const char filler[pipe_bytes] = {};
    for (DWORD piece = pipe_bytes; piece > 0; piece /= 2)
        for (DWORD taken = 0; write_and_wait(write, filler, piece, taken) && taken > 0;)
            output.filler += taken;
    mode = PIPE_READMODE_BYTE | PIPE_WAIT;
    if (!left_nowait && !SetNamedPipeHandleState(write, &mode, nullptr, nullptr))
        fail("cannot make the pipe blocking again");
    return output;
}

// A blocking connection, as a BBS's telnet server hands a door its caller,
// made with overlapped I/O or without; filled through FIONBIO, set back
// before the program starts, until a round a moment after the last takes
// nothing.
program_output full_socket(bool overlapped)
{
    WSADATA winsock;
    if (WSAStartup(MAKEWORD(2, 2), &winsock) != 0)
        fail("cannot start Winsock");
    const SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (listener == INVALID_SOCKET || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        fail("cannot listen on the loopback");
    const SOCKET program_end = overlapped ? socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)
                                          : WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0);
    const int buffer = socket_buffer_bytes;
    if (program_end == INVALID_SOCKET ||
        setsockopt(program_end, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&buffer), sizeof buffer) != 0 ||
        connect(program_end, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        fail("cannot connect on the loopback");
    const SOCKET reader = accept(listener, nullptr, nullptr);
    if (reader == INVALID_SOCKET ||
        setsockopt(reader, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&buffer), sizeof buffer) != 0)
        fail("cannot accept on the loopback");
    closesocket(listener);
    const HANDLE handle = reinterpret_cast<HANDLE>(program_end);
    if (!SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
        fail("cannot let the program inherit the socket");
    program_output output{handle, nullptr, reader, 0, 0, false, {}};
    u_long non_blocking = 1;
    ioctlsocket(program_end, FIONBIO, &non_blocking);
    static const char filler[socket_buffer_bytes] = {};
    for (std::size_t before = SIZE_MAX; output.filler != before; Sleep(50)) {
        before = output.filler;
        for (int sent; (sent = send(program_end, filler, sizeof filler, 0)) > 0;)
            output.filler += static_cast<std::size_t>(sent);
    }
    non_blocking = 0;
    if (ioctlsocket(program_end, FIONBIO, &non_blocking) != 0)
        fail("cannot make the socket blocking again");
    return output;
}

// A new file in the temporary folder with the filler in it, which the
// program gets opened for overlapped I/O or not, and the reader reads from
// its start.
program_output file_with_filler(bool overlapped)
{
    char folder[MAX_PATH];
    if (GetTempPathA(sizeof folder, folder) == 0)
        fail("cannot find the temporary folder");
    program_output output;
    output.file = std::string(folder) + "start_on_handle-" + std::to_string(GetCurrentProcessId()) + ".out";
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    output.handle = CreateFileA(output.file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                                CREATE_ALWAYS, overlapped ? FILE_FLAG_OVERLAPPED : 0, nullptr);
    if (output.handle == INVALID_HANDLE_VALUE)
        fail("cannot make the file");
    output.pipe_reader = CreateFileA(output.file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                     OPEN_EXISTING, 0, nullptr);
    if (output.pipe_reader == INVALID_HANDLE_VALUE)
        fail("cannot open the file to read it");
    static const char filler[file_filler_bytes] = {};
    DWORD taken = 0;
    // At the start of the file, and past it the position of a handle that
    // has one.
    const bool written = overlapped ? write_and_wait(output.handle, filler, sizeof filler, taken)
                                    : WriteFile(output.handle, filler, sizeof filler, &taken, nullptr);
    if (!written || taken != sizeof filler)
        fail("cannot write the filler");
    output.filler = taken;
    return output;
}

// A serial port opened for overlapped I/O, both ways, as a BBS that waits for
// the caller's keys on it opens it.
program_output serial_port(const std::string& name, bool shared)
{
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    program_output output;
    output.handle = CreateFileA(("\\\\.\\" + name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, &inherited,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (output.handle == INVALID_HANDLE_VALUE)
        fail("cannot open the serial port");
    output.shared = shared;
    return output;
}

// Reads what it can into standard output, past the filler still to skip;
// 0 at the end.
DWORD read_some(program_output& output, DWORD most)
{
    static char block[65536];
    const DWORD got = output.read(block, std::min<DWORD>(most, sizeof block));
    const DWORD skipped = static_cast<DWORD>(std::min<std::size_t>(got, output.filler));
    output.filler -= skipped;
    output.program_bytes += got - skipped;
    DWORD written = 0;
    for (DWORD at = skipped; at < got; at += written)
        if (!WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), block + at, got - at, &written, nullptr))
            fail("cannot write what was read");
    return got;
}

// All the address space that a process could still be given reserved, so
// that no thread stack, heap or mapping can be had there: reservations
// where the system picks the place, each as large as it still gives. Wine
// keeps a page table of its own for each reservation: the 47 bits of a
// 64-bit process take it minutes, the 31 or 32 of a 32-bit one a moment.
void reserve_the_free_address_space(HANDLE process)
{
    BOOL is_32_bit = FALSE;
    IsWow64Process(process, &is_32_bit);
    constexpr SIZE_T granularity = 64 * 1024;
    for (SIZE_T bytes = SIZE_T{1} << (is_32_bit ? 31 : 46); bytes >= granularity; bytes /= 2)
        while (VirtualAllocEx(process, nullptr, bytes, MEM_RESERVE, PAGE_NOACCESS) != nullptr) {
        }
}

// Plays the debugger of a process made with DEBUG_ONLY_THIS_PROCESS up to
// the loader's breakpoint, which comes once the loader has loaded what the
// program imports and before the program's own code runs: the process waits
// there until the event is answered.
DEBUG_EVENT stop_at_the_loader_breakpoint()
{
    for (;;) {
        DEBUG_EVENT event;
        if (!WaitForDebugEvent(&event, 30'000))
            fail("the program never came to the loader's breakpoint");
        bool at_the_breakpoint = false;
        DWORD answer = DBG_CONTINUE;
        switch (event.dwDebugEventCode) {
        case CREATE_PROCESS_DEBUG_EVENT:
            CloseHandle(event.u.CreateProcessInfo.hFile);
            break;
        case LOAD_DLL_DEBUG_EVENT:
            CloseHandle(event.u.LoadDll.hFile);
            break;
        case EXIT_PROCESS_DEBUG_EVENT:
            fail("the program ended before the loader's breakpoint");
        case EXCEPTION_DEBUG_EVENT: {
            const DWORD code = event.u.Exception.ExceptionRecord.ExceptionCode;
            // A 32-bit program's, seen from this 64-bit process, may be the
            // second.
            at_the_breakpoint = code == EXCEPTION_BREAKPOINT || code == 0x4000001f;
            if (!at_the_breakpoint)
                answer = DBG_EXCEPTION_NOT_HANDLED;
            break;
        }
        default:
            break;
        }
        if (at_the_breakpoint)
            return event;
        if (!ContinueDebugEvent(event.dwProcessId, event.dwThreadId, answer))
            fail("cannot let the program go on");
    }
}

// The program let go on from the breakpoint, no longer debugged.
void go_on_from(const DEBUG_EVENT& breakpoint)
{
    if (!ContinueDebugEvent(breakpoint.dwProcessId, breakpoint.dwThreadId, DBG_CONTINUE))
        fail("cannot let the program go on");
    DebugSetProcessKillOnExit(FALSE);
    if (!DebugActiveProcessStop(breakpoint.dwProcessId))
        fail("cannot stop debugging the program");
}

ULONGLONG seconds_since_1970()
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const ULONGLONG ticks = (ULONGLONG{now.dwHighDateTime} << 32) | now.dwLowDateTime;
    return ticks / 10'000'000 - 11'644'473'600ULL;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr, "usage: start_on_handle none|invalid|inherited|pipe|nowait-pipe|overlapped-pipe|socket|"
                             "overlapped-socket|shared-overlapped-pipe|file|overlapped-file|"
                             "overlapped-serial:NAME|shared-overlapped-serial:NAME[+port][+no-thread] "
                             "never|MS:BYTES REPORT PROGRAM [SECOND]\n");
        return 2;
    }
    std::string kind = argv[1];
    const std::string reading = argv[2];
    const auto take_the_modifier = [&](std::string_view modifier) {
        if (!kind.ends_with(modifier))
            return false;
        kind.resize(kind.size() - modifier.size());
        return true;
    };
    const bool without_threads = take_the_modifier("+no-thread");
    const bool ties_a_port = take_the_modifier("+port");
    const std::size_t colon = kind.find(':');
    const std::string port_name = colon == std::string::npos ? "" : kind.substr(colon + 1);
    kind.resize(std::min(colon, kind.size()));
    program_output output;
    if (kind == "pipe" || kind == "nowait-pipe" || kind == "overlapped-pipe" || kind == "shared-overlapped-pipe")
        output = full_pipe(kind == "nowait-pipe", kind != "pipe" && kind != "nowait-pipe",
                           kind == "shared-overlapped-pipe");
    else if (kind == "socket" || kind == "overlapped-socket")
        output = full_socket(kind == "overlapped-socket");
    else if (kind == "file" || kind == "overlapped-file")
        output = file_with_filler(kind == "overlapped-file");
    else if (kind == "overlapped-serial" || kind == "shared-overlapped-serial")
        output = serial_port(port_name, kind == "shared-overlapped-serial");
    else if (kind == "inherited")
        output.handle = GetStdHandle(STD_OUTPUT_HANDLE);
    else if (kind == "invalid")
        output.handle = INVALID_HANDLE_VALUE;
    else if (kind != "none")
        fail("no such kind of output");
    const bool made_here = kind != "none" && kind != "invalid" && kind != "inherited";
    HANDLE port = nullptr;
    if (ties_a_port && (port = CreateIoCompletionPort(output.handle, nullptr, 1, 0)) == nullptr)
        fail("cannot tie the program's handle to a completion port");
    const bool reads_while_it_runs = reading != "never";
    char* bytes_part = nullptr;
    const DWORD every_ms = reads_while_it_runs ? std::strtoul(reading.c_str(), &bytes_part, 10) : 0;
    const DWORD bytes_each_time = reads_while_it_runs ? std::strtoul(bytes_part + 1, nullptr, 10) : 0;

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = output.handle;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION child{};
    if (!CreateProcessA(argv[4], nullptr, nullptr, nullptr, TRUE, without_threads ? DEBUG_ONLY_THIS_PROCESS : CREATE_SUSPENDED,
                        nullptr, nullptr, &startup, &child))
        fail("cannot start the program");
    // The program's end is now the only one, but for this process's own
    // read on it: the reader sees the end of the output when the program has
    // gone.
    if (made_here && !output.shared)
        CloseHandle(output.handle);
    OVERLAPPED shared_read{};
    char shared_byte = 0;
    if (output.shared && (ReadFile(output.handle, &shared_byte, 1, nullptr, &shared_read) ||
                          GetLastError() != ERROR_IO_PENDING))
        fail("the read on the program's end did not wait");
    DEBUG_EVENT breakpoint{};
    if (without_threads) {
        breakpoint = stop_at_the_loader_breakpoint();
        reserve_the_free_address_space(child.hProcess);
    }
    if (argc == 6)
        while (seconds_since_1970() < std::strtoull(argv[5], nullptr, 10))
            Sleep(1);
    const ULONGLONG started = GetTickCount64();
    if (without_threads)
        go_on_from(breakpoint);
    else
        ResumeThread(child.hThread);

    bool held = false;
    ULONGLONG next_read_ms = every_ms;
    long long first_read_ms = -1, first_byte_ms = -1;
    const auto note_the_first_byte = [&] {
        if (first_read_ms >= 0 && first_byte_ms < 0 &&
            (output.program_bytes > 0 || (output.filler == 0 && output.waiting() > 0)))
            first_byte_ms = static_cast<long long>(GetTickCount64() - started);
    };
    for (;;) {
        const ULONGLONG ran = GetTickCount64() - started;
        if (ran >= longest_run_ms) {
            held = true;
            TerminateProcess(child.hProcess, 1);
            WaitForSingleObject(child.hProcess, INFINITE);
            break;
        }
        // The byte that ends this process's own read on a pipe: the handle
        // is signalled, and the read is over. A serial port's other end is
        // not this process's, and the read stays.
        if (output.shared && output.has_a_reader() && ran >= shared_read_ends_ms && shared_byte == 0) {
            DWORD moved = 0;
            if (!WriteFile(output.pipe_reader, "x", 1, &moved, nullptr) ||
                !GetOverlappedResult(output.handle, &shared_read, &moved, TRUE) || shared_byte != 'x')
                fail("the read on the program's end did not end");
        }
        if (reads_while_it_runs && output.has_a_reader()) {
            if (ran >= next_read_ms) {
                if (first_read_ms < 0)
                    first_read_ms = static_cast<long long>(ran);
                if (output.waiting() > 0)
                    read_some(output, std::min(bytes_each_time, output.waiting()));
                next_read_ms += every_ms;
            }
            note_the_first_byte();
        }
        const bool looks_for_the_first_byte = first_read_ms >= 0 && first_byte_ms < 0 && output.filler == 0;
        ULONGLONG until = reads_while_it_runs ? std::min(longest_run_ms, next_read_ms) : longest_run_ms;
        if (output.shared && output.has_a_reader() && shared_byte == 0)
            until = std::min(until, shared_read_ends_ms);
        const DWORD wait = looks_for_the_first_byte ? first_byte_poll_ms
                                                    : static_cast<DWORD>(until > ran ? until - ran : 0);
        if (WaitForSingleObject(child.hProcess, wait) == WAIT_OBJECT_0)
            break;
    }
    const ULONGLONG ran = GetTickCount64() - started;
    // A program that wrote and ended within the last look wrote by its end.
    if (output.has_a_reader())
        note_the_first_byte();
    if (output.shared)
        CloseHandle(output.handle);
    if (output.has_a_reader())
        while (read_some(output, MAXDWORD) > 0) {
        }
    if (!output.file.empty()) {
        CloseHandle(output.pipe_reader);
        DeleteFileA(output.file.c_str());
    }
    // Read to its end, the program's handle has been closed: what each of
    // its writes posted is there, the end of one cut short included.
    long long packets = -1;
    if (port != nullptr)
        for (packets = 0;; ++packets) {
            DWORD bytes = 0;
            ULONG_PTR key = 0;
            OVERLAPPED* request = nullptr;
            if (!GetQueuedCompletionStatus(port, &bytes, &key, &request, 0) && request == nullptr)
                break;
        }

    DWORD exit_code = 0;
    GetExitCodeProcess(child.hProcess, &exit_code);
    FILE* report = std::fopen(argv[3], "wb");
    if (report == nullptr)
        fail("cannot write the report");
    std::fprintf(report, "%s %llu %04lx %lld %lld\n", held ? "held" : std::to_string(exit_code).c_str(), ran,
                 child.dwProcessId, first_byte_ms < 0 ? -1 : first_byte_ms - first_read_ms, packets);
    std::fclose(report);
    return 0;
}
