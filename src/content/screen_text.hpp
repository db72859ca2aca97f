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

// Two spaces or more with a character other than a space on either side, on
// the same line: the pause typed between sentences. The indentation that
// follows a line break, or a space that ends the text, is not one.
constexpr bool has_run_of_spaces_between_words(std::string_view text)
{
    for (std::size_t start = text.find("  "); start != std::string_view::npos;) {
        const std::size_t end = text.find_first_not_of(' ', start);
        if (end == std::string_view::npos)
            return false;
        if (start > 0 && text[start - 1] != '\n' && text[end] != '\n')
            return true;
        start = text.find("  ", end);
    }
    return false;
}

constexpr bool is_printable_ascii(char byte)
{
    return byte >= ' ' && byte <= '~';
}

}  // namespace screen_text
