// The real quote binary on real file descriptors: a pipe, a file, a pty, a
// closed descriptor, /dev/full and a pipe whose reader has gone.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "quote.hpp"
#include "recording_platform.hpp"

namespace {

enum class output { pipe, file, pty, closed, full_device, pipe_without_reader };

struct result {
    int status = -1;
    std::string stdout_bytes;
    std::string stderr_bytes;
    std::time_t started = 0, ended = 0;
};

std::string read_all(int fd)
{
    std::string bytes;
    char block[4096];
    for (ssize_t n; (n = ::read(fd, block, sizeof block)) > 0 || (n < 0 && errno == EINTR);)
        if (n > 0)
            bytes.append(block, static_cast<std::size_t>(n));
    return bytes;
}

result run_quote(output to, std::vector<std::string> args = {}, const std::vector<std::string>& env = {"PATH=/usr/bin"})
{
    result r;
    int out[2] = {-1, -1}, err[2];
    EXPECT_EQ(::pipe(err), 0);
    char file_name[] = "/tmp/quote-output-XXXXXX";
    int file = -1;
    switch (to) {
    case output::pipe:
    case output::pipe_without_reader:
        EXPECT_EQ(::pipe(out), 0);
        break;
    case output::file:
        file = ::mkstemp(file_name);
        ::unlink(file_name);
        out[1] = file;
        break;
    case output::pty: {
        EXPECT_EQ(::openpty(&out[0], &out[1], nullptr, nullptr, nullptr), 0);
        termios raw;
        ::tcgetattr(out[1], &raw);
        ::cfmakeraw(&raw);  // the bytes as the program wrote them, no ONLCR of the line discipline
        ::tcsetattr(out[1], TCSANOW, &raw);
        break;
    }
    case output::closed:
        break;
    case output::full_device:
        out[1] = ::open("/dev/full", O_WRONLY);
        break;
    }
    if (to == output::pipe_without_reader)
        ::close(out[0]);

    args.insert(args.begin(), QUOTE_BINARY);
    std::vector<char*> argv, envp;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_copy = env;
    for (auto& e : env_copy)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    r.started = std::time(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        // The test runner may ignore SIGPIPE; quote must survive it on its own.
        std::signal(SIGPIPE, SIG_DFL);
        if (to == output::closed)
            ::close(STDOUT_FILENO);
        else
            ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        ::closefrom(3);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(err[1]);
    if (out[1] >= 0 && to != output::file)
        ::close(out[1]);
    if (to == output::pipe || to == output::pty)
        r.stdout_bytes = read_all(out[0]);  // a pty reads EIO once the child has gone
    r.stderr_bytes = read_all(err[0]);
    ::waitpid(child, &r.status, 0);
    r.ended = std::time(nullptr);
    if (to == output::file) {
        ::lseek(file, 0, SEEK_SET);
        r.stdout_bytes = read_all(file);
        ::close(file);
    }
    if (out[0] >= 0 && to != output::pipe_without_reader)
        ::close(out[0]);
    ::close(err[0]);
    return r;
}

// Whether the bytes are those of the run for a seed within the clock window.
bool matches_a_seed_of_its_time(const result& r)
{
    for (std::time_t t = r.started; t <= r.ended; ++t)
        if (r.stdout_bytes == recording::output_for_seed(quote::randomize(t)))
            return true;
    return false;
}

bool exited_zero(const result& r) { return WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0; }

TEST(Binary, WritesTheRunOfItsSecondToAPipeAFileAndAPty)
{
    for (const output to : {output::pipe, output::file, output::pty}) {
        SCOPED_TRACE(static_cast<int>(to));
        const result r = run_quote(to);
        EXPECT_TRUE(exited_zero(r));
        EXPECT_TRUE(matches_a_seed_of_its_time(r)) << testing::PrintToString(r.stdout_bytes);
        EXPECT_EQ(r.stderr_bytes, "");
    }
}

TEST(Binary, ExitsZeroAndSilentWhenStandardOutputFails)
{
    for (const output to : {output::closed, output::full_device, output::pipe_without_reader}) {
        SCOPED_TRACE(static_cast<int>(to));
        const result r = run_quote(to);
        EXPECT_TRUE(exited_zero(r)) << (WIFSIGNALED(r.status) ? "killed by signal " + std::to_string(WTERMSIG(r.status)) : "");
        EXPECT_EQ(r.stderr_bytes, "");
    }
}

TEST(Binary, IgnoresArgumentsAndEnvironment)
{
    const std::vector<std::string> full = {"PATH=/usr/bin", "HOME=/root", "LANG=tr_TR.UTF-8", "LC_ALL=C.UTF-8",
        "TERM=dumb", "TZ=Pacific/Kiritimati", "COLUMNS=20", "LINES=5"};
    const struct {
        std::vector<std::string> args, env;
    } cases[] = {
        {{}, {}},
        {{"--help"}, full},
        {{"-n", "5", "/etc/passwd", ""}, {}},
        {{std::string(4000, 'x')}, full},
    };
    for (const auto& c : cases) {
        const result r = run_quote(output::pipe, c.args, c.env);
        EXPECT_TRUE(exited_zero(r));
        EXPECT_TRUE(matches_a_seed_of_its_time(r));
        EXPECT_EQ(r.stderr_bytes, "");
    }
}

}  // namespace
