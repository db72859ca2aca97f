#include "console.hpp"

#include <algorithm>

#include "platform.hpp"

console::console() : immediate_(platform::stdout_is_character_device()) {}

void console::write(std::string_view bytes)
{
    if (immediate_) {
        hand_over(bytes);
        return;
    }
    for (;;) {
        const std::size_t part = std::min(bytes.size(), buffer_.size() - used_);
        std::copy_n(bytes.data(), part, buffer_.data() + used_);
        used_ += part;
        bytes.remove_prefix(part);
        if (bytes.empty())
            return;
        flush();
    }
}

void console::flush()
{
    const std::size_t buffered = used_;
    used_ = 0;
    hand_over({buffer_.data(), buffered});
}

void console::hand_over(std::string_view bytes)
{
    // The system may take part of a block (a slow reader, a signal): go on
    // with the rest until it is all taken or the output has failed.
    while (!bytes.empty() && !failed_) {
        const std::size_t taken = platform::write_stdout(bytes.data(), bytes.size());
        failed_ = taken == 0;
        bytes.remove_prefix(taken);
    }
}
