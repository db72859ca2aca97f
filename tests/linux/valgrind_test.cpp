// The real binary of each Linux build under valgrind's Memcheck, on a pipe
// (a write per 512 bytes), on a pty (a write per string) and with standard
// output closed (the look at handle 1 fails, and its unset answer must not
// be read): no use of an undefined value, no bad address in a system call,
// and the run's own output and exit status.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <tuple>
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

class Valgrind : public testing::TestWithParam<std::tuple<quote_build, child::output>> {};

TEST_P(Valgrind, MemcheckFindsNoError)
{
    const auto& [build, to] = GetParam();
    // With --error-exitcode=1 any error fails the run; -q leaves standard
    // error to the errors alone.
    const child::result r = child::run(memcheck(build), to, {"PATH=/usr/bin:/bin"});
    EXPECT_TRUE(child::exited_zero(r)) << child::describe(r);
    EXPECT_EQ(r.stderr_bytes, "");
    if (to != child::output::closed) {
        EXPECT_TRUE(child::matches_a_seed_of_its_time(r));
    }
}

INSTANTIATE_TEST_SUITE_P(Each, Valgrind,
    testing::Combine(testing::ValuesIn(quote_builds),
        testing::Values(child::output::pipe, child::output::pty, child::output::closed)),
    [](const testing::TestParamInfo<Valgrind::ParamType>& p) {
        return child::test_name(std::string(std::get<0>(p.param).name) + " on " + child::name_of(std::get<1>(p.param)));
    });

}  // namespace
