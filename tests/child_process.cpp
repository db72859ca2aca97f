/*
 * Starts programs on prepared descriptors, gathers what they write, and checks it against the run
 * rebuilt from a second of the clock. run() opens the descriptors, notes the clock, lets start()
 * fork and exec, reads until the streams end, and only then collects the status. The matchers try
 * each second between the two clock readings, since a test cannot know which one the program read.
 * A start that fails shows in status and stderr_bytes.
 */
#include "child_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "generator.hpp"
#include "recording_platform.hpp"

extern char** environ;

namespace child {

std::string read_all(int fd)
{
    std::string bytes;
    char block[4096];
    // An interrupted read is tried again; any other error ends the loop like end of file, and the
    // bytes read so far are kept.
    for (ssize_t n; (n = ::read(fd, block, sizeof block)) > 0 || (n < 0 && errno == EINTR);)
        if (n > 0)
            bytes.append(block, static_cast<std::size_t>(n));
    return bytes;
}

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
    // poll skips a negative descriptor, so -1 marks a stream as finished, or as never to be read
    // when the caller passes it.
    pollfd streams[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    std::string* into[2] = {&out_bytes, &err_bytes};
    while (streams[0].fd >= 0 || streams[1].fd >= 0) {
        if (::poll(streams, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        for (int i = 0; i < 2; ++i) {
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

// The pointers reach into the strings themselves, which must outlive them unchanged; exec finds
// the end of the list by the null pointer.
std::vector<char*> pointers_to(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    for (auto& s : strings)
        pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

pid_t start(const std::vector<std::string>& command, const std::vector<std::string>& environment, int output,
    int errors, bool session_leader)
{
    std::vector<std::string> args = command, env = environment;
    const std::vector<char*> argv = pointers_to(args), envp = pointers_to(env);
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    // The test runner may ignore these; a program must meet them at their
    // defaults and survive them on its own.
    for (const int signal : {SIGPIPE, SIGXFSZ, SIGHUP, SIGALRM})
        std::signal(signal, SIG_DFL);
    // Only a session leader can take a controlling terminal, so setsid comes first. Exit status
    // 126 tells this failure from a failed exec, which gives 127.
    if (session_leader && (::setsid() < 0 || ::ioctl(output, TIOCSCTTY, 0) != 0))
        ::_exit(126);
    if (output < 0)
        ::close(STDOUT_FILENO);
    else
        ::dup2(output, STDOUT_FILENO);
    ::dup2(errors, STDERR_FILENO);
    ::closefrom(3);
    ::execvpe(argv[0], argv.data(), envp.data());
    const std::string why = "cannot start " + command[0] + ": " + std::strerror(errno) + "\n";
    const ssize_t written [[maybe_unused]] = ::write(STDERR_FILENO, why.data(), why.size());
    ::_exit(127);
}

result run(const std::vector<std::string>& command, output to, const std::vector<std::string>& environment)
{
    result r;
    // -1 stands for a descriptor not opened: the clean-up skips it, and start() closes standard
    // output when out[1] is still -1.
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    char file_name[] = "/tmp/quote-output-XXXXXX";
    bool ready = ::pipe(err) == 0;
    switch (to) {
    case output::pipe:
    case output::pipe_without_reader:
        ready = ready && ::pipe(out) == 0;
        break;
    case output::file:
        out[1] = ::mkstemp(file_name);
        // The name goes at once; the open descriptor keeps the file until it has been read back.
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
    case output::closed:
        break;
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
    // The reader must be gone before the child starts, or an early write would land in the pipe
    // instead of failing.
    if (to == output::pipe_without_reader)
        ::close(out[0]);

    r.started = clock_before_a_run();
    const pid_t pid = start(command, environment, out[1], err[1]);
    if (pid < 0)
        r.stderr_bytes = std::string("cannot fork: ") + std::strerror(errno);
    ::close(err[1]);
    // With a write end still open here, the reads would not come to an end. The file stays open to
    // be read back.
    if (out[1] >= 0 && to != output::file)
        ::close(out[1]);
    const bool stdout_is_read = to == output::pipe || to == output::pty;
    // Reading comes before waitpid: a child that fills a pipe blocks until it is read, and would
    // not exit. After a failed fork the status stays -1.
    if (pid > 0) {
        read_until_closed(stdout_is_read ? out[0] : -1, r.stdout_bytes, err[0], r.stderr_bytes);
        ::waitpid(pid, &r.status, 0);
    }
    r.ended = clock_after_a_run();
    // The child shared this open file, so its writes moved the offset; it goes back to 0 before
    // the read.
    if (to == output::file) {
        ::lseek(out[1], 0, SEEK_SET);
        r.stdout_bytes = read_all(out[1]);
        ::close(out[1]);
    }
    // For pipe_without_reader this end is closed already, and its number may belong to another
    // descriptor by now.
    if (out[0] >= 0 && to != output::pipe_without_reader)
        ::close(out[0]);
    ::close(err[0]);
    return r;
}

std::vector<std::string> inherited_environment()
{
    std::vector<std::string> variables;
    for (char** variable = environ; *variable != nullptr; ++variable)
        variables.emplace_back(*variable);
    return variables;
}

bool exited_zero(const result& r) { return WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0; }

namespace {

std::time_t seconds_of(clockid_t clock)
{
    timespec now{};
    ::clock_gettime(clock, &now);
    return now.tv_sec;
}

}  // namespace

std::time_t clock_before_a_run() { return seconds_of(CLOCK_REALTIME_COARSE); }
std::time_t clock_after_a_run() { return seconds_of(CLOCK_REALTIME); }

bool is_the_output_of_a_second_in(const std::string& bytes, std::time_t first, std::time_t last)
{
    // Both ends count: with first 100 and last 101, seconds 100 and 101 are tried. A first after
    // last matches nothing.
    for (std::time_t t = first; t <= last; ++t)
        if (bytes == recording::output_for_seed(quote::randomize(t)))
            return true;
    return false;
}

bool matches_a_seed_of_its_time(const result& r)
{
    return is_the_output_of_a_second_in(r.stdout_bytes, r.started, r.ended);
}

std::vector<std::size_t> write_sizes_of_the_run(std::time_t second, bool character_device)
{
    std::vector<std::size_t> sizes;
    for (const std::string& hand_over : recording::hand_overs_for_seed(quote::randomize(second), character_device))
        sizes.push_back(hand_over.size());
    return sizes;
}

bool are_the_writes_of_a_second_in(const std::vector<std::size_t>& write_sizes,
    const std::optional<std::string>& bytes, bool character_device, std::time_t first, std::time_t last)
{
    for (std::time_t t = first; t <= last; ++t)
        if (write_sizes == write_sizes_of_the_run(t, character_device) &&
            (!bytes || *bytes == recording::output_for_seed(quote::randomize(t))))
            return true;
    return false;
}

std::string describe(const result& r)
{
    // The initial status of -1 is neither an exit nor a signal, so it reads as not run.
    const std::string how = WIFEXITED(r.status)     ? "exit status " + std::to_string(WEXITSTATUS(r.status))
                            : WIFSIGNALED(r.status) ? "killed by signal " + std::to_string(WTERMSIG(r.status))
                                                    : "not run";
    return how + (r.stderr_bytes.empty() ? "" : ", standard error:\n" + r.stderr_bytes);
}

std::time_t next_second_with_two_writes(std::time_t from)
{
    const auto two_writes = [](std::time_t second) {
        return recording::output_for_seed(quote::randomize(second)).size() > 512;
    };
    // The second after must be long too, because a program that is slow to start may read that
    // one. If 10, 12 and 13 are long but 11 is not, a search from 10 gives 12.
    for (std::time_t second = from;; ++second)
        if (two_writes(second) && two_writes(second + 1))
            return second;
}

bool catches(pid_t pid, int signal)
{
    const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    const std::size_t line = status.find("SigCgt:\t");
    // The mask is 16 hex digits after the 8 characters of the label, with signal n at bit n - 1:
    // SIGALRM, 14, is bit 13, so 0000000000002000 has it caught. A process that is gone gives no
    // such line, and the answer is false.
    return line != std::string::npos
        && ((std::stoull(status.substr(line + 8, 16), nullptr, 16) >> (signal - 1)) & 1) != 0;
}

}  // namespace child
