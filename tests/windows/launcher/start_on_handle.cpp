// Starts a program with a standard output handle of the kind a BBS hands a
// door, plays the reader at the other end, and reports how the program ended:
//
//   start_on_handle OUTPUT READER REPORT PROGRAM [SECOND]
//
// OUTPUT  none         no standard output handle at all, as a BBS that
//                      launches its doors detached gives
//         pipe         an anonymous pipe with room for 4096 bytes, full
//         nowait-pipe  the same pipe, full, left in PIPE_NOWAIT mode
//         socket       a connected TCP socket on the loopback, full
// READER  never        nothing is read while the program runs
//         MS:BYTES     every MS milliseconds, at most BYTES are read
// Once the program has ended, the rest is read to the end. Every byte read
// after the launcher's own filler goes to standard output. The program gets
// this process's standard input and standard error.
// REPORT  a file, given three numbers: the program's exit code ("held" when
//         it was still running after 30 seconds and was ended), the
//         milliseconds it ran, and its process id in hexadecimal, as Wine's
//         debug channel +pid shows it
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

namespace {

constexpr DWORD pipe_bytes = 4096;
constexpr DWORD socket_buffer_bytes = 4096;
constexpr ULONGLONG longest_run_ms = 30'000;

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "start_on_handle: %s (error %lu)\n", what, GetLastError());
    std::exit(2);
}

// The program's standard output, and its other end as the reader sees it.
struct program_output {
    HANDLE handle = nullptr;  // what the program gets, inheritable
    HANDLE pipe_reader = nullptr;
    SOCKET socket_reader = INVALID_SOCKET;
    std::size_t filler = 0;  // bytes written before the program's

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

// A blocking pipe is filled through PIPE_NOWAIT, which takes nothing once it
// is full, and set back; a PIPE_NOWAIT pipe is left so.
program_output full_pipe(bool left_nowait)
{
    HANDLE read = nullptr, write = nullptr;
    if (!CreatePipe(&read, &write, nullptr, pipe_bytes) || !SetHandleInformation(write, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
        fail("cannot make a pipe");
    DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
    if (!SetNamedPipeHandleState(write, &mode, nullptr, nullptr))
        fail("cannot make the pipe PIPE_NOWAIT");
    program_output output{write, read, INVALID_SOCKET, 0};
    static const char filler[pipe_bytes] = {};
    for (DWORD piece = pipe_bytes; piece > 0; piece /= 2)
        for (DWORD taken = 0; WriteFile(write, filler, piece, &taken, nullptr) && taken > 0;)
            output.filler += taken;
    mode = PIPE_READMODE_BYTE | PIPE_WAIT;
    if (!left_nowait && !SetNamedPipeHandleState(write, &mode, nullptr, nullptr))
        fail("cannot make the pipe blocking again");
    return output;
}

// A connection made blocking and without overlapped I/O, as a BBS's telnet
// server hands a door its caller; filled through FIONBIO, set back before
// the program starts, until a round a moment after the last takes nothing.
program_output full_socket()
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
    const SOCKET program_end = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0);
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
    program_output output{handle, nullptr, reader, 0};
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

// Reads what it can into standard output, past the filler still to skip;
// 0 at the end.
DWORD read_some(program_output& output, DWORD most)
{
    static char block[65536];
    const DWORD got = output.read(block, std::min<DWORD>(most, sizeof block));
    const DWORD skipped = static_cast<DWORD>(std::min<std::size_t>(got, output.filler));
    output.filler -= skipped;
    DWORD written = 0;
    for (DWORD at = skipped; at < got; at += written)
        if (!WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), block + at, got - at, &written, nullptr))
            fail("cannot write what was read");
    return got;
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
        std::fprintf(stderr, "usage: start_on_handle none|pipe|nowait-pipe|socket never|MS:BYTES REPORT PROGRAM [SECOND]\n");
        return 2;
    }
    const std::string kind = argv[1], reading = argv[2];
    program_output output;
    if (kind == "pipe" || kind == "nowait-pipe")
        output = full_pipe(kind == "nowait-pipe");
    else if (kind == "socket")
        output = full_socket();
    else if (kind != "none")
        fail("no such kind of output");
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
    if (!CreateProcessA(argv[4], nullptr, nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, nullptr, &startup, &child))
        fail("cannot start the program");
    // The program's end is now the only one: the reader sees the end of the
    // output when the program has gone.
    if (output.handle != nullptr)
        CloseHandle(output.handle);
    if (argc == 6)
        while (seconds_since_1970() < std::strtoull(argv[5], nullptr, 10))
            Sleep(1);
    const ULONGLONG started = GetTickCount64();
    ResumeThread(child.hThread);

    bool held = false;
    for (;;) {
        const ULONGLONG ran = GetTickCount64() - started;
        if (ran >= longest_run_ms) {
            held = true;
            TerminateProcess(child.hProcess, 1);
            WaitForSingleObject(child.hProcess, INFINITE);
            break;
        }
        const ULONGLONG left = longest_run_ms - ran;
        const DWORD wait = static_cast<DWORD>(reads_while_it_runs ? std::min<ULONGLONG>(every_ms, left) : left);
        if (WaitForSingleObject(child.hProcess, wait) == WAIT_OBJECT_0)
            break;
        if (reads_while_it_runs && output.has_a_reader() && output.waiting() > 0)
            read_some(output, std::min(bytes_each_time, output.waiting()));
    }
    const ULONGLONG ran = GetTickCount64() - started;
    if (output.has_a_reader())
        while (read_some(output, MAXDWORD) > 0) {
        }

    DWORD exit_code = 0;
    GetExitCodeProcess(child.hProcess, &exit_code);
    FILE* report = std::fopen(argv[3], "wb");
    if (report == nullptr)
        fail("cannot write the report");
    std::fprintf(report, "%s %llu %04lx\n", held ? "held" : std::to_string(exit_code).c_str(), ran, child.dwProcessId);
    std::fclose(report);
    return 0;
}
