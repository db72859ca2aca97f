// The generator of a run's two draws: seeded from the clock, stepped once
// per draw.
#pragma once

#include <cstdint>

namespace quote {

// The seed of a run is the low 16 bits of the clock, so runs within the same
// second write the same bytes and the output repeats every 65536 seconds.
constexpr std::uint16_t randomize(std::int64_t seconds_since_1970)
{
    return static_cast<std::uint16_t>(seconds_since_1970 & 0xFFFF);
}

// A 32-bit linear congruential generator; each draw takes bits 16 to 30 of
// the state after one step.
class generator {
public:
    constexpr explicit generator(std::uint16_t seed) : state_(seed) {}

    // A whole number from 0 to n - 1, for 0 < n <= 32767. The outcomes are
    // not quite equally likely, since 32768 is no multiple of n.
    constexpr std::int16_t random(std::int16_t n)
    {
        state_ = state_ * 22695477u + 1u;
        const std::uint32_t r = (state_ >> 16) & 0x7FFFu;
        return static_cast<std::int16_t>(r * static_cast<std::uint32_t>(n) / 32768u);
    }

private:
    std::uint32_t state_;
};

}  // namespace quote
