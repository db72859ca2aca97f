// The seven banners, written row by row and byte for byte. The colour codes
// repeat on purpose (banner 2 row 10, banner 3 rows 4 and 5, banner 6 row 1):
// rows are kept exactly as they were drawn. Above each row: the last column
// that its glyphs or cursor moves reach, and what it draws.
//
// Only the first row moves the cursor to column 1 ("\x1b[255D"); each row
// carries the colours of the row above. Blanks are spaces, which show the
// background, or cursor moves right ("\x1b[nC"), which leave the screen as it
// was. A hex escape swallows the hex digits after it: "\xDB" "e", never "\xDBe".
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "screen_text.hpp"

// A banner is its rows, top to bottom.
using banner = std::span<const std::string_view>;

// Banner 1: a grey and white block frame; the name and the word Quote in
// magenta on one row, the version on the row below.
inline constexpr std::array<std::string_view, 7> banner_1 = {
    // 18 columns: top of the frame
    "\x1b[255D\x1b[0;1;30m-\xDF\x1b[0m\xDC\x1b[0;1;30m\xDF\xDC\xDB\xDB\xDB\xDB\xDB\xDF\xDC\xDF\xDC\xDF\xDC\xDB\xDF",
    // 18 columns: the frame's upper corners
    " \x1b[0;1m\xDB\x1b[0;1;47m\xDD\x1b[1C\x1b[0;1m\xDD\xDC\xDE\x1b[0;1;30m\xDF\x1b[0;1m\xDD\xDC\x1b[0;1;30m\xDF\x1b[0;1m\xDB\x1b[0;1;47m\xDD\x1b[1C\x1b[0;1m\xDD\xDF\x1b[0;1;30m\xDC\xB2",
    // 18 columns: the frame's sides
    " \x1b[0;1m\xDE\x1b[0m\xDD  \x1b[0;1m\xDE   \xDD \xDE\x1b[0m\xDD   \x1b[0;1;30m\xDB\xB2",
    // 18 columns: VoQ Quote
    "\xDB \x1b[0;1m\xDD\x1b[0;35mV\x1b[0;1;35mo\x1b[0;35mQ Q\x1b[0;1;35mu\x1b[0;35mote\x1b[0m\xDD  \x1b[0;1;30m\xDE\xB2\xB1",
    // 18 columns: v0.6
    "\xDE\xB0\xDE\x1b[0m\xDE  \x1b[0;1mv\x1b[0m0.\x1b[0;1;30m6 \x1b[0;1m\xDD   \x1b[0;1;30m\xB2\xB1\xB0",
    // 18 columns: the frame's lower edge
    " \xB1 \x1b[0;1m\xDB\x1b[0m\xDD\x1b[0;1m\xDD\xDD\xDD\xDD\xDD\x1b[0m\xDE\x1b[0;1m\xDD\xDC\xDF\x1b[0;1;30m\xDF\xB2\xB1\xB0",
    // 18 columns: the foot of the frame
    " \xB1\xB2\xDF\x1b[0m\xDF\x1b[0;1;30m\xDC\x1b[0;1m\xDF\x1b[0;1;30m\xDC\x1b[0;1m\xDF\x1b[0;1;30m\xDC\x1b[0m\xDF\x1b[0;1;30m\xDC\xDB\xDF\xB2\xB2\xB0\xB1\x1b[0m",
};

// Banner 2: a round grey shape; the name in red on one row and Quote in red
// two rows further down. The only banner without the version.
inline constexpr std::array<std::string_view, 11> banner_2 = {
    //  8 columns: the top of the shape
    "\x1b[255D\x1b[5C\x1b[0;1;30m\xB0\xB1\x1b[0m\xB0",
    //  9 columns
    "\x1b[5C\x1b[0;1;30m\xB1\x1b[0m\xB1\xB1\x1b[0;1;30m\xB0",
    // 10 columns
    "    \xB2\x1b[0m\xB2 \xB2\xB2\x1b[0;1;30m\xB0",
    // 10 columns
    "    \x1b[0m\xDB\x1b[0;1;30m\xB0  \x1b[0m\xDB\x1b[0;1;30m\xB1",
    // 11 columns
    "  \x1b[0m\xDC\xDB\xDF  \x1b[0;1;30m\xB0 \x1b[0m\xDF\xDC",
    // 12 columns: VoQ
    " \xDB\xDB\x1b[0;31mV\x1b[0;1;31mo\x1b[0;31mQ \x1b[0;1;35m\xB0\x1b[0;1m\xDF\xDC \x1b[0m\xDB",
    // 13 columns
    "\xDE\x1b[0;1;30;47m\xB0\x1b[0m\xDD \x1b[0;31m\xB0   \xB0\x1b[0;1m\xDE\xDD\x1b[0m\xDE\xDD",
    // 13 columns: Quote
    "\xDE\x1b[0;1;30;47m\xB1\x1b[0m\xDD\x1b[0;31m\xB0\xB2\x1b[0;1;35m\xDB\x1b[0;31mQ\x1b[0;1;31mu\x1b[0;31mote\x1b[0m\xDE\xDD",
    // 12 columns
    " \x1b[0;1;30;47m\xB2\xB2\x1b[1C\x1b[0;1;35m\xB0\xB2 \xDC\xB2\xB0 \x1b[0;1;30;47m\xB1\x1b[40m",
    // 11 columns
    "\x1b[0;1m\x1b[0;1m \x1b[0;1m \xDF\xDB\xDC\xDC\x1b[0;1;35m\xDF\xDF\x1b[0;1;30m\xDC\xDC\xDF",
    //  8 columns: the bottom of the shape
    "\x1b[5C\xDF\xDF\xDF\x1b[0m",
};

// Banner 3: a diagonal grey and red streak, with the name, Quote and the
// version in green on its first three rows.
inline constexpr std::array<std::string_view, 6> banner_3 = {
    //  5 columns: VoQ
    "\x1b[255D\x1b[0;1;30m\xDC \x1b[0;32mVoQ",
    // 10 columns: Quote
    " \x1b[0;1;30;41m\xB0\x1b[0;1;30m\xDC  \x1b[0;32mQuote",
    // 10 columns: v0.6
    " \x1b[0;31m\xDE\x1b[0;1;30;41m\xB0\xB2\x1b[0;1;30m\xDC \x1b[0;32mv0.6",
    //  7 columns
    "  \x1b[0;41m\x1b[0;41m \x1b[0;41m \x1b[0;1;30;41m\xB0\xB2\x1b[0;1;30m\xDC",
    //  9 columns
    "   \x1b[0;31m\xDF\x1b[0;41m\x1b[0;41m \x1b[0;41m \x1b[0;1;30;41m\xB0\xB2\x1b[0;1;30m\xDC",
    // 10 columns: the end of the streak
    "\x1b[7C\x1b[0;31m\xDF\xDF\x1b[0;1;30m\xDF\x1b[0m",
};

// Banner 4: a brown block shape; the name in blue and cyan, Quote on a brown
// background, the version in dark grey.
inline constexpr std::array<std::string_view, 5> banner_4 = {
    // 16 columns: VoQ
    "\x1b[255D\x1b[1C\x1b[0;33m\xDC\xB2\x1b[0;34mV\x1b[0;36mo\x1b[0;34mQ\x1b[0;33m\xDC  \xDC \xDC\xDC \xDC\xDC",
    // 16 columns
    "\xDE\xB2\xDB\x1b[0;43m\xB0\xB0\xB0\x1b[0;33m\xDC\xDF\xDF\xDE\xDD\xB2\xDB\xDB\xDE\xDD",
    // 15 columns: Quote
    " \xDF\xB1 \xDF\x1b[0;1;30;43mQu\x1b[0;43mote\x1b[0;33m\xDC\x1b[0;33;43m \x1b[0;33m\xDB\xB2\xDD",
    // 14 columns
    " \xB0\xDC\xDC \xDC \xDF\x1b[0;43m\xB0\xB0 \x1b[0;33m\xDB\xB2\xDF",
    // 15 columns: v0.6
    "\xB1\xB2\xDB\xB2\xDE\xDB\xB2\xB1\xDC \xDF\x1b[0;1;30mv0.6\x1b[0m",
};

// Banner 5: a wide dark grey double bar of half blocks above and below the
// title line, the version set into the lower bar. The widest banner.
inline constexpr std::array<std::string_view, 5> banner_5 = {
    // 52 columns: upper bar, top
    "\x1b[255D\x1b[0;1;30m\xDC  \xDC \xDC\xDC \xDC\xDC\xDC\xDC\xDC\xDC\xDC\xDC\xDC\xDC\xDC\xDC\xDC\xDC\xDC\xDC\xDC\xDC\xDC\xDC\xDC\xDC\xDC\xDC\xDC\xDC\xDC\xDC\xDC\xDC\xDC\xDC\xDC\xDC\xDC\xDC \xDC\xDC \xDC  \xDC",
    // 51 columns: upper bar, bottom
    " \xDF\xDF \xDF\xDF\xDF\xDF \xDF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xDF \xDF\xDF\xDF\xDF \xDF\xDF",
    // 39 columns: VoQ Random Quote Generator
    "\x1b[13CVoQ Rand\x1b[0mom Quote Gene\x1b[0;1mrator",
    // 51 columns: lower bar with v0.6
    " \x1b[0;1;30m\xDC\xDC \xDC\xDC\xDC\xDC \xDC\xDC\xDC\xDC\xDC\xDC\xDC\xDC\xDC\xDC\xDC\xDC\xDC\xDC\x1b[0;1mv0.6\x1b[0;1;30m\xDC\xDC\xDC\xDC\xDC\xDC\xDC\xDC\xDC\xDC\xDC\xDC\xDC\xDC\xDC\xDC \xDC\xDC\xDC\xDC \xDC\xDC",
    // 52 columns: lower bar, bottom
    "\xDF  \xDF \xDF\xDF \xDF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xDF \xDF\xDF \xDF  \xDF\x1b[0m",
};

// Banner 6: a green and grey bowl with the name, Quote and the version across
// its top row, which is 164 bytes but only 28 columns.
inline constexpr std::array<std::string_view, 5> banner_6 = {
    // 28 columns: VoQ Quote v0.6 and the rim of the bowl
    "\x1b[255D\x1b[0;32m\xDB\x1b[0;1;32;42m\xB0\xB0\x1b[0;32m\xDC  \x1b[0;1;30mV\x1b[0mo\x1b[0;1;30mQ Q\x1b[0mu\x1b[0;1;30mote v0.\x1b[0;35m6   \x1b[0;32m\xDB\x1b[0;1;32;42m\x1b[0;1;32;42m \x1b[0;1;32;42m \x1b[0;1;32;42m \x1b[0;32m\xDB",
    // 27 columns
    " \xDB\x1b[0;1;32;42m\xB0 \x1b[0;32m\xDC\x1b[16C\xDC\x1b[0;1;30;42m\xB0\xB0\xB0 \x1b[0;32m\xDB",
    // 26 columns
    "  \xDF\x1b[0;1;32;42m\xB0\xB0 \x1b[0;32m\xDC\xDC\x1b[10C\x1b[0;1;30m\xDC\xDC\x1b[0;1;30;42m\xB0\xB0\xB0\xB0 \x1b[0;32m\xDF",
    // 24 columns
    "    \xDF\x1b[0;1;32;42m\xB0  \x1b[0;1;30;42m\xB0\xB0\xB1\x1b[0;1;30m\xDC\x1b[0;32m\xDC\x1b[0;1;30m\xDC\xDC\xDC\x1b[0;1;30;42m\xB2\xB2\xB2\xB1\xB1\xB1\x1b[0;32m\xDF\xDF",
    // 19 columns: the foot of the bowl
    "\x1b[8C\xDF\x1b[0;1;30m\xDF\xDF\x1b[0;1;30;42m\xB1\xB2\xB1\xB2\xB2\x1b[0;1;30m\xDF\xDF\x1b[0;32m\xDF\x1b[0m",
};

// Banner 7: a green shaded square with the name, Quote and the version (v.0.6)
// in red and blue down its middle.
inline constexpr std::array<std::string_view, 4> banner_7 = {
    // 15 columns: VoQ
    "\x1b[255D\x1b[0;30;42m\xB2\xB2\xB2\xB2\xB1\x1b[1C\x1b[0;31mV\x1b[0;1;34mo\x1b[0;31mQ \x1b[0;30;42m\xB1\xB2\xB2\xB2\xB2\x1b[40m",
    // 15 columns: Quote
    "\x1b[0;30;42m\xB2\xB2\xB1\xB1\xB0\x1b[0;31mQ\x1b[0;34mu\x1b[0;31mote\x1b[0;30;42m\xB0\xB1\xB1\xB2\xB2\x1b[40m",
    // 15 columns: v.0.6
    "\x1b[0;30;42m\xB2\xB1\xB1\xB0\xB0\x1b[0;31mv.0.6\x1b[0;30;42m\xB0\xB0\xB1\xB1\xB2\x1b[40m",
    // 15 columns: the bottom of the square
    "\x1b[0;30;42m\xB1\xB0\xB0\xB0\xB0\x1b[5C\xB0\xB0\xB0\xB0\xB1\x1b[0m",
};

// banners[0] is banner 1, which the banner draw 0 selects.
inline constexpr std::array<banner, 7> banners = {
    banner_1, banner_2, banner_3, banner_4, banner_5, banner_6, banner_7,
};

namespace banner_rules {

constexpr std::string_view column_one = "\x1b[255D";

constexpr bool is_glyph(char byte)
{
    switch (static_cast<unsigned char>(byte)) {
    case 0xB0: case 0xB1: case 0xB2:  // light, medium and dark shade
    case 0xDB: case 0xDC: case 0xDD: case 0xDE: case 0xDF:  // full and half blocks
        return true;
    default:
        return false;
    }
}

// Every escape opens a CSI sequence, and the first colour sequence resets, so
// a banner never depends on the colours in force before it.
constexpr bool escapes_are_sound(const banner& picture)
{
    bool colour_seen = false;
    for (const std::string_view text : picture) {
        for (std::size_t at = text.find('\x1b'); at != std::string_view::npos; at = text.find('\x1b', at + 1)) {
            if (text.substr(at, 2) != "\x1b[")
                return false;
            const std::size_t end = text.find_first_not_of("0123456789;", at + 2);
            if (end == std::string_view::npos)
                return false;
            if (text[end] == 'm' && !colour_seen) {
                if (text.substr(at, 4) != "\x1b[0;" && text.substr(at, 4) != "\x1b[0m")
                    return false;
                colour_seen = true;
            }
        }
    }
    return colour_seen;
}

constexpr bool is_sound(const banner& picture)
{
    if (picture.empty())
        return false;
    for (const std::string_view& text : picture) {
        if (text.empty() || screen_text::count(text, column_one) != (&text == &picture.front() ? 1 : 0))
            return false;
        for (const char byte : text)
            if (!screen_text::is_printable_ascii(byte) && byte != '\x1b' && !is_glyph(byte))
                return false;
    }
    return picture.front().starts_with(column_one) && picture.back().ends_with("\x1b[0m")
        && escapes_are_sound(picture);
}

constexpr bool all_sound()
{
    for (const banner& picture : banners)
        if (!is_sound(picture))
            return false;
    return true;
}

}  // namespace banner_rules

static_assert(banner_rules::all_sound(),
    "each banner: no empty row, only the first moving to column 1, "
    "printable ASCII, CSI sequences and block glyphs only, first colour a reset, last row ending \"\\x1b[0m\"");
static_assert(banners[0].size() == 7 && banners[1].size() == 11 && banners[2].size() == 6
        && banners[3].size() == 5 && banners[4].size() == 5 && banners[5].size() == 5 && banners[6].size() == 4,
    "banner heights");
static_assert(banner_6[0].size() == 164, "banner 6's first row is 164 bytes for 28 columns");
