// The content against what was drawn and typed long ago: a changed colour
// code or a moved entry is a different program for the callers.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "content/banners.hpp"
#include "content/quotes.hpp"

namespace {

std::uint64_t fnv1a(std::string_view bytes)
{
    std::uint64_t hash = 0xcbf29ce484222325u;
    for (const char byte : bytes)
        hash = (hash ^ static_cast<unsigned char>(byte)) * 0x100000001b3u;
    return hash;
}

TEST(Content, EachBannerIsByteForByteTheOneDrawn)
{
    // Size and FNV-1a hash of each banner's rows joined by LF.
    const struct {
        std::size_t size;
        std::uint64_t hash;
    } drawn[] = {
        {461, 0xd1fae49598f35907u},
        {436, 0xce2536c48b45fc6au},
        {249, 0xfe956df4e61bfd17u},
        {208, 0x613abdd9b248e852u},
        {294, 0x97656304dc778cb7u},
        {438, 0x7982e06ad29b04b6u},
        {211, 0x83c65dc5b8f3d703u},
    };
    for (std::size_t b = 0; b < banners.size(); ++b) {
        std::string joined;
        for (const std::string_view row : banners[b]) {
            if (!joined.empty())
                joined += '\n';
            joined += row;
        }
        EXPECT_EQ(joined.size(), drawn[b].size) << "banner " << b + 1;
        EXPECT_EQ(fnv1a(joined), drawn[b].hash) << "banner " << b + 1;
    }
}

TEST(Content, TheOriginalEntriesKeepTheirPlaces)
{
    const struct {
        std::size_t position;
        std::string_view text;
    } originals[] = {
        {0, "May the toast be with you."},
        {1, "May the crusty toast be with you."},
        {62, "Celery stuffed with peanut butter in your lunch.  Crunch!\nMunch! Pack a bunch!"},
        {93, "6,942,214.  Yup that's alot of fleas."},
        {110, "Unknown squirrel, speaks to the frog."},
        {181, "Fatal Hard Drive Error.\nFormatting C: "},
        {182, "\xADPolicia policia!"},
        {221, "How do you know when spaghetti is done?  Throw it against the wall and if\nit says WAP!  It's done! (bad joke "
              "I know)"},
        {248, "You have reached the conclusion of this quote program."},
    };
    for (const auto& original : originals)
        EXPECT_EQ(quotes[original.position], original.text) << "entry " << original.position;
}

}  // namespace
