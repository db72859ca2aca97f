// How long a write may go without the system taking a byte before the rest of
// the output is dropped, on every platform whose writes can be cut short. A
// test build shortens it (quote_program(... STALL_LIMIT_SECONDS N)); the
// program keeps 60.
#pragma once

#include <cstdint>

#ifndef QUOTE_STALL_LIMIT_SECONDS
#define QUOTE_STALL_LIMIT_SECONDS 60
#endif

namespace platform {

inline constexpr unsigned stall_limit_seconds = QUOTE_STALL_LIMIT_SECONDS;
static_assert(stall_limit_seconds > 0, "a stall limit of 0 would drop every write that waits at all");
inline constexpr std::int64_t stall_limit_milliseconds = std::int64_t{stall_limit_seconds} * 1000;

}  // namespace platform
