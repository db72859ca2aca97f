// The run of quote: banner draw, banner, quote draw, line break, quote.
#pragma once

#include <cstdint>

namespace quote {

// Writes the whole output of the run for this seed to standard output.
void run(std::uint16_t seed);

}  // namespace quote
