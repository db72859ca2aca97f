// The real binary under valgrind's Memcheck, on a pipe (one write at the end)
// and on a pty (a write per string): no use of an undefined value, no bad
// address in a system call, and the run's own output and exit status.
#include <gtest/gtest.h>

#include "child_process.hpp"

namespace {

TEST(Valgrind, MemcheckFindsNoErrorOnAPipeOrAPty)
{
    for (const child::output to : {child::output::pipe, child::output::pty}) {
        SCOPED_TRACE(to == child::output::pipe ? "pipe" : "pty");
        // With --error-exitcode=1 any error fails the run; -q leaves standard
        // error to the errors alone.
        const child::result r = child::run({"valgrind", "-q", "--error-exitcode=1",
            "--suppressions=" VALGRIND_SUPPRESSIONS, QUOTE_BINARY}, to, {"PATH=/usr/bin:/bin"});
        EXPECT_TRUE(child::exited_zero(r)) << child::describe(r);
        EXPECT_EQ(r.stderr_bytes, "");
        EXPECT_TRUE(child::matches_a_seed_of_its_time(r));
    }
}

}  // namespace
