// What a caller sees: each banner through a real terminal emulator (libvterm),
// 80 columns wide, as an ANSI BBS terminal would draw it.
#include <gtest/gtest.h>

#include <memory>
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
};

// The first seed whose run draws this banner.
std::string output_with_banner(int number)
{
    for (int seed = 0; seed < 65536; ++seed) {
        quote::generator draws(static_cast<std::uint16_t>(seed));
        if (draws.random(7) + 1 == number)
            return recording::output_for_seed(static_cast<std::uint16_t>(seed));
    }
    return {};
}

TEST(Terminal, EachBannerRowHasItsWidthAndEndsOnBlack)
{
    for (int number = 1; number <= 7; ++number) {
        SCOPED_TRACE("banner " + std::to_string(number));
        const std::string output = output_with_banner(number);
        ASSERT_FALSE(output.empty());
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
        // The quote: column 1 of the line right under the banner.
        const std::string_view entry = std::string_view(output).substr(start);
        screen.feed(entry);
        EXPECT_EQ(screen.character_at(static_cast<int>(widths.size()), 0), static_cast<unsigned char>(entry[0]));
    }
}

TEST(Terminal, EveryLineOfAQuoteStartsInColumnOne)
{
    for (int seed = 0; seed < 65536; ++seed) {
        quote::generator draws(static_cast<std::uint16_t>(seed));
        draws.random(7);
        const std::string_view entry = quotes[draws.random(249)];
        const std::string_view last_line = entry.substr(entry.rfind('\n') + 1);
        if (screen_text::count(entry, "\n") != 2 || last_line.size() >= 80)
            continue;
        terminal screen;
        screen.feed(recording::output_for_seed(static_cast<std::uint16_t>(seed)));
        const int last_row = screen.cursor().row;
        EXPECT_EQ(screen.cursor().col, static_cast<int>(last_line.size())) << entry;
        EXPECT_EQ(screen.character_at(last_row, 0), static_cast<unsigned char>(last_line[0])) << entry;
        return;
    }
    FAIL() << "no seed draws an entry of three lines";
}

}  // namespace
