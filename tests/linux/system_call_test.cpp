// The security promise, on the real binary of each Linux build under strace:
// a run makes no system call but the C library's start-up (in the build that
// has one), one look at handle 1, the signals it ignores or catches, the
// stall timer and writes to handle 1, reading the clock and the exit. It
// opens nothing, reads nothing and touches no other descriptor, so no caller
// and no environment can make it read or reveal anything.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <chrono>
#include <memory>
#include <regex>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_process.hpp"
#include "quote_builds.hpp"

namespace {

using namespace std::chrono_literals;

// The platforms of the builds, as quote_builds names them.
constexpr std::string_view c_library = "posix";
constexpr std::string_view no_c_library = "linux";
constexpr std::string_view every_platform = "";

struct permitted {
    std::string_view platform;  // the one build that may make the call, or every_platform
    std::string_view name;
    std::string_view arguments_start;  // as strace writes them; empty for any
};

// Each call that a run may make, in which build, and why it is there.
constexpr permitted allowlist[] = {
    // The start-up of a static binary by the C library, the same for an
    // empty program: its heap, the thread pointer and thread bookkeeping,
    // the stack limit (read, not set), where the binary lies (for $ORIGIN),
    // a random key for the allocator's free lists, and read-only relocations.
    {c_library, "brk", ""},
    {c_library, "arch_prctl", ""},
    {c_library, "set_tid_address", ""},
    {c_library, "set_robust_list", ""},
    {c_library, "rseq", ""},
    {c_library, "prlimit64", "0, RLIMIT_STACK, NULL, "},
    {c_library, "readlink", "\"/proc/self/exe\", "},
    {c_library, "getrandom", ""},
    {c_library, "mprotect", ""},
    // The one descriptor test: whether handle 1 is a character device.
    {c_library, "newfstatat", "1, \"\", "},
    {c_library, "fstat", "1, "},
    {no_c_library, "statx", "1, \"\", AT_STATX_SYNC_AS_STAT|AT_EMPTY_PATH, STATX_TYPE, "},
    // A file-size limit or a reader gone must fail a write, not kill the
    // run; a hangup ends the output, unless the parent left SIGHUP ignored
    // (which is looked at first), and the stall timer's signal only wakes a
    // write, each on a stack of its own, and a parent may have blocked them.
    // Where a handler cannot be set, SIGHUP is ignored instead.
    {every_platform, "sigaltstack", "{ss_sp=0x"},
    {every_platform, "rt_sigaction", "SIGPIPE, {sa_handler=SIG_IGN, "},
    {every_platform, "rt_sigaction", "SIGXFSZ, {sa_handler=SIG_IGN, "},
    {every_platform, "rt_sigaction", "SIGHUP, NULL, "},
    {every_platform, "rt_sigaction", "SIGHUP, {sa_handler=0x"},
    {every_platform, "rt_sigaction", "SIGHUP, {sa_handler=SIG_IGN, "},
    {every_platform, "rt_sigaction", "SIGALRM, {sa_handler=0x"},
    {every_platform, "rt_sigprocmask", "SIG_UNBLOCK, [HUP ALRM], NULL, 8)"},
    // The tick of the stall limit, every tenth of a second from the first
    // write: a write that takes nothing for a minute is given up.
    {every_platform, "setitimer",
        "ITIMER_REAL, {it_interval={tv_sec=0, tv_usec=100000}, it_value={tv_sec=0, tv_usec=100000}}, NULL) = 0"},
    {every_platform, "write", "1, "},
    // The monotonic clock that each write's deadline counts from (through
    // the vDSO in the C-library build), and on the slow path a wait for
    // room. A handler returns through rt_sigreturn.
    {no_c_library, "ppoll", "[{fd=1, events=POLLOUT}], 1, "},
    {c_library, "poll", "[{fd=1, events=POLLOUT}], 1, "},
    {no_c_library, "clock_gettime", "CLOCK_MONOTONIC, "},
    {every_platform, "rt_sigreturn", ""},
    // The clock: the C library's where the kernel's vDSO does not answer it
    // without a call, and the coarse clock that its time() reads in the
    // build without it.
    {c_library, "clock_gettime", "CLOCK_REALTIME, "},
    {c_library, "time", "NULL"},
    {no_c_library, "clock_gettime", "CLOCK_REALTIME_COARSE, "},
    {every_platform, "exit_group", "0)"},
};

bool is_permitted(std::string_view platform, std::string_view name, std::string_view arguments)
{
    for (const permitted& p : allowlist)
        if ((p.platform == every_platform || p.platform == platform) && name == p.name
            && arguments.starts_with(p.arguments_start))
            return true;
    return false;
}

// Every line of the trace of a run of `binary` that breaks the promise: a
// call outside the allowlist of its platform, a second program started, a
// signal received, or an exit other than status 0.
std::vector<std::string> breaches(const std::string& trace, const std::string& binary, std::string_view platform)
{
    std::vector<std::string> found;
    const std::vector<std::string> lines = child::lines_of_a_trace(trace);
    if (lines.empty() || !lines.front().starts_with("execve(\"" + binary + "\", "))
        found.push_back("the trace does not begin with the execve of " + binary);
    bool exited = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (i == 0 && line.starts_with("execve("))
            continue;
        if (line.starts_with("<... "))  // the rest of a call already checked when it began
            continue;
        if (line.starts_with("--- SIGALRM {si_signo=SIGALRM, si_code=SI_KERNEL} ---"))  // its own tick
            continue;
        if (line == "+++ exited with 0 +++") {
            exited = true;
            continue;
        }
        const std::size_t open_paren = line.find('(');
        if (line.starts_with("+++") || line.starts_with("---") || open_paren == std::string::npos
            || !is_permitted(platform, std::string_view(line).substr(0, open_paren),
                std::string_view(line).substr(open_paren + 1)))
            found.push_back(line);
    }
    if (!exited)
        found.push_back("the trace does not end with an exit status of 0");
    return found;
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

int count_of(const std::string& trace, std::string_view call)
{
    int count = 0;
    for (const std::string& line : child::lines_of_a_trace(trace))
        count += line.starts_with(call) ? 1 : 0;
    return count;
}

// How long each wait for room on handle 1 asks to wait at most, as strace
// writes it: ppoll's timespec, or poll's milliseconds.
std::vector<std::chrono::nanoseconds> waits_asked(const std::string& trace)
{
    static const std::regex ppoll_wait(R"(^ppoll\(\[\{fd=1, events=POLLOUT\}\], 1, \{tv_sec=([0-9]+), tv_nsec=([0-9]+)\}, )");
    static const std::regex poll_wait(R"(^poll\(\[\{fd=1, events=POLLOUT\}\], 1, ([0-9]+)\))");
    std::vector<std::chrono::nanoseconds> waits;
    std::smatch wait;
    for (const std::string& line : child::lines_of_a_trace(trace)) {
        if (std::regex_search(line, wait, ppoll_wait))
            waits.push_back(std::chrono::seconds(std::stoll(wait[1])) + std::chrono::nanoseconds(std::stoll(wait[2])));
        else if (std::regex_search(line, wait, poll_wait))
            waits.push_back(std::chrono::milliseconds(std::stoll(wait[1])));
    }
    return waits;
}

// One run of each build on a pipe and on a pty, under strace: only the
// permitted calls, one look at handle 1, and the bytes handed over as a
// caller's terminal wants them: to a terminal each string in a write of its
// own (the banner, the line break under it, the joke), into a pipe in blocks
// of 512. And, as a cost guard, at most the set-up once a run however many
// writes it makes, and on this fast path no wait and at most one clock read
// a write.
class TracedRun : public testing::TestWithParam<std::tuple<quote_build, child::output>> {};

TEST_P(TracedRun, MakesOnlyThePermittedCallsAndWritesAsTheOutputWants)
{
    const auto& [build, to] = GetParam();
    const bool character_device = to == child::output::pty;
    const child::traced_run traced = child::run_traced({build.binary}, to);
    ASSERT_TRUE(child::exited_zero(traced.run)) << child::describe(traced.run);
    EXPECT_EQ(traced.run.stderr_bytes, "");
    EXPECT_EQ(joined(breaches(traced.trace, build.binary, build.name)), "") << "the whole trace:\n" << traced.trace;
    EXPECT_EQ(count_of(traced.trace, "newfstatat(") + count_of(traced.trace, "fstat(")
            + count_of(traced.trace, "statx("),
        1)
        << traced.trace;
    const std::vector<std::size_t> writes = child::sizes_written_to_handle_1(traced.trace);
    EXPECT_TRUE(child::are_the_writes_of_a_second_in(writes, traced.run.stdout_bytes, character_device,
        traced.run.started, traced.run.ended))
        << "the core's run for the last second makes writes of "
        << ::testing::PrintToString(child::write_sizes_of_the_run(traced.run.ended, character_device))
        << "; the whole trace:\n" << traced.trace;
    const int clock_reads = build.name == no_c_library ? static_cast<int>(writes.size()) : 0;
    for (const auto& [call, count] : {std::pair{"sigaltstack(", 1}, {"rt_sigaction(", 5}, {"rt_sigprocmask(", 1},
             {"setitimer(", 1}, {"clock_gettime(CLOCK_MONOTONIC, ", clock_reads}, {"ppoll(", 0}, {"poll(", 0}})
        EXPECT_LE(count_of(traced.trace, call), count) << call << " in\n" << traced.trace;
}

INSTANTIATE_TEST_SUITE_P(Each, TracedRun,
    testing::Combine(testing::ValuesIn(quote_builds), testing::Values(child::output::pipe, child::output::pty)),
    [](const testing::TestParamInfo<TracedRun::ParamType>& p) {
        return child::test_name(std::string(std::get<0>(p.param).name) + " on " + child::name_of(std::get<1>(p.param)));
    });

// The slow path makes no other call: on a full pipe read after 1.5 s, a
// blocking one whose write the tick wakes and a non-blocking one that waits
// for room in ppoll.
TEST(SystemCalls, ARunThatWaitsForRoomMakesOnlyThePermittedCalls)
{
    for (const quote_build& build : quote_builds) {
        for (const bool non_blocking : {false, true}) {
            SCOPED_TRACE(std::string(build.name) + (non_blocking ? ", non-blocking pipe" : ", blocking pipe"));
            const child::trace_file trace_file;
            int ends[2], errors[2];
            ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
            ASSERT_EQ(::pipe2(errors, O_CLOEXEC), 0);
            const std::size_t filled = child::fill(ends[1], non_blocking).size();
            const pid_t pid = child::start(trace_file.traced({build.binary}), {"PATH=/usr/bin:/bin"}, ends[1], errors[1]);
            ::close(ends[1]);
            ::close(errors[1]);
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            ::fcntl(ends[0], F_SETFL, ::fcntl(ends[0], F_GETFL) & ~O_NONBLOCK);
            const std::string received = child::read_all(ends[0]);
            const std::string errors_written = child::read_all(errors[0]);
            int status = -1;
            ::waitpid(pid, &status, 0);
            ::close(ends[0]);
            ::close(errors[0]);
            const std::string trace = trace_file.contents();
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << errors_written;
            EXPECT_GT(received.size(), filled);
            EXPECT_EQ(joined(breaches(trace, build.binary, build.name)), "") << "the whole trace:\n" << trace;
            // A blocking write that a tick wakes goes again at once; only a
            // non-blocking one waits for room in poll.
            const char* poll_call = build.name == c_library ? "poll(" : "ppoll(";
            EXPECT_GE(count_of(trace, non_blocking ? poll_call : "--- SIGALRM"), 1) << "it never waited:\n" << trace;
            if (!non_blocking) {
                EXPECT_EQ(count_of(trace, poll_call), 0) << trace;
            }
        }
    }
}

// As a cost guard, a stall that nobody reads wakes no more often than the
// tick, whatever unit each system call's time is given in: at most a
// tick's SIGALRM, and a write or a wait, for each tenth of a second of the
// limit, and a few more for its start and end. And it ends within two ticks
// and the slack of its deadline, wherever the last tick lands. Each wait for
// room on the non-blocking pipe asks for at most a tick, so that the clock
// is looked at again even where no tick comes to cut it short: here one
// does, and only the time asked shows a wait too long.
TEST(SystemCalls, AStallThatNobodyReadsWakesAtMostOnceATick)
{
    struct stalled {
        std::string name;
        bool non_blocking;
        std::unique_ptr<child::trace_file> trace_file;
        std::unique_ptr<child::full_line> line;
        std::unique_ptr<child::started_program> program;
    };
    // Every build on both pipes at once, so that the stalls overlap.
    std::vector<stalled> runs;
    for (const quote_build& build : quote_builds) {
        for (const bool non_blocking : {false, true}) {
            stalled run{std::string(build.name) + (non_blocking ? ", non-blocking pipe" : ", blocking pipe"),
                non_blocking, std::make_unique<child::trace_file>(),
                std::make_unique<child::full_line>(
                    non_blocking ? child::full_connection::non_blocking_pipe : child::full_connection::pipe),
                {}};
            ASSERT_TRUE(run.line->ready());
            run.program = std::make_unique<child::started_program>(
                run.trace_file->traced({build.short_stall_binary}), run.line->program_end());
            run.line->hand_over();
            runs.push_back(std::move(run));
        }
    }
    const auto limit = std::chrono::seconds(short_stall_seconds);
    const int ticks_of_the_limit = static_cast<int>(limit / child::tick);
    for (stalled& run : runs) {
        SCOPED_TRACE(run.name);
        ASSERT_TRUE(run.program->wait(30s)) << "it still ran after 30 s";
        const std::string trace = run.trace_file->contents();
        EXPECT_TRUE(child::exited_zero(run.program->run())) << child::describe(run.program->run());
        EXPECT_GE(run.program->took(), limit);
        EXPECT_LE(run.program->took(), limit + 2 * child::tick + child::slack);
        EXPECT_LE(count_of(trace, "--- SIGALRM"), ticks_of_the_limit + 3) << trace;
        EXPECT_LE(count_of(trace, "write(1, "), ticks_of_the_limit + 5) << trace;
        EXPECT_LE(count_of(trace, "ppoll(") + count_of(trace, "poll("), ticks_of_the_limit + 5) << trace;
        const std::vector<std::chrono::nanoseconds> waits = waits_asked(trace);
        EXPECT_EQ(waits.empty(), !run.non_blocking) << trace;
        std::string too_long_or_none;
        for (const std::chrono::nanoseconds wait : waits)
            if (wait <= 0ns || wait > child::tick)
                too_long_or_none += std::to_string(wait.count()) + " ns\n";
        EXPECT_EQ(too_long_or_none, "") << "waits of more than a tick, or of none, in\n" << trace;
    }
}

// The check itself must catch a program that opens and reads files: any
// dynamically linked one does, when its loader finds its libraries.
TEST(SystemCalls, TheCheckCatchesTheFilesThatADynamicProgramOpens)
{
    const child::traced_run traced = child::run_traced({"/usr/bin/true"}, child::output::pipe);
    ASSERT_TRUE(child::exited_zero(traced.run)) << child::describe(traced.run);
    const std::string found = joined(breaches(traced.trace, "/usr/bin/true", c_library));
    EXPECT_NE(found.find("openat("), std::string::npos) << found;
    EXPECT_NE(found.find("read(3, "), std::string::npos) << found;
}

// The narrower list of the build without a C library must refuse what the C
// library's start-up and calls make: the C-library build, judged by it,
// breaks it.
TEST(SystemCalls, TheCheckOfTheBuildWithoutACLibraryRefusesTheCallsOfTheCLibrary)
{
    for (const quote_build& build : quote_builds) {
        if (build.name != c_library)
            continue;
        const child::traced_run traced = child::run_traced({build.binary}, child::output::pipe);
        ASSERT_TRUE(child::exited_zero(traced.run)) << child::describe(traced.run);
        const std::string found = joined(breaches(traced.trace, build.binary, no_c_library));
        for (const std::string_view call : {"brk(", "readlink(", "getrandom(", "newfstatat("})
            EXPECT_NE(found.find(call), std::string::npos) << call << " is not refused:\n" << found;
    }
}

}  // namespace
