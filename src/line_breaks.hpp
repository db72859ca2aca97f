// The caller's terminal wants CR LF at every line break; the content keeps LF
// alone, as it was drawn and typed. The writer's one translation is made
// here, while the program compiles, so that a run only copies bytes out: it
// then costs what an empty program costs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace line_breaks {

// A line break as the stream gets it.
inline constexpr std::string_view on_the_stream = "\r\n";

// A text of the content: its rows, to be joined by line breaks. A row may
// hold line breaks of its own.
using rows = std::span<const std::string_view>;

// Texts as the stream gets them, one after another in one block.
template <std::size_t Count, std::size_t Size>
struct translated_table {
    std::array<char, Size> bytes{};
    std::array<std::uint16_t, Count + 1> starts{};

    static constexpr std::size_t size() { return Count; }
    constexpr std::string_view operator[](std::size_t index) const
    {
        return {bytes.data() + starts[index], static_cast<std::size_t>(starts[index + 1] - starts[index])};
    }
};

// Calls emit for each byte of the text on the stream: every LF, within a row
// or between two rows, as CR LF; every other byte as it is.
template <typename Emit>
constexpr void translate(rows text, Emit emit)
{
    const auto emit_translated = [&](char byte) {
        if (byte == '\n')
            emit('\r');
        emit(byte);
    };
    for (std::size_t row = 0; row < text.size(); ++row) {
        if (row > 0)
            emit_translated('\n');
        for (const char byte : text[row])
            emit_translated(byte);
    }
}

template <std::size_t Count>
constexpr std::size_t size_on_the_stream(const std::array<rows, Count>& texts)
{
    std::size_t size = 0;
    for (const rows text : texts)
        translate(text, [&](char) { ++size; });
    return size;
}

template <std::size_t Size, std::size_t Count>
consteval translated_table<Count, Size> translated(const std::array<rows, Count>& texts)
{
    static_assert(Size <= 0xFFFF, "a table's texts are found by 16-bit offsets");
    translated_table<Count, Size> table;
    std::size_t at = 0;
    for (std::size_t index = 0; index < Count; ++index) {
        table.starts[index] = static_cast<std::uint16_t>(at);
        translate(texts[index], [&](char byte) { table.bytes[at++] = byte; });
    }
    table.starts[Count] = static_cast<std::uint16_t>(at);
    return table;
}

// The texts of a table of the content, as the stream gets them.
template <const auto& texts>
inline constexpr auto table_on_the_stream = translated<size_on_the_stream(texts)>(texts);

}  // namespace line_breaks
