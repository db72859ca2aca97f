// The real binary of each Linux build under valgrind's Memcheck, on a pipe
// (a write per 512 bytes), on a pty (a write per string) and with standard
// output closed (the look at handle 1 fails, and its unset answer must not
// be read): no use of an undefined value, no bad address in a system call,
// and the run's own output and exit status.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "child_process.hpp"
#include "quote_builds.hpp"

namespace {

// Memcheck cannot follow a static C library's own start-up and exit (the
// file says why); the build without a C library needs no such exception.
std::vector<std::string> memcheck(const quote_build& build)
{
    std::vector<std::string> command = {"valgrind", "-q", "--error-exitcode=1"};
    if (std::string_view(build.name) == "posix")
        command.push_back("--suppressions=" VALGRIND_SUPPRESSIONS);
    command.push_back(build.binary);
    return command;
}

TEST(Valgrind, MemcheckFindsNoErrorOnAPipeOrAPtyOrWithStandardOutputClosed)
{
    for (const quote_build& build : quote_builds) {
        for (const child::output to : {child::output::pipe, child::output::pty, child::output::closed}) {
            SCOPED_TRACE(std::string(build.name) + " build on " + child::name_of(to));
            // With --error-exitcode=1 any error fails the run; -q leaves
            // standard error to the errors alone.
            const child::result r = child::run(memcheck(build), to, {"PATH=/usr/bin:/bin"});
            EXPECT_TRUE(child::exited_zero(r)) << child::describe(r);
            EXPECT_EQ(r.stderr_bytes, "");
            if (to != child::output::closed) {
                EXPECT_TRUE(child::matches_a_seed_of_its_time(r));
            }
        }
    }
}

}  // namespace
