// quote cross-built for the other CPUs and run under qemu-user, each target
// of the table by the same cases: its binary is for its CPU, it writes the
// host core's bytes for its second and hands them over as the core does on
// a terminal and on a pipe, and a failing standard output ends it with exit
// status 0 and nothing said.
#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "cross_targets.hpp"

// Names the target in a failure message.
void PrintTo(const cross_target& target, std::ostream* out) { *out << target.architecture; }

namespace {

using child::describe;
using child::exited_zero;
using child::output;

class CrossBuild : public testing::TestWithParam<cross_target> {
protected:
    child::result run_quote(output to, const std::vector<std::string>& emulator_options = {}) const
    {
        std::vector<std::string> command{GetParam().emulator};
        command.insert(command.end(), emulator_options.begin(), emulator_options.end());
        command.push_back(GetParam().binary);
        return child::run(command, to);
    }
};

// The sizes offered to each write of handle 1, from the trace that qemu's
// -strace writes of the guest's system calls, such as
// "4242 write(1,0x4580af,214) = 214".
std::vector<std::size_t> writes_of_handle_1(const std::string& trace)
{
    static const std::regex write_call(R"(^[0-9]+ write\(1,0x[0-9a-f]+,([0-9]+)\))");
    std::vector<std::size_t> sizes;
    std::istringstream lines(trace);
    std::smatch call;
    for (std::string line; std::getline(lines, line);)
        if (std::regex_search(line, call, write_call))
            sizes.push_back(std::stoul(call[1]));
    return sizes;
}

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

TEST_P(CrossBuild, WritesTheCoreBytesOfItsSecondToAPipeAFileAndAPty)
{
    for (const output to : {output::pipe, output::file, output::pty}) {
        SCOPED_TRACE(static_cast<int>(to));
        const child::result r = run_quote(to);
        EXPECT_TRUE(exited_zero(r)) << describe(r);
        EXPECT_TRUE(child::matches_a_seed_of_its_time(r)) << testing::PrintToString(r.stdout_bytes);
        EXPECT_EQ(r.stderr_bytes, "");
    }
}

// On a terminal each string goes out at once, into a pipe in blocks of 512:
// the writes that qemu sees the guest make are those of the core's run for
// a second of the child's clock.
TEST_P(CrossBuild, WritesEachStringAtOnceToAPtyAndBlocksOf512IntoAPipe)
{
    for (const output to : {output::pty, output::pipe}) {
        SCOPED_TRACE(static_cast<int>(to));
        const bool character_device = to == output::pty;
        const child::result r = run_quote(to, {"-strace"});
        ASSERT_TRUE(exited_zero(r)) << describe(r);
        const std::vector<std::size_t> writes = writes_of_handle_1(r.stderr_bytes);
        EXPECT_TRUE(child::are_the_writes_of_a_second_in(writes, r.stdout_bytes, character_device, r.started, r.ended))
            << "writes of " << testing::PrintToString(writes) << " bytes, where the run of the last second writes "
            << testing::PrintToString(child::write_sizes_of_the_run(r.ended, character_device)) << "; the trace:\n"
            << r.stderr_bytes;
    }
}

TEST_P(CrossBuild, ExitsZeroAndSilentWhenStandardOutputFails)
{
    for (const output to : {output::closed, output::full_device, output::pipe_without_reader}) {
        SCOPED_TRACE(static_cast<int>(to));
        const child::result r = run_quote(to);
        EXPECT_TRUE(exited_zero(r)) << describe(r);
        EXPECT_EQ(r.stderr_bytes, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Qemu, CrossBuild, testing::ValuesIn(cross_targets),
    [](const testing::TestParamInfo<cross_target>& target) { return std::string(target.param.architecture); });

}  // namespace
