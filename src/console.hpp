// The console writer: the program's only way out. The bytes come already as
// the stream wants them (line_breaks.hpp makes every LF a CR LF when the
// program is compiled) and leave unchanged.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

class console {
public:
    // A character device (a caller's terminal, a serial line) gets each string
    // as soon as it is written; a file or a pipe gets 512-byte blocks.
    static constexpr std::size_t buffer_size = 512;

    console();
    console(const console&) = delete;
    console& operator=(const console&) = delete;

    void write(std::string_view bytes);

    // Hands over whatever is still buffered; the run calls it once, at its end.
    void flush();

private:
    void hand_over(std::string_view bytes);

    std::array<char, buffer_size> buffer_;
    std::size_t used_ = 0;
    bool immediate_;
    // Set by the first failed hand-over; from then on the output is dropped,
    // silently, since a logon must go on whatever became of standard output.
    bool failed_ = false;
};
