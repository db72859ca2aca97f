// Each build of quote.exe as Windows' loader reads it: a console program for
// its processor, marked for the first Windows of that processor (XP, or XP
// x64), importing from KERNEL32.dll alone and only calls that XP's kernel32
// has; and, for the i686 build, code that a Pentium runs.
#include <gtest/gtest.h>

#include <strings.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "windows_builds.hpp"
#include "x86_instructions.hpp"

namespace {

// The kernel32 calls the program may make, each with the Windows NT version
// that first had it (XP is 5.1, XP x64 5.2; Vista, 6.0, brought
// GetTickCount64, the SRW locks and CancelSynchronousIo). A call that is not
// here fails the test until it is added with its first version.
struct windows_version {
    int major;
    int minor;
    // Compares the major number first and the minor only on a tie, in the order the members are
    // declared, so {3, 50} comes before {5, 1} and {5, 1} before {5, 2}.
    auto operator<=>(const windows_version&) const = default;
};
const struct {
    std::string_view name;
    windows_version first;
} calls_the_program_may_make[] = {
    {"CloseHandle", {3, 10}},
    {"CreateEventW", {3, 10}},
    {"CreateThread", {3, 10}},
    {"ExitProcess", {3, 10}},
    {"GetFileType", {3, 10}},
    {"GetLastError", {3, 10}},
    {"GetOverlappedResult", {3, 10}},
    {"GetStdHandle", {3, 10}},
    {"GetSystemTimeAsFileTime", {3, 50}},
    {"GetTickCount", {3, 10}},
    {"SetEvent", {3, 10}},
    {"Sleep", {3, 10}},
    {"WaitForSingleObject", {3, 10}},
    {"WriteFile", {3, 10}},
};

// A file that cannot be opened gives an empty vector, which read_pe then reports as having no PE
// signature.
std::vector<unsigned char> read_file(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// What the test reads of a PE file; empty fields where it is not one.
struct pe_image {
    std::string failure;  // empty when it could be read
    std::uint16_t machine = 0;
    std::uint16_t magic = 0;  // 0x10b PE32, 0x20b PE32+
    windows_version subsystem_version{};
    std::uint16_t subsystem = 0;
    std::vector<std::string> dlls;
    std::vector<std::string> imports;  // by name, of every DLL
};

// Walks from the DOS header to the PE header, the section table and the import table. Every read
// goes through the bounds-checked lambdas below, so a truncated file yields zeros, which end the
// loops or set a failure, instead of a read past the buffer.
pe_image read_pe(const std::vector<unsigned char>& file)
{
    pe_image image;
    // Subtracts instead of adding at + bytes, which could wrap round for a huge offset; the first
    // test keeps the subtraction from going below zero.
    const auto in_file = [&](std::size_t at, std::size_t bytes) { return at <= file.size() && bytes <= file.size() - at; };
    // Little-endian, and 0 outside the file: the bytes 4d 5a give 0x5a4d.
    const auto u16 = [&](std::size_t at) -> std::uint16_t { return in_file(at, 2) ? file[at] | file[at + 1] << 8 : 0; };
    const auto u32 = [&](std::size_t at) -> std::uint32_t { return in_file(at, 4) ? u16(at) | std::uint32_t{u16(at + 2)} << 16 : 0; };
    const auto u64 = [&](std::size_t at) -> std::uint64_t { return u32(at) | std::uint64_t{u32(at + 4)} << 32; };
    const std::uint32_t pe = u32(0x3c);
    // The letters MZ at the start of the file and PE with two zero bytes at the offset held at
    // 0x3c.
    if (u16(0) != 0x5a4d || u32(pe) != 0x4550) {
        image.failure = "no PE signature";
        return image;
    }
    // The signature takes 4 bytes and the COFF header 20; the optional header follows.
    const std::size_t coff = pe + 4, optional = coff + 20;
    image.machine = u16(coff);
    image.magic = u16(optional);
    // These offsets and the subsystem's hold for both PE32 and PE32+; the layouts only drift apart
    // after them, where four sizes grow from 4 to 8 bytes and move the directories from 96 to 112.
    image.subsystem_version = {u16(optional + 48), u16(optional + 50)};
    image.subsystem = u16(optional + 68);
    const bool pe32_plus = image.magic == 0x20b;
    const std::size_t directories = optional + (pe32_plus ? 112 : 96);
    // Each directory entry is 8 bytes, an address and a size; the import table is the second
    // entry.
    const std::uint32_t import_table = u32(directories + 8);

    // An address of the loaded image, as an offset in the file.
    const std::size_t sections = optional + u16(coff + 16);
    const auto offset_of = [&](std::uint32_t address) -> std::optional<std::size_t> {
        for (std::size_t s = 0; s < u16(coff + 2); ++s) {
            const std::size_t section = sections + 40 * s;
            // The larger of the size in memory and the size in the file, as either may exceed the
            // other through padding or zero-filled data.
            const std::uint32_t start = u32(section + 12), size = std::max(u32(section + 8), u32(section + 16));
            // With a section loaded at 0x1000 and stored at 0x400, the address 0x1010 becomes the
            // offset 0x410.
            if (address >= start && address - start < size)
                return u32(section + 20) + (address - start);
        }
        return std::nullopt;
    };
    const auto string_at = [&](std::uint32_t address) {
        std::string text;
        for (std::optional<std::size_t> at = offset_of(address); at && in_file(*at, 1) && file[*at] != 0; ++*at)
            text += static_cast<char>(file[*at]);
        return text;
    };
    const std::optional<std::size_t> descriptors = offset_of(import_table);
    // A file without imports has the address 0 here, which lies below its sections and so has no
    // offset.
    if (!descriptors) {
        image.failure = "no import table";
        return image;
    }
    // One 20-byte descriptor for each DLL, with the address of its name at 12; a descriptor whose
    // name address is zero ends the list.
    for (std::size_t descriptor = *descriptors; in_file(descriptor, 20) && u32(descriptor + 12) != 0; descriptor += 20) {
        image.dlls.push_back(string_at(u32(descriptor + 12)));
        // The lookup table holds the names; where a linker left it out, the address table at 16
        // holds the same entries in the file.
        const std::uint32_t names = u32(descriptor) != 0 ? u32(descriptor) : u32(descriptor + 16);
        const std::size_t entry_bytes = pe32_plus ? 8 : 4;
        const std::uint64_t by_ordinal = pe32_plus ? 1ULL << 63 : 1ULL << 31;
        for (std::optional<std::size_t> entry = offset_of(names); entry && in_file(*entry, entry_bytes); *entry += entry_bytes) {
            const std::uint64_t thunk = pe32_plus ? u64(*entry) : u32(*entry);
            if (thunk == 0)
                break;
            // The top bit marks an import by number: in PE32, 0x80000011 becomes "#17", which
            // matches no listed call and so fails the test. Otherwise the entry is the address of
            // a 2-byte hint with the name after it, hence the + 2.
            image.imports.push_back(thunk & by_ordinal ? "#" + std::to_string(thunk & 0xffff)
                                                       : string_at(static_cast<std::uint32_t>(thunk) + 2));
        }
    }
    return image;
}

// A command's standard output, or nothing when it failed.
std::optional<std::string> output_of(const std::string& command)
{
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return std::nullopt;
    std::string output;
    char block[65536];
    for (std::size_t got; (got = std::fread(block, 1, sizeof block, pipe)) > 0;)
        output.append(block, got);
    // The status is known only after the output is read to its end. The shell exits with 127 for a
    // command it cannot find, so a missing tool also gives nothing.
    const int status = ::pclose(pipe);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return output;
}

class QuoteExe : public ::testing::TestWithParam<windows_build> {
protected:
    // Any build not named i686 is held to the x64 values in the tests below.
    bool is_i686() const { return std::string_view(GetParam().name) == "i686"; }
};

INSTANTIATE_TEST_SUITE_P(Builds, QuoteExe, ::testing::ValuesIn(windows_builds),
                         [](const ::testing::TestParamInfo<windows_build>& build) { return std::string(build.param.name); });

TEST_P(QuoteExe, IsAConsoleProgramForItsProcessorThatXpLoads)
{
    const pe_image image = read_pe(read_file(GetParam().exe));
    ASSERT_EQ(image.failure, "");
    EXPECT_EQ(image.machine, is_i686() ? 0x14c : 0x8664) << "IMAGE_FILE_MACHINE_I386 or _AMD64";
    EXPECT_EQ(image.magic, is_i686() ? 0x10b : 0x20b) << "PE32 or PE32+";
    EXPECT_EQ(image.subsystem, 3) << "IMAGE_SUBSYSTEM_WINDOWS_CUI";
    const windows_version first_windows = is_i686() ? windows_version{5, 1} : windows_version{5, 2};
    EXPECT_EQ(image.subsystem_version, first_windows)
        << "subsystem version " << image.subsystem_version.major << "." << image.subsystem_version.minor;
}

TEST_P(QuoteExe, ImportsFromKernel32AloneOnlyCallsThatXpHas)
{
    const pe_image image = read_pe(read_file(GetParam().exe));
    ASSERT_EQ(image.failure, "");
    // Stops the test here, since front() below needs an entry.
    ASSERT_EQ(image.dlls.size(), 1u) << ::testing::PrintToString(image.dlls);
    // Windows ignores case in DLL names, and linkers differ in how they write them.
    EXPECT_TRUE(::strcasecmp(image.dlls.front().c_str(), "kernel32.dll") == 0) << image.dlls.front();
    // Without an import the loop below would check nothing and pass.
    ASSERT_FALSE(image.imports.empty());
    const windows_version xp = is_i686() ? windows_version{5, 1} : windows_version{5, 2};
    for (const std::string& call : image.imports) {
        const auto listed = std::find_if(std::begin(calls_the_program_may_make), std::end(calls_the_program_may_make),
                                         [&](const auto& may) { return may.name == call; });
        if (listed == std::end(calls_the_program_may_make))
            ADD_FAILURE() << call << " is not a call the program may make: add it with the first Windows that has it";
        else
            EXPECT_LE(listed->first, xp) << call << " came after XP";
    }
}

TEST_P(QuoteExe, IsAtMost32KibStripped)
{
    // The build's name in the path keeps the builds' tests from overwriting each other's copy.
    const std::filesystem::path stripped =
        std::filesystem::temp_directory_path() / ("quote-" + std::string(GetParam().name) + "-stripped.exe");
    // Strips into a copy, so that the executable the other tests read stays as built. Only success
    // matters here: an empty output still counts as a value.
    ASSERT_TRUE(output_of(std::string(GetParam().strip) + " -o '" + stripped.string() + "' '" + GetParam().exe + "'"));
    const std::uintmax_t bytes = std::filesystem::file_size(stripped);
    std::filesystem::remove(stripped);
    EXPECT_LE(bytes, 32u * 1024) << "stripped";
}

// XP runs on a Pentium (i586): the 32-bit build holds no instruction that
// came after it.
TEST(QuoteExeForI686, UsesNoInstructionThatAPentiumLacks)
{
    const auto i686 = std::find_if(std::begin(windows_builds), std::end(windows_builds),
                                   [](const windows_build& build) { return std::string_view(build.name) == "i686"; });
    ASSERT_NE(i686, std::end(windows_builds));
    const std::optional<std::string> code = output_of(std::string(i686->objdump) + " -d --no-show-raw-insn '" + i686->exe + "'");
    ASSERT_TRUE(code);
    // An empty listing would pass the loop below unseen; a return instruction shows that there is
    // code in it.
    ASSERT_NE(code->find("\tret"), std::string::npos) << "no code disassembled";
    const std::regex later{std::string(x86_instructions::after_the_pentium)};
    std::istringstream lines(*code);
    // Searched line by line, so that each offending instruction is reported on its own.
    for (std::string line; std::getline(lines, line);)
        EXPECT_FALSE(std::regex_search(line, later)) << line;
}

}  // namespace
