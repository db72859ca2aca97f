// Starts a program with a standard output handle of the kind a BBS hands a
// door, plays the reader at the other end, and reports how the program ended:
//
//   start_on_handle OUTPUT READER REPORT PROGRAM [SECOND]
//
// OUTPUT  none               no standard output handle at all, as a BBS
//                            that launches its doors detached gives
//         inherited          this process's own standard output
//         pipe               an anonymous pipe with room for 4096 bytes, full
//         nowait-pipe        the same pipe, full, left in PIPE_NOWAIT mode
//         overlapped-pipe    a named pipe with room for 4096 bytes, full,
//                            the program's end opened for overlapped I/O
//         socket             a connected TCP socket on the loopback, full,
//                            made without overlapped I/O
//         overlapped-socket  the same made by socket(), with overlapped I/O
//                            as Winsock gives by default
// READER  never              nothing is read while the program runs
//         MS:BYTES           every MS milliseconds, at most BYTES are read
// Once the program has ended, the rest is read to the end. Every byte read
// after the launcher's own filler goes to standard output. The program gets
// this process's standard input and standard error.
// REPORT  a file, given four numbers: the program's exit code ("held" when
//         it was still running after 30 seconds and was ended), the
//         milliseconds it ran, its process id in hexadecimal, as Wine's
//         debug channel +pid shows it, and the milliseconds from the
//         reader's first read to the first of the program's bytes there to
//         be read (-1 when there was none while the program ran)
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
// How often a reader who has read all the filler looks for the program's
// first byte.
constexpr DWORD first_byte_poll_ms = 1;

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
    std::size_t program_bytes = 0;  // of the program's, read so far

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
// overlapped I/O, as a BBS that does its own I/O overlapped opens it.
void make_pipe(bool overlapped, HANDLE& read, HANDLE& write)
{
    if (!overlapped) {
        if (!CreatePipe(&read, &write, nullptr, pipe_bytes))
            fail("cannot make a pipe");
        return;
    }
    const std::string name = "\\\\.\\pipe\\start_on_handle-" + std::to_string(GetCurrentProcessId());
    read = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1,
                            pipe_bytes, pipe_bytes, 0, nullptr);
    if (read == INVALID_HANDLE_VALUE)
        fail("cannot make a named pipe");
    write = CreateFileA(name.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                        FILE_FLAG_OVERLAPPED, nullptr);
    if (write == INVALID_HANDLE_VALUE)
        fail("cannot open the named pipe for overlapped writes");
}

// A blocking pipe is filled through PIPE_NOWAIT, which takes nothing once it
// is full, and set back; a PIPE_NOWAIT pipe is left so.
program_output full_pipe(bool left_nowait, bool overlapped)
{
    HANDLE read = nullptr, write = nullptr;
    make_pipe(overlapped, read, write);
    if (!SetHandleInformation(write, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
        fail("cannot let the program inherit the pipe");
    DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
    if (!SetNamedPipeHandleState(write, &mode, nullptr, nullptr))
        fail("cannot make the pipe PIPE_NOWAIT");
    program_output output{write, read, INVALID_SOCKET, 0, 0};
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
    program_output output{handle, nullptr, reader, 0, 0};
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
    output.program_bytes += got - skipped;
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
        std::fprintf(stderr, "usage: start_on_handle none|inherited|pipe|nowait-pipe|overlapped-pipe|socket|"
                             "overlapped-socket never|MS:BYTES REPORT PROGRAM [SECOND]\n");
        return 2;
    }
    const std::string kind = argv[1], reading = argv[2];
    program_output output;
    if (kind == "pipe" || kind == "nowait-pipe" || kind == "overlapped-pipe")
        output = full_pipe(kind == "nowait-pipe", kind == "overlapped-pipe");
    else if (kind == "socket" || kind == "overlapped-socket")
        output = full_socket(kind == "overlapped-socket");
    else if (kind == "inherited")
        output.handle = GetStdHandle(STD_OUTPUT_HANDLE);
    else if (kind != "none")
        fail("no such kind of output");
    const bool made_here = output.has_a_reader();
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
    if (made_here)
        CloseHandle(output.handle);
    if (argc == 6)
        while (seconds_since_1970() < std::strtoull(argv[5], nullptr, 10))
            Sleep(1);
    const ULONGLONG started = GetTickCount64();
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
        const ULONGLONG until = reads_while_it_runs ? std::min(longest_run_ms, next_read_ms) : longest_run_ms;
        const DWORD wait = looks_for_the_first_byte ? first_byte_poll_ms
                                                    : static_cast<DWORD>(until > ran ? until - ran : 0);
        if (WaitForSingleObject(child.hProcess, wait) == WAIT_OBJECT_0)
            break;
    }
    const ULONGLONG ran = GetTickCount64() - started;
    // A program that wrote and ended within the last look wrote by its end.
    if (output.has_a_reader())
        note_the_first_byte();
    if (output.has_a_reader())
        while (read_some(output, MAXDWORD) > 0) {
        }

    DWORD exit_code = 0;
    GetExitCodeProcess(child.hProcess, &exit_code);
    FILE* report = std::fopen(argv[3], "wb");
    if (report == nullptr)
        fail("cannot write the report");
    std::fprintf(report, "%s %llu %04lx %lld\n", held ? "held" : std::to_string(exit_code).c_str(), ran, child.dwProcessId,
                 first_byte_ms < 0 ? -1 : first_byte_ms - first_read_ms);
    std::fclose(report);
    return 0;
}
