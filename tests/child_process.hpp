// A program run as a child with its standard output on a real descriptor:
// a pipe, a file, a pty, a closed descriptor, /dev/full or a pipe whose
// reader has gone. Used for the quote binary and for the tools that look at
// it (strace, valgrind, dpkg, lintian).
#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace child {

enum class output { pipe, file, pty, closed, full_device, pipe_without_reader };

struct result {
    int status = -1;  // as waitpid gives it
    std::string stdout_bytes;
    std::string stderr_bytes;
    // The clock around the run: clock_before_a_run() and clock_after_a_run().
    std::time_t started = 0, ended = 0;
};

// The clock in whole seconds of UTC, read just before a program starts and
// just after it ends, so that every reading of the time the program makes
// falls between the two. A program reads either the coarse clock (the C
// library's time(), CLOCK_REALTIME_COARSE), which the kernel moves on at its
// ticks, or the precise one (CLOCK_REALTIME, which Wine reads), whose second
// can turn up to a tick sooner. Before the run, the coarse clock is behind
// both; after it, the precise one is ahead of both.
std::time_t clock_before_a_run();
std::time_t clock_after_a_run();

// Starts a program with its standard output on `output` (closed when it is
// -1) and its standard error on `errors`, nothing else open; as a session
// leader whose controlling terminal `output` is, when asked. command[0] is a
// path, or a name looked up in this process's PATH. A command that cannot be
// started exits 127 with the reason on its stderr. The child gets SIGPIPE,
// SIGXFSZ, SIGHUP and SIGALRM at their defaults, whatever this process does
// with them. Returns its process id, or -1 when it cannot fork.
pid_t start(const std::vector<std::string>& command, const std::vector<std::string>& environment, int output,
    int errors, bool session_leader = false);

// Runs a program as start() does, with its standard output on a descriptor of
// the kind asked, until it ends, and what it wrote.
result run(const std::vector<std::string>& command, output to = output::pipe,
    const std::vector<std::string>& environment = {"PATH=/usr/bin"});

// Everything a descriptor gives until its end, and a whole file (empty when
// it cannot be opened).
std::string read_all(int fd);
std::string read_file(const std::string& path);

// This process's own environment, for tools that need more than PATH.
std::vector<std::string> inherited_environment();

bool exited_zero(const result& r);

// Whether the bytes are those of the quote run for a second from `first` to
// `last`, and whether they are for a second of the clock around the child's run.
bool is_the_output_of_a_second_in(const std::string& bytes, std::time_t first, std::time_t last);
bool matches_a_seed_of_its_time(const result& r);

// How many bytes each write of the quote run for this second hands over: to
// a character device each string at once, to a file or a pipe blocks of 512.
std::vector<std::size_t> write_sizes_of_the_run(std::time_t second, bool character_device);

// Whether a program's writes are those of the quote run for a second from
// `first` to `last`: writes of these sizes and, where they could be read as
// they were written, these bytes.
bool are_the_writes_of_a_second_in(const std::vector<std::size_t>& write_sizes,
    const std::optional<std::string>& bytes, bool character_device, std::time_t first, std::time_t last);

// The exit status and the standard error, for a failure message.
std::string describe(const result& r);

// The earliest second from `from` on whose run is longer than the 512-byte
// buffer, so that it is two writes, and so is the run of the second after it.
std::time_t next_second_with_two_writes(std::time_t from);

// Whether a process has a handler for the signal, as /proc tells.
bool catches(pid_t pid, int signal);

// Each case of a table twice: read from a moment (its read_from) and never
// read.
template <typename Case, typename Duration>
std::vector<Case> read_in_time_and_never(std::vector<Case> cases, Duration read_from)
{
    std::vector<Case> both;
    for (Case& c : cases) {
        both.push_back(c);
        both.back().read_from = read_from;
        both.push_back(std::move(c));
    }
    return both;
}

}  // namespace child
