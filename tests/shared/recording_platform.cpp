/*
 * Puts an in-memory stream behind the platform's output calls: a seed's run writes into one shared
 * record, which each helper resets first and copies out afterwards.
 */
#include "recording_platform.hpp"

#include <algorithm>

#include "platform.hpp"
#include "run.hpp"

namespace recording {

namespace {
stream current;
}

const stream& standard_output() { return current; }

// A reference from standard_output() stays valid but now shows the emptied stream.
void reset(const behaviour& acts) { current = stream{acts, {}, {}, 0}; }

std::string output_for_seed(std::uint16_t seed)
{
    reset();
    quote::run(seed);
    return current.received;
}

std::vector<std::string> hand_overs_for_seed(std::uint16_t seed, bool character_device)
{
    reset({.character_device = character_device});
    quote::run(seed);
    return current.hand_overs;
}

}  // namespace recording

namespace platform {

std::size_t write_stdout(const char* bytes, std::size_t count)
{
    // The offer is logged before the outcome is decided: with failing_from_write at 1, write 0 is
    // received and later ones return 0, yet all appear in hand_overs.
    recording::stream& out = recording::current;
    out.hand_overs.emplace_back(bytes, count);
    if (out.writes++ >= out.acts.failing_from_write)
        return 0;
    const std::size_t taken = std::min(count, out.acts.most_taken_per_write);
    out.received.append(bytes, taken);
    return taken;
}

bool stdout_is_character_device() { return recording::current.acts.character_device; }

}  // namespace platform
