// Compile-time checks shared by the content tables, so that a wrong table does
// not compile.
#pragma once

#include <cstddef>
#include <string_view>

namespace screen_text {

constexpr std::size_t count(std::string_view text, std::string_view part)
{
    std::size_t found = 0;
    for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1))
        ++found;
    return found;
}

constexpr bool contains(std::string_view text, std::string_view part)
{
    return text.find(part) != std::string_view::npos;
}

constexpr bool is_printable_ascii(char byte)
{
    return byte >= ' ' && byte <= '~';
}

}  // namespace screen_text
