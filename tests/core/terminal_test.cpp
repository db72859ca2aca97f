// What a caller sees: each banner through a real terminal emulator (libvterm),
// 80 columns wide, as an ANSI BBS terminal would draw it.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <vterm.h>

#include "content/banners.hpp"
#include "content/quotes.hpp"
#include "generator.hpp"
#include "recording_platform.hpp"

namespace {

// The last column that each row's glyphs or cursor moves reach.
const std::vector<std::vector<int>> row_widths = {
    {18, 18, 18, 18, 18, 18, 18},
    {8, 9, 10, 10, 11, 12, 13, 13, 12, 11, 8},
    {5, 10, 10, 7, 9, 10},
    {16, 16, 15, 14, 15},
    {52, 51, 39, 51, 52},
    {28, 27, 26, 24, 19},
    {15, 15, 15, 15},
};

struct terminal {
    std::unique_ptr<VTerm, decltype(&vterm_free)> vt{vterm_new(25, 80), &vterm_free};
    VTermState* state;
    VTermScreen* screen;

    terminal()
    {
        vterm_set_utf8(vt.get(), 0);  // bytes are code page 437 glyphs, one cell each
        state = vterm_obtain_state(vt.get());
        screen = vterm_obtain_screen(vt.get());
        vterm_screen_reset(screen, 1);
    }
    void feed(std::string_view bytes) { vterm_input_write(vt.get(), bytes.data(), bytes.size()); }
    VTermPos cursor() const
    {
        VTermPos at;
        vterm_state_get_cursorpos(state, &at);
        return at;
    }
    bool background_is_black() const
    {
        VTermValue value;
        vterm_state_get_penattr(state, VTERM_ATTR_BACKGROUND, &value);
        return VTERM_COLOR_IS_DEFAULT_BG(&value.color)
            || (VTERM_COLOR_IS_INDEXED(&value.color) && value.color.indexed.idx == 0);
    }
    std::uint32_t character_at(int row, int col) const
    {
        VTermScreenCell cell;
        vterm_screen_get_cell(screen, VTermPos{row, col}, &cell);
        return cell.chars[0];
    }
    // The screen's text from column 1 of this row on, row after row, a cell
    // never written read as a blank.
    std::string text_from_column_one(int row, std::size_t size) const
    {
        std::string text;
        for (std::size_t at = 0; at < size; ++at) {
            const std::uint32_t glyph = character_at(row + static_cast<int>(at / 80), static_cast<int>(at % 80));
            text += glyph == 0 ? ' ' : static_cast<char>(glyph);
        }
        return text;
    }
};

// The first seed whose two draws, the banner (1 to 7) and the entry, are
// wanted.
template <typename Wanted>
std::optional<std::uint16_t> first_seed_drawing(Wanted wanted)
{
    for (int seed = 0; seed < 65536; ++seed) {
        quote::generator draws(static_cast<std::uint16_t>(seed));
        const int banner = draws.random(7) + 1;
        if (wanted(banner, draws.random(249)))
            return static_cast<std::uint16_t>(seed);
    }
    return std::nullopt;
}

class EachBanner : public ::testing::TestWithParam<int> {};

TEST_P(EachBanner, RowsHaveTheirWidthsAndEndOnBlack)
{
    const int number = GetParam();
    const std::optional<std::uint16_t> seed = first_seed_drawing([&](int banner, int) { return banner == number; });
    ASSERT_TRUE(seed) << "no seed draws banner " << number;
    const std::string output = recording::output_for_seed(*seed);
    terminal screen;
    screen.feed("\x1b[0;1;33;44mleft over from the caller's last program");  // the banner must not care
    std::size_t start = 0;
    const auto& widths = row_widths[number - 1];
    for (std::size_t row = 0; row < widths.size(); ++row) {
        const std::size_t end = output.find("\r\n", start);
        ASSERT_NE(end, std::string::npos) << "row " << row + 1 << " has no line break after it";
        screen.feed(std::string_view(output).substr(start, end - start));
        EXPECT_EQ(screen.cursor().row, static_cast<int>(row)) << "row " << row + 1 << " wrapped";
        EXPECT_EQ(screen.cursor().col, widths[row]) << "row " << row + 1;
        EXPECT_LT(screen.cursor().col, 79) << "row " << row + 1 << " reaches column 80";
        EXPECT_TRUE(screen.background_is_black()) << "row " << row + 1;
        screen.feed("\r\n");
        start = end + 2;
    }
    // The joke: column 1 of the line right under the banner.
    const std::string_view entry = std::string_view(output).substr(start);
    screen.feed(entry);
    EXPECT_EQ(screen.character_at(static_cast<int>(widths.size()), 0), static_cast<unsigned char>(entry[0]));
}

INSTANTIATE_TEST_SUITE_P(Terminal, EachBanner, ::testing::Range(1, 8),
    [](const ::testing::TestParamInfo<int>& banner) { return "Banner" + std::to_string(banner.param); });

// The entries of more than one line: each line break of the joke must bring
// the next line back to the left edge.
std::vector<int> entries_of_more_than_one_line()
{
    std::vector<int> entries;
    for (std::size_t entry = 0; entry < quotes.size(); ++entry)
        if (screen_text::contains(quotes[entry], "\n"))
            entries.push_back(static_cast<int>(entry));
    return entries;
}

class EachJokeOfMoreThanOneLine : public ::testing::TestWithParam<int> {};

TEST_P(EachJokeOfMoreThanOneLine, StartsEveryLineInColumnOne)
{
    const int number = GetParam();
    const std::string_view entry = quotes[number];
    const std::optional<std::uint16_t> seed = first_seed_drawing([&](int, int drawn) { return drawn == number; });
    ASSERT_TRUE(seed) << "no seed draws entry " << number;
    terminal screen;
    screen.feed(recording::output_for_seed(*seed));
    // The joke's first line is the one right under the banner.
    quote::generator draws(*seed);
    int row = static_cast<int>(row_widths[draws.random(7)].size());
    std::size_t line_number = 1;
    for (std::size_t start = 0; start <= entry.size(); ++line_number) {
        const std::size_t end = std::min(entry.find('\n', start), entry.size());
        const std::string_view line = entry.substr(start, end - start);
        EXPECT_EQ(screen.text_from_column_one(row, line.size()), line) << "line " << line_number << " of:\n" << entry;
        // A line of 80 or fewer characters takes one row; a longer one wraps.
        row += std::max<int>(1, static_cast<int>((line.size() + 79) / 80));
        start = end + 1;
    }
}

INSTANTIATE_TEST_SUITE_P(Terminal, EachJokeOfMoreThanOneLine, ::testing::ValuesIn(entries_of_more_than_one_line()),
    [](const ::testing::TestParamInfo<int>& entry) { return "Entry" + std::to_string(entry.param); });

}  // namespace
