// What quote asks of an operating system, and nothing more. Each platform
// implements these three functions in one file under platform/.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// Hands bytes to standard output (handle 1). Returns how many the system took,
// at least 1, or 0 when the output has failed for good. A write that a signal
// interrupts is retried here; a partial write is finished by the caller.
std::size_t write_stdout(const char* bytes, std::size_t count);

// Whether standard output is a character device: a console, a terminal,
// a serial line or the null device, as opposed to a file or a pipe.
bool stdout_is_character_device();

// Whole seconds since 1970-01-01 00:00:00 UTC.
std::int64_t seconds_since_1970();

}  // namespace platform
