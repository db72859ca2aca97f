// The security promise, on the real binary under strace: a run makes no
// system call but the C library's start-up, one look at handle 1, the
// signals it ignores or catches, the stall timer and writes to handle 1,
// reading the clock and the exit. It opens nothing, reads nothing and
// touches no other descriptor, so no caller and no environment can make it
// read or reveal anything.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "child_process.hpp"

namespace {

struct permitted {
    std::string_view name;
    std::string_view arguments_start;  // as strace writes them; empty for any
};

// Each call that a run may make, and why it is there.
constexpr permitted allowlist[] = {
    // The start-up of a static binary by the C library, the same for an
    // empty program: its heap, the thread pointer and thread bookkeeping,
    // the stack limit (read, not set), where the binary lies (for $ORIGIN),
    // a random key for the allocator's free lists, and read-only relocations.
    {"brk", ""},
    {"arch_prctl", ""},
    {"set_tid_address", ""},
    {"set_robust_list", ""},
    {"rseq", ""},
    {"prlimit64", "0, RLIMIT_STACK, NULL, "},
    {"readlink", "\"/proc/self/exe\", "},
    {"getrandom", ""},
    {"mprotect", ""},
    // The one descriptor test: whether handle 1 is a character device.
    {"newfstatat", "1, \"\", "},
    {"fstat", "1, "},
    // A caller who hangs up, a file-size limit or a reader gone must fail a
    // write, not kill the run; the stall timer's signal only interrupts.
    {"rt_sigaction", "SIGPIPE, {sa_handler=SIG_IGN, "},
    {"rt_sigaction", "SIGXFSZ, {sa_handler=SIG_IGN, "},
    {"rt_sigaction", "SIGHUP, {sa_handler=SIG_IGN, "},
    {"rt_sigaction", "SIGALRM, {sa_handler=0x"},
    // The tick of the stall limit, started with the first write: a write
    // that takes nothing for a minute is given up.
    {"setitimer", "ITIMER_REAL, {it_interval={tv_sec=1, tv_usec=0}, it_value={tv_sec=1, tv_usec=0}}, "},
    {"write", "1, "},
    // The clock, where the kernel's vDSO does not answer it without a call.
    {"clock_gettime", "CLOCK_REALTIME, "},
    {"time", "NULL"},
    {"exit_group", "0)"},
};

bool is_permitted(std::string_view name, std::string_view arguments)
{
    for (const permitted& p : allowlist)
        if (name == p.name && arguments.starts_with(p.arguments_start))
            return true;
    return false;
}

// The lines of a trace of strace -f, each without the process id before it.
std::vector<std::string> lines_of(const std::string& trace)
{
    std::vector<std::string> lines;
    std::istringstream in(trace);
    for (std::string line; std::getline(in, line);) {
        const std::size_t call = line.find_first_not_of("0123456789 ");
        lines.push_back(call == std::string::npos ? "" : line.substr(call));
    }
    return lines;
}

// Every line of the trace of a run of `binary` that breaks the promise: a
// call outside the allowlist, a second program started, a signal received,
// or an exit other than status 0.
std::vector<std::string> breaches(const std::string& trace, const std::string& binary)
{
    std::vector<std::string> found;
    const std::vector<std::string> lines = lines_of(trace);
    if (lines.empty() || !lines.front().starts_with("execve(\"" + binary + "\", "))
        found.push_back("the trace does not begin with the execve of " + binary);
    bool exited = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (i == 0 && line.starts_with("execve("))
            continue;
        if (line.starts_with("<... "))  // the rest of a call already checked when it began
            continue;
        if (line == "+++ exited with 0 +++") {
            exited = true;
            continue;
        }
        const std::size_t open_paren = line.find('(');
        if (line.starts_with("+++") || line.starts_with("---") || open_paren == std::string::npos
            || !is_permitted(std::string_view(line).substr(0, open_paren), std::string_view(line).substr(open_paren + 1)))
            found.push_back(line);
    }
    if (!exited)
        found.push_back("the trace does not end with an exit status of 0");
    return found;
}

struct traced_run {
    child::result run;
    std::string trace;
};

traced_run trace(const std::string& binary, child::output to)
{
    char trace_name[] = "/tmp/quote-trace-XXXXXX";
    const int trace_file = ::mkstemp(trace_name);
    EXPECT_GE(trace_file, 0);
    ::close(trace_file);
    traced_run traced;
    traced.run = child::run({"strace", "-f", "-o", trace_name, binary}, to, {"PATH=/usr/bin:/bin"});
    traced.trace = child::read_file(trace_name);
    std::remove(trace_name);
    return traced;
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
    for (const std::string& line : lines_of(trace))
        count += line.starts_with(call) ? 1 : 0;
    return count;
}

TEST(SystemCalls, ARunOnAPipeOrAPtyMakesOnlyThePermittedCalls)
{
    for (const child::output to : {child::output::pipe, child::output::pty}) {
        SCOPED_TRACE(to == child::output::pipe ? "pipe" : "pty");
        const traced_run traced = trace(QUOTE_BINARY, to);
        ASSERT_TRUE(child::exited_zero(traced.run)) << child::describe(traced.run);
        EXPECT_EQ(traced.run.stderr_bytes, "");
        EXPECT_TRUE(child::matches_a_seed_of_its_time(traced.run));
        EXPECT_EQ(joined(breaches(traced.trace, QUOTE_BINARY)), "") << "the whole trace:\n" << traced.trace;
        EXPECT_EQ(count_of(traced.trace, "newfstatat(") + count_of(traced.trace, "fstat("), 1) << traced.trace;
        EXPECT_GE(count_of(traced.trace, "write(1, "), 1) << traced.trace;
    }
}

// The check itself must catch a program that opens and reads files: any
// dynamically linked one does, when its loader finds its libraries.
TEST(SystemCalls, TheCheckCatchesTheFilesThatADynamicProgramOpens)
{
    const traced_run traced = trace("/usr/bin/true", child::output::pipe);
    ASSERT_TRUE(child::exited_zero(traced.run)) << child::describe(traced.run);
    const std::string found = joined(breaches(traced.trace, "/usr/bin/true"));
    EXPECT_NE(found.find("openat("), std::string::npos) << found;
    EXPECT_NE(found.find("read(3, "), std::string::npos) << found;
}

}  // namespace
