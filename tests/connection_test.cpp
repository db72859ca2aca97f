// The real binary on the connections a BBS hands a door: a socket or pty
// with O_NONBLOCK set by the BBS, a full pipe, a caller who sends XOFF, a
// reader that never reads, a file-size limit, a hangup of the caller's
// terminal; and whatever state the parent leaves (a blocked SIGALRM, a
// seccomp filter that refuses a call, small limits) and the signals another
// process sends (a SIGALRM storm, a stop and a continue). A slow caller gets
// every byte, a stalled one holds the node no longer than the stall limit,
// and every run exits 0 in silence.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <atomic>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "child_process.hpp"
#include "generator.hpp"
#include "quote_builds.hpp"
#include "recording_platform.hpp"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

constexpr char xoff = '\x13', xon = '\x11';

// How long after the stall limit a stalled run may still end: a tick, since
// a stall that begins between two is first seen at the next, and the slack
// that a loaded machine may take to run it.
constexpr auto slack = 1s;
constexpr auto latest_past_the_limit = 1s + slack;

// A program started with its standard output on a descriptor of the test's
// own; as a session leader whose controlling terminal that descriptor is,
// when asked (as a caller's line is for a BBS's door).
class started_program {
public:
    started_program(const std::vector<std::string>& command, int output, bool session_leader = false,
        const std::vector<std::string>& environment = {"PATH=/usr/bin:/bin"})
    {
        int errors[2];
        if (::pipe2(errors, O_CLOEXEC) != 0)
            return;
        result_.started = child::clock_before_a_run();
        began_ = steady::now();
        pid_ = child::start(command, environment, output, errors[1], session_leader);
        ::close(errors[1]);
        errors_ = errors[0];
    }

    ~started_program()
    {
        if (pid_ > 0 && !ended_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (errors_ >= 0)
            ::close(errors_);
    }

    started_program(const started_program&) = delete;
    started_program& operator=(const started_program&) = delete;

    pid_t pid() const { return pid_; }

    // Whether it is blocked in a write(2) of its own, as /proc tells.
    bool is_blocked_in_write() const
    {
        const std::string call = child::read_file("/proc/" + std::to_string(pid_) + "/syscall");
        return call.starts_with(std::to_string(SYS_write) + " ");
    }

    // Waits until it ends, at most until the deadline; a program still
    // running then is killed, and the run counts as not ended.
    bool wait(steady::duration longest)
    {
        while (pid_ > 0 && !ended_) {
            int status = 0;
            rusage usage{};
            const pid_t done = ::wait4(pid_, &status, WNOHANG, &usage);
            if (done == pid_) {
                ended_ = true;
                result_.status = status;
                result_.ended = child::clock_after_a_run();
                took_ = steady::now() - began_;
                cpu_ = std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
                       + std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
                result_.stderr_bytes = child::read_all(errors_);
                return true;
            }
            if (done < 0 || steady::now() - began_ > longest)
                return false;
            std::this_thread::sleep_for(10ms);
        }
        return ended_;
    }

    // What it wrote, for matching against the run of its second.
    child::result with_output(const std::string& bytes) const
    {
        child::result written = result_;
        written.stdout_bytes = bytes;
        return written;
    }

    const child::result& result() const { return result_; }
    steady::time_point began() const { return began_; }
    steady::duration took() const { return took_; }
    steady::duration cpu_time() const { return cpu_; }

private:
    pid_t pid_ = -1;
    int errors_ = -1;
    bool ended_ = false;
    child::result result_;
    steady::time_point began_;
    steady::duration took_{}, cpu_{};
};

// Writes to a descriptor until it takes no more, as a busy connection is;
// the descriptor is made non-blocking for that, on an open file that is the
// test's own or is left non-blocking on purpose. A pty's kernel moves bytes
// on to the line discipline a moment later, which makes room again: full is
// when a round a while after the last takes nothing.
std::string fill(int fd, bool leave_non_blocking, std::size_t piece = 4096)
{
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    std::string filler;
    for (std::size_t before = SIZE_MAX; filler.size() != before; std::this_thread::sleep_for(50ms)) {
        before = filler.size();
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

// Reads until the writers have gone: end of file, or EIO from a pty master.
std::string drain(int fd)
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return child::read_all(fd);
}

// The same, for at most so long, so that a writer that never ends cannot
// hold the test.
std::string drain_for(int fd, steady::duration longest)
{
    const auto until = steady::now() + longest;
    std::string bytes;
    for (pollfd reader{fd, POLLIN, 0}; steady::now() < until;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - steady::now());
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

// A pty as a caller's line: raw, the bytes as written, and XON/XOFF flow
// control on, as a terminal program's Ctrl-S and Ctrl-Q work.
struct caller_line {
    int master = -1, slave = -1;

    caller_line()
    {
        if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
            return;
        termios mode;
        ::tcgetattr(slave, &mode);
        ::cfmakeraw(&mode);
        mode.c_iflag |= IXON;
        ::tcsetattr(slave, TCSANOW, &mode);
    }
    ~caller_line()
    {
        for (const int fd : {master, slave})
            if (fd >= 0)
                ::close(fd);
    }
    caller_line(const caller_line&) = delete;
    caller_line& operator=(const caller_line&) = delete;

    void press(char key) const { ASSERT_EQ(::write(master, &key, 1), 1); }

    // Ctrl-S, and then until the line discipline has read it, which it does
    // a moment later: bytes of the test's own are taken until the output
    // stops. They come out first when it goes on.
    std::string pause()
    {
        press(xoff);
        return fill(slave, false, 1);
    }
    void close_slave()
    {
        ::close(slave);
        slave = -1;
    }
};

struct socket_line {
    int program_end = -1, reader_end = -1;

    explicit socket_line(std::chrono::milliseconds send_timeout)
    {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            return;
        program_end = ends[0];
        reader_end = ends[1];
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(send_timeout);
        const timeval timeout{seconds.count(), std::chrono::microseconds(send_timeout - seconds).count()};
        ::setsockopt(program_end, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    }
    ~socket_line()
    {
        for (const int fd : {program_end, reader_end})
            if (fd >= 0)
                ::close(fd);
    }
    socket_line(const socket_line&) = delete;
    socket_line& operator=(const socket_line&) = delete;
};

// The connections whose buffer the BBS has filled before the door starts.
// A pty whose caller has typed a key that nobody reads is readable: a wait
// that asked for input instead of room would never sleep there.
enum class busy_connection { pipe, non_blocking_pipe, non_blocking_pty, non_blocking_pty_with_a_key_typed,
    socket_with_send_timeout };

const char* name_of(busy_connection c)
{
    switch (c) {
    case busy_connection::pipe: return "a full pipe";
    case busy_connection::non_blocking_pipe: return "a full pipe with O_NONBLOCK";
    case busy_connection::non_blocking_pty: return "a full pty with O_NONBLOCK";
    case busy_connection::non_blocking_pty_with_a_key_typed: return "a full pty with O_NONBLOCK and a key typed";
    case busy_connection::socket_with_send_timeout: return "a full socket with SO_SNDTIMEO of 0.5 s";
    }
    return "";
}

// A full connection, its reader asleep for a while; the program must wait
// for room (not spin, not give up), so the reader gets all the filler, then
// the whole run. Without reading at all, the short-stall build must give up.
struct busy_line {
    caller_line pty;
    socket_line socket{500ms};
    int pipe_ends[2] = {-1, -1};
    int program_end = -1, reader_end = -1;
    std::string filler;

    explicit busy_line(busy_connection kind)
    {
        switch (kind) {
        case busy_connection::pipe:
        case busy_connection::non_blocking_pipe:
            if (::pipe2(pipe_ends, O_CLOEXEC) != 0)
                return;
            reader_end = pipe_ends[0];
            program_end = pipe_ends[1];
            break;
        case busy_connection::non_blocking_pty:
        case busy_connection::non_blocking_pty_with_a_key_typed:
            reader_end = pty.master;
            program_end = pty.slave;
            break;
        case busy_connection::socket_with_send_timeout:
            reader_end = socket.reader_end;
            program_end = socket.program_end;
            break;
        }
        filler = fill(program_end, kind != busy_connection::pipe && kind != busy_connection::socket_with_send_timeout);
        if (kind == busy_connection::non_blocking_pty_with_a_key_typed)
            pty.press('k');
    }
    ~busy_line()
    {
        for (const int fd : pipe_ends)
            if (fd >= 0)
                ::close(fd);
    }
    busy_line(const busy_line&) = delete;
    busy_line& operator=(const busy_line&) = delete;

    // The program has its own copy; without ours the reader sees its end.
    void hand_over()
    {
        if (pipe_ends[1] >= 0)
            ::close(std::exchange(pipe_ends[1], -1));
        if (program_end == pty.slave)
            pty.close_slave();
        if (program_end == socket.program_end)
            ::close(std::exchange(socket.program_end, -1));
    }
};

constexpr busy_connection busy_connections[] = {busy_connection::pipe, busy_connection::non_blocking_pipe,
    busy_connection::non_blocking_pty, busy_connection::non_blocking_pty_with_a_key_typed,
    busy_connection::socket_with_send_timeout};

// Every build on every busy connection at once, so that the waits overlap.
struct busy_case {
    std::string name;
    std::unique_ptr<busy_line> line;
    std::unique_ptr<started_program> program;
};

std::vector<busy_case> start_on_busy_connections(const char* quote_build::*binary)
{
    std::vector<busy_case> cases;
    for (const quote_build& build : quote_builds) {
        for (const busy_connection kind : busy_connections) {
            busy_case c{std::string(build.name) + " build on " + name_of(kind), std::make_unique<busy_line>(kind), {}};
            c.program = std::make_unique<started_program>(std::vector<std::string>{build.*binary}, c.line->program_end);
            c.line->hand_over();
            cases.push_back(std::move(c));
        }
    }
    return cases;
}

TEST(Connections, AReaderThatWakesLateGetsEveryByteAndTheProgramWaitedWithoutSpinning)
{
    std::vector<busy_case> cases = start_on_busy_connections(&quote_build::binary);
    std::this_thread::sleep_for(1500ms);
    for (busy_case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.line->filler.empty());
        ASSERT_GT(c.program->pid(), 0);
        const std::string received = drain(c.line->reader_end);
        ASSERT_TRUE(c.program->wait(30s)) << "the program did not end";
        EXPECT_TRUE(child::exited_zero(c.program->result())) << child::describe(c.program->result());
        EXPECT_EQ(c.program->result().stderr_bytes, "");
        ASSERT_TRUE(received.starts_with(c.line->filler)) << "the filler came back short: " << received.size();
        const std::string output = received.substr(c.line->filler.size());
        EXPECT_TRUE(child::matches_a_seed_of_its_time(c.program->with_output(output)))
            << ::testing::PrintToString(output);
        // A program that spun through those 1.5 s would have used most of them.
        EXPECT_LT(c.program->cpu_time(), 250ms);
    }
}

TEST(Connections, AReaderThatNeverReadsHoldsTheProgramForTheStallLimitOnly)
{
    const auto limit = std::chrono::seconds(short_stall_seconds);
    std::vector<busy_case> cases = start_on_busy_connections(&quote_build::short_stall_binary);
    for (busy_case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GT(c.program->pid(), 0);
        ASSERT_TRUE(c.program->wait(limit + 20s)) << "the program still waits, well past its stall limit";
        EXPECT_TRUE(child::exited_zero(c.program->result())) << child::describe(c.program->result());
        EXPECT_EQ(c.program->result().stderr_bytes, "");
        EXPECT_GE(c.program->took(), limit) << "it gave up before the stall limit";
        EXPECT_LE(c.program->took(), limit + latest_past_the_limit) << "it held the output past the stall limit";
    }
}

TEST(Connections, ACallerWhoPausesWithXoffGetsEverythingAfterXonOrIsLetGoAtTheStallLimit)
{
    // A pause shorter than the limit: ticks of the stall limit interrupt the
    // write meanwhile, and it must go on after each. A pause for good: the
    // limit lets the node go.
    const auto limit = std::chrono::seconds(short_stall_seconds);
    struct paused {
        std::string name;
        std::unique_ptr<caller_line> line;
        std::unique_ptr<started_program> program;
        std::string before_the_pause;
    };
    std::vector<paused> briefly, for_good;
    for (const quote_build& build : quote_builds) {
        for (std::vector<paused>* group : {&briefly, &for_good}) {
            paused p{build.name, std::make_unique<caller_line>(), {}, {}};
            p.before_the_pause = p.line->pause();
            p.program = std::make_unique<started_program>(std::vector<std::string>{build.short_stall_binary}, p.line->slave);
            p.line->close_slave();
            group->push_back(std::move(p));
        }
    }
    std::this_thread::sleep_for(limit - 1s);
    for (paused& p : briefly) {
        SCOPED_TRACE(p.name + " build, paused for less than its stall limit");
        ASSERT_GT(p.program->pid(), 0);
        p.line->press(xon);
        const std::string received = drain(p.line->master);
        ASSERT_TRUE(p.program->wait(30s));
        EXPECT_TRUE(child::exited_zero(p.program->result())) << child::describe(p.program->result());
        ASSERT_TRUE(received.starts_with(p.before_the_pause));
        const std::string output = received.substr(p.before_the_pause.size());
        EXPECT_TRUE(child::matches_a_seed_of_its_time(p.program->with_output(output)))
            << ::testing::PrintToString(output);
    }
    for (paused& p : for_good) {
        SCOPED_TRACE(p.name + " build, paused for good");
        ASSERT_GT(p.program->pid(), 0);
        ASSERT_TRUE(p.program->wait(limit + 20s)) << "the program still waits, well past its stall limit";
        EXPECT_TRUE(child::exited_zero(p.program->result())) << child::describe(p.program->result());
        EXPECT_EQ(p.program->result().stderr_bytes, "");
        EXPECT_GE(p.program->took(), limit);
        EXPECT_LE(p.program->took(), limit + latest_past_the_limit);
        EXPECT_EQ(drain(p.line->master), p.before_the_pause) << "the output was never held";
    }
}

// Sleeps until the coarse clock, which the program reads, shows the second;
// the precise one turns up to a kernel tick sooner. A program started then
// reads that second, or the next if it is slow to start.
void wait_for_the_second(std::time_t second)
{
    std::this_thread::sleep_until(std::chrono::system_clock::from_time_t(second));
    while (child::clock_before_a_run() < second)
        std::this_thread::sleep_for(1ms);
}

TEST(Connections, EachByteTakenStartsTheStallLimitAnew)
{
    // A pipe in packet mode with room for one packet: each packet that the
    // reader takes frees room for one write of the program, and no more.
    // Each of its two writes waits for less than the limit, both together
    // for longer. Every build runs at once, in the same second.
    const auto limit = std::chrono::seconds(short_stall_seconds);
    const auto between_reads = limit - 500ms;
    struct one_packet_pipe {
        int ends[2] = {-1, -1};
        std::unique_ptr<started_program> program;
        std::string received;
    };
    std::vector<one_packet_pipe> pipes(std::size(quote_builds));
    for (one_packet_pipe& pipe : pipes) {
        ASSERT_EQ(::pipe2(pipe.ends, O_CLOEXEC | O_DIRECT), 0);
        ASSERT_GT(::fcntl(pipe.ends[1], F_SETPIPE_SZ, 1), 0);
        ASSERT_EQ(fill(pipe.ends[1], false, 1), "f") << "the pipe holds more than one packet";
    }
    wait_for_the_second(child::next_second_with_two_writes(child::clock_before_a_run() + 1));
    for (std::size_t b = 0; b < pipes.size(); ++b) {
        pipes[b].program = std::make_unique<started_program>(
            std::vector<std::string>{quote_builds[b].short_stall_binary}, pipes[b].ends[1]);
        ::close(std::exchange(pipes[b].ends[1], -1));
    }
    for (int packet = 0; packet < 2; ++packet) {
        std::this_thread::sleep_for(between_reads);
        for (one_packet_pipe& pipe : pipes) {
            char block[4096];
            const ssize_t size = ::read(pipe.ends[0], block, sizeof block);
            if (size > 0)
                pipe.received.append(block, static_cast<std::size_t>(size));
        }
    }
    for (std::size_t b = 0; b < pipes.size(); ++b) {
        SCOPED_TRACE(quote_builds[b].name);
        one_packet_pipe& pipe = pipes[b];
        pipe.received += drain(pipe.ends[0]);
        ::close(pipe.ends[0]);
        ASSERT_GT(pipe.program->pid(), 0);
        ASSERT_TRUE(pipe.program->wait(30s));
        EXPECT_TRUE(child::exited_zero(pipe.program->result())) << child::describe(pipe.program->result());
        ASSERT_TRUE(pipe.received.starts_with("f"));
        const std::string output = pipe.received.substr(1);
        EXPECT_GT(output.size(), 512u) << "the run was not two writes";
        EXPECT_TRUE(child::matches_a_seed_of_its_time(pipe.program->with_output(output)))
            << ::testing::PrintToString(output);
        EXPECT_GE(pipe.program->took(), limit) << "the reader was not slower than the limit";
    }
}

TEST(Connections, AFileSizeLimitEndsTheOutputAtTheLimitAndTheRunExitsZero)
{
    for (const quote_build& build : quote_builds) {
        for (const int limit : {0, 300, 512, 600}) {
            SCOPED_TRACE(std::string(build.name) + " build, file size limit " + std::to_string(limit));
            char name[] = "/tmp/quote-limited-XXXXXX";
            const int file = ::mkstemp(name);
            ASSERT_GE(file, 0);
            ::unlink(name);
            started_program program({"/usr/bin/prlimit", "--fsize=" + std::to_string(limit), "--", build.binary}, file);
            ASSERT_TRUE(program.wait(30s));
            EXPECT_TRUE(child::exited_zero(program.result())) << child::describe(program.result());
            EXPECT_EQ(program.result().stderr_bytes, "");
            ::lseek(file, 0, SEEK_SET);
            const std::string written = child::read_all(file);
            ::close(file);
            EXPECT_LE(written.size(), static_cast<std::size_t>(limit));
            bool a_prefix_of_its_run = false;
            for (std::time_t second = program.result().started; second <= program.result().ended; ++second) {
                const std::string run = recording::output_for_seed(quote::randomize(second));
                a_prefix_of_its_run = a_prefix_of_its_run
                    || (run.starts_with(written) && written.size() == std::min(run.size(), std::size_t(limit)));
            }
            EXPECT_TRUE(a_prefix_of_its_run) << ::testing::PrintToString(written);
        }
    }
}

TEST(Connections, AHangupWhileItWritesToItsControllingTerminalEndsTheRunWithExitZero)
{
    for (const quote_build& build : quote_builds) {
        SCOPED_TRACE(build.name);
        caller_line line;
        ASSERT_FALSE(fill(line.slave, false).empty());
        started_program program({build.binary}, line.slave, true);
        ASSERT_GT(program.pid(), 0);
        line.close_slave();
        const auto since = steady::now();
        while (!program.is_blocked_in_write() && steady::now() - since < 20s)
            std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(program.is_blocked_in_write()) << "the program never came to wait in a write";
        ::close(std::exchange(line.master, -1));
        ASSERT_TRUE(program.wait(30s)) << "the program did not end after the hangup";
        EXPECT_TRUE(child::exited_zero(program.result())) << child::describe(program.result());
        EXPECT_EQ(program.result().stderr_bytes, "");
    }
}


// --- What the parent leaves behind, and signals from elsewhere ---------------

// The program under a parent's state, as the launcher parent_leaves sets it.
std::vector<std::string> left_by_parent(std::vector<std::string> state, const std::string& binary)
{
    state.insert(state.begin(), PARENT_LEAVES);
    state.push_back("--");
    state.push_back(binary);
    return state;
}

std::string number(long n) { return std::to_string(n); }

// What another process does to the program while it runs.
struct signals_from_elsewhere {
    bool alarm_storm = false;  // SIGALRM at 100 Hz, the whole run long
    std::optional<steady::duration> stop_at = {}, continue_at = {};
};

// A run of the short-stall build on a full connection, under a parent's
// state, read from a moment before the stall limit or never.
struct stall_case {
    std::string name;
    std::vector<std::string> parent_state;  // the options of parent_leaves
    busy_connection connection = busy_connection::pipe;
    std::optional<steady::duration> read_from = {};  // never read when empty
    signals_from_elsewhere signals = {};
    std::vector<std::string> environment = {"PATH=/usr/bin:/bin"};
};

struct stall_outcome {
    bool ended = false;
    child::result result;
    steady::duration took{};
    std::string filler, received;
};

stall_outcome run_stall_case(const stall_case& c, const std::string& binary)
{
    stall_outcome outcome;
    busy_line line(c.connection);
    outcome.filler = line.filler;
    started_program program(left_by_parent(c.parent_state, binary), line.program_end, false, c.environment);
    line.hand_over();
    if (program.pid() <= 0)
        return outcome;
    std::atomic<bool> running{true};
    std::thread elsewhere([&] {
        const signals_from_elsewhere& s = c.signals;
        if (s.stop_at) {
            std::this_thread::sleep_until(program.began() + *s.stop_at);
            ::kill(program.pid(), SIGSTOP);
            std::this_thread::sleep_until(program.began() + *s.continue_at);
            ::kill(program.pid(), SIGCONT);
        }
        // Before its set-up SIGALRM kills the program, as it kills any: the
        // storm begins once the program catches it.
        while (s.alarm_storm && running && !child::catches(program.pid(), SIGALRM))
            std::this_thread::sleep_for(1ms);
        for (; s.alarm_storm && running; std::this_thread::sleep_for(10ms))
            ::kill(program.pid(), SIGALRM);
    });
    if (c.read_from) {
        std::this_thread::sleep_until(program.began() + *c.read_from);
        outcome.received = drain_for(line.reader_end, 30s);
    }
    outcome.ended = program.wait(30s);
    running = false;
    elsewhere.join();
    outcome.result = program.result();
    outcome.took = program.took();
    return outcome;
}

// Every case on every build at once, each in a thread of its own, so that
// the waits overlap; then each judged by the promise: exit 0 and nothing on
// standard error; every byte when read in time; an end no sooner than the
// stall limit and no later than a tick after it (or at once when it was
// stopped past it), by the monotonic clock that the program reads.
void expect_each_keeps_the_promise(const std::vector<stall_case>& cases)
{
    struct running_case {
        const stall_case* c;
        const quote_build* build;
        stall_outcome outcome;
    };
    std::vector<running_case> runs;
    for (const stall_case& c : cases)
        for (const quote_build& build : quote_builds)
            runs.push_back({&c, &build, {}});
    std::vector<std::thread> threads;
    for (running_case& run : runs)
        threads.emplace_back([&run] { run.outcome = run_stall_case(*run.c, run.build->short_stall_binary); });
    for (std::thread& thread : threads)
        thread.join();

    const auto limit = std::chrono::seconds(short_stall_seconds);
    for (const running_case& run : runs) [&] {
        const stall_case& c = *run.c;
        const stall_outcome& o = run.outcome;
        SCOPED_TRACE(std::string(run.build->name) + " build on " + name_of(c.connection) + ", " + c.name
                     + (c.read_from ? ", read in time" : ", never read"));
        ASSERT_FALSE(o.filler.empty());
        ASSERT_TRUE(o.ended) << "the program still runs after 30 s";
        EXPECT_TRUE(child::exited_zero(o.result)) << child::describe(o.result);
        EXPECT_EQ(o.result.stderr_bytes, "");
        if (c.read_from) {
            ASSERT_TRUE(o.received.starts_with(o.filler)) << "the filler came back short: " << o.received.size();
            child::result written = o.result;
            written.stdout_bytes = o.received.substr(o.filler.size());
            EXPECT_TRUE(child::matches_a_seed_of_its_time(written)) << ::testing::PrintToString(written.stdout_bytes);
        } else {
            EXPECT_GE(o.took, limit) << "it gave up before the stall limit";
            const steady::duration latest = std::max<steady::duration>(limit + latest_past_the_limit,
                c.signals.continue_at.value_or(0s) + slack);
            EXPECT_LE(o.took, latest) << "it held the output past the stall limit";
        }
    }();
}

TEST(ParentState, NothingThatTheParentLeavesHoldsKillsOrDropsTheRun)
{
    using child_process_call = std::pair<const char*, long>;
    const auto refused = [](child_process_call call, int error) {
        return std::vector<std::string>{"--refuse", number(call.second), number(error)};
    };
    const child_process_call setitimer{"setitimer", SYS_setitimer}, rt_sigaction{"rt_sigaction", SYS_rt_sigaction},
        sigaltstack{"sigaltstack", SYS_sigaltstack};
    std::vector<std::string> blocked_alarm_and_no_mask_change = {"--block", number(SIGALRM)};
    for (const std::string& option : refused({"rt_sigprocmask", SYS_rt_sigprocmask}, EPERM))
        blocked_alarm_and_no_mask_change.push_back(option);
    expect_each_keeps_the_promise(child::read_in_time_and_never(std::vector<stall_case>{
        {"SIGALRM blocked", {"--block", number(SIGALRM)}},
        {"setitimer refused with EPERM", refused(setitimer, EPERM)},
        {"setitimer refused with ENOSYS", refused(setitimer, ENOSYS)},
        {"rt_sigaction refused", refused(rt_sigaction, EPERM)},
        {"sigaltstack refused", refused(sigaltstack, EPERM)},
        {"SIGALRM blocked and rt_sigprocmask refused", blocked_alarm_and_no_mask_change},
        {"RLIMIT_NOFILE 0", {"--limit", number(RLIMIT_NOFILE), "0"}, busy_connection::non_blocking_pipe},
        {"RLIMIT_NOFILE 0", {"--limit", number(RLIMIT_NOFILE), "0"}, busy_connection::pipe},
    }, 1500ms));
}

TEST(ParentState, SignalsFromElsewhereNeitherShortenNorLengthenTheStallLimit)
{
    const signals_from_elsewhere storm{.alarm_storm = true};
    const signals_from_elsewhere stopped_briefly{.stop_at = 500ms, .continue_at = 1500ms};
    const signals_from_elsewhere stopped_past_the_limit{.stop_at = 500ms, .continue_at = 5s};
    std::vector<stall_case> cases = child::read_in_time_and_never(std::vector<stall_case>{
        {"a SIGALRM storm at 100 Hz", {}, busy_connection::pipe, {}, storm},
        {"a SIGALRM storm at 100 Hz", {}, busy_connection::non_blocking_pipe, {}, storm},
    }, 2s);
    cases.push_back({"stopped from 0.5 s to 1.5 s", {}, busy_connection::pipe, 2s, stopped_briefly});
    cases.push_back({"stopped from 0.5 s to 5 s", {}, busy_connection::pipe, {}, stopped_past_the_limit});
    cases.push_back({"stopped from 0.5 s to 5 s", {}, busy_connection::non_blocking_pipe, {}, stopped_past_the_limit});
    cases.push_back({"stopped from 0.5 s to 5 s, setitimer refused", {"--refuse", number(SYS_setitimer), number(EPERM)},
                     busy_connection::pipe, {}, stopped_past_the_limit});
    expect_each_keeps_the_promise(cases);
}

// Where a signal set-up is refused, the signals that a failing output raises
// must still fail the write rather than kill the run.
TEST(ParentState, ARefusedSignalSetUpStillEndsAFailedOutputWithExitZero)
{
    for (const quote_build& build : quote_builds) {
        for (const child::output to : {child::output::pipe_without_reader, child::output::closed, child::output::full_device}) {
            SCOPED_TRACE(std::string(build.name) + ", output " + std::to_string(static_cast<int>(to)));
            const child::result r = child::run(
                left_by_parent({"--refuse", number(SYS_rt_sigaction), number(EPERM)}, build.binary), to);
            EXPECT_TRUE(child::exited_zero(r)) << child::describe(r);
            EXPECT_EQ(r.stderr_bytes, "");
        }
    }
}

// A stack limit of 16 KiB leaves the signal frame no room below a large
// environment, while the program itself still runs. With randomization off
// the stack lies at the same place in each run, and a sweep of environment
// sizes crosses every margin: at each size at which the program runs clean
// without a tick, it must run clean with ticks too.
TEST(ParentState, ASmallStackThatRunsTheProgramRunsItsSignalHandlerToo)
{
    const std::vector<std::string> small_stack = {"--no-randomize", "--limit", number(RLIMIT_STACK), "16384"};
    struct sized_case {
        const quote_build* build;
        std::size_t environment_bytes;
        child::result without_ticks;
        stall_outcome with_ticks;
    };
    std::vector<sized_case> runs;
    for (const quote_build& build : quote_builds)
        for (std::size_t bytes = 2048; bytes <= 14336; bytes += 512)
            runs.push_back({&build, bytes, {}, {}});
    std::vector<std::thread> threads;
    for (sized_case& run : runs) {
        threads.emplace_back([&run, &small_stack] {
            const std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "FILLER=" + std::string(run.environment_bytes, 'x')};
            run.without_ticks = child::run(left_by_parent(small_stack, run.build->short_stall_binary), child::output::pipe,
                environment);
            run.with_ticks = run_stall_case({"", small_stack, busy_connection::pipe, 2s, {}, environment},
                run.build->short_stall_binary);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    int clean_without_ticks = 0;
    for (const sized_case& run : runs) [&] {
        SCOPED_TRACE(std::string(run.build->name) + " build, an environment of " + std::to_string(run.environment_bytes)
                     + " bytes");
        if (!child::exited_zero(run.without_ticks) || !child::matches_a_seed_of_its_time(run.without_ticks))
            return;
        ++clean_without_ticks;
        const stall_outcome& o = run.with_ticks;
        ASSERT_TRUE(o.ended);
        EXPECT_TRUE(child::exited_zero(o.result)) << child::describe(o.result);
        EXPECT_EQ(o.result.stderr_bytes, "");
        ASSERT_TRUE(o.received.starts_with(o.filler));
        child::result written = o.result;
        written.stdout_bytes = o.received.substr(o.filler.size());
        EXPECT_TRUE(child::matches_a_seed_of_its_time(written));
    }();
    EXPECT_GE(clean_without_ticks, 8) << "the stack limit leaves too little for the sweep";
}

}  // namespace
