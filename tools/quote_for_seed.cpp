// quote_for_seed: the bytes that quote writes, into a file or a pipe, in a
// second whose clock gives this seed; or the first seed whose run shows a
// given banner. For the gallery and for looking at one run by hand; not
// installed.
//
//   quote_for_seed SEED        (0 to 65535)
//   quote_for_seed --banner N  (1 to 7): prints that seed in decimal
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "content/banners.hpp"
#include "recording_platform.hpp"

namespace {

std::optional<unsigned> number_in(std::string_view text, unsigned highest)
{
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value > highest)
        return std::nullopt;
    return value;
}

constexpr bool first_rows_tell_banners_apart()
{
    for (const banner& one : banners)
        for (const banner& other : banners)
            if (&one != &other && one.begin()->starts_with(*other.begin()))
                return false;
    return true;
}
static_assert(first_rows_tell_banners_apart(), "no banner's first row begins with another's");

// Judged by the bytes of the run itself: they begin with the banner's first row.
std::optional<std::uint16_t> first_seed_showing(const banner& picture)
{
    for (unsigned seed = 0; seed <= 0xFFFF; ++seed)
        if (recording::output_for_seed(static_cast<std::uint16_t>(seed)).starts_with(*picture.begin()))
            return static_cast<std::uint16_t>(seed);
    return std::nullopt;
}

int usage()
{
    std::fputs("usage: quote_for_seed SEED (0 to 65535) | quote_for_seed --banner N (1 to 7)\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::string_view(argv[1]) == "--banner") {
        const std::optional<unsigned> number = number_in(argv[2], banners.size());
        if (!number || *number == 0)
            return usage();
        const std::optional<std::uint16_t> seed = first_seed_showing(banners[*number - 1]);
        if (!seed) {
            std::fprintf(stderr, "quote_for_seed: no seed shows banner %u\n", *number);
            return 1;
        }
        std::printf("%u\n", static_cast<unsigned>(*seed));
        return 0;
    }
    if (argc != 2)
        return usage();
    const std::optional<unsigned> seed = number_in(argv[1], 0xFFFF);
    if (!seed)
        return usage();
    const std::string output = recording::output_for_seed(static_cast<std::uint16_t>(*seed));
    return std::fwrite(output.data(), 1, output.size(), stdout) == output.size() && std::fflush(stdout) == 0 ? 0 : 1;
}
