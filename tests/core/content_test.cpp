// The content against what was drawn and typed long ago: a changed colour
// code or a moved entry is a different program for the callers.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <string>

#include "content/banners.hpp"
#include "content/quotes.hpp"

namespace {

// 64-bit FNV-1a: the exclusive-or comes before the multiplication, and the unsigned product wraps
// modulo 2^64. Swapping the two steps would give different hashes.
std::uint64_t fnv1a(std::string_view bytes)
{
    std::uint64_t hash = 0xcbf29ce484222325u;
    // Where char is signed, a byte such as 0xAD would widen to a negative value and disturb the
    // upper bits of the hash, hence the cast.
    for (const char byte : bytes)
        hash = (hash ^ static_cast<unsigned char>(byte)) * 0x100000001b3u;
    return hash;
}

// Size and FNV-1a hash of each banner's rows joined by LF.
struct drawing {
    std::size_t size;
    std::uint64_t hash;
};
constexpr drawing drawn[] = {
    {461, 0xd1fae49598f35907u},
    {436, 0xce2536c48b45fc6au},
    {249, 0xfe956df4e61bfd17u},
    {208, 0x613abdd9b248e852u},
    {294, 0x97656304dc778cb7u},
    {438, 0x7982e06ad29b04b6u},
    {211, 0x83c65dc5b8f3d703u},
};
// The tests run over the indices of this table, so without the check an additional banner would go
// untested and a missing one would be indexed past the end.
static_assert(std::size(drawn) == banners.size(), "a drawing for each banner");

class TheBanner : public ::testing::TestWithParam<std::size_t> {};

TEST_P(TheBanner, IsByteForByteTheOneDrawn)
{
    std::string joined;
    for (const std::string_view row : banners[GetParam()]) {
        // The LF stands between rows and none follows the last: "ab" and "c" join to four bytes.
        if (!joined.empty())
            joined += '\n';
        joined += row;
    }
    EXPECT_EQ(joined.size(), drawn[GetParam()].size);
    EXPECT_EQ(fnv1a(joined), drawn[GetParam()].hash);
}

// The parameter is an index from zero but the name counts from one, so a failure in Banner1
// concerns the first row of the table.
INSTANTIATE_TEST_SUITE_P(Content, TheBanner, ::testing::Range<std::size_t>(0, std::size(drawn)),
    [](const ::testing::TestParamInfo<std::size_t>& banner) { return "Banner" + std::to_string(banner.param + 1); });

struct original {
    std::size_t position;
    std::string_view text;
};

class TheOriginalEntry : public ::testing::TestWithParam<original> {};

// An entry inserted at position 100 would leave 93 in place but shift 110 and those after it, so
// the failing names bracket the change.
TEST_P(TheOriginalEntry, KeepsItsPlace)
{
    EXPECT_EQ(quotes[GetParam().position], GetParam().text);
}

// Positions must stay distinct because they form the test names. The whole text is compared,
// including the space after "C:".
INSTANTIATE_TEST_SUITE_P(Content, TheOriginalEntry,
    ::testing::Values(original{0, "May the toast be with you."}, original{1, "May the crusty toast be with you."},
        original{62, "Celery stuffed with peanut butter in your lunch.  Crunch!\nMunch! Pack a bunch!"},
        original{93, "6,942,214.  Yup that's alot of fleas."}, original{110, "Unknown squirrel, speaks to the frog."},
        original{181, "Fatal Hard Drive Error.\nFormatting C: "}, original{182, "\xADPolicia policia!"},
        original{221, "How do you know when spaghetti is done?  Throw it against the wall and if\nit says WAP!  "
                      "It's done! (bad joke I know)"},
        original{248, "You have reached the conclusion of this quote program."}),
    [](const ::testing::TestParamInfo<original>& entry) { return "Entry" + std::to_string(entry.param.position); });

}  // namespace
