// The default build on the kernels that old boxes keep, back to 2.6.32: each
// kernel tried as it answers, under a seccomp filter of the tests' launcher
// that fails each call it lacks with ENOSYS and each clock id it lacks with
// EINVAL, an older kernel lacking all that a newer one lacks. On each, as on
// today's: a file gets the run of its second, a pty each piece at once, a
// pipe that is never read is let go at the stall limit, and a non-blocking
// pipe read late gets every byte, without a spin.
//
// The builds are this machine's and the 32-bit x86 one, which its kernel
// runs natively: no emulator stands between the filter and the program, and
// the filter refuses its calls by their i386 numbers. The i386 rows stand
// for every 32-bit CPU (armhf and armel share its clock and poll code):
// under qemu-user the filter would see qemu's own calls, made for the guest
// by the host's numbers, not the program's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <sys/syscall.h>

#include "child_process.hpp"
#include "i386_calls.hpp"
#include "natively_run_builds.hpp"
#include "quote_builds.hpp"

namespace {

using namespace std::chrono_literals;
using child::number;

struct older_kernel {
    const char* name;
    std::vector<std::string> answers;  // the launcher's options that answer as it does
    bool lacks_a_call_of_64_bit_programs;
};

void PrintTo(const older_kernel& kernel, std::ostream* out) { *out << kernel.name; }

void append(std::vector<std::string>& options, const std::vector<std::string>& more)
{
    options.insert(options.end(), more.begin(), more.end());
}

// Each kernel answers for both kinds of program, 64-bit and 32-bit x86.
std::vector<older_kernel> older_kernels()
{
    // 5.1 brought the calls of 64-bit seconds to 32-bit programs.
    std::vector<std::string> answers = {"--refuse-i386", number(i386_calls::clock_gettime64), number(ENOSYS),
        "--refuse-i386", number(i386_calls::ppoll_time64), number(ENOSYS)};
    std::vector<older_kernel> kernels = {{"before 5.1", answers, false}};
    // 4.11 brought statx.
    append(answers,
        {"--refuse", number(SYS_statx), number(ENOSYS), "--refuse-i386", number(i386_calls::statx), number(ENOSYS)});
    kernels.push_back({"before 4.11", answers, true});
    // 2.6.32 brought the coarse clocks.
    for (const int coarse : {CLOCK_REALTIME_COARSE, CLOCK_MONOTONIC_COARSE})
        append(answers, {"--refuse-for", number(SYS_clock_gettime), number(coarse), number(EINVAL), "--refuse-i386-for",
                            number(i386_calls::clock_gettime), number(coarse), number(EINVAL)});
    kernels.push_back({"before 2.6.32", answers, true});
    return kernels;
}

// The default build of this machine, named for its processor, and each
// build of another CPU that its kernel may run too.
std::vector<quote_build> default_builds()
{
    std::vector<quote_build> builds;
    for (quote_build build : quote_builds) {
        if (std::string_view(build.name) == "linux") {
            build.name = HOST_PROCESSOR;
            builds.push_back(build);
        }
    }
    builds.insert(builds.end(), natively_run_builds.begin(), natively_run_builds.end());
    return builds;
}

bool runs_here(const quote_build& build) { return child::this_kernel_runs({build.binary}); }

// The kernels that take a call away from the build: a 64-bit program never
// made the calls that 5.1 brought, so that kernel is today's to it. The ELF
// header's class byte tells 32-bit (1) from 64-bit (2).
std::vector<older_kernel> kernels_older_for(const quote_build& build)
{
    const std::string binary = child::read_file(build.binary);
    const bool is_32_bit = binary.size() > 4 && binary[4] == 1;
    std::vector<older_kernel> kernels;
    for (const older_kernel& kernel : older_kernels())
        if (is_32_bit || kernel.lacks_a_call_of_64_bit_programs)
            kernels.push_back(kernel);
    return kernels;
}

std::vector<std::tuple<quote_build, older_kernel>> builds_by_kernels()
{
    std::vector<std::tuple<quote_build, older_kernel>> rows;
    for (const quote_build& build : default_builds())
        for (const older_kernel& kernel : kernels_older_for(build))
            rows.emplace_back(build, kernel);
    return rows;
}

std::vector<std::string> under(const older_kernel& kernel, const char* binary)
{
    return child::left_by_parent(kernel.answers, {binary});
}

class OlderKernel : public testing::TestWithParam<std::tuple<quote_build, older_kernel>> {
protected:
    void SetUp() override
    {
        if (!runs_here(std::get<0>(GetParam())))
            GTEST_SKIP() << "this machine's kernel does not run the " << std::get<0>(GetParam()).name << " build";
    }
};

TEST_P(OlderKernel, AFileGetsTheRunOfItsSecond)
{
    const auto& [build, kernel] = GetParam();
    const child::result r = child::run(under(kernel, build.binary), child::output::file);
    EXPECT_EQ(child::what_breaks(r, child::gives::the_run_of_its_second), "");
}

// Each piece at once: the banner, the line break under it and the joke in a
// write of its own, as strace sees them.
TEST_P(OlderKernel, APtyGetsEachPieceAtOnce)
{
    const auto& [build, kernel] = GetParam();
    const child::traced_run traced = child::run_traced(under(kernel, build.binary), child::output::pty);
    EXPECT_EQ(child::what_breaks(traced.run, child::gives::the_run_of_its_second), "");
    const std::vector<std::size_t> writes = child::sizes_written_to_handle_1(traced.trace);
    EXPECT_TRUE(child::are_the_writes_of_a_second_in(writes, traced.run.stdout_bytes, true, traced.run.started,
        traced.run.ended))
        << "writes of " << testing::PrintToString(writes) << " bytes, where the run of the last second writes "
        << testing::PrintToString(child::write_sizes_of_the_run(traced.run.ended, true)) << "; the whole trace:\n"
        << traced.trace;
}

INSTANTIATE_TEST_SUITE_P(Each, OlderKernel, testing::ValuesIn(builds_by_kernels()),
    [](const testing::TestParamInfo<OlderKernel::ParamType>& p) {
        return child::test_name(std::string(std::get<0>(p.param).name) + " " + std::get<1>(p.param).name);
    });

class OlderKernels : public testing::TestWithParam<quote_build> {
protected:
    void SetUp() override
    {
        if (!runs_here(GetParam()))
            GTEST_SKIP() << "this machine's kernel does not run the " << GetParam().name << " build";
    }
};

// Every kernel's two stalls at once, so that their waits overlap; each
// judged by the stall harness's promise, which holds the CPU time too.
TEST_P(OlderKernels, APipeNeverReadEndsAtTheStallLimitAndANonBlockingOneReadLateGetsEveryByte)
{
    std::vector<child::stall_case> cases;
    for (const older_kernel& kernel : kernels_older_for(GetParam())) {
        cases.push_back({kernel.name, kernel.answers, child::full_connection::pipe});
        cases.push_back({kernel.name, kernel.answers, child::full_connection::non_blocking_pipe, 2s});
    }
    std::vector<child::stall_run> runs;
    for (const child::stall_case& c : cases)
        runs.push_back({&c, std::string(GetParam().name) + " build", {GetParam().short_stall_binary}});
    child::expect_each_keeps_the_promise(runs, std::chrono::seconds(short_stall_seconds));
}

// As a cost guard, the kernel is asked for each call that it lacks once a
// run, and the older call is made from then on: a run on a full
// non-blocking pipe, read after a second, reads the clock for each write
// and waits in a poll for each tick, all under the oldest kernel, which
// lacks them all.
TEST_P(OlderKernels, AsACostGuardEachCallThatTheKernelLacksIsTriedOnceARun)
{
    const older_kernel oldest = older_kernels().back();
    const child::trace_file trace_file;
    child::full_line line(child::full_connection::non_blocking_pipe);
    ASSERT_TRUE(line.ready());
    child::started_program program(trace_file.traced(under(oldest, GetParam().binary)), line.program_end());
    line.hand_over();
    std::this_thread::sleep_for(1s);
    const std::string received = child::drain_for(line.reader_end(), 30s);
    ASSERT_TRUE(program.wait(30s)) << "it still ran after 30 s";
    const std::string trace = trace_file.contents();
    EXPECT_TRUE(child::exited_zero(program.run())) << child::describe(program.run());
    ASSERT_TRUE(received.starts_with(line.filler()));
    EXPECT_TRUE(child::matches_a_seed_of_its_time(program.with_output(received.substr(line.filler().size()))));
    // Its own calls: those after its exec.
    const std::vector<std::string> lines = child::lines_of_a_trace(trace);
    const std::string exec = "execve(\"" + std::string(GetParam().binary) + "\", ";
    auto call = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(exec); });
    ASSERT_NE(call, lines.end()) << trace;
    std::map<std::string, int> refused;
    int polls = 0;
    for (; call != lines.end(); ++call) {
        if (call->ends_with(" ENOSYS (Function not implemented)"))
            ++refused[call->substr(0, call->find('('))];
        polls += call->starts_with("ppoll(") ? 1 : 0;
    }
    EXPECT_GE(polls, 2) << "it never waited for room:\n" << trace;
    EXPECT_EQ(refused.count("statx"), 1u) << "the kernel refused it no statx:\n" << trace;
    for (const auto& [name, times] : refused)
        EXPECT_EQ(times, 1) << name << " in\n" << trace;
}

INSTANTIATE_TEST_SUITE_P(Each, OlderKernels, testing::ValuesIn(default_builds()),
    [](const testing::TestParamInfo<quote_build>& p) { return child::test_name(p.param.name); });

}  // namespace
