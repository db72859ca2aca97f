// A program run as a child with its standard output on a real descriptor:
// a pipe, a file, a pty, a closed descriptor, /dev/full or a pipe whose
// reader has gone. Used for the quote binary and for the tools that look at
// it (strace, valgrind, dpkg, lintian).
#pragma once

#include <chrono>
#include <cstddef>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace child {

enum class output { pipe, file, pty, closed, full_device, pipe_without_reader };
const char* name_of(output to);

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

// A file for strace -f to write its trace into, removed with the object.
class trace_file {
public:
    trace_file();
    ~trace_file();
    trace_file(const trace_file&) = delete;
    trace_file& operator=(const trace_file&) = delete;
    // The command under strace -f, its trace into this file.
    std::vector<std::string> traced(const std::vector<std::string>& command) const;
    std::string contents() const;

private:
    std::string path_;
};

// A run as run() makes it, under strace -f, and the trace of every system
// call of it and of the programs it starts.
struct traced_run {
    result run;
    std::string trace;
};
traced_run run_traced(const std::vector<std::string>& command, output to);

// The lines of a trace of strace -f, each without the process id before it.
std::vector<std::string> lines_of_a_trace(const std::string& trace);

// The size offered to each write(2) of handle 1 in a trace of strace.
std::vector<std::size_t> sizes_written_to_handle_1(const std::string& trace);

// Everything a descriptor gives until its end, and a whole file (empty when
// it cannot be opened).
std::string read_all(int fd);
std::string read_file(const std::string& path);

// This process's own environment, for tools that need more than PATH.
std::vector<std::string> inherited_environment();

bool exited_zero(const result& r);

// Whether this machine's kernel starts the program at all: a kernel of
// x86-64 runs 32-bit x86 programs only when it was built to (IA32
// emulation) and not started with ia32_emulation=0.
bool this_kernel_runs(const std::vector<std::string>& command);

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

// Words as the name of a test's parameter, which gtest takes of letters,
// digits and underscores only: each other character an underscore.
std::string test_name(std::string words);

// The earliest second from `from` on whose run is longer than the 512-byte
// buffer, so that it is two writes, and so is the run of the second after it.
std::time_t next_second_with_two_writes(std::time_t from);

// Sleeps until a second from the next on whose run is two writes, and so
// is the run of the second after it, which a program started late reads.
// The coarse clock, which the program reads, shows it last.
void wait_for_a_second_of_two_writes();

// Whether the bytes are the start of the run for a second from `first` to
// `last`.
bool is_a_start_of_the_run_of_a_second_in(const std::string& bytes, std::time_t first, std::time_t last);

// Whether a process has a handler for the signal, as /proc tells.
bool catches(pid_t pid, int signal);

// Whether a process is waiting on its standard output: in a write(2) of
// handle 1 or in a poll, as /proc tells by this machine's call numbers.
bool waits_on_its_output(pid_t pid);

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

// The program under a parent's state, as the tests' launcher parent_leaves
// sets it (its options), and a number as the launcher reads it.
std::vector<std::string> left_by_parent(std::vector<std::string> state, const std::vector<std::string>& command);
std::string number(long n);

// What a run into a descriptor gives its reader: the run of its second, or
// nothing (a failed output). The failures of a run against it, for a test to
// expect empty: its exit status (0), its standard error (nothing), its bytes.
enum class gives { the_run_of_its_second, nothing };
std::string what_breaks(const result& r, gives expected);

// Writes to a descriptor until it takes no more, as a busy connection is, in
// pieces of `piece` bytes and then of one; the descriptor is made
// non-blocking for that, and left so when asked. A pty's kernel moves bytes
// on to the line discipline a moment later, which makes room again: full is
// when a round a while after the last takes nothing. The bytes it took, each
// an 'f'.
std::string fill(int fd, bool leave_non_blocking = false, std::size_t piece = 4096);

// Reads until the writers have gone (end of file, or EIO from a pty master),
// at most for so long, so that a writer that never ends cannot hold a test.
std::string drain_for(int fd, std::chrono::steady_clock::duration longest);

// A program started with its standard output on a descriptor of the test's
// own; as a session leader whose controlling terminal that descriptor is,
// when asked (as a caller's line is for a BBS's door). Killed at the end of
// its scope if it is still running.
class started_program {
public:
    started_program(const std::vector<std::string>& command, int output, bool session_leader = false,
        const std::vector<std::string>& environment = {"PATH=/usr/bin:/bin"});
    ~started_program();
    started_program(const started_program&) = delete;
    started_program& operator=(const started_program&) = delete;

    pid_t pid() const { return pid_; }

    // Waits until it ends, for at most so long since it started; a program
    // still running then is killed, and the run counts as not ended.
    bool wait(std::chrono::steady_clock::duration longest);

    // Its exit status, standard error and the clock around it, once ended;
    // the same with what it wrote, for matching against the run of its second.
    const result& run() const { return result_; }
    result with_output(const std::string& bytes) const;

    std::chrono::steady_clock::time_point began() const { return began_; }
    std::chrono::steady_clock::duration took() const { return took_; }
    std::chrono::steady_clock::duration cpu_time() const { return cpu_; }
    // How long its main thread was runnable: on a processor, or waiting for
    // one, as the kernel's schedstat tells (empty where it does not). A
    // program that spins is runnable all the time it runs, however busy the
    // machine; one that waits, only for its start, its end and its wake-ups.
    std::optional<std::chrono::steady_clock::duration> runnable_time() const { return runnable_; }

private:
    pid_t pid_ = -1;
    int errors_ = -1;
    bool ended_ = false;
    result result_;
    std::chrono::steady_clock::time_point began_;
    std::chrono::steady_clock::duration took_{}, cpu_{};
    std::optional<std::chrono::steady_clock::duration> runnable_;
};

// A pty opened raw, the bytes as written; with XON/XOFF flow control on
// when asked, as a terminal program's Ctrl-S and Ctrl-Q work. The master end
// first.
std::pair<int, int> open_pty(bool flow_control);

// The connections that a BBS may hand a door full: whose buffer it has
// filled before the door starts. A pty whose caller has typed a key that
// nobody reads is readable: a wait that asked for input instead of room
// would never sleep there. A caller who paused with XOFF stops the line, so
// that it takes nothing at all until XON. A pipe with room for exactly one
// 512-byte block takes the run's first write and holds its second. A
// caller's line with about 100 bytes of room takes part of a write, and the
// rest of it waits.
enum class full_connection { pipe, non_blocking_pipe, non_blocking_pty, non_blocking_pty_with_a_key_typed,
    socket_with_send_timeout, one_block_pipe, paused_pty, controlling_pty, pty_with_little_room };
const char* name_of(full_connection c);

// Such a connection, filled, with its two ends: the program's and the
// reader's.
class full_line {
public:
    explicit full_line(full_connection kind);
    ~full_line();
    full_line(const full_line&) = delete;
    full_line& operator=(const full_line&) = delete;

    // Whether it is open and filled (a paused pty may stop before it takes
    // any byte).
    bool ready() const { return ready_; }
    int program_end() const { return program_end_; }
    int reader_end() const { return reader_end_; }
    const std::string& filler() const { return filler_; }
    // The bytes that a reader can still get of those taken so far, where the
    // line tells them (a pipe, a socket, a paused pty).
    std::optional<std::size_t> queued() const;
    // Closes the test's copy of the program's end, once the program has its
    // own: without it the reader sees the end of the output.
    void hand_over();
    // The reader begins to read: a paused caller presses XON.
    void resume();
    // The reader's end closed: on a pty the kernel's hangup.
    void close_reader();

private:
    full_connection kind_;
    int program_end_ = -1, reader_end_ = -1;
    std::string filler_;
    bool ready_ = false;
};

// What another process does to the program, each moment counted from its
// set-up (after which a signal can no longer kill it).
struct signals_from_elsewhere {
    bool alarm_storm = false;  // SIGALRM at 100 Hz, the rest of the run long
    std::optional<std::chrono::milliseconds> stop_at = {}, continue_at = {};
    std::optional<std::chrono::milliseconds> hangup_at = {};  // SIGHUP by kill(2)
    std::optional<std::chrono::milliseconds> line_closed_at = {};  // the reader's end closed
};

// How a stalled run ends: by the stall limit; at once by the hangup; or,
// where no tick can be had and the write blocks as a plain program's does,
// only once the reader reads (its read_from, past the limit).
enum class ends { by_the_stall_limit, by_the_hangup, once_read };

// A run of a short-stall build on a full connection, under a parent's state,
// read from a moment after its start (and after any hangup) or never.
struct stall_case {
    std::string name;
    std::vector<std::string> parent_state;  // the options of parent_leaves
    full_connection connection = full_connection::pipe;
    std::optional<std::chrono::milliseconds> read_from = {};  // never read when empty
    signals_from_elsewhere signals = {};
    ends how = ends::by_the_stall_limit;
    std::vector<std::string> environment = {"PATH=/usr/bin:/bin"};
};

struct stall_outcome {
    bool ended = false;
    result run;
    std::chrono::steady_clock::duration took{};  // from its start to its end
    std::chrono::steady_clock::duration cpu{};
    std::optional<std::chrono::steady_clock::duration> runnable;
    std::chrono::steady_clock::duration continued{}, hung_up{};  // when, since its start
    std::string filler, received;  // the line's own bytes, and all the reader got
    std::optional<std::size_t> queued_at_the_hangup, queued_at_the_read;
};

// Whether the program has made its set-up: by default, once it waits on its
// output.
using set_up_test = std::function<bool(pid_t)>;

// Runs each case of a short-stall program (the command after the launcher)
// at once, each in a thread of its own, so that the waits overlap. Where a
// case is on the one-block pipe, all start in a second whose run is two
// writes.
struct stall_run {
    const stall_case* c;
    std::string runner;  // the build or the CPU, for a failure message
    std::vector<std::string> program;
    set_up_test has_made_its_set_up = waits_on_its_output;
};
std::vector<stall_outcome> run_at_once(const std::vector<stall_run>& runs);

// Judges a case by the promise, as gtest failures: exit 0 and nothing on
// standard error; no spinning; the reader gets its line's own bytes and then
// the start of the run (from a line with room for one block, that block);
// every byte when read in time; when never read, an end no sooner than the
// stall limit and no later than two ticks and the slack after it (or after a
// continue that came past it); where the hangup ends it, an end no later
// than the slack after the hangup, and no byte taken after it; where only
// the reader can end it, still running when the reader begins, the bytes
// that the system took at once already there (a block, on the one-block
// pipe), and every byte. Each time by the monotonic clock, which the
// program reads.
void expect_the_promise_kept(const stall_case& c, const stall_outcome& o, std::chrono::seconds stall_limit);

// Runs each at once, then judges each by the promise, a failure named by its
// runner and its case.
void expect_each_keeps_the_promise(const std::vector<stall_run>& runs, std::chrono::seconds stall_limit);

// The program's tick, which wakes a blocked write to look at its deadline.
inline constexpr std::chrono::milliseconds tick{100};

// How long past its moment a run may end, for a loaded machine to run it.
inline constexpr std::chrono::milliseconds slack{800};

// The share of a stalled run's time that it may be runnable: a wait that
// spins keeps it runnable all along, on a processor or queued for one; a
// loaded machine that queues a waiting run's start and wake-ups leaves it far
// below this.
inline constexpr double most_of_a_stall_runnable = 0.5;

}  // namespace child
