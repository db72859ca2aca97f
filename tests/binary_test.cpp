// The real quote binary on real file descriptors: a pipe, a file, a pty, a
// closed descriptor, /dev/full and a pipe whose reader has gone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child_process.hpp"

namespace {

using child::exited_zero;
using child::matches_a_seed_of_its_time;
using child::output;
using child::result;

// The binary's path goes in front of the arguments because child::run takes the program from the
// first element; args is a copy, so the caller's list stays as it was.
result run_quote(output to, std::vector<std::string> args = {}, const std::vector<std::string>& env = {"PATH=/usr/bin"})
{
    args.insert(args.begin(), QUOTE_BINARY);
    return child::run(args, to, env);
}

TEST(Binary, WritesTheRunOfItsSecondToAPipeAFileAndAPty)
{
    for (const output to : {output::pipe, output::file, output::pty}) {
        // The enum's number names the failing case: 0 is the pipe, 1 the file, 2 the pty.
        SCOPED_TRACE(static_cast<int>(to));
        const result r = run_quote(to);
        EXPECT_TRUE(exited_zero(r));
        EXPECT_TRUE(matches_a_seed_of_its_time(r)) << testing::PrintToString(r.stdout_bytes);
        EXPECT_EQ(r.stderr_bytes, "");
    }
}

TEST(Binary, ExitsZeroAndSilentWhenStandardOutputFails)
{
    // None of these three gives bytes back to compare, so only the status and standard error are
    // judged. run() reports a failed set-up in stderr_bytes too, with status -1, so it cannot pass
    // as silence.
    for (const output to : {output::closed, output::full_device, output::pipe_without_reader}) {
        SCOPED_TRACE(static_cast<int>(to));
        const result r = run_quote(to);
        EXPECT_TRUE(exited_zero(r)) << child::describe(r);
        EXPECT_EQ(r.stderr_bytes, "");
    }
}

TEST(Binary, IgnoresArgumentsAndEnvironment)
{
    const std::vector<std::string> full = {"PATH=/usr/bin", "HOME=/root", "LANG=tr_TR.UTF-8", "LC_ALL=C.UTF-8",
        "TERM=dumb", "TZ=Pacific/Kiritimati", "COLUMNS=20", "LINES=5"};
    // An empty env starts the binary without even the default PATH.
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
