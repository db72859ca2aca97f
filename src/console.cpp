#include "console.hpp"

#include "platform.hpp"

console::console() : immediate_(platform::stdout_is_character_device()) {}

void console::write(std::string_view text)
{
    for (const char byte : text) {
        if (byte == '\n')
            put('\r');
        put(byte);
    }
    if (immediate_)
        flush();
}

void console::put(char byte)
{
    if (used_ == buffer_.size())
        flush();
    buffer_[used_++] = byte;
}

void console::flush()
{
    const char* next = buffer_.data();
    std::size_t left = used_;
    used_ = 0;
    // The system may take part of a block (a slow reader, a signal): go on
    // with the rest until it is all taken or the output has failed.
    while (left > 0 && !failed_) {
        const std::size_t taken = platform::write_stdout(next, left);
        failed_ = taken == 0;
        next += taken;
        left -= taken;
    }
}
