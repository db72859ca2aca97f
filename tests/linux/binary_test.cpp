// The real quote binary of each Linux build on real file descriptors: a pipe,
// a file, a pty, a closed descriptor, /dev/full and a pipe whose reader has
// gone; and under the arguments and environments that its start-up meets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child_process.hpp"
#include "quote_builds.hpp"

namespace {

using child::exited_zero;
using child::matches_a_seed_of_its_time;
using child::output;
using child::result;

result run_quote(const quote_build& build, output to, std::vector<std::string> args = {},
    const std::vector<std::string>& env = {"PATH=/usr/bin"})
{
    args.insert(args.begin(), build.binary);
    return child::run(args, to, env);
}

// Every output gets the run of its second, or nothing where it fails, and
// the run exits 0 in silence.
TEST(Binary, GivesEachOutputTheRunOfItsSecondOrNothingAndExitsZeroInSilence)
{
    const struct {
        output to;
        child::gives expected;
    } cases[] = {
        {output::pipe, child::gives::the_run_of_its_second},
        {output::file, child::gives::the_run_of_its_second},
        {output::pty, child::gives::the_run_of_its_second},
        {output::closed, child::gives::nothing},
        {output::full_device, child::gives::nothing},
        {output::pipe_without_reader, child::gives::nothing},
    };
    for (const quote_build& build : quote_builds) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(build.name) + " build, " + child::name_of(c.to));
            EXPECT_EQ(child::what_breaks(run_quote(build, c.to), c.expected), "");
        }
    }
}

// The arguments and the environment are ignored, and they are what the
// program's start-up finds on its stack: odd and even counts of each (the
// program's name counts as an argument) move where their pointers lie
// against the 16-byte alignment that the first call from the start-up
// needs; 100,000 arguments fill a megabyte of it.
TEST(Binary, IgnoresArgumentsAndEnvironment)
{
    const std::vector<std::string> full = {"PATH=/usr/bin", "HOME=/root", "LANG=tr_TR.UTF-8", "LC_ALL=C.UTF-8",
        "TERM=dumb", "TZ=Pacific/Kiritimati", "COLUMNS=20", "LINES=5"};
    const std::vector<std::string> one = {"PATH=/usr/bin"};
    const std::vector<std::string> seven(full.begin(), full.end() - 1);
    const struct {
        std::vector<std::string> args, env;
    } cases[] = {
        {{}, {}},
        {{}, one},
        {{"--help"}, full},
        {{"--help"}, seven},
        {{"-n", "5", "/etc/passwd", ""}, {}},
        {{"-n", "5", "/etc/passwd", ""}, seven},
        {{std::string(4000, 'x')}, full},
        {std::vector<std::string>(100'000, "x"), one},
    };
    for (const quote_build& build : quote_builds) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(build.name) + ", " + std::to_string(c.args.size() + 1) + " arguments, "
                         + std::to_string(c.env.size()) + " environment strings");
            const result r = run_quote(build, output::pipe, c.args, c.env);
            EXPECT_TRUE(exited_zero(r)) << child::describe(r);
            EXPECT_TRUE(matches_a_seed_of_its_time(r));
            EXPECT_EQ(r.stderr_bytes, "");
        }
    }
}

}  // namespace
