// The real quote binary of each Linux build on real file descriptors: a pipe,
// a file, a pty, a closed descriptor, /dev/full and a pipe whose reader has
// gone, under the refusals of a parent's sandbox; and under the arguments
// and environments that its start-up meets.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "child_process.hpp"
#include "output_cases.hpp"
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

class Binary : public testing::TestWithParam<std::tuple<quote_build, child::output_case>> {};

// Every output gets the run of its second, or nothing where it fails, and
// the run exits 0 in silence, whatever call the parent's sandbox refuses.
TEST_P(Binary, GivesEachOutputTheRunOfItsSecondOrNothingAndExitsZeroInSilence)
{
    const auto& [build, c] = GetParam();
    const result r = c.parent_state.empty() ? run_quote(build, c.to)
                                            : child::run(child::left_by_parent(c.parent_state, {build.binary}), c.to);
    EXPECT_EQ(child::what_breaks(r, c.expected), "");
}

INSTANTIATE_TEST_SUITE_P(Each, Binary,
    testing::Combine(testing::ValuesIn(quote_builds), testing::ValuesIn(child::output_cases(false))),
    [](const testing::TestParamInfo<Binary::ParamType>& p) {
        return child::test_name(std::string(std::get<0>(p.param).name) + " on " + std::get<1>(p.param).what);
    });

struct start_up_case {
    const char* what;
    std::vector<std::string> args, env;
};

void PrintTo(const start_up_case& c, std::ostream* out) { *out << c.what; }

const std::vector<std::string> full_environment = {"PATH=/usr/bin", "HOME=/root", "LANG=tr_TR.UTF-8", "LC_ALL=C.UTF-8",
    "TERM=dumb", "TZ=Pacific/Kiritimati", "COLUMNS=20", "LINES=5"};
const std::vector<std::string> one_variable = {"PATH=/usr/bin"};
const std::vector<std::string> seven_variables(full_environment.begin(), full_environment.end() - 1);

// The arguments and the environment are ignored, and they are what the
// program's start-up finds on its stack: odd and even counts of each (the
// program's name counts as an argument) move where their pointers lie
// against the 16-byte alignment that the first call from the start-up
// needs; 100,000 arguments fill a megabyte of it.
const start_up_case start_up_cases[] = {
    {"no argument and no environment", {}, {}},
    {"no argument and one variable", {}, one_variable},
    {"an option and eight variables", {"--help"}, full_environment},
    {"an option and seven variables", {"--help"}, seven_variables},
    {"four arguments and no environment", {"-n", "5", "/etc/passwd", ""}, {}},
    {"four arguments and seven variables", {"-n", "5", "/etc/passwd", ""}, seven_variables},
    {"an argument of 4000 bytes and eight variables", {std::string(4000, 'x')}, full_environment},
    {"100000 arguments and one variable", std::vector<std::string>(100'000, "x"), one_variable},
};

class StartUp : public testing::TestWithParam<std::tuple<quote_build, start_up_case>> {};

TEST_P(StartUp, IgnoresArgumentsAndEnvironment)
{
    const auto& [build, c] = GetParam();
    const result r = run_quote(build, output::pipe, c.args, c.env);
    EXPECT_TRUE(exited_zero(r)) << child::describe(r);
    EXPECT_TRUE(matches_a_seed_of_its_time(r));
    EXPECT_EQ(r.stderr_bytes, "");
}

INSTANTIATE_TEST_SUITE_P(Each, StartUp, testing::Combine(testing::ValuesIn(quote_builds), testing::ValuesIn(start_up_cases)),
    [](const testing::TestParamInfo<StartUp::ParamType>& p) {
        return child::test_name(std::string(std::get<0>(p.param).name) + " with " + std::get<1>(p.param).what);
    });

}  // namespace
