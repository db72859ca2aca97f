// The console writer: the program's only way out. Bytes pass unchanged except
// that every LF becomes CR LF, which the text mode of a DOS handle used to do
// and which callers' terminals expect.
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

    void write(std::string_view text);

    // Hands over whatever is still buffered; the run calls it once, at its end.
    void flush();

private:
    void put(char byte);

    std::array<char, buffer_size> buffer_;
    std::size_t used_ = 0;
    bool immediate_;
    // Set by the first failed hand-over; from then on the output is dropped,
    // silently, since a logon must go on whatever became of standard output.
    bool failed_ = false;
};
