// A platform for in-process tests: it records every hand-over to standard
// output and can act as a terminal, a slow reader or a failing stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace recording {

struct behaviour {
    bool character_device = false;
    // Each write takes at most this many bytes, as a slow reader would.
    std::size_t most_taken_per_write = SIZE_MAX;
    // Writes from this one on fail (counting from 0).
    std::size_t failing_from_write = SIZE_MAX;
};

struct stream {
    behaviour acts;
    std::vector<std::string> hand_overs;  // what each write was offered
    std::string received;                 // what the system took, in order
    std::size_t writes = 0;
};

// The stream that platform::write_stdout and stdout_is_character_device use.
const stream& standard_output();
void reset(const behaviour& acts = {});

// The bytes a run writes for this seed, into a file or a pipe.
std::string output_for_seed(std::uint16_t seed);

// What a run for this seed hands to standard output, write by write, when it
// is a character device or when it is a file or a pipe.
std::vector<std::string> hand_overs_for_seed(std::uint16_t seed, bool character_device);

}  // namespace recording
