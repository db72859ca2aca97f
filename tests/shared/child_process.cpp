/*
 * Starts programs with their standard output on a chosen kind of descriptor, collects bytes, exit
 * status and times, and checks the bytes against what the seeds of the seconds in between give.
 * run() does a whole run in one blocking call, while started_program leaves the program running so
 * that a test can signal it or hold back its output; both fork through start(). For stalled
 * output, full_line builds and fills a connection, run_stall_case() plays one case on it with
 * threads of its own, and expect_the_promise_kept() judges the outcome. The start time must be
 * taken before the fork and the end time after the reaping, so that the two enclose the second the
 * program may have used.
 */
#include "child_process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <thread>
#include <tuple>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "generator.hpp"
#include "recording_platform.hpp"

extern char** environ;

namespace child {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// The blocks in which a run goes into a pipe or a file.
constexpr std::size_t block_bytes = 512;

// The switch has no default, so a compiler that warns of unhandled enumerators can point to a new
// one. The empty string is left for a value outside the enumeration.
const char* name_of(output to)
{
    switch (to) {
    case output::pipe: return "a pipe";
    case output::file: return "a file";
    case output::pty: return "a pty";
    case output::closed: return "a closed descriptor";
    case output::full_device: return "/dev/full";
    case output::pipe_without_reader: return "a pipe without a reader";
    }
    return "";
}

// Reads to end of file or to an error other than EINTR, and returns what came until then. On a
// non-blocking descriptor EAGAIN ends it too, which started_program::wait() relies on to take what
// is there without stalling.
std::string read_all(int fd)
{
    std::string bytes;
    char block[4096];
    // An interrupted read keeps the loop going with n below zero, so the body must check n before
    // it appends.
    for (ssize_t n; (n = ::read(fd, block, sizeof block)) > 0 || (n < 0 && errno == EINTR);)
        if (n > 0)
            bytes.append(block, static_cast<std::size_t>(n));
    return bytes;
}

// A file that cannot be opened gives an empty string, the same as an empty file, so callers that
// read /proc treat a vanished process as one with no figures. Reading to the end rather than
// asking for the size matters there, since files in /proc report a size of zero.
std::string read_file(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::string bytes = fd < 0 ? std::string() : read_all(fd);
    if (fd >= 0)
        ::close(fd);
    return bytes;
}

namespace {

// Reads both streams to their ends at once, so that a child that fills one
// pipe while the other is being read cannot stall. A pty reads EIO, not
// end of file, once the child has gone: that ends it too.
void read_until_closed(int out, std::string& out_bytes, int err, std::string& err_bytes)
{
    // poll() skips entries with a negative descriptor. That is how a finished stream is marked
    // below, and how a caller passes a stream that is not to be read.
    pollfd streams[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    std::string* into[2] = {&out_bytes, &err_bytes};
    while (streams[0].fd >= 0 || streams[1].fd >= 0) {
        if (::poll(streams, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, not just POLLIN: a hangup without data must reach read()
            // to be seen as the end, or poll() would return at once again and again.
            if (streams[i].fd < 0 || streams[i].revents == 0)
                continue;
            char block[4096];
            const ssize_t n = ::read(streams[i].fd, block, sizeof block);
            if (n > 0)
                into[i]->append(block, static_cast<std::size_t>(n));
            else if (n == 0 || errno != EINTR)
                streams[i].fd = -1;
        }
    }
}

// Builds the null-terminated array that exec wants. The pointers go into the strings themselves,
// so the vector must outlive the result and stay unchanged while it is used.
std::vector<char*> pointers_to(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    for (auto& s : strings)
        pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

// Returns the child's pid, or -1 if the fork failed; the child itself does not return from here.
// An output below zero means that the program starts with standard output closed. Exit status 126
// stands for a terminal that could not be made the controlling one, 127 for a program that could
// not be executed.
pid_t start(const std::vector<std::string>& command, const std::vector<std::string>& environment, int output,
    int errors, bool session_leader)
{
    // Copied and laid out before the fork: run_at_once() forks from several threads, and the child
    // of such a process should not need the allocator on its way to exec, as another thread may
    // have held its lock.
    std::vector<std::string> args = command, env = environment;
    const std::vector<char*> argv = pointers_to(args), envp = pointers_to(env);
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    // The test runner may ignore these; a program must meet them at their
    // defaults and survive them on its own.
    for (const int signal : {SIGPIPE, SIGXFSZ, SIGHUP, SIGALRM})
        std::signal(signal, SIG_DFL);
    // TIOCSCTTY works for a session leader without a terminal, so setsid() has to come first. A
    // freshly forked child leads no process group, which setsid() requires.
    if (session_leader && (::setsid() < 0 || ::ioctl(output, TIOCSCTTY, 0) != 0))
        ::_exit(126);
    // dup2() with -1 would fail and leave the runner's own standard output in place, so this case
    // needs a close. After the copies are made, closefrom() drops the remaining descriptors, among
    // them the reading ends of the pipes, which the child would otherwise keep open itself.
    if (output < 0)
        ::close(STDOUT_FILENO);
    else
        ::dup2(output, STDOUT_FILENO);
    ::dup2(errors, STDERR_FILENO);
    ::closefrom(3);
    ::execvpe(argv[0], argv.data(), envp.data());
    // Reached when exec has failed, as it does not return otherwise. The reason goes into the
    // error pipe, so it turns up in the stderr_bytes of the result.
    const std::string why = "cannot start " + command[0] + ": " + std::strerror(errno) + "\n";
    const ssize_t written [[maybe_unused]] = ::write(STDERR_FILENO, why.data(), why.size());
    ::_exit(127);
}

// Blocks until the program has ended. If the descriptors cannot be made, it returns before any
// start, with the reason in stderr_bytes; a failed fork is reported there as well.
result run(const std::vector<std::string>& command, output to, const std::vector<std::string>& environment)
{
    result r;
    // -1 marks an end that was not made. The cleanup after a failed set-up and the closes at the
    // end go by it.
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    char file_name[] = "/tmp/quote-output-XXXXXX";
    bool ready = ::pipe(err) == 0;
    switch (to) {
    case output::pipe:
    case output::pipe_without_reader:
        ready = ready && ::pipe(out) == 0;
        break;
    case output::file:
        // mkstemp() opens the file for reading and writing. It is unlinked at once, so the
        // descriptor alone keeps it alive and no name is left in /tmp, however the run ends.
        out[1] = ::mkstemp(file_name);
        ready = ready && out[1] >= 0 && ::unlink(file_name) == 0;
        break;
    case output::pty: {
        ready = ready && ::openpty(&out[0], &out[1], nullptr, nullptr, nullptr) == 0;
        termios raw;
        // The bytes as the program wrote them, no ONLCR of the line discipline.
        ready = ready && ::tcgetattr(out[1], &raw) == 0;
        ::cfmakeraw(&raw);
        ready = ready && ::tcsetattr(out[1], TCSANOW, &raw) == 0;
        break;
    }
    // out[1] stays -1, which start() takes as the order to close standard output.
    case output::closed:
        break;
    // Writes to this device fail with ENOSPC, as on a full disk.
    case output::full_device:
        out[1] = ::open("/dev/full", O_WRONLY);
        ready = ready && out[1] >= 0;
        break;
    }
    if (!ready) {
        r.stderr_bytes = std::string("cannot set up the descriptors: ") + std::strerror(errno);
        for (const int fd : {out[0], out[1], err[0], err[1]})
            if (fd >= 0)
                ::close(fd);
        return r;
    }
    // Closed before the fork, so that the program's very first write already finds no reader.
    if (to == output::pipe_without_reader)
        ::close(out[0]);

    r.started = clock_before_a_run();
    const pid_t pid = start(command, environment, out[1], err[1]);
    if (pid < 0)
        r.stderr_bytes = std::string("cannot fork: ") + std::strerror(errno);
    ::close(err[1]);
    // The parent's copies of the writing ends must go before the reading starts, or the streams
    // would not end when the child does. The file is kept, as it is read back after the run.
    if (out[1] >= 0 && to != output::file)
        ::close(out[1]);
    // For the other kinds there is nothing to read while the program runs, and -1 makes
    // read_until_closed() wait for standard error alone.
    const bool stdout_is_read = to == output::pipe || to == output::pty;
    if (pid > 0) {
        // Reading comes before waitpid(): a program with more output than a pipe holds would block
        // in write() while the parent waited for its end.
        read_until_closed(stdout_is_read ? out[0] : -1, r.stdout_bytes, err[0], r.stderr_bytes);
        ::waitpid(pid, &r.status, 0);
    }
    r.ended = clock_after_a_run();
    // The program wrote through a duplicate of this descriptor, and duplicates share one file
    // offset. That offset now stands behind the last byte written, so it has to go back to zero
    // first.
    if (to == output::file) {
        ::lseek(out[1], 0, SEEK_SET);
        r.stdout_bytes = read_all(out[1]);
        ::close(out[1]);
    }
    // The reading end of a pipe without a reader was closed before the start. A second close could
    // hit a descriptor that another thread has been given the same number for.
    if (out[0] >= 0 && to != output::pipe_without_reader)
        ::close(out[0]);
    ::close(err[0]);
    return r;
}

// mkstemp() replaces the X's in path_ in place, so path_ then holds the real name. The file is
// closed but left there for strace to write into by name.
trace_file::trace_file() : path_("/tmp/quote-trace-XXXXXX")
{
    const int file = ::mkstemp(path_.data());
    EXPECT_GE(file, 0) << "no file for a trace";
    if (file >= 0)
        ::close(file);
}

trace_file::~trace_file() { std::remove(path_.c_str()); }

// Puts strace in front of the command. -f follows child processes too, and -o keeps the trace out
// of the program's standard error, which run() collects.
std::vector<std::string> trace_file::traced(const std::vector<std::string>& command) const
{
    std::vector<std::string> traced_command = {"strace", "-f", "-o", path_};
    traced_command.insert(traced_command.end(), command.begin(), command.end());
    return traced_command;
}

std::string trace_file::contents() const { return read_file(path_); }

traced_run run_traced(const std::vector<std::string>& command, output to)
{
    const trace_file trace;
    traced_run traced;
    // execvpe() looks for strace along the runner's own PATH; the PATH given here is what strace
    // and the traced program see.
    traced.run = run(trace.traced(command), to, {"PATH=/usr/bin:/bin"});
    // Has to be read before the return, as the destructor of trace removes the file.
    traced.trace = trace.contents();
    return traced;
}

// Cuts the process id and spaces that may stand before a call: "1234  write(1, ..." becomes
// "write(1, ...". A line of nothing but digits and spaces stays as an empty string, so the number
// of lines is kept.
std::vector<std::string> lines_of_a_trace(const std::string& trace)
{
    std::vector<std::string> lines;
    std::istringstream in(trace);
    for (std::string line; std::getline(in, line);) {
        const std::size_t call = line.find_first_not_of("0123456789 ");
        lines.push_back(call == std::string::npos ? "" : line.substr(call));
    }
    return lines;
}

// write(1, "\r\n", 2)   = 2: the count comes last, before the result.
std::vector<std::size_t> sizes_written_to_handle_1(const std::string& trace)
{
    std::vector<std::size_t> sizes;
    for (const std::string& line : lines_of_a_trace(trace)) {
        // Searched from the end, since the bytes shown in the call may contain " = " themselves. A
        // line without a result is skipped.
        const std::size_t result = line.rfind(" = ");
        if (!line.starts_with("write(1, ") || result == std::string::npos)
            continue;
        // Going back from the result finds the bracket that closes the call, not one in an error
        // text behind it. With `write(1, "ab", 2) = -1 EPIPE (Broken pipe)` the text between the
        // last ", " and that bracket is "2": the size asked for, so failed and short writes count
        // with their full request.
        const std::size_t end = line.rfind(')', result);
        const std::size_t count = line.rfind(", ", end) + 2;
        sizes.push_back(std::stoul(line.substr(count, end - count)));
    }
    return sizes;
}

// Copies the runner's environment, whose array ends with a null pointer, into the form that run()
// and start() take.
std::vector<std::string> inherited_environment()
{
    std::vector<std::string> variables;
    for (char** variable = environ; *variable != nullptr; ++variable)
        variables.emplace_back(*variable);
    return variables;
}

// WIFEXITED has to be asked first: a program killed by signal 9 has the status 9, whose exit code
// bits, (9 >> 8) & 255, are zero as well.
bool exited_zero(const result& r) { return WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0; }

// Goes by the 127 with which start() ends a child whose exec failed. A command that exits with 127
// on its own is therefore taken as one that does not run.
bool this_kernel_runs(const std::vector<std::string>& command)
{
    const result tried = run(command);
    return !(WIFEXITED(tried.status) && WEXITSTATUS(tried.status) == 127);
}

namespace {

std::time_t seconds_of(clockid_t clock)
{
    timespec now{};
    ::clock_gettime(clock, &now);
    return now.tv_sec;
}

}  // namespace

// The coarse clock stands at the last timer tick, so it can lag behind the exact one but not lead
// it. Just after a second begins it may still show 99 where the exact clock shows 100, and a
// program that reads the coarse time would use 99. The lower bound is therefore taken from the
// coarse clock and the upper from the exact one.
std::time_t clock_before_a_run() { return seconds_of(CLOCK_REALTIME_COARSE); }
std::time_t clock_after_a_run() { return seconds_of(CLOCK_REALTIME); }

// Both bounds are included: a run that began in second 99 and ended in 100 is compared with the
// output of two seeds. If first is after last, nothing is tried and the answer is false.
bool is_the_output_of_a_second_in(const std::string& bytes, std::time_t first, std::time_t last)
{
    for (std::time_t t = first; t <= last; ++t)
        if (bytes == recording::output_for_seed(quote::randomize(t)))
            return true;
    return false;
}

bool matches_a_seed_of_its_time(const result& r)
{
    return is_the_output_of_a_second_in(r.stdout_bytes, r.started, r.ended);
}

// The sizes of the pieces in which the recording hands over the output for the seed of that
// second. Whether the output is a character device is passed on, as the split depends on it.
std::vector<std::size_t> write_sizes_of_the_run(std::time_t second, bool character_device)
{
    std::vector<std::size_t> sizes;
    for (const std::string& hand_over : recording::hand_overs_for_seed(quote::randomize(second), character_device))
        sizes.push_back(hand_over.size());
    return sizes;
}

// Sizes and bytes must fit the same second; sizes of one and bytes of another do not count.
// Without bytes the sizes alone decide.
bool are_the_writes_of_a_second_in(const std::vector<std::size_t>& write_sizes,
    const std::optional<std::string>& bytes, bool character_device, std::time_t first, std::time_t last)
{
    for (std::time_t t = first; t <= last; ++t)
        if (write_sizes == write_sizes_of_the_run(t, character_device) &&
            (!bytes || *bytes == recording::output_for_seed(quote::randomize(t))))
            return true;
    return false;
}

// Gives text such as "exit status 1", followed by the standard error if there was some. "not run"
// covers a status that is neither an exit nor a death by signal.
std::string describe(const result& r)
{
    const std::string how = WIFEXITED(r.status)     ? "exit status " + std::to_string(WEXITSTATUS(r.status))
                            : WIFSIGNALED(r.status) ? "killed by signal " + std::to_string(WTERMSIG(r.status))
                                                    : "not run";
    return how + (r.stderr_bytes.empty() ? "" : ", standard error:\n" + r.stderr_bytes);
}

// GoogleTest accepts just letters, digits and underscores in the names of parameterised tests.
// Different words can become the same name, as "a b" and "a-b" both give "a_b", so callers must
// keep them distinct.
std::string test_name(std::string words)
{
    for (char& c : words)
        c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return words;
}

// Looks for a second whose output is longer than one 512-byte block, and asks the same of the
// second after it, so that a program which starts a little late still needs two writes. The search
// has no upper bound.
std::time_t next_second_with_two_writes(std::time_t from)
{
    const auto two_writes = [](std::time_t second) {
        return recording::output_for_seed(quote::randomize(second)).size() > 512;
    };
    for (std::time_t second = from;; ++second)
        if (two_writes(second) && two_writes(second + 1))
            return second;
}

// Reads the mask of caught signals, 16 hexadecimal digits, in which signal n is bit n - 1:
// SIGALRM, 14, is bit 13, or 0x2000. The label with its tab is 8 characters long, hence the
// offset. A process that is gone has no such line and gives false.
bool catches(pid_t pid, int signal)
{
    const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    const std::size_t line = status.find("SigCgt:\t");
    return line != std::string::npos
        && ((std::stoull(status.substr(line + 8, 16), nullptr, 16) >> (signal - 1)) & 1) != 0;
}

// For a blocked process the kernel shows the number of the system call and then its arguments in
// hexadecimal, so a write to handle 1 on x86-64 begins "1 0x1 ". A poll counts whatever
// descriptors it is for. A process that is running shows no number and gives false.
bool waits_on_its_output(pid_t pid)
{
    const std::string call = read_file("/proc/" + std::to_string(pid) + "/syscall");
    return call.starts_with(std::to_string(SYS_write) + " 0x1 ") || call.starts_with(std::to_string(SYS_poll) + " ")
        || call.starts_with(std::to_string(SYS_ppoll) + " ");
}

// Wraps a command so that PARENT_LEAVES comes first: the state {"x"} and the command {"prog", "y"}
// give PARENT_LEAVES, "x", "--", "prog", "y". The "--" divides the state from the command.
std::vector<std::string> left_by_parent(std::vector<std::string> state, const std::vector<std::string>& command)
{
    state.insert(state.begin(), PARENT_LEAVES);
    state.push_back("--");
    state.insert(state.end(), command.begin(), command.end());
    return state;
}

std::string number(long n) { return std::to_string(n); }

// An empty string means that nothing broke. The complaint about standard error is left out after a
// bad end, as describe() already quotes it; the check of the bytes is made either way, so one
// result can collect two complaints.
std::string what_breaks(const result& r, gives expected)
{
    std::string broken;
    if (!exited_zero(r))
        broken += "it ended with " + describe(r) + "\n";
    else if (!r.stderr_bytes.empty())
        broken += "it wrote to standard error: " + r.stderr_bytes + "\n";
    if (expected == gives::the_run_of_its_second && !matches_a_seed_of_its_time(r))
        broken += "its bytes are not the run of a second of its time: " + testing::PrintToString(r.stdout_bytes) + "\n";
    if (expected == gives::nothing && !r.stdout_bytes.empty())
        broken += "its reader got bytes: " + testing::PrintToString(r.stdout_bytes) + "\n";
    return broken;
}

// Writes 'f' until the descriptor takes no more and returns the bytes taken, so that a reader can
// tell them from the program's own. The mode O_NONBLOCK belongs to the open file, not to the
// descriptor, so with leave_non_blocking the started program finds it set too.
std::string fill(int fd, bool leave_non_blocking, std::size_t piece)
{
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    std::string filler;
    // A pty may make room a moment after it has refused a write, so the rounds go on, 50 ms apart,
    // until a whole round adds nothing. SIZE_MAX lets the first round begin with an empty filler.
    for (std::size_t before = SIZE_MAX; filler.size() != before; std::this_thread::sleep_for(50ms)) {
        before = filler.size();
        // Large pieces first, then single bytes for the gap too small for a piece: a piece of 4096
        // gives the sizes 4096, 1 and then 0, which ends the loop. A piece of 1 goes from 1
        // straight to 0.
        for (std::size_t size = piece; size > 0; size = size == piece && piece > 1 ? 1 : 0) {
            const std::string block(size, 'f');
            for (ssize_t taken; (taken = ::write(fd, block.data(), block.size())) > 0;)
                filler.append(static_cast<std::size_t>(taken), 'f');
        }
    }
    if (!leave_non_blocking)
        ::fcntl(fd, F_SETFL, flags);
    return filler;
}

// Reads until the time is up, the writer has gone or an error comes, and returns the bytes got so
// far without telling which it was. On a pty the end shows as EIO, which leaves the loop like end
// of file.
std::string drain_for(int fd, steady::duration longest)
{
    const auto until = steady::now() + longest;
    std::string bytes;
    for (pollfd reader{fd, POLLIN, 0}; steady::now() < until;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - steady::now());
        // The remaining time is cut down to whole milliseconds, so one is added: with 0.4 ms left
        // the wait would otherwise be zero and the loop would spin.
        if (::poll(&reader, 1, static_cast<int>(left.count()) + 1) <= 0)
            continue;
        char block[4096];
        const ssize_t n = ::read(fd, block, sizeof block);
        if (n > 0)
            bytes.append(block, static_cast<std::size_t>(n));
        else if (n == 0 || (errno != EINTR && errno != EAGAIN))
            break;
    }
    return bytes;
}

// The output descriptor stays the caller's, who has to close it if a reader is to see the
// program's end. If the error pipe cannot be made nothing is started, and after a failed fork pid_
// is -1, so callers check pid() first.
started_program::started_program(const std::vector<std::string>& command, int output, bool session_leader,
    const std::vector<std::string>& environment)
{
    int errors[2];
    if (::pipe2(errors, O_CLOEXEC) != 0)
        return;
    result_.started = clock_before_a_run();
    began_ = steady::now();
    pid_ = start(command, environment, output, errors[1], session_leader);
    ::close(errors[1]);
    // Read as it waits, so that a long trace on it cannot hold the program.
    ::fcntl(errors[0], F_SETFL, O_NONBLOCK);
    errors_ = errors[0];
}

// Ends a program that wait() has not seen ending. SIGKILL works on a stopped process too, and the
// waitpid() leaves no zombie behind.
started_program::~started_program()
{
    if (pid_ > 0 && !ended_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (errors_ >= 0)
        ::close(errors_);
}

namespace {

// The first two figures of /proc/PID/schedstat: nanoseconds on a processor
// and waiting on a run queue. An ended process not yet reaped still has them.
std::optional<steady::duration> runnable_time_of(pid_t pid)
{
    const std::string figures = read_file("/proc/" + std::to_string(pid) + "/schedstat");
    unsigned long long on_a_processor = 0, queued = 0;
    // A kernel that keeps no such figures has no such file; the text is then empty and the caller
    // must fall back on the processor time.
    if (std::sscanf(figures.c_str(), "%llu %llu", &on_a_processor, &queued) != 2)
        return std::nullopt;
    return std::chrono::nanoseconds(on_a_processor + queued);
}

}  // namespace

// Looks every 10 ms for the end and returns whether it has come. The limit counts from the start
// of the program, not from this call. After false from the limit the program still runs and wait()
// may be called again; after an end, it returns true at once.
bool started_program::wait(steady::duration longest)
{
    while (pid_ > 0 && !ended_) {
        int status = 0;
        rusage usage{};
        result_.stderr_bytes += read_all(errors_);
        // Zeroed because waitid() with WNOHANG also succeeds when nothing has ended, and si_pid
        // then tells the two apart.
        siginfo_t ended{};
        // WNOWAIT leaves the ended process unreaped, so its entry in /proc is still there to read.
        if (::waitid(P_PID, static_cast<id_t>(pid_), &ended, WEXITED | WNOHANG | WNOWAIT) != 0)
            return false;
        if (ended.si_pid == pid_) {
            // Must come before wait4(), which reaps the process and takes its /proc entry away.
            runnable_ = runnable_time_of(pid_);
            ::wait4(pid_, &status, 0, &usage);
            ended_ = true;
            result_.status = status;
            result_.ended = clock_after_a_run();
            took_ = steady::now() - began_;
            // User and system time together. The two microsecond parts may add up to more than a
            // second, as 700000 and 600000 do, and the duration carries that over.
            cpu_ = std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
                   + std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
            // Takes what the program wrote to standard error between the last look and its end.
            result_.stderr_bytes += read_all(errors_);
            return true;
        }
        // Asked after the check for an end, so a program that has just ended is reported as ended
        // even when the limit has passed.
        if (steady::now() - began_ > longest)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return ended_;
}

// The class does not read standard output itself, so a caller that has read it adds the bytes
// here, to get a result that what_breaks() and the like can judge.
result started_program::with_output(const std::string& bytes) const
{
    result written = result_;
    written.stdout_bytes = bytes;
    return written;
}

// Returns the master first and the slave second, or -1 for both if no pty could be had.
std::pair<int, int> open_pty(bool flow_control)
{
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        return {-1, -1};
    termios mode;
    ::tcgetattr(slave, &mode);
    ::cfmakeraw(&mode);
    // Set after cfmakeraw(), which clears IXON. With it, an XOFF written to the master pauses the
    // slave's output.
    if (flow_control)
        mode.c_iflag |= IXON;
    ::tcsetattr(slave, TCSANOW, &mode);
    return {master, slave};
}

const char* name_of(full_connection c)
{
    switch (c) {
    case full_connection::pipe: return "a full pipe";
    case full_connection::non_blocking_pipe: return "a full pipe with O_NONBLOCK";
    case full_connection::non_blocking_pty: return "a full pty with O_NONBLOCK";
    case full_connection::non_blocking_pty_with_a_key_typed: return "a full pty with O_NONBLOCK and a key typed";
    case full_connection::socket_with_send_timeout: return "a full socket with SO_SNDTIMEO of 0.5 s";
    case full_connection::one_block_pipe: return "a pipe with room for one 512-byte block";
    case full_connection::paused_pty: return "a pty paused with XOFF";
    case full_connection::controlling_pty: return "a full pty that is its controlling terminal";
    case full_connection::pty_with_little_room: return "a pty with 100 bytes of room";
    }
    return "";
}

namespace {

// A pipe of one page, filled but for one block, so that the block is merged
// into the page; a smaller write would be merged the same way, and the
// kernel takes nothing more until the page is read.
std::string fill_but_one_block(int pipe)
{
    // The kernel answers with the size it granted, which is at least one of its pages, so a
    // machine with larger pages fails the comparison with 4096 below. With 4096 the filler is 4096
    // - 512 = 3584 bytes.
    const int page = ::fcntl(pipe, F_SETPIPE_SZ, 4096);
    int held = -1;
    const std::string filler(static_cast<std::size_t>(page) - block_bytes, 'f');
    // The empty string tells the constructor of full_line that the line is not ready. Size and
    // count are asked back because the cases rest on room for exactly one block.
    if (page != 4096 || ::write(pipe, filler.data(), filler.size()) != static_cast<ssize_t>(filler.size())
        || ::ioctl(pipe, FIONREAD, &held) != 0 || held != page - static_cast<int>(block_bytes)
        || ::fcntl(pipe, F_GETPIPE_SZ) != page)
        return "";
    return filler;
}

// How much a raw pty filled to the brim takes once its reader has read one
// byte: the line discipline lets the writer go on only in steps, which this
// one, of a pty of its own, measures.
std::size_t room_after_one_byte_read()
{
    const auto [master, slave] = open_pty(false);
    if (master < 0)
        return 0;
    fill(slave, true);
    char byte;
    const bool read_one = ::read(master, &byte, 1) == 1;
    // The line discipline makes the room a moment later.
    std::this_thread::sleep_for(50ms);
    // What a second filling adds is the room that one byte read has made. Zero stands for a
    // failure, and fill_but() then gives up.
    const std::size_t room = read_one ? fill(slave).size() : 0;
    ::close(master);
    ::close(slave);
    return room;
}

// A pty filled, one byte read, and then filled but for `room` bytes.
std::string fill_but(int slave, int master, std::size_t room)
{
    const std::size_t step = room_after_one_byte_read();
    std::string filler = fill(slave, true);
    char byte;
    // The measured step must be larger than the room asked for, or the unsigned step - room below
    // would wrap around. With a step of 300 and a room of 100, 200 bytes are added after the read.
    if (step <= room || filler.empty() || ::read(master, &byte, 1) != 1)
        return "";
    // The byte just read was the first of the filler, so the reader will not meet it again.
    filler.erase(0, 1);
    std::this_thread::sleep_for(50ms);
    const std::string more(step - room, 'f');
    // The slave is still non-blocking here, so a wrong measure shows as a short write instead of a
    // stall. The mode is cleared afterwards, for the program to find a blocking terminal.
    if (::write(slave, more.data(), more.size()) != static_cast<ssize_t>(more.size()))
        return "";
    ::fcntl(slave, F_SETFL, ::fcntl(slave, F_GETFL) & ~O_NONBLOCK);
    return filler + more;
}

}  // namespace

// The first switch makes the two ends, the second fills the line and sets ready_. A step that
// fails returns early or leaves ready_ false, so callers must ask ready() before they use the
// line.
full_line::full_line(full_connection kind) : kind_(kind)
{
    int ends[2] = {-1, -1};
    switch (kind) {
    case full_connection::pipe:
    case full_connection::non_blocking_pipe:
    case full_connection::one_block_pipe:
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return;
        reader_end_ = ends[0];
        program_end_ = ends[1];
        break;
    case full_connection::non_blocking_pty:
    case full_connection::non_blocking_pty_with_a_key_typed:
    case full_connection::paused_pty:
    case full_connection::controlling_pty:
    case full_connection::pty_with_little_room:
        // open_pty() gives the master first, which is the reader's end; the program gets the
        // slave.
        std::tie(reader_end_, program_end_) = open_pty(kind == full_connection::paused_pty);
        break;
    case full_connection::socket_with_send_timeout: {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            return;
        program_end_ = ends[0];
        reader_end_ = ends[1];
        // With this limit a blocked write on the socket returns an error, EAGAIN, after half a
        // second, although the socket itself is in blocking mode.
        const timeval half_a_second{0, 500'000};
        ::setsockopt(program_end_, SOL_SOCKET, SO_SNDTIMEO, &half_a_second, sizeof half_a_second);
        break;
    }
    }
    if (program_end_ < 0)
        return;
    switch (kind) {
    case full_connection::one_block_pipe:
        filler_ = fill_but_one_block(program_end_);
        ready_ = !filler_.empty();
        break;
    case full_connection::pty_with_little_room:
        filler_ = fill_but(program_end_, reader_end_, 100);
        ready_ = !filler_.empty();
        break;
    case full_connection::paused_pty: {
        // Ctrl-S, and then until the line discipline has read it, which it
        // does a moment later: bytes of the test's own are taken until the
        // output stops. They come out first when it goes on.
        // The line may stop before it takes any.
        const char xoff = '\x13';
        // Readiness depends on the XOFF alone, since the filler may rightly be empty here.
        ready_ = ::write(reader_end_, &xoff, 1) == 1;
        // Single bytes, as the line may stop between any two of them.
        filler_ = fill(program_end_, false, 1);
        return;
    }
    default: {
        const bool left_non_blocking = kind == full_connection::non_blocking_pipe
            || kind == full_connection::non_blocking_pty || kind == full_connection::non_blocking_pty_with_a_key_typed;
        filler_ = fill(program_end_, left_non_blocking);
        const char key = 'k';
        // The key goes in at the master after the filling and stays unread, so the program's
        // terminal has input waiting while its output is full.
        ready_ = !filler_.empty()
                 && (kind != full_connection::non_blocking_pty_with_a_key_typed || ::write(reader_end_, &key, 1) == 1);
    }
    }
}

full_line::~full_line()
{
    for (const int fd : {program_end_, reader_end_})
        if (fd >= 0)
            ::close(fd);
}

// Counts the bytes that wait for the reader, or gives no value where the count would not be
// reliable. A paused pty lets nothing more through, so its own filler is the count.
std::optional<std::size_t> full_line::queued() const
{
    switch (kind_) {
    case full_connection::pipe:
    case full_connection::non_blocking_pipe:
    case full_connection::one_block_pipe:
    case full_connection::socket_with_send_timeout: {
        int held = -1;
        if (::ioctl(reader_end_, FIONREAD, &held) != 0 || held < 0)
            return std::nullopt;
        return static_cast<std::size_t>(held);
    }
    case full_connection::paused_pty:
        return filler_.size();
    default:
        // What a pty's master counts is only what its line discipline has
        // read so far of the bytes taken.
        return std::nullopt;
    }
}

// To be called once the program has its own copy. While the test still holds this end, the reader
// sees no end of file and drain_for() would use up its whole time. The -1 left behind keeps the
// destructor from closing it twice.
void full_line::hand_over()
{
    if (program_end_ >= 0)
        ::close(std::exchange(program_end_, -1));
}

// Writes XON to a paused pty so that its output goes on; for the other kinds it does nothing.
void full_line::resume()
{
    const char xon = '\x11';
    if (kind_ == full_connection::paused_pty && ::write(reader_end_, &xon, 1) != 1)
        ADD_FAILURE() << "cannot press XON";
}

void full_line::close_reader()
{
    if (reader_end_ >= 0)
        ::close(std::exchange(reader_end_, -1));
}

void wait_for_a_second_of_two_writes()
{
    // One second ahead, so that the second found has not begun yet and the runs can start near its
    // beginning.
    const std::time_t second = next_second_with_two_writes(clock_before_a_run() + 1);
    std::this_thread::sleep_until(std::chrono::system_clock::from_time_t(second));
    // The system clock reaches the second a little before the coarse clock does, and the start
    // time of a run is taken from the coarse one.
    while (clock_before_a_run() < second)
        std::this_thread::sleep_for(1ms);
}

// For output that was cut off. An empty string is a start of whatever run, so it passes as long as
// first is not after last.
bool is_a_start_of_the_run_of_a_second_in(const std::string& bytes, std::time_t first, std::time_t last)
{
    for (std::time_t t = first; t <= last; ++t)
        if (recording::output_for_seed(quote::randomize(t)).starts_with(bytes))
            return true;
    return false;
}

namespace {

// Plays one case with three threads: one sends the signals, one waits for the end, and this one
// reads. If the line is not ready or the program did not start, the outcome goes back without the
// run's start time, which expect_the_promise_kept() checks first.
stall_outcome run_stall_case(const stall_case& c, const std::vector<std::string>& program,
    const set_up_test& has_made_its_set_up)
{
    stall_outcome outcome;
    full_line line(c.connection);
    outcome.filler = line.filler();
    if (!line.ready())
        return outcome;
    started_program started(left_by_parent(c.parent_state, program), line.program_end(),
        c.connection == full_connection::controlling_pty, c.environment);
    // After the fork, so that the program holds the sole copy of its end and the reader notices
    // when it is gone.
    line.hand_over();
    if (started.pid() <= 0)
        return outcome;
    const pid_t pid = started.pid();
    // The reader begins once the signals of the case before its moment have
    // been sent.
    std::atomic<bool> running{true}, signals_sent{false};
    std::thread elsewhere([&] {
        const signals_from_elsewhere& s = c.signals;
        const auto since_start = [&] { return steady::now() - started.began(); };
        if (s.alarm_storm || s.stop_at || s.hangup_at || s.line_closed_at) {
            // The moments of the case count from here, when the program has made its set-up, and
            // not from its start. The wait gives up after 20 s or when the program has ended.
            while (running && !has_made_its_set_up(pid) && since_start() < 20s)
                std::this_thread::sleep_for(1ms);
            const auto set_up = steady::now();
            if (running && s.stop_at) {
                std::this_thread::sleep_until(set_up + *s.stop_at);
                ::kill(pid, SIGSTOP);
                // A case that sets stop_at must set continue_at as well, as it is read without a
                // check.
                std::this_thread::sleep_until(set_up + *s.continue_at);
                ::kill(pid, SIGCONT);
                outcome.continued = since_start();
            }
            if (running && (s.hangup_at || s.line_closed_at)) {
                // If a case gives both moments, the hangup's is used and the line is not closed.
                std::this_thread::sleep_until(set_up + s.hangup_at.value_or(s.line_closed_at.value_or(0ms)));
                // Counted just before the signal, so that what arrives in the end can show whether
                // the program wrote after it.
                outcome.queued_at_the_hangup = line.queued();
                if (s.hangup_at)
                    ::kill(pid, SIGHUP);
                else
                    line.close_reader();
                outcome.hung_up = since_start();
            }
        }
        // Set even when the case has no signals, since the reader waits for it. The alarms go on
        // past this point, through the reading, until the program has ended.
        signals_sent = true;
        for (; s.alarm_storm && running; std::this_thread::sleep_for(10ms))
            ::kill(pid, SIGALRM);
    });
    // Its end is seen as it comes, while the reader reads.
    std::thread waiting([&] {
        outcome.ended = started.wait(30s);
        // Ends the loops of the thread that sends the signals, also when the program has outlived
        // the 30 s.
        running = false;
    });
    if (c.read_from) {
        std::this_thread::sleep_until(started.began() + *c.read_from);
        while (!signals_sent)
            std::this_thread::sleep_for(1ms);
        // Taken before resume() and the first read, both of which change the count.
        outcome.queued_at_the_read = line.queued();
        line.resume();
        outcome.received = drain_for(line.reader_end(), 30s);
    }
    waiting.join();
    // Both threads write into outcome and started, so both must be done before the fields below
    // are copied.
    elsewhere.join();
    // What a line never read holds at the end: its own bytes and what the
    // program wrote before it stalled.
    if (!c.read_from && line.reader_end() >= 0)
        outcome.received = drain_for(line.reader_end(), 5s);
    outcome.run = started.run();
    outcome.took = started.took();
    outcome.cpu = started.cpu_time();
    outcome.runnable = started.runnable_time();
    return outcome;
}

}  // namespace

std::vector<stall_outcome> run_at_once(const std::vector<stall_run>& runs)
{
    // Sized before the threads start, so that each writes to an element of its own and nothing is
    // moved under them.
    std::vector<stall_outcome> outcomes(runs.size());
    // Here, before the threads: the core that tells the runs of the seconds
    // is one for the whole process.
    if (std::any_of(runs.begin(), runs.end(), [](const stall_run& run) { return run.c->connection == full_connection::one_block_pipe; }))
        wait_for_a_second_of_two_writes();
    std::vector<std::thread> threads;
    // The index is captured by value, as the loop changes it while the threads run. Together the
    // runs last about as long as the slowest of them rather than the sum.
    for (std::size_t i = 0; i < runs.size(); ++i)
        threads.emplace_back([&, i] { outcomes[i] = run_stall_case(*runs[i].c, runs[i].program, runs[i].has_made_its_set_up); });
    for (std::thread& thread : threads)
        thread.join();
    return outcomes;
}

void expect_the_promise_kept(const stall_case& c, const stall_outcome& o, std::chrono::seconds stall_limit)
{
    // A failed ASSERT leaves this function at once; the checks below would make no sense without a
    // run that started and ended.
    ASSERT_GT(o.run.started, 0) << "the line could not be filled, or the program not started";
    ASSERT_TRUE(o.ended) << "the program still ran after 30 s";
    EXPECT_TRUE(exited_zero(o.run)) << describe(o.run);
    EXPECT_EQ(o.run.stderr_bytes, "");
    // Where the kernel keeps no schedstat, the processor time alone, which a
    // spin on a loaded machine may not show.
    const steady::duration runnable = o.runnable.value_or(o.cpu);
    EXPECT_LT(runnable, std::chrono::duration_cast<steady::duration>(o.took * most_of_a_stall_runnable))
        << "it spun: runnable for " << std::chrono::duration_cast<std::chrono::milliseconds>(runnable).count()
        << " ms of the " << std::chrono::duration_cast<std::chrono::milliseconds>(o.took).count() << " ms it ran, "
        << std::chrono::duration_cast<std::chrono::milliseconds>(o.cpu).count() << " ms of them on a processor";
    // Once the reader has closed its end, nothing was received that could be compared.
    const bool line_left_open = c.read_from || !c.signals.line_closed_at;
    if (line_left_open) {
        // The filler went in first and has to come out first; what follows it is the program's
        // output.
        ASSERT_TRUE(o.received.starts_with(o.filler)) << "the line's own bytes came back short: " << o.received.size();
        const std::string written = o.received.substr(o.filler.size());
        EXPECT_TRUE(is_a_start_of_the_run_of_a_second_in(written, o.run.started, o.run.ended))
            << "the reader got what is not the start of the run: " << testing::PrintToString(written);
        if (c.connection == full_connection::one_block_pipe && !c.read_from) {
            EXPECT_EQ(written.size(), block_bytes) << "the first write did not go as a whole block and alone";
        }
    }
    const result written = [&] {
        result r = o.run;
        // received may be shorter than the filler, and substr() throws if it starts behind the
        // end; min() turns that into an empty output.
        r.stdout_bytes = o.received.substr(std::min(o.filler.size(), o.received.size()));
        return r;
    }();
    switch (c.how) {
    case ends::by_the_hangup:
        EXPECT_LE(o.took, o.hung_up + slack) << "it went on past the hangup";
        // The bytes at the end must be as many as were waiting before the hangup. Kinds without a
        // count skip this.
        if (o.queued_at_the_hangup && line_left_open) {
            EXPECT_EQ(o.received.size(), *o.queued_at_the_hangup) << "it wrote after the hangup";
        }
        break;
    case ends::once_read:
        EXPECT_GE(o.took, *c.read_from) << "it ended before the reader read";
        if (c.connection == full_connection::one_block_pipe) {
            // With a filler of 3584 bytes that makes 3584 + 512 = 4096, the full page, before the
            // reader has taken a byte.
            EXPECT_EQ(o.queued_at_the_read, o.filler.size() + block_bytes)
                << "the block that the pipe had room for did not go at once";
        }
        EXPECT_TRUE(matches_a_seed_of_its_time(written)) << testing::PrintToString(written.stdout_bytes);
        break;
    case ends::by_the_stall_limit:
        // When the line was read again the whole output must have come through, and the time
        // limits below do not apply.
        if (c.read_from) {
            EXPECT_TRUE(matches_a_seed_of_its_time(written)) << testing::PrintToString(written.stdout_bytes);
            break;
        }
        // A tick that lands just before a write begins is seen at the next:
        // two ticks after the deadline, or after a continue past it.
        EXPECT_GE(o.took, stall_limit) << "it gave up before the stall limit";
        // With a limit of 10 s and a continue at 12 s after the start, the later one counts: 12 s
        // plus two ticks and the slack.
        EXPECT_LE(o.took, std::max<steady::duration>(stall_limit, o.continued) + 2 * tick + slack)
            << "it held the output past the stall limit";
        break;
    }
}

// Lets the runs finish together and then judges them one by one, outcome i belonging to run i. A
// failed ASSERT leaves just the check of that run, so the others are still judged, and the trace
// names the case in the message.
void expect_each_keeps_the_promise(const std::vector<stall_run>& runs, std::chrono::seconds stall_limit)
{
    const std::vector<stall_outcome> outcomes = run_at_once(runs);
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const stall_case& c = *runs[i].c;
        SCOPED_TRACE(runs[i].runner + " on " + name_of(c.connection) + (c.name.empty() ? "" : ", " + c.name)
                     + (c.read_from ? ", read from " + std::to_string(c.read_from->count()) + " ms" : ", never read"));
        expect_the_promise_kept(c, outcomes[i], stall_limit);
    }
}

}  // namespace child
