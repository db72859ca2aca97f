// The real binary on the connections a BBS hands a door: a socket or pty
// with O_NONBLOCK set by the BBS, a full pipe, a caller who sends XOFF, a
// reader that never reads, a pipe that takes one block and no more, a
// file-size limit, a SIGHUP from the BBS and a hangup of the caller's
// terminal; and whatever state the parent leaves (a blocked SIGALRM, an
// ignored or blocked SIGHUP, a seccomp filter that refuses a call, small
// limits) and the signals another process sends (a SIGALRM storm, a stop and
// a continue). A slow caller gets every byte, a stalled write holds the node
// no longer than the stall limit, a hangup lets it go at once, and every run
// exits 0 in silence.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "child_process.hpp"
#include "stall_cases.hpp"
#include "generator.hpp"
#include "quote_builds.hpp"
#include "recording_platform.hpp"

namespace {

using namespace std::chrono_literals;
using child::full_connection;
using child::full_line;
using child::number;
using child::started_program;
using child::stall_case;

// The tables of the cases that the cross builds run too, for these builds.
const child::stall_tables tables{std::chrono::seconds(short_stall_seconds), false};

// Every build on every busy connection at once, so that the waits overlap.
struct busy_case {
    std::string name;
    std::unique_ptr<full_line> line;
    std::unique_ptr<started_program> program;
};

std::vector<busy_case> start_on_busy_connections(const char* quote_build::*binary)
{
    std::vector<busy_case> cases;
    for (const quote_build& build : quote_builds) {
        for (const stall_case& busy : tables.busy_connections()) {
            const full_connection kind = busy.connection;
            busy_case c{std::string(build.name) + " build on " + child::name_of(kind), std::make_unique<full_line>(kind), {}};
            c.program = std::make_unique<started_program>(std::vector<std::string>{build.*binary}, c.line->program_end());
            c.line->hand_over();
            cases.push_back(std::move(c));
        }
    }
    return cases;
}

// Each case on each build's short-stall binary at once, then each judged by
// the promise.
void expect_each_keeps_the_promise(const std::vector<stall_case>& cases)
{
    std::vector<child::stall_run> runs;
    for (const stall_case& c : cases)
        for (const quote_build& build : quote_builds)
            runs.push_back({&c, std::string(build.name) + " build", {build.short_stall_binary}});
    child::expect_each_keeps_the_promise(runs, std::chrono::seconds(short_stall_seconds));
}

TEST(Connections, AReaderThatWakesLateGetsEveryByteAndTheProgramWaitedWithoutSpinning)
{
    std::vector<busy_case> cases = start_on_busy_connections(&quote_build::binary);
    std::this_thread::sleep_for(1500ms);
    for (busy_case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.line->filler().empty());
        ASSERT_GT(c.program->pid(), 0);
        const std::string received = child::drain_for(c.line->reader_end(), 30s);
        ASSERT_TRUE(c.program->wait(30s)) << "the program did not end";
        EXPECT_TRUE(child::exited_zero(c.program->run())) << child::describe(c.program->run());
        EXPECT_EQ(c.program->run().stderr_bytes, "");
        ASSERT_TRUE(received.starts_with(c.line->filler())) << "the filler came back short: " << received.size();
        const std::string output = received.substr(c.line->filler().size());
        EXPECT_TRUE(child::matches_a_seed_of_its_time(c.program->with_output(output)))
            << ::testing::PrintToString(output);
        // A program that spun through those 1.5 s would have used most of them.
        EXPECT_LT(c.program->cpu_time(), 250ms);
    }
}

// On a line with a little room the run ends by the limit after the last
// byte the line took, which was at its start.
TEST(Connections, AReaderThatNeverReadsHoldsTheProgramForTheStallLimitOnly)
{
    expect_each_keeps_the_promise(tables.busy_connections());
}

// A pause shorter than the limit: ticks of the stall limit interrupt the
// write meanwhile, and it must go on after each, so the caller gets every
// byte after XON. A pause for good: the limit lets the node go.
TEST(Connections, ACallerWhoPausesWithXoffGetsEverythingAfterXonOrIsLetGoAtTheStallLimit)
{
    expect_each_keeps_the_promise(child::read_in_time_and_never(std::vector<stall_case>{
        {"", {}, full_connection::paused_pty},
    }, std::chrono::seconds(short_stall_seconds) - 1s));
}

// The stall limit counts from the start of each write: a write after the
// first that the system never takes ends the run by the limit too, with the
// first block taken and no more. Read in time, the second goes too. Without a tick the block still goes at once, as a plain
// program's would.
TEST(Connections, AStallInTheSecondWriteEndsTheRunAtTheStallLimit)
{
    expect_each_keeps_the_promise(tables.second_write());
}

// A BBS ends a door with SIGHUP once its caller has gone, and the kernel
// hangs up a line whose other end is closed: either ends the run at once with
// exit 0, the rest of the output dropped, even where the parent left SIGHUP
// blocked, where the mask cannot be changed, where there is no signal stack
// and where a timer left storming cannot be stopped. Where the parent left
// SIGHUP ignored (nohup), it stays so, and drops nothing, even one left
// pending at the exec. Where the handler cannot be set, or the parent left
// SIGHUP blocked and the mask cannot be changed, SIGHUP cannot end the run
// either, and the stall limit does.
TEST(Connections, AHangupEndsTheRunAtOnceWithExitZero)
{
    expect_each_keeps_the_promise(tables.hangups());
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
        ASSERT_EQ(child::fill(pipe.ends[1], false, 1), "f") << "the pipe holds more than one packet";
    }
    child::wait_for_a_second_of_two_writes();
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
        pipe.received += child::drain_for(pipe.ends[0], 30s);
        ::close(pipe.ends[0]);
        ASSERT_GT(pipe.program->pid(), 0);
        ASSERT_TRUE(pipe.program->wait(30s));
        EXPECT_TRUE(child::exited_zero(pipe.program->run())) << child::describe(pipe.program->run());
        ASSERT_TRUE(pipe.received.starts_with("f"));
        const std::string output = pipe.received.substr(1);
        EXPECT_GT(output.size(), 512u) << "the run was not two writes";
        EXPECT_TRUE(child::matches_a_seed_of_its_time(pipe.program->with_output(output)))
            << ::testing::PrintToString(output);
        EXPECT_GE(pipe.program->took(), limit) << "the reader was not slower than the limit";
    }
}

// A limit of nothing, of less than a block, of one block and of more.
class FileSizeLimit : public testing::TestWithParam<std::tuple<quote_build, int>> {};

TEST_P(FileSizeLimit, EndsTheOutputAtTheLimitAndTheRunExitsZero)
{
    const auto& [build, limit] = GetParam();
    char name[] = "/tmp/quote-limited-XXXXXX";
    const int file = ::mkstemp(name);
    ASSERT_GE(file, 0);
    ::unlink(name);
    started_program program({"/usr/bin/prlimit", "--fsize=" + std::to_string(limit), "--", build.binary}, file);
    ASSERT_TRUE(program.wait(30s));
    EXPECT_TRUE(child::exited_zero(program.run())) << child::describe(program.run());
    EXPECT_EQ(program.run().stderr_bytes, "");
    ::lseek(file, 0, SEEK_SET);
    const std::string written = child::read_all(file);
    ::close(file);
    EXPECT_LE(written.size(), static_cast<std::size_t>(limit));
    bool a_prefix_of_its_run = false;
    for (std::time_t second = program.run().started; second <= program.run().ended; ++second) {
        const std::string run = recording::output_for_seed(quote::randomize(second));
        a_prefix_of_its_run = a_prefix_of_its_run
            || (run.starts_with(written) && written.size() == std::min(run.size(), std::size_t(limit)));
    }
    EXPECT_TRUE(a_prefix_of_its_run) << ::testing::PrintToString(written);
}

INSTANTIATE_TEST_SUITE_P(Each, FileSizeLimit, testing::Combine(testing::ValuesIn(quote_builds), testing::Values(0, 300, 512, 600)),
    [](const testing::TestParamInfo<FileSizeLimit::ParamType>& p) {
        return std::string(std::get<0>(p.param).name) + "_at_" + std::to_string(std::get<1>(p.param)) + "_bytes";
    });

// --- What the parent leaves behind, and signals from elsewhere ---------------

// Nothing the parent leaves kills the run or drops a byte that could go, and
// a timer it left can neither kill nor storm the run. Where the program can
// have no tick, a blocking write is held as a plain program's is, for as
// long as the system holds it.
TEST(ParentState, NothingThatTheParentLeavesHoldsKillsOrDropsTheRun)
{
    expect_each_keeps_the_promise(tables.parent_states());
}

TEST(ParentState, SignalsFromElsewhereNeitherShortenNorLengthenTheStallLimit)
{
    expect_each_keeps_the_promise(tables.signals_from_other_processes());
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
        stall_case with_ticks;
    };
    std::vector<sized_case> sizes;
    for (const quote_build& build : quote_builds) {
        for (std::size_t bytes = 2048; bytes <= 14336; bytes += 512) {
            const std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "FILLER=" + std::string(bytes, 'x')};
            sizes.push_back({&build, bytes, {}, {"", small_stack, full_connection::pipe, 2s, {}, {}, environment}});
        }
    }
    std::vector<child::stall_run> runs;
    std::vector<std::thread> threads;
    for (sized_case& size : sizes) {
        runs.push_back({&size.with_ticks, size.build->name, {size.build->short_stall_binary}});
        threads.emplace_back([&size, &small_stack] {
            size.without_ticks = child::run(child::left_by_parent(small_stack, {size.build->short_stall_binary}),
                child::output::pipe, size.with_ticks.environment);
        });
    }
    const std::vector<child::stall_outcome> with_ticks = child::run_at_once(runs);
    for (std::thread& thread : threads)
        thread.join();
    int clean_without_ticks = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const sized_case& size = sizes[i];
        SCOPED_TRACE(std::string(size.build->name) + " build, an environment of " + std::to_string(size.environment_bytes)
                     + " bytes");
        if (!child::exited_zero(size.without_ticks) || !child::matches_a_seed_of_its_time(size.without_ticks))
            continue;
        ++clean_without_ticks;
        child::expect_the_promise_kept(size.with_ticks, with_ticks[i], std::chrono::seconds(short_stall_seconds));
    }
    EXPECT_GE(clean_without_ticks, 8) << "the stack limit leaves too little for the sweep";
}

}  // namespace
