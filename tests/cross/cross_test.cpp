// quote cross-built for the other CPUs and run under qemu-user on the oldest
// CPU each claims, each target of the table by the same cases: its binary is
// for its CPU and holds no instruction too new for it, it writes the host
// core's bytes for its second and hands them over as the core does on a
// terminal and on a pipe, it makes no system call but those of the
// allowlist, it goes on after the stall timer's ticks have interrupted a
// wait, a failing standard output ends it with exit status 0 and nothing
// said, a sandbox without a timer or a wait still gets every byte, and its
// short-stall build keeps the stall limit from each write's start under a
// blocked SIGALRM, a refused setitimer, a SIGALRM storm and a stop and
// continue, and ends at once on SIGHUP. The cases of its runs go again on
// the CPU whose signal frame qemu makes largest (arm64 with SVE and SME at
// their widest), and on this machine's own kernel for a build that it runs
// natively too (i386 on x86-64).
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_process.hpp"
#include "output_cases.hpp"
#include "stall_cases.hpp"
#include "cross_targets.hpp"
#include "quote_builds.hpp"
#include "x86_instructions.hpp"

// Names the target in a failure message.
void PrintTo(const cross_target& target, std::ostream* out) { *out << target.architecture; }
void PrintTo(const cross_target* target, std::ostream* out) { *out << target->architecture; }

namespace {

using namespace std::chrono_literals;
using child::describe;
using child::exited_zero;
using child::output;

// Runs a binary under qemu on a CPU as its -cpu names it.
std::vector<std::string> under_qemu_on(const char* emulator, const char* cpu, const std::string& binary,
    const std::vector<std::string>& emulator_options = {})
{
    std::vector<std::string> command{emulator, "-cpu", cpu};
    command.insert(command.end(), emulator_options.begin(), emulator_options.end());
    command.push_back(binary);
    return command;
}

std::vector<std::string> under_qemu(const cross_target& target, const std::vector<std::string>& emulator_options = {})
{
    return under_qemu_on(target.emulator, target.cpu, target.binary, emulator_options);
}

// A CPU of a target whose signal frame is larger than that of the oldest it
// claims: qemu's arm64 "max" with SVE and SME at their widest, 2048 bits.
// qemu puts the SVE registers in every frame at the length set, whether the
// program used them or not: at 2048 bits they alone take 8.5 KiB, and a
// frame runs past the end of a signal stack of 8 KiB.
struct wide_cpu {
    std::string_view architecture;
    const char* cpu;  // as qemu's -cpu takes it
    const char* name;
};
const wide_cpu widest_vectors[] = {
    {"arm64", "max,sve-default-vector-length=256,sme-default-vector-length=256", "max_with_2048_bit_SVE_and_SME"},
};

// One way to run a target's binary: under qemu on a CPU (the oldest it
// claims, or one of widest_vectors), or on this machine's own kernel.
struct cross_run {
    const cross_target* target;
    bool native;
    const wide_cpu* wide = nullptr;  // on the oldest CPU when empty

    const char* cpu() const { return wide != nullptr ? wide->cpu : target->cpu; }
    std::vector<std::string> command_of(const char* binary, const std::vector<std::string>& emulator_options) const
    {
        return native ? std::vector<std::string>{binary} : under_qemu_on(target->emulator, cpu(), binary, emulator_options);
    }
    // The options are qemu's, for a run under it.
    std::vector<std::string> command(const std::vector<std::string>& emulator_options = {}) const
    {
        return command_of(target->binary, emulator_options);
    }
    // The short-stall build, as the launcher of the host's tests starts it
    // in the state a parent leaves, which survives the exec of qemu too:
    // qemu gives its guest the signal mask it starts with.
    std::vector<std::string> short_stall_command() const { return command_of(target->short_stall_binary, {}); }
    std::string name() const
    {
        return child::test_name(std::string(target->architecture)
                                + (native ? "_natively" : std::string("_on_") + (wide != nullptr ? wide->name : target->cpu)));
    }
};

void PrintTo(const cross_run& run, std::ostream* out) { *out << run.name(); }

std::vector<cross_run> every_run()
{
    std::vector<cross_run> runs;
    for (const cross_target& target : cross_targets) {
        runs.push_back({&target, false});
        for (const wide_cpu& wide : widest_vectors)
            if (wide.architecture == target.architecture)
                runs.push_back({&target, false, &wide});
        if (target.runs_natively)
            runs.push_back({&target, true});
    }
    return runs;
}

// The sizes offered to each write of handle 1, from the trace that qemu's
// -strace writes of the guest's system calls, such as
// "4242 write(1,0x4580af,214) = 214".
std::vector<std::size_t> writes_of_handle_1(const std::string& trace)
{
    static const std::regex write_call(R"(^[0-9]+ write\(1,0x[0-9a-f]+,([0-9]+)\) = [0-9]+$)");
    std::vector<std::size_t> sizes;
    std::istringstream lines(trace);
    std::smatch call;
    for (std::string line; std::getline(lines, line);)
        if (std::regex_search(line, call, write_call))
            sizes.push_back(std::stoul(call[1]));
    return sizes;
}

// A run on a pipe that the test has filled, as a BBS's busy connection is:
// the program's first write waits until the test drains the pipe, which it
// does once a tick of the stall timer has interrupted that wait (as qemu's
// -strace shows), or two seconds after the start where there is no trace.
// On a pipe left non-blocking the program waits in ppoll instead of in
// write. Runs are started first and finished after, so that their waits
// overlap.
class run_on_a_full_pipe {
public:
    run_on_a_full_pipe(const std::vector<std::string>& command, bool non_blocking)
    {
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
            return;
        filler_ = child::fill(out[1], non_blocking).size();
        run_.started = child::clock_before_a_run();
        began_ = std::chrono::steady_clock::now();
        pid_ = child::start(command, {"PATH=/usr/bin"}, out[1], err[1]);
        ::close(out[1]);
        ::close(err[1]);
        output_ = out[0];
        errors_ = err[0];
    }
    ~run_on_a_full_pipe()
    {
        for (const int fd : {output_, errors_})
            if (fd >= 0)
                ::close(fd);
    }
    run_on_a_full_pipe(const run_on_a_full_pipe&) = delete;
    run_on_a_full_pipe& operator=(const run_on_a_full_pipe&) = delete;

    // Waits for the tick, drains the pipe and waits for the end: the run,
    // with what the program wrote after the test's own bytes, and its trace
    // as its standard error.
    const child::result& finish(bool traced)
    {
        std::string& trace = run_.stderr_bytes;
        if (pid_ <= 0) {
            trace = "cannot start the program on a full pipe";
            return run_;
        }
        if (traced) {
            const auto deadline = began_ + 30s;
            pollfd errors{errors_, POLLIN, 0};
            while (!ticked() && std::chrono::steady_clock::now() < deadline && ::poll(&errors, 1, 100) >= 0) {
                char block[4096];
                const ssize_t n = (errors.revents & (POLLIN | POLLHUP)) != 0 ? ::read(errors_, block, sizeof block) : -1;
                if (n == 0)
                    break;
                if (n > 0)
                    trace.append(block, static_cast<std::size_t>(n));
            }
        } else {
            std::this_thread::sleep_until(began_ + 2s);
        }
        ::fcntl(output_, F_SETFL, ::fcntl(output_, F_GETFL) & ~O_NONBLOCK);
        const std::string drained = child::read_all(output_);
        trace += child::read_all(errors_);
        ::waitpid(pid_, &run_.status, 0);
        run_.ended = child::clock_after_a_run();
        if (drained.size() < filler_ || drained.find_first_not_of('f') < filler_)
            run_.stdout_bytes = "(the test's own bytes in the pipe came back short: " + drained + ")";
        else
            run_.stdout_bytes = drained.substr(filler_);
        return run_;
    }

    // Whether a tick came while the program waited, as its trace shows.
    bool ticked() const { return run_.stderr_bytes.find("--- SIGALRM ") != std::string::npos; }

private:
    pid_t pid_ = -1;
    int output_ = -1, errors_ = -1;
    std::size_t filler_ = 0;
    child::result run_;
    std::chrono::steady_clock::time_point began_;
};

// What a trace has beside the call lines: each call's line begins with the
// process id, and a caught signal has a line of its own.
std::vector<std::string> calls_of(const std::string& trace)
{
    std::vector<std::string> calls;
    std::istringstream in(trace);
    for (std::string line; std::getline(in, line);) {
        const std::size_t call = line.find_first_not_of("0123456789");
        calls.push_back(call != std::string::npos && call > 0 && line[call] == ' ' ? line.substr(call + 1) : line);
    }
    return calls;
}

constexpr unsigned every_word_size = 0;

// Each system call that a run may make, as qemu's -strace writes it: the
// call, its arguments and what it returns, a regular expression for all of
// the line after the process id; for the processors of one word size, or of
// every one. A call, an argument or a result that no line allows fails the
// run: a start-up or a system call that loses a register the kernel reads
// shows as a wrong number or argument.
struct permitted_call {
    unsigned word_size;  // ELFCLASS32 or ELFCLASS64, or every_word_size
    const char* line;
};
const permitted_call allowlist[] = {
    // The one descriptor test: whether handle 1 is a character device.
    {every_word_size, R"(statx\(1,"",AT_EMPTY_PATH,STATX_TYPE,0x[0-9a-f]+\) = 0)"},
    // The signal handler's own stack, of the program's static memory.
    {every_word_size, R"(sigaltstack\(0x[0-9a-f]+,\(nil\)\) = 0)"},
    // A caller who hangs up, a file-size limit or a reader gone must fail a
    // write, not end the run; the stall timer's signal only interrupts. The
    // action is given in the layout of the old sigaction call where
    // <asm/signal.h> gives that (32-bit ARM and x86), and qemu writes that
    // call's arguments as numbers (SIGHUP 1, SIGPIPE 13, SIGALRM 14, SIGXFSZ
    // 25). The action in force is asked for only of SIGHUP, and then alone,
    // since one that the parent left ignored stays so.
    {every_word_size, R"(rt_sigaction\((SIGPIPE|SIGXFSZ|SIGHUP|SIGALRM),0x[0-9a-f]+,NULL\) = 0)"},
    {every_word_size, R"(rt_sigaction\(SIGHUP,NULL,0x[0-9a-f]+\) = 0)"},
    {ELFCLASS32, R"(sigaction\((1|13|14|25),[0-9]+,0,.*\) = 0)"},
    {ELFCLASS32, R"(sigaction\(1,0,[0-9]+,.*\) = 0)"},
    // SIGHUP and SIGALRM unblocked, since a parent may have blocked them: a
    // signal set of a size other than the kernel's is refused, and the run
    // has no tick.
    {every_word_size, R"(rt_sigprocmask\(SIG_UNBLOCK,0x[0-9a-f]+,NULL\) = 0)"},
    // The tick of the stall limit, every tenth of a second from the set-up,
    // in whole milliseconds; a tick, or a SIGALRM that another process
    // sends, interrupts a write or a wait, and its handler returns.
    {every_word_size, R"(setitimer\(ITIMER_REAL,\{it_interval=\{tv_sec = 0,tv_usec = 100000\},)"
                      R"(it_value=\{tv_sec = 0,tv_usec = 100000\},\},NULL\) = 0 \(old_value = NULL\))"},
    {every_word_size, R"(--- SIGALRM \{si_signo=SIGALRM, si_code=(SI_KERNEL, si_pid=0|SI_USER, si_pid=[0-9]+), si_uid=[0-9]+\} ---)"},
    {every_word_size, R"((rt_)?sigreturn\(.*\) = -1 errno=513 \(Successful exit from sigreturn\))"},
    // Writes to handle 1, interrupted by a tick or refused by a full
    // non-blocking one; and the wait for room on that, with a time-out (at
    // most a tick) and no signal mask, which finds room, runs out or is
    // interrupted. A call that a signal reaches before qemu has made it on
    // the host shows qemu's own errno 512 ("to be restarted"): qemu runs the
    // guest's handler and then makes the call afresh, which is all the guest
    // sees. qemu writes
    // ppoll's arguments as numbers, and one more. On the 32-bit processors it
    // is the call with 64-bit seconds, ppoll_time64, which qemu's -strace
    // neither names nor follows to its result.
    {every_word_size, R"(write\(1,0x[0-9a-f]+,[1-9][0-9]*\) = ([1-9][0-9]*|-1 errno=(4|11|512) \(.*\)))"},
    {ELFCLASS64, R"(ppoll\([0-9]+,1,[1-9][0-9]*,0,0,[0-9]+\) = ([01]|-1 errno=(4|512) \(.*\)))"},
    {ELFCLASS32, R"(Unknown syscall 414)"},
    // The coarse clock for the second of the run, and the monotonic one for
    // the stall limit (as each write begins, and on the way of one that
    // waited); on the 32-bit processors the call with 64-bit seconds, since
    // the other fails after 2038.
    {ELFCLASS32, R"(clock_gettime64\((CLOCK_REALTIME_COARSE|CLOCK_MONOTONIC),0x[0-9a-f]+\) = 0 \(\{tv_sec = [0-9]+,tv_nsec = [0-9]+\}\))"},
    {ELFCLASS64, R"(clock_gettime\((CLOCK_REALTIME_COARSE|CLOCK_MONOTONIC),0x[0-9a-f]+\) = 0 \(\{tv_sec = [0-9]+,tv_nsec = [0-9]+\}\))"},
    {every_word_size, R"(exit_group\(0\))"},
};

// The lines of a trace that no call of the allowlist for that word size allows.
std::string calls_not_permitted(const std::string& trace, unsigned word_size)
{
    std::string found;
    for (const std::string& call : calls_of(trace)) {
        bool permitted = false;
        for (const permitted_call& p : allowlist)
            permitted = permitted
                        || ((p.word_size == every_word_size || p.word_size == word_size)
                            && std::regex_match(call, std::regex(p.line)));
        if (!permitted)
            found += call + "\n";
    }
    return found;
}

// What a binary of a CPU must not hold for the oldest CPU it claims, which
// qemu cannot catch alone: it stops only at an instruction that the run
// reaches, and it runs some that the CPU lacks (x86's long NOP, CPUID). The
// linker gives an ARM binary the newest architecture of all it links, the
// compiler's libgcc among them (Debian's armhf one is ARMv7 Thumb-2); an x86
// binary's instructions are read one by one.
struct instruction_rule {
    std::string_view architecture;
    std::vector<std::string> listing;  // the command that lists them, before the binary
    std::vector<std::string> required;  // regular expressions the listing must match
    std::string forbidden;  // one it must not
};
const instruction_rule instruction_rules[] = {
    {"armhf", {"readelf", "-A"}, {"Tag_CPU_arch: v6\n", "Tag_FP_arch: VFPv2\n"}, "Thumb-2"},
    {"armel", {"readelf", "-A"}, {"Tag_CPU_arch: v5TE\n"}, "Thumb-2|Tag_FP_arch"},
    // Of the Pentium and later.
    {"i386", {"objdump", "-d", "--no-show-raw-insn"}, {},
        std::string(x86_instructions::of_the_pentium) + "|" + std::string(x86_instructions::after_the_pentium)},
};

std::vector<const cross_target*> targets_with_instruction_rules()
{
    std::vector<const cross_target*> targets;
    for (const cross_target& target : cross_targets)
        for (const instruction_rule& rule : instruction_rules)
            if (rule.architecture == target.architecture)
                targets.push_back(&target);
    return targets;
}

class CrossBuild : public testing::TestWithParam<cross_target> {};

// A cross build that quietly used the host's compiler, or another target's,
// fails here by name, whatever qemu then makes of the binary.
TEST_P(CrossBuild, IsAnElfBinaryOfItsMachineWordSizeAndByteOrder)
{
    const std::string header = child::read_file(GetParam().binary).substr(0, sizeof(Elf32_Ehdr));
    ASSERT_EQ(header.size(), sizeof(Elf32_Ehdr)) << GetParam().binary;
    EXPECT_EQ(header.substr(0, SELFMAG), ELFMAG);
    const auto byte = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(header[i])); };
    EXPECT_EQ(byte(EI_CLASS), GetParam().word_size);
    EXPECT_EQ(byte(EI_DATA), GetParam().byte_order);
    // The machine, read in the file's own byte order, names a wrong CPU by its number.
    static_assert(offsetof(Elf32_Ehdr, e_machine) == offsetof(Elf64_Ehdr, e_machine));
    const std::size_t at = offsetof(Elf32_Ehdr, e_machine);
    const unsigned machine = byte(EI_DATA) == ELFDATA2MSB ? byte(at) << 8 | byte(at + 1) : byte(at + 1) << 8 | byte(at);
    EXPECT_EQ(machine, GetParam().machine);
}

// On a terminal each string goes out at once, into a pipe in blocks of 512:
// the writes that qemu sees the guest make are those of the core's run for
// a second of the child's clock.
TEST_P(CrossBuild, WritesEachStringAtOnceToAPtyAndBlocksOf512IntoAPipe)
{
    for (const output to : {output::pty, output::pipe}) {
        SCOPED_TRACE(static_cast<int>(to));
        const bool character_device = to == output::pty;
        const child::result r = child::run(under_qemu(GetParam(), {"-strace"}), to);
        ASSERT_TRUE(exited_zero(r)) << describe(r);
        const std::vector<std::size_t> writes = writes_of_handle_1(r.stderr_bytes);
        EXPECT_TRUE(child::are_the_writes_of_a_second_in(writes, r.stdout_bytes, character_device, r.started, r.ended))
            << "writes of " << testing::PrintToString(writes) << " bytes, where the run of the last second writes "
            << testing::PrintToString(child::write_sizes_of_the_run(r.ended, character_device)) << "; the trace:\n"
            << r.stderr_bytes;
    }
}

// Every call of a run on a pipe and on a pty is one of the allowlist, with
// its arguments and its result; so is every call of a run that waits for
// room (below).
TEST_P(CrossBuild, MakesOnlyThePermittedSystemCalls)
{
    for (const output to : {output::pipe, output::pty}) {
        SCOPED_TRACE(static_cast<int>(to));
        const child::result r = child::run(under_qemu(GetParam(), {"-strace"}), to);
        ASSERT_TRUE(exited_zero(r)) << describe(r);
        EXPECT_EQ(calls_not_permitted(r.stderr_bytes, GetParam().word_size), "") << "the whole trace:\n" << r.stderr_bytes;
    }
}

// As a cost guard, a stall that nobody reads wakes no more often than the
// tick, whatever unit a system call's time is given in: at most a tick's
// SIGALRM and a write or a wait for each tenth of a second of the limit, and
// a few more for its start and end.
TEST_P(CrossBuild, WakesAtMostOnceATickThroughAStallThatNobodyReads)
{
    cross_target short_stall = GetParam();
    short_stall.binary = GetParam().short_stall_binary;
    // Both stalls at once, so that their waits overlap.
    const bool kinds[] = {false, true};
    std::vector<std::unique_ptr<child::full_line>> lines;
    std::vector<std::unique_ptr<child::started_program>> programs;
    for (const bool non_blocking : kinds) {
        lines.push_back(std::make_unique<child::full_line>(
            non_blocking ? child::full_connection::non_blocking_pipe : child::full_connection::pipe));
        ASSERT_FALSE(lines.back()->filler().empty());
        programs.push_back(
            std::make_unique<child::started_program>(under_qemu(short_stall, {"-strace"}), lines.back()->program_end()));
        lines.back()->hand_over();
        ASSERT_GT(programs.back()->pid(), 0);
    }
    for (std::size_t i = 0; i < programs.size(); ++i) {
        SCOPED_TRACE(kinds[i] ? "a full non-blocking pipe" : "a full pipe");
        child::started_program& program = *programs[i];
        ASSERT_TRUE(program.wait(30s)) << "the program still ran after 30 s";
        const std::string& trace = program.run().stderr_bytes;
        EXPECT_TRUE(exited_zero(program.run())) << describe(program.run());
        const auto count = [&](const std::regex& call) {
            return std::distance(std::sregex_iterator(trace.begin(), trace.end(), call), std::sregex_iterator());
        };
        const long ticks_of_the_limit = std::chrono::seconds(short_stall_seconds) / child::tick;
        EXPECT_LE(count(std::regex("--- SIGALRM ")), ticks_of_the_limit + 3) << trace;
        EXPECT_LE(count(std::regex(R"(\n[0-9]+ write\(1,)")), ticks_of_the_limit + 5) << trace;
        EXPECT_LE(count(std::regex(R"(\n[0-9]+ (ppoll\(|Unknown syscall 414))")), ticks_of_the_limit + 5) << trace;
        EXPECT_EQ(calls_not_permitted(trace, GetParam().word_size), "") << "the whole trace:\n" << trace;
    }
}

INSTANTIATE_TEST_SUITE_P(Qemu, CrossBuild, testing::ValuesIn(cross_targets),
    [](const testing::TestParamInfo<cross_target>& target) { return std::string(target.param.architecture); });

class OldestCpu : public testing::TestWithParam<const cross_target*> {};

TEST_P(OldestCpu, TheBinaryHoldsNoInstructionTooNewForIt)
{
    for (const instruction_rule& rule : instruction_rules) {
        if (rule.architecture != GetParam()->architecture)
            continue;
        std::vector<std::string> command = rule.listing;
        command.push_back(GetParam()->binary);
        const child::result listed = child::run(command);
        ASSERT_TRUE(exited_zero(listed)) << describe(listed);
        for (const std::string& required : rule.required)
            EXPECT_TRUE(std::regex_search(listed.stdout_bytes, std::regex(required)))
                << "no " << required << " for " << GetParam()->cpu << " in:\n" << listed.stdout_bytes;
        std::smatch too_new;
        if (std::regex_search(listed.stdout_bytes, too_new, std::regex(rule.forbidden))) {
            const std::size_t at = static_cast<std::size_t>(too_new.position(0));
            const std::size_t line = listed.stdout_bytes.rfind('\n', at) + 1;
            ADD_FAILURE() << "too new for " << GetParam()->cpu << ": "
                          << listed.stdout_bytes.substr(line, listed.stdout_bytes.find('\n', at) - line);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Listed, OldestCpu, testing::ValuesIn(targets_with_instruction_rules()),
    [](const testing::TestParamInfo<const cross_target*>& target) { return std::string(target.param->architecture); });

// A kernel of x86-64 runs 32-bit x86 programs only when it was built to
// (IA32 emulation) and not started with ia32_emulation=0.
bool runs_natively_here(const cross_run& run)
{
    const child::result tried = child::run(run.command());
    return !(WIFEXITED(tried.status) && WEXITSTATUS(tried.status) == 127);
}

// The cases of the output, for each way a target runs.
class CrossRun : public testing::TestWithParam<cross_run> {
protected:
    void SetUp() override
    {
        if (GetParam().native && !runs_natively_here(GetParam()))
            GTEST_SKIP() << "this machine's kernel does not run the " << GetParam().target->architecture
                         << " binary: it is tested under qemu only";
    }
};

// A run's output case: the host's table, each case that qemu can show, and
// natively each that refuses no call.
struct cross_output_case {
    cross_run run;
    child::output_case c;
};

void PrintTo(const cross_output_case& c, std::ostream* out) { *out << c.run.name() << " on " << c.c.what; }

std::vector<cross_output_case> every_output_case()
{
    std::vector<cross_output_case> cases;
    for (const cross_run& run : every_run())
        for (const child::output_case& c : child::output_cases(!run.native))
            if (!run.native || !child::refuses_a_call(c.parent_state))
                cases.push_back({run, c});
    return cases;
}

class CrossOutput : public testing::TestWithParam<cross_output_case> {
protected:
    void SetUp() override
    {
        if (GetParam().run.native && !runs_natively_here(GetParam().run))
            GTEST_SKIP() << "this machine's kernel does not run the " << GetParam().run.target->architecture
                         << " binary: it is tested under qemu only";
    }
};

// Every output gets the run of its second, or nothing where it fails, and
// the run exits 0 in silence; so does a run in a sandbox that refuses the
// timer and the wait for room, which writes as a plain program does. The
// launcher's seccomp filter refuses a call of this machine's own, which qemu
// makes for its guest.
TEST_P(CrossOutput, GivesEachOutputWhatCanGoAndExitsZeroInSilence)
{
    const auto& [run, c] = GetParam();
    const child::result r = child::run(child::left_by_parent(c.parent_state, run.command()), c.to);
    EXPECT_EQ(child::what_breaks(r, c.expected), "");
}

INSTANTIATE_TEST_SUITE_P(Each, CrossOutput, testing::ValuesIn(every_output_case()),
    [](const testing::TestParamInfo<cross_output_case>& p) {
        return child::test_name(p.param.run.name() + " on " + p.param.c.what);
    });

// The stall timer ticks every tenth of a second from the set-up. A tick
// that interrupts the wait for room (a blocking write, or ppoll on a
// non-blocking pipe) is handled on the program's own signal stack and
// returns through the signal return of the CPU: a wrong one ends the run
// there; then the write goes again, or the wait. Under qemu, the trace shows the tick, and its calls
// are those of the allowlist.
TEST_P(CrossRun, WritesEveryByteWhenTicksOfTheStallTimerInterruptItsWaitForAFullPipe)
{
    const bool traced = !GetParam().native;
    const std::vector<std::string> command = GetParam().command(traced ? std::vector<std::string>{"-strace"} : std::vector<std::string>{});
    run_on_a_full_pipe blocking(command, false), non_blocking(command, true);
    for (run_on_a_full_pipe* waiting : {&blocking, &non_blocking}) {
        SCOPED_TRACE(waiting == &non_blocking ? "a full non-blocking pipe" : "a full pipe");
        const child::result& run = waiting->finish(traced);
        EXPECT_TRUE(exited_zero(run)) << describe(run);
        EXPECT_TRUE(child::matches_a_seed_of_its_time(run)) << testing::PrintToString(run.stdout_bytes);
        if (traced) {
            EXPECT_TRUE(waiting->ticked()) << "no tick of the stall timer came while it waited:\n" << run.stderr_bytes;
            EXPECT_EQ(calls_not_permitted(run.stderr_bytes, GetParam().target->word_size), "")
                << "the whole trace:\n" << run.stderr_bytes;
        } else {
            EXPECT_EQ(run.stderr_bytes, "");
        }
    }
}

// --- What a parent leaves behind, and signals from elsewhere ---------------

// Whether the program has made its set-up, after which SIGALRM no longer
// kills it. Natively, once it catches SIGALRM, as /proc tells; qemu catches
// every signal from its own start to hand it to its guest, whose set-up is
// made once it waits on its output.
child::set_up_test set_up_test_of(const cross_run& run)
{
    if (run.native)
        return [](pid_t pid) { return child::catches(pid, SIGALRM); };
    return child::waits_on_its_output;
}

// Each case for each run at once, then each judged by the promise.
void expect_each_keeps_the_promise(const std::vector<child::stall_case>& cases, const std::vector<cross_run>& runs)
{
    std::vector<child::stall_run> stall_runs;
    for (const cross_run& run : runs)
        for (const child::stall_case& c : cases)
            if (!run.native || !child::refuses_a_call(c.parent_state))
                stall_runs.push_back({&c, run.name(), run.short_stall_command(), set_up_test_of(run)});
    child::expect_each_keeps_the_promise(stall_runs, std::chrono::seconds(short_stall_seconds));
}

// The host's tables, each case that qemu can show; natively, each that does
// not refuse a call.
child::stall_tables tables_for(const cross_run& run)
{
    return {std::chrono::seconds(short_stall_seconds), !run.native};
}

// Each busy connection never read, the state a parent leaves (a blocked
// SIGALRM, a timer left running, a refused setitimer, whose call qemu makes
// only for its guest) and the signals of other processes (a SIGALRM storm,
// a stop and a continue): all at once, so that the waits overlap, each
// judged by the promise, by the monotonic clock that the program reads.
TEST_P(CrossRun, HoldsTheStallLimitWhateverTheParentLeavesOrOtherProcessesSend)
{
    const child::stall_tables tables = tables_for(GetParam());
    std::vector<child::stall_case> cases = tables.busy_connections();
    for (const auto& more : {tables.parent_states(), tables.signals_from_other_processes()})
        cases.insert(cases.end(), more.begin(), more.end());
    expect_each_keeps_the_promise(cases, {GetParam()});
}

// A SIGHUP, which a BBS sends a door once its caller has gone, ends the run
// at once with exit 0, the rest dropped, even where the parent left it
// blocked; where the parent left it ignored, it stays so and drops nothing:
// qemu hands the guest the disposition and the mask it starts with, and a
// signal pending at the exec, and the guest's handler is qemu's to call. qemu starts
// without the SIGHUP action it asks for where rt_sigaction is refused for
// SIGHUP, and hands its guest the refusal: the handler cannot be set, SIGHUP
// is kept out and the stall limit ends the run.
TEST_P(CrossRun, ASighupEndsTheRunAtOnceWithExitZero)
{
    expect_each_keeps_the_promise(tables_for(GetParam()).hangups(), {GetParam()});
}

INSTANTIATE_TEST_SUITE_P(Each, CrossRun, testing::ValuesIn(every_run()),
    [](const testing::TestParamInfo<cross_run>& run) { return run.param.name(); });

// The stall limit counts from the start of each write: a write after the
// first that the system never takes ends the run by the limit too. Every
// run of every target at once, since each must start in a
// second whose run is two writes, which can be a minute away.
TEST(CrossRuns, AStallInTheSecondWriteEndsTheRunAtTheStallLimit)
{
    std::vector<child::stall_case> cases = child::stall_tables{std::chrono::seconds(short_stall_seconds), true}.second_write();
    std::vector<cross_run> runs;
    for (const cross_run& run : every_run())
        if (!run.native || runs_natively_here(run))
            runs.push_back(run);
    expect_each_keeps_the_promise(cases, runs);
}

// --- This machine's C-library build under its own qemu-user ------------------

// The clock each clock_gettime of a trace of qemu's -strace reads, such as
// "4242 clock_gettime(CLOCK_MONOTONIC,0x4000800070) = 0 (...)".
std::vector<std::string> clocks_read(const std::string& trace)
{
    static const std::regex clock_read(R"(^clock_gettime\(([A-Z_]+),)");
    std::vector<std::string> clocks;
    std::smatch read;
    for (const std::string& call : calls_of(trace))
        if (std::regex_search(call, read, clock_read))
            clocks.push_back(read[1]);
    return clocks;
}

// A stall's deadline counts on the monotonic clock, which no step of the
// time of day moves (an NTP step, a Pi with no clock chip setting its time
// after boot, a sysop setting the date): a deadline on the real-time clock
// would end a run early or hold it far past the limit. The C library reads
// the clock through the kernel's vDSO, which strace does not see; qemu gives
// its guest no vDSO, so that there each reading is a call of its own. On a
// pipe it reads the clock as each write begins; on a full non-blocking pipe
// whose wait a tick has cut short, as it looks at the deadline again too.
// The second of the run is read apart, by time(), which the clock may step.
TEST(CLibraryBuild, CountsEachDeadlineOnTheMonotonicClock)
{
    const quote_build* c_library = nullptr;
    for (const quote_build& build : quote_builds)
        if (std::string_view(build.name) == "posix")
            c_library = &build;
    ASSERT_NE(c_library, nullptr) << "no C-library build among the builds of this machine";
    const std::vector<std::string> traced{host_emulator, "-strace", c_library->binary};
    const child::result on_a_pipe = child::run(traced);
    run_on_a_full_pipe full(traced, true);
    const child::result& waited = full.finish(true);
    for (const child::result* r : {&on_a_pipe, &waited}) {
        SCOPED_TRACE(r == &waited ? "a full non-blocking pipe" : "a pipe");
        ASSERT_TRUE(exited_zero(*r)) << describe(*r);
        const std::vector<std::string> clocks = clocks_read(r->stderr_bytes);
        EXPECT_GE(clocks.size(), writes_of_handle_1(r->stderr_bytes).size()) << r->stderr_bytes;
        EXPECT_EQ(std::count(clocks.begin(), clocks.end(), "CLOCK_MONOTONIC"), std::ssize(clocks)) << r->stderr_bytes;
    }
    EXPECT_TRUE(full.ticked()) << "no tick of the stall timer came while it waited:\n" << waited.stderr_bytes;
}

}  // namespace
