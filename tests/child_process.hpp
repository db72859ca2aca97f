// A program run as a child with its standard output on a real descriptor:
// a pipe, a file, a pty, a closed descriptor, /dev/full or a pipe whose
// reader has gone. Used for the quote binary and for the tools that look at
// it (strace, valgrind, dpkg, lintian).
#pragma once

#include <ctime>
#include <string>
#include <vector>

namespace child {

enum class output { pipe, file, pty, closed, full_device, pipe_without_reader };

struct result {
    int status = -1;  // as waitpid gives it
    std::string stdout_bytes;
    std::string stderr_bytes;
    std::time_t started = 0, ended = 0;
};

// command[0] is a path, or a name looked up in this process's PATH. A
// command that cannot be started exits 127 with the reason on its stderr.
// The child gets SIGPIPE at its default, whatever this process does with it.
result run(const std::vector<std::string>& command, output to = output::pipe,
    const std::vector<std::string>& environment = {"PATH=/usr/bin"});

// Everything a descriptor gives until its end, and a whole file (empty when
// it cannot be opened).
std::string read_all(int fd);
std::string read_file(const std::string& path);

// This process's own environment, for tools that need more than PATH.
std::vector<std::string> inherited_environment();

bool exited_zero(const result& r);

// Whether the bytes are those of the quote run for a second of the clock
// window in which the child ran.
bool matches_a_seed_of_its_time(const result& r);

// The exit status and the standard error, for a failure message.
std::string describe(const result& r);

}  // namespace child
