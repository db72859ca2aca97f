// The run for every one of the 65536 seeds, in process.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "content/banners.hpp"
#include "content/quotes.hpp"
#include "generator.hpp"
#include "run.hpp"
#include "recording_platform.hpp"

namespace {

// Builds the expected bytes at run time for parse to compare with a run's output: each LF gains a
// CR before it, so "a\nb" becomes "a\r\nb", while a CR already in the text is copied as it stands.
std::string on_the_stream(std::string_view text)
{
    std::string bytes;
    for (const char byte : text) {
        if (byte == '\n')
            bytes += '\r';
        bytes += byte;
    }
    return bytes;
}

// Puts CR LF between rows but none after the last; parse adds the one that separates the banner
// from the entry.
std::string on_the_stream(const banner& picture)
{
    std::string bytes;
    for (const std::string_view row : picture) {
        if (!bytes.empty())
            bytes += "\r\n";
        bytes += on_the_stream(row);
    }
    return bytes;
}

struct shown {
    int banner;  // 1 to 7
    int entry;   // 0 to 248
};

// Which banner and which entry an output is made of, if it is exactly one
// banner, one line break and one entry.
std::optional<shown> parse(const std::string& output)
{
    // The search goes on after a match, so that an output which fits two pairs is told apart from
    // one that fits a single pair.
    std::optional<shown> found;
    for (int b = 0; b < 7; ++b) {
        const std::string head = on_the_stream(banners[b]) + "\r\n";
        if (!output.starts_with(head))
            continue;
        for (int e = 0; e < 249; ++e) {
            // The whole remainder is compared, so an entry followed by even one more byte does not
            // match. starts_with has already shown that head.size() is within the output.
            if (output.substr(head.size()) != on_the_stream(quotes[e]))
                continue;
            if (found)
                return std::nullopt;
            // Banners count from 1 and entries from 0, as the expected values in the tests do.
            found = shown{b + 1, e};
        }
    }
    return found;
}

// Seed 0 steps to r = 0, then 346; seed 1 to 346, then 130. A draw of 32767
// values gives r * 32767 / 32768, one less than r unless r is 0.
struct first_two_draws {
    std::uint16_t seed;
    std::int16_t first, second;
};

class TheSeed : public ::testing::TestWithParam<first_two_draws> {};

TEST_P(TheSeed, GivesItsKnownFirstTwoDraws)
{
    quote::generator draws(GetParam().seed);
    EXPECT_EQ(draws.random(32767), GetParam().first);
    EXPECT_EQ(draws.random(32767), GetParam().second);
}

INSTANTIATE_TEST_SUITE_P(Generator, TheSeed, ::testing::Values(first_two_draws{0, 0, 345}, first_two_draws{1, 345, 129}),
    [](const ::testing::TestParamInfo<first_two_draws>& c) { return "Seed" + std::to_string(c.param.seed); });

TEST(Generator, TakesTheLow16BitsOfTheClock)
{
    EXPECT_EQ(quote::randomize(0), 0);
    EXPECT_EQ(quote::randomize(65535), 65535);
    EXPECT_EQ(quote::randomize(65536), 0);
    // The remainder is 19840.
    EXPECT_EQ(quote::randomize(1798000000), 1798000000 % 65536);
}

struct drawn_for_seed {
    std::uint16_t seed;
    int banner, entry;
};

class TheRunOfASeed : public ::testing::TestWithParam<drawn_for_seed> {};

TEST_P(TheRunOfASeed, WritesTheBannerAndEntryThatItDraws)
{
    const auto output = parse(recording::output_for_seed(GetParam().seed));
    // Stops here on an empty result, which the next lines would otherwise dereference.
    ASSERT_TRUE(output);
    EXPECT_EQ(output->banner, GetParam().banner);
    EXPECT_EQ(output->entry, GetParam().entry);
}

// Seed 0 draws r = 0, then 346: 0 * 7 / 32768 is 0, so banner 1, and 346 * 249 / 32768 is 2, the
// entry. Seed 1 draws 346, then 130, which give banner 1 and entry 0. Seed 2 reaches the last
// entry, 248.
INSTANTIATE_TEST_SUITE_P(Run, TheRunOfASeed,
    ::testing::Values(drawn_for_seed{0, 1, 2}, drawn_for_seed{1, 1, 0}, drawn_for_seed{2, 1, 248}),
    [](const ::testing::TestParamInfo<drawn_for_seed>& c) { return "Seed" + std::to_string(c.param.seed); });

TEST(Run, EverySeedWritesOneBannerAndOneEntryAndAllOfThemOccur)
{
    // Eight slots let the banner number, 1 to 7, be the index; slot 0 stays at zero.
    std::array<int, 8> banners_seen{};
    std::array<int, 249> entries_seen{};
    // The counter is an int because a 16-bit one would wrap to 0 before reaching 65536.
    for (int seed = 0; seed < 65536; ++seed) {
        const auto output = parse(recording::output_for_seed(static_cast<std::uint16_t>(seed)));
        ASSERT_TRUE(output) << "seed " << seed << " did not write exactly one banner, a line break and one entry";
        ++banners_seen[output->banner];
        ++entries_seen[output->entry];
    }
    for (int b = 1; b <= 7; ++b)
        EXPECT_GT(banners_seen[b], 0) << "banner " << b;
    for (int e = 0; e < 249; ++e)
        EXPECT_GT(entries_seen[e], 0) << "entry " << e;
}

TEST(Run, HandsEachStringToATerminalAndBlocksOf512ToAFile)
{
    recording::reset({.character_device = true});
    quote::run(0);
    // The banner, the line break under it and the entry.
    EXPECT_EQ(recording::standard_output().hand_overs.size(), 3u);

    bool longer_than_a_block = false;
    for (std::uint16_t seed = 0; seed < 200; ++seed) {
        recording::reset();
        quote::run(seed);
        const auto& blocks = recording::standard_output().hand_overs;
        ASSERT_FALSE(blocks.empty());
        // Each block but the last must be full; the last, checked below, may be shorter.
        for (std::size_t i = 0; i + 1 < blocks.size(); ++i)
            EXPECT_EQ(blocks[i].size(), 512u) << "seed " << seed;
        EXPECT_LE(blocks.back().size(), 512u) << "seed " << seed;
        // Without a run of two or more blocks, the loop above would have compared nothing.
        longer_than_a_block |= blocks.size() > 1;
    }
    EXPECT_TRUE(longer_than_a_block) << "no run of these seeds needs two blocks";
}

}  // namespace
